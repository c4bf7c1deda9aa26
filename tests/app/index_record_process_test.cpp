// Each index kind serves only the run that matches its build: the built program builds an index
// of the fixture, then search-only runs (createOrSearch 0) with one thing changed are refused
// with one line and exit code 1, while the unchanged run finds the same hits again.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"
#include "idxml_readback.h"
#include "search_fixture.h"

#ifdef KESTRUM_PROGRAM

namespace {

using app_test::cProcessResult;
using app_test::cSearchSettings;
using app_test::cTempDir;
using app_test::EndsWith;
using app_test::ReadFile;
using app_test::RunKestrum;

struct cKind {
  const char* mName;
  const char* mMode;
  const char* mIndex;  // the navigation file in the index directory
  std::vector<std::pair<const char*, const char*>> mSettings;
  // The stored index holds distances (pivot table, PM-tree): the distance settings are part of
  // what it was built from. The sequential file and the precursor filter store peptides only
  // and serve any distance.
  bool mStoresDistances;
};

const std::vector<cKind>& Kinds() {
  static const std::vector<cKind> kinds = {
      {"sequential file", "0", "fixture.mseq", {}, false},
      {"pivot table",
       "1",
       "pivots.mPT",
       {{"pivotTableFileName", "pivots"},
        {"pivotTablePivotsCount", "4"},
        {"pivotsSampleSize", "20"},
        {"minPivotsDistances", "0.1"}},
       true},
      {"PM-tree",
       "2",
       "tree.navi",
       {{"nmtreeFileName", "tree"},
        {"nmtreeNodeSizeType", "2"},
        {"nmtreeNodeSize", "6"},
        {"toMetricModifierWeight", "0.5"},
        {"modifiersCosine", "0.5"},
        {"modifiersHausdorff", "0.5"}},  // for the run with another distance type
       true},
      {"precursor mass filter", "8", "filter.mPT", {{"precursorfilterFileName", "filter"}},
       false},
  };
  return kinds;
}

class IndexRecordProcess : public testing::TestWithParam<cKind> {
 protected:
  IndexRecordProcess() : mSettings(mDir.Path()) {
    app_test::WriteFixtureInputs(mDir.Path());
    mSettings.Set("programMode", GetParam().mMode);
    for (const auto& [key, value] : GetParam().mSettings) {
      mSettings.Set(key, value);
    }
  }

  cProcessResult Run(const cSearchSettings& settings, const std::string& before = "") {
    settings.Write(mDir.File("run.settings"));
    return RunKestrum(mDir.File("run.settings") + " 2", mDir.Path(), before);
  }
  // A search-only run of the build's settings with one setting changed (none: key empty).
  cProcessResult Search(const std::string& key = "", const std::string& value = "") {
    cSearchSettings settings = mSettings;
    settings.Set("createOrSearch", "0");
    if (!key.empty()) {
      settings.Set(key, value);
    }
    return Run(settings);
  }
  std::vector<std::string> Hits() {
    std::vector<std::string> hits;
    for (const auto& identification : app_test::LoadIdXML(mDir.File("spectra.IdXML")).peptides) {
      hits.push_back(app_test::Describe(identification));
    }
    return hits;
  }
  std::string Index() const { return mDir.File(GetParam().mIndex); }
  // The line that refuses a search-only run, then the end of the output.
  void ExpectRefused(const cProcessResult& result, const std::string& line) {
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_TRUE(EndsWith(result.output, "\n" + line + "\n")) << result.output;
  }

  cTempDir mDir;
  cSearchSettings mSettings;
};

TEST_P(IndexRecordProcess, ServesOnlyTheRunOfItsBuild) {
  const cKind& kind = GetParam();
  const cProcessResult built = Run(mSettings);
  ASSERT_EQ(built.exitCode, 0) << built.output;
  const std::vector<std::string> hits = Hits();
  ASSERT_EQ(hits.size(), app_test::kFixtureSequences.size());
  const std::string record = ReadFile(Index() + ".record");
  EXPECT_NE(record.find("\nresidue hash: "), std::string::npos) << record;
  EXPECT_FALSE(std::filesystem::exists(Index() + ".record.tmp"));

  {
    SCOPED_TRACE("unchanged");
    const cProcessResult searched = Search();
    ASSERT_EQ(searched.exitCode, 0) << searched.output;
    EXPECT_EQ(searched.output.find("\nIndexing... "), std::string::npos);
    EXPECT_EQ(Hits(), hits);
  }

  const std::string rebuild = ": rebuild it with createOrSearch 1 or 2.";
  struct cChange {
    const char* mKey;
    const char* mValue;
    // The build's and this run's values as the record writes them.
    const char* mBuilt;
    const char* mRun;
    bool mDistance;  // only an index of distances depends on it
  };
  std::vector<cChange> changes = {
      {"missedCleavageSites", "0", "1", "0", false},
      {"fixedPTMs", "M(Oxidation)15.994915", "C+57.021465", "M+15.994915", false},
      {"distanceType", "0", "1", "0", true},
      {"distanceWeight", "0.25", "0", "0.25", true},
      {"distanceModifier", "0.5", "0", "0.5", true},
  };
  if (std::string(kind.mMode) == "2") {
    changes.push_back({"toMetricModifierWeight", "1", "0.5", "1", true});
  }
  for (const cChange& change : changes) {
    SCOPED_TRACE(std::string(change.mKey) + "=" + change.mValue);
    const cProcessResult result = Search(change.mKey, change.mValue);
    if (change.mDistance && !kind.mStoresDistances) {
      EXPECT_EQ(result.exitCode, 0) << result.output;  // not what this kind depends on
      continue;
    }
    ExpectRefused(result, "Index '" + Index() + "' was built with " + change.mKey + " " +
                              change.mBuilt + ", but this run sets " + change.mRun + rebuild);
  }

  {
    SCOPED_TRACE("one residue changed");
    std::string fasta = app_test::kFixtureFasta;
    const std::size_t residue = fasta.find("SEIAHR") + 2;  // outside the fixture's peptides
    fasta[residue] = 'W';
    test_support::WriteText(mDir.File("proteins.fasta"), fasta);
    ExpectRefused(Search(), "Index '" + Index() +
                                "' does not serve this run: the protein database changed since "
                                "it was built; rebuild it with createOrSearch 1 or 2.");
    test_support::WriteText(mDir.File("proteins.fasta"), app_test::kFixtureFasta);
  }

  {
    SCOPED_TRACE("a record from before the residue mass table");
    // Regression: indexes built when U and O weighed 18.0106 Da too much were searched as if
    // their masses were right. Their records have no residue mass table line.
    const std::string record = ReadFile(Index() + ".record");
    const std::string line = "residue mass table: 2\n";
    const std::size_t at = record.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << record;
    test_support::WriteText(Index() + ".record", record.substr(0, at + 1) +
                                                     record.substr(at + 1 + line.size()));
    ExpectRefused(Search(), "Index '" + Index() +
                                "' was built with residue mass table 1, but this run sets 2" +
                                rebuild);
    test_support::WriteText(Index() + ".record", record);
  }

  if (std::string(kind.mMode) == "1") {
    SCOPED_TRACE("a damaged pivot");
    // The record ends with 4 pivots of 20 bytes (id, begin, end) and their 4 x 4 matrix: the
    // second pivot starts one residue later, still inside the database.
    const std::string metadata = ReadFile(mDir.File("pivots.mPTmeta"));
    std::string damaged = metadata;
    damaged[damaged.size() - 8 * 16 - 20 * 4 + 20 + 4] += 1;
    test_support::WriteText(mDir.File("pivots.mPTmeta"), damaged);
    const cProcessResult result = Search();
    EXPECT_EQ(result.exitCode, 1);
    // The pivots are sampled at random: which pivot pair (or entry) shows the change first
    // varies.
    EXPECT_NE(result.output.find("\nIndex '" + Index() + "' is damaged: "),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(EndsWith(result.output, ".\nUnable to open the index !\n")) << result.output;
    test_support::WriteText(mDir.File("pivots.mPTmeta"), metadata);
    ASSERT_EQ(Search().exitCode, 0);
  }

  {
    SCOPED_TRACE("a killed build");
    // A rebuild killed by the file-size limit once it writes more than 512 bytes to a file:
    // the old record is gone before the index is touched.
    cSearchSettings rebuildOnly = mSettings;
    rebuildOnly.Set("createOrSearch", "1");
    const cProcessResult killed = Run(rebuildOnly, "ulimit -f 1 && ");
    EXPECT_NE(killed.exitCode, 0) << killed.output;
    EXPECT_EQ(killed.output.find("Successfully created."), std::string::npos) << killed.output;
    EXPECT_FALSE(std::filesystem::exists(Index() + ".record"));
    ExpectRefused(Search(), "Index '" + Index() + "' is incomplete" + rebuild);
  }

  {
    SCOPED_TRACE("rebuilt");
    ASSERT_EQ(Run(mSettings).exitCode, 0);
    const std::vector<std::string> rebuilt = Hits();
    const cProcessResult searched = Search();
    ASSERT_EQ(searched.exitCode, 0) << searched.output;
    EXPECT_EQ(Hits(), rebuilt);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, IndexRecordProcess, testing::ValuesIn(Kinds()),
                         [](const testing::TestParamInfo<cKind>& info) {
                           std::string name = info.param.mName;
                           for (char& c : name) {
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace

#endif
