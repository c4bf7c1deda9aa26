// The built program under hostile settings, a small address space and a file-size limit: each
// run ends with its one line and exit code 1, or runs through within the limits; none aborts,
// none hangs (every run is killed at a timeout), none reports a lost write as success.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "search_fixture.h"

#ifdef KESTRUM_PROGRAM

namespace {

using app_test::CountOccurrences;
using app_test::cLimitedResult;
using app_test::cRunLimits;
using app_test::cSearchSettings;
using app_test::cTempDir;
using app_test::LastLine;
using app_test::ReadFile;
using app_test::RunKestrumLimited;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space for their shadow memory.
constexpr bool kAddressSpaceCanBeLimited = false;
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif

// Small enough that a setting-sized allocation (gigabytes) fails, large enough for the fixture.
constexpr rlim_t kAddressSpace = 768ull << 20;

class ResourceProcess : public testing::Test {
 protected:
  ResourceProcess() { app_test::WriteFixtureInputs(mDir.Path()); }

  cLimitedResult Run(const cSearchSettings& settings, const std::string& threads,
                     const cRunLimits& limits) {
    settings.Write(mDir.File("run.settings"));
    return RunKestrumLimited({mDir.File("run.settings"), threads}, mDir.Path(), limits);
  }

  cTempDir mDir;
};

using cSettingList = std::vector<std::pair<std::string, std::string>>;

// The settings of a PM-tree search over the fixture, then the given ones.
cSettingList PMTree(cSettingList settings) {
  cSettingList tree = {{"programMode", "2"},
                       {"nmtreeFileName", "tree"},
                       {"nmtreeNodeSize", "4096"},
                       {"modifiersCosine", "0"}};
  tree.insert(tree.end(), settings.begin(), settings.end());
  return tree;
}

TEST_F(ResourceProcess, HostileSettingsEndWithOneLineOrRunWithinTheLimits) {
  const std::string dir = mDir.Path();
  const std::string searched = "Generating idXML\\.\\.\\. ok";
  struct Case {
    const char* what;
    cSettingList settings;
    int exitCode;
    std::string line;  // a regular expression: the last line (exit 1), or a line (exit 0)
    const char* threads = "2";
    bool bigAllocation = false;  // fails only under the address-space limit
    bool beforeWork = false;     // found before the database is digested
  };
  const Case cases[] = {
      // Once a slot pointer per MiB of budget: 34 GB whatever the index.
      {"cache budget", {{"cacheSize", "999999999"}}, 0, searched},
      {"cache budget, PM-tree", PMTree({{"cacheSize", "999999999"}}), 0, searched},
      // Once a histogram and result lists of 2e9 entries per query.
      {"kNN", {{"kNN", "2000000000"}, {"numOfUsedkNN", "2000000000"}}, 0, searched},
      {"kNN alone", {{"kNN", "2000000000"}}, 0, searched},
      // Blocks are written whole: a 2 GB buffer.
      {"block size", {{"sequentialBlockSize", "2147483647"}}, 1,
       "Out of memory: an allocation failed while building or opening the index\\.", "2", true},
      // Once two buffers of 2e9 objects and distance lists for a batch load.
      {"pivot table batch",
       {{"programMode", "1"},
        {"pivotTableFileName", "pivots"},
        {"pivotTablePivotsCount", "4"},
        {"pivotsSampleSize", "20"},
        {"enableParallelIndexing", "1"},
        {"pivotTableParallelInsertCount", "2000000000"}},
       0, searched},
      // Two tables of 10^9 + 1 doubles, once built even when unused.
      {"unused modifier tables", PMTree({{"precomputedModifierPrecision", "9"}}), 0, searched},
      {"used modifier tables",
       PMTree({{"precomputedModifierPrecision", "9"}, {"usePrecomputedModifier", "1"}}), 1,
       "Out of memory: the precomputed modifier of precision 9 needs two tables of 8000000008 "
       "bytes\\.",
       "2", true},
      {"TriGen sample",
       {{"programMode", "3"}, {"trigenSampleSize", "2000000000"}, {"trigenSampledTriplets", "10"}},
       1,
       "TriGen: Not enough objects\\. \\(trigenSampleSize = 2000000000, but the database gives "
       "[0-9]+ peptides\\)"},
      // Once 4e6 distance clones.
      {"threads", {}, 0,
       "warning - 2000000 threads asked, but the machine runs [0-9]+ at once: using [0-9]+\\.",
       "2000000"},
      // Once every count down to 0 at every cleavage site.
      {"missed cleavages", {{"missedCleavageSites", "2000000000"}}, 0, searched},
      // Once minutes of combinations.
      {"variable modifications",
       {{"variablePTMs",
         "M(Oxidation)15.994915;S(Phospho)79.966331;T(Phospho)79.966331;K(Methyl)14.01565"},
        {"maxVariableModificationsPerSpectrum", "1000000"}},
       1,
       "The 4 variable modifications give more than 4096 combinations of up to 1000000 of "
       "them: lower maxVariableModificationsPerSpectrum\\."},
      // Once found only after the index was built.
      {"report folder", {{"simpleReportFile", dir + "/missing/report.txt"}}, 1,
       "Could not create the report file '.*/missing/report\\.txt': its folder .* cannot be "
       "reached: No such file or directory",
       "2", false, true},
      {"idXML folder", {{"indexDir", dir + "/missing"}}, 1,
       "Could not write the idXML file '.*/missing/spectra\\.IdXML': .*", "2", false, true},
      // Searches of nothing say why, and end as such searches do.
      {"lengths", {{"minPeptideLength", "50"}}, 0,
       "warning - the database gave no peptide, so no spectrum can be identified: "
       "minPeptideLength 50 is above maxPeptideLength 40\\."},
      {"masses", {{"pepMinMass", "5000"}}, 0,
       "warning - the database gave no peptide, so no spectrum can be identified: pepMinMass "
       "5000\\.000 is above pepMaxMass 4000\\.000\\."},
      {"spectra", {{"minPeaks", "1000"}}, 0,
       "warning - no spectrum was loaded from '.*/spectra\\.mgf', so nothing is searched: "
       "every spectrum in it was left out by the spectrum limits .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bigAllocation && !kAddressSpaceCanBeLimited) {
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".fasta" && entry.path().extension() != ".mgf") {
        std::filesystem::remove_all(entry.path());
      }
    }
    cSearchSettings settings(dir);
    for (const auto& [key, value] : c.settings) {
      settings.Set(key, value);
    }
    cRunLimits limits;
    limits.addressSpace = kAddressSpaceCanBeLimited ? kAddressSpace : 0;
    const cLimitedResult result = Run(settings, c.threads, limits);
    ASSERT_FALSE(result.timedOut) << result.output;
    ASSERT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    const bool outOfMemory = c.line.rfind("Out of memory", 0) == 0;
    EXPECT_EQ(CountOccurrences(result.output, "Out of memory"), outOfMemory ? 1u : 0u)
        << result.output;
    if (c.exitCode == 1) {
      EXPECT_THAT(LastLine(result.output), testing::MatchesRegex(c.line)) << result.output;
    } else {
      EXPECT_THAT(result.output, testing::ContainsRegex("(^|\n)" + c.line + "\n"));
      EXPECT_TRUE(std::filesystem::exists(mDir.File("spectra.IdXML")));
    }
    if (c.beforeWork) {
      EXPECT_EQ(result.output.find("FASTA file"), std::string::npos) << result.output;
    }
  }
}

std::vector<std::string> IdXMLFileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : test_support::FileNames(dir)) {
    if (name.find("IdXML") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

// OpenMS reports no failed write: an idXML file cut by a full disk or a file-size limit was
// reported as "Generating idXML... ok" with exit code 0.
TEST_F(ResourceProcess, AnIdXMLFileBeyondTheFileSizeLimitFailsAndLeavesTheOldFiles) {
  cSearchSettings settings(mDir.Path());
  settings.Set("simpleReportFile", "");
  for (const bool moreFiles : {false, true}) {
    SCOPED_TRACE(moreFiles);
    for (const std::string& name : IdXMLFileNames(mDir.Path())) {
      std::filesystem::remove(mDir.File(name));
    }
    settings.Set("createOrSearch", "2")
        .Set("generateMoreIdXMLFiles", moreFiles ? "1" : "0")
        .Set("variablePTMs", moreFiles ? "M(Oxidation)15.994915" : "")
        .Set("maxVariableModificationsPerSpectrum", moreFiles ? "1" : "0");
    const cLimitedResult full = Run(settings, "2", cRunLimits{});
    ASSERT_EQ(full.exitCode, 0) << full.output;
    const std::vector<std::string> names = IdXMLFileNames(mDir.Path());
    ASSERT_EQ(names.size(), moreFiles ? 2u : 1u);
    std::uintmax_t largest = 0;
    for (const std::string& name : names) {
      largest = std::max(largest, std::filesystem::file_size(mDir.File(name)));
      std::ofstream(mDir.File(name)) << "old " << name;
    }

    // The index exists; only the idXML files outgrow the limit.
    settings.Set("createOrSearch", "0");
    cRunLimits limits;
    limits.fileSize = static_cast<rlim_t>(largest - 64);
    const cLimitedResult cut = Run(settings, "2", limits);
    ASSERT_FALSE(cut.timedOut);
    EXPECT_EQ(cut.exitCode, 1) << cut.output;
    // The line that ends the run stands on its own, after the progress text it cuts short.
    EXPECT_THAT(cut.output,
                testing::EndsWith("Generating idXML... \n" + LastLine(cut.output) + "\n"));
    EXPECT_THAT(LastLine(cut.output),
                testing::MatchesRegex(
                    "Could not write the idXML file '.*\\.IdXML': it came out incomplete "
                    "\\([0-9]+ bytes\\): the disk may be full or the file size limited"))
        << cut.output;
    EXPECT_EQ(IdXMLFileNames(mDir.Path()), names) << "no temporary file left";
    for (const std::string& name : names) {
      EXPECT_EQ(ReadFile(mDir.File(name)), "old " + name);
    }
  }
}

// The open allocated a block of the size a damaged .mPTmeta named (4 GB) before checking that
// the chunk holds it.
TEST_F(ResourceProcess, ADamagedBlockSizeFieldIsRefusedWithoutAllocatingIt) {
  cSearchSettings settings(mDir.Path());
  settings.Set("programMode", "8").Set("precursorfilterFileName", "filter");
  ASSERT_EQ(Run(settings, "2", cRunLimits{}).exitCode, 0);
  // The record: header length and text, block count, block size.
  std::string metadata = ReadFile(mDir.File("filter.mPTmeta"));
  const std::size_t blockSize = 1 + static_cast<unsigned char>(metadata[0]) + 4;
  ASSERT_LT(blockSize + 4, metadata.size());
  metadata.replace(blockSize, 4, std::string("\xf0\xff\xff\xff", 4));
  std::ofstream(mDir.File("filter.mPTmeta"), std::ios::binary) << metadata;

  settings.Set("createOrSearch", "0");
  cRunLimits limits;
  limits.addressSpace = kAddressSpaceCanBeLimited ? kAddressSpace : 0;
  const cLimitedResult result = Run(settings, "2", limits);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_EQ(result.output.find("Out of memory"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Index '" + mDir.File("filter.mPT") + "' is damaged: file '" +
                               mDir.File("filter.mPTmeta") + "' is not the one its build wrote.\n"
                               "Unable to open the index !\n"),
            std::string::npos)
      << result.output;
}

}  // namespace

#endif
