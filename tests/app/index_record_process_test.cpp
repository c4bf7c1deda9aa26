// Each index kind serves only the run that matches its build: the built program builds an index
// of the fixture, then search-only runs (createOrSearch 0) with one thing changed are refused
// with one line and exit code 1, while the unchanged run finds the same hits again. Runs lock the
// index (a build exclusively, a search shared), and the record vouches for the files: files of
// another build, a record edited by hand and a damaged byte anywhere in the blocks are refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <functional>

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

  cProcessResult Run(const cSearchSettings& settings, const std::string& before = "",
                     const std::string& name = "run") {
    settings.Write(mDir.File(name + ".settings"));
    return RunKestrum(mDir.File(name + ".settings") + " 2", mDir.Path(), before);
  }
  // The settings of the build with their own spectra and outputs (name.mgf, name.IdXML,
  // name.txt), so that runs at the same time write apart.
  cSearchSettings Named(const std::string& name, const char* createOrSearch) const {
    cSearchSettings settings = mSettings;
    settings.Set("createOrSearch", createOrSearch)
        .Set("mgfFile", mDir.File(name + ".mgf"))
        .Set("simpleReportFile", mDir.File(name + ".txt"));
    return settings;
  }
  std::vector<std::string> HitsOf(const std::string& idXML) {
    std::vector<std::string> hits;
    for (const auto& identification : app_test::LoadIdXML(idXML).peptides) {
      hits.push_back(app_test::Describe(identification));
    }
    return hits;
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
  std::vector<std::string> Hits() { return HitsOf(mDir.File("spectra.IdXML")); }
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

// A run that waits for its spectra on a FIFO (name.mgf) while it holds its lock on the index:
// Start runs it on a thread, Release hands it the fixture's spectra, and Finish gives its result.
class cWaitingRun {
 public:
  cWaitingRun(const std::string& fifo, std::function<cProcessResult()> run) : mFifo(fifo) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    mThread = std::thread([this, run] { mResult = run(); });
    // Opening the FIFO for writing succeeds once the run has opened it for reading.
    for (int i = 0; i < 6000 && mWriter < 0; ++i) {
      mWriter = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (mWriter < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_GE(mWriter, 0) << "the run never reached its spectra";
  }
  ~cWaitingRun() { (void)Finish(); }
  cWaitingRun(const cWaitingRun&) = delete;
  cWaitingRun& operator=(const cWaitingRun&) = delete;

  const cProcessResult& Finish() {
    if (mWriter >= 0) {
      ::fcntl(mWriter, F_SETFL, 0);
      const std::string mgf = app_test::FixtureMgf();
      EXPECT_EQ(::write(mWriter, mgf.data(), mgf.size()), static_cast<ssize_t>(mgf.size()));
      ::close(mWriter);
      mWriter = -1;
    }
    if (mThread.joinable()) {
      mThread.join();
    }
    return mResult;
  }

 private:
  std::string mFifo;
  int mWriter = -1;
  std::thread mThread;
  cProcessResult mResult;
};

// Two builds into one index directory at once, and a build while a search runs: the run that
// holds the index keeps it, the other is refused at once with its line, and the index serves the
// right hits afterwards.
TEST_P(IndexRecordProcess, OneRunBuildsAnIndexAtATime) {
  const std::string inUse = "Index '" + Index() +
                            "' is in use by another run: it cannot be built until that run has "
                            "finished.";
  const std::string beingBuilt = "Index '" + Index() +
                                 "' is being built by another run: it cannot be searched until "
                                 "that build has finished.";
  std::vector<std::string> hits;
  {
    SCOPED_TRACE("a build while another builds");
    const cSearchSettings first = Named("first", "2");
    cWaitingRun building(mDir.File("first.mgf"), [&] { return Run(first, "", "first"); });
    cSearchSettings second = Named("second", "1");
    second.Set("missedCleavageSites", "0");
    ExpectRefused(Run(second, "", "second"), inUse);
    test_support::WriteText(mDir.File("third.mgf"), app_test::FixtureMgf());
    ExpectRefused(Run(Named("third", "0"), "", "third"), beingBuilt);
    const cProcessResult built = building.Finish();
    ASSERT_EQ(built.exitCode, 0) << built.output;
    hits = HitsOf(mDir.File("first.IdXML"));
    ASSERT_EQ(hits.size(), app_test::kFixtureSequences.size());
    const cProcessResult searched = Run(Named("third", "0"), "", "third");
    ASSERT_EQ(searched.exitCode, 0) << searched.output;
    EXPECT_EQ(HitsOf(mDir.File("third.IdXML")), hits);
  }
  {
    SCOPED_TRACE("a build while a search runs");
    cWaitingRun searching(mDir.File("fourth.mgf"),
                          [&] { return Run(Named("fourth", "0"), "", "fourth"); });
    cSearchSettings rebuild = Named("second", "1");
    rebuild.Set("missedCleavageSites", "0");
    ExpectRefused(Run(rebuild, "", "second"), inUse);
    // Searches share the index.
    const cProcessResult alongside = Run(Named("third", "0"), "", "third");
    EXPECT_EQ(alongside.exitCode, 0) << alongside.output;
    EXPECT_EQ(HitsOf(mDir.File("third.IdXML")), hits);
    const cProcessResult searched = searching.Finish();
    ASSERT_EQ(searched.exitCode, 0) << searched.output;
    EXPECT_EQ(HitsOf(mDir.File("fourth.IdXML")), hits);
  }
  EXPECT_TRUE(std::filesystem::exists(Index() + ".lock"));  // it stays, as an empty file
}

// The record vouches for the files it was written with: files of another build of a database
// as large (two proteins swapped), a record edited by hand and a damaged byte in any block are
// refused with one line, and the index serves again once its own files are back.
TEST_P(IndexRecordProcess, RefusesFilesTheRecordDoesNotVouchFor) {
  ASSERT_EQ(Run(mSettings).exitCode, 0);
  const std::vector<std::string> hits = Hits();
  ASSERT_EQ(hits.size(), app_test::kFixtureSequences.size());
  std::vector<std::string> files;  // the index's own files, to put back
  for (const std::string& name : test_support::FileNames(mDir.Path())) {
    const std::string stem = std::filesystem::path(Index()).stem().string();
    if (name.rfind(stem + ".", 0) == 0) {
      files.push_back(mDir.File(name));
    }
  }
  const std::string saved = mDir.File("saved");
  std::filesystem::create_directory(saved);
  for (const std::string& file : files) {
    std::filesystem::copy_file(file, saved + "/" + std::filesystem::path(file).filename().string());
  }
  const auto restore = [&] {
    for (const std::string& file : files) {
      std::filesystem::copy_file(saved + "/" + std::filesystem::path(file).filename().string(),
                                 file, std::filesystem::copy_options::overwrite_existing);
    }
  };
  const std::string damaged = "' is damaged: file '";

  {
    SCOPED_TRACE("the files of another build");
    const std::string other = mDir.File("other");
    std::filesystem::create_directory(other);
    // The same proteins, the second and third swapped: as many residues and peptides.
    const std::string fasta = app_test::kFixtureFasta;
    const std::size_t second = fasta.find(">sp|P2");
    const std::size_t third = fasta.find(">sp|P3");
    test_support::WriteText(other + "/proteins.fasta", fasta.substr(0, second) +
                                                          fasta.substr(third) +
                                                          fasta.substr(second, third - second));
    cSearchSettings build = mSettings;
    build.Set("createOrSearch", "1").Set("indexDir", other).Set("fastaSrc",
                                                                other + "/proteins.fasta");
    ASSERT_EQ(Run(build, "", "other").exitCode, 0);
    // Every file but the navigation file (which names the chunks of its own folder) and the
    // record.
    for (const std::string& file : files) {
      const std::string name = std::filesystem::path(file).filename().string();
      if (file != Index() && file != Index() + ".record" && file != Index() + ".lock") {
        std::filesystem::copy_file(other + "/" + name, file,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    const cProcessResult result = Search();
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // The metadata records of the flat kinds are alike: their blocks differ.
    const bool refused =
        result.output.find("\nIndex '" + Index() + damaged) != std::string::npos ||
        EndsWith(result.output, "' is damaged!\n");
    EXPECT_TRUE(refused) << result.output;
    restore();
  }
  {
    SCOPED_TRACE("a record edited by hand");
    std::string record = ReadFile(Index() + ".record");
    const std::size_t at = record.find("missedCleavageSites: 1");
    ASSERT_NE(at, std::string::npos);
    record.replace(at, 22, "missedCleavageSites: 0");
    test_support::WriteText(Index() + ".record", record);
    ExpectRefused(Search("missedCleavageSites", "0"),
                  "Build record '" + Index() +
                      ".record' is damaged: rebuild the index with createOrSearch 1 or 2.");
    restore();
  }
  {
    SCOPED_TRACE("a damaged byte in a block");
    // The data chunk: the largest of the files; a byte of each fifth of it in turn.
    std::string chunk;
    for (const std::string& file : files) {
      if (chunk.empty() || std::filesystem::file_size(file) > std::filesystem::file_size(chunk)) {
        chunk = file;
      }
    }
    const std::string bytes = ReadFile(chunk);
    ASSERT_GT(bytes.size(), 100u);
    for (int part = 0; part < 5; ++part) {
      SCOPED_TRACE(part);
      std::string changed = bytes;
      changed[part * bytes.size() / 5 + 13] ^= 0x10;
      test_support::WriteText(chunk, changed);
      const cProcessResult result = Search();
      EXPECT_EQ(result.exitCode, 1) << result.output;
      EXPECT_TRUE(EndsWith(result.output, "' is damaged!\n")) << result.output;
      EXPECT_NE(result.output.find("of index multifile '" + Index() + "'"), std::string::npos)
          << result.output;
    }
    restore();
  }
  {
    SCOPED_TRACE("a missing file");
    std::filesystem::remove(Index() + ".sums");
    ExpectRefused(Search(), "Index '" + Index() + "' is missing its file '" + Index() +
                                ".sums'.\nUnable to open the index !");
    restore();
  }
  const cProcessResult searched = Search();
  ASSERT_EQ(searched.exitCode, 0) << searched.output;
  EXPECT_EQ(Hits(), hits);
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
