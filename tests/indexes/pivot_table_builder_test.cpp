/*
 * Tests building, reopening and refusing a pivot table on disk through CreateOrOpenPivotTable,
 * over a small generated protein database. The fixture points the global LP at its own settings,
 * loads the database and owns a temporary directory; Build rewinds the peptide source, runs the
 * builder and returns the text it printed. createOrSearch picks the path: 2 builds and leaves the
 * table open for queries, 1 builds and ends the process, 0 opens what an earlier build left. The
 * reopening tests build and close first, then change settings, database or files and open again to
 * see what the build record accepts.
 */
#include "indexes/pivot_table_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "index_harness.h"
#include "massspec/fasta_source.h"
#include "massspec/settings.h"
#include "pivot_table_test_util.h"
#include "support/temp_dir.h"

namespace {

using index_harness::MakeFasta;
using index_harness::MakeSpectrum;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::PivotTable::cPivotTable;
using QEL::Index::PivotTable::cPivotTableMetadata;
using test_support::cTempDir;
using test_support::ReadBytes;

// googletest constructs a new fixture for each test, so settings, database and directory start
// fresh; LP is global to the process and has to be saved and put back by hand.
class PivotTableBuilder : public ::testing::Test {
 protected:
  PivotTableBuilder() : mSavedSettings(LP) {
    LP = &mSettings;
    mSettings.fastaSrc.value = "test.fasta";
    mSettings.missedCleavageSites.value = 1;
    mSettings.pepMinMass.value = 300.0f;
    mSettings.pepMaxMass.value = 4000.0f;
    mSettings.minPeptideLength.value = 4;
    mSettings.maxPeptideLength.value = 40;
    mSettings.distanceType.value = 1;  // angle
    mSettings.ionTypes.value = 2;
    mSettings.maxPeakMass.value = 3000.0f;
    mSettings.massErrorTolerance.value = 0.5f;
    mSettings.distanceModifier.value = 0.3f;
    mSettings.pivotsSampleSize.value = 50;
    mSettings.numOfThreads.value = 4;
    // Loaded last, because the digestion limits set above are handed to the loader together with
    // the sequences.
    LoadDatabase(MakeFasta(12, 150, 3));
  }
  // The database is freed while LP still points at mSettings, which it was loaded with; after LP
  // is restored nothing global refers to this fixture's settings, which are about to be destroyed.
  ~PivotTableBuilder() override {
    FreeProteinDatabase();
    LP = mSavedSettings;
  }

  // Frees the database already loaded, so a test can switch to another one halfway, as
  // RefusesATableOfAnotherDatabase does.
  void LoadDatabase(const std::string& fasta) {
    FreeProteinDatabase();
    index_harness::LoadDatabase(mSource, mSettings, fasta);
  }

  // Runs the builder with createOrSearch, returning what it printed.
  std::string Build(int createOrSearch, cPivotTableMetadata& metadata, cPivotTable& table,
                    int pivots = 3, int parallel = 0, int batch = 0) {
    return BuildIn(mDir.Path(), createOrSearch, metadata, table, pivots, parallel, batch);
  }
  std::string BuildIn(const std::string& directory, int createOrSearch,
                      cPivotTableMetadata& metadata, cPivotTable& table, int pivots = 3,
                      int parallel = 0, int batch = 0) {
    // The mode goes both into the settings and into the argument of the builder, so that the two
    // agree.
    mSettings.createOrSearch.value = createOrSearch;
    mSource.Rewind(&mSettings);  // the builder takes the source standing before its first peptide
    return pivot_test::Output([&] {
      CreateOrOpenPivotTable(createOrSearch, mSource, directory.c_str(), "pt", &metadata, &table,
                             100, pivots, parallel, batch);
    });
  }
  // Puts beside the table the record that a build of the current settings and database writes.
  void TakeRecordOfThisRun() {
    // The build runs in a directory of its own so that the table in mDir keeps its files; only the
    // record is copied over, after Close. The result is a record that matches the current run
    // lying beside files written by a different build.
    const cTempDir other;
    cPivotTableMetadata metadata;
    cPivotTable table;
    BuildIn(other.Path(), 2, metadata, table);
    table.Close();
    std::filesystem::copy_file(other / "pt.mPT.record", mDir / "pt.mPT.record",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Returns six lists in a fixed order, kNN (k = 5) and then range (radius 0.9) for each of three
  // precursors, so that the answers of two tables can be compared index by index.
  std::vector<cResultList> Answers(cPivotTable& table) {
    std::vector<cResultList> answers;
    for (const float precursor : {600.0f, 900.0f, 1300.0f}) {
      const cDescriptorObject query = MakeSpectrum(1, {200.0f, 300.0f, 450.0f}, precursor);
      answers.emplace_back();
      table.kNNQuery(&query, 5, &answers.back());
      answers.emplace_back();
      table.RangeQuery(&query, &answers.back(), 0.9);
    }
    return answers;
  }

  std::uint32_t DigestedPeptides() { return index_harness::DigestedPeptides(mSource, mSettings); }

  // The "pivot seed: " line of the table's build record (empty without one).
  std::string RecordedSeed() const { return RecordedSeedIn(mDir); }
  static std::string RecordedSeedIn(const cTempDir& directory) {
    const std::vector<std::uint8_t> bytes = ReadBytes(directory / "pt.mPT.record");
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find("\npivot seed: ");
    // The needle is 13 characters long with its leading newline, so the value starts at at + 13
    // and runs to the next newline. For "a\npivot seed: 42\n", at is 1 and the newline is at 16,
    // which leaves 16 - 1 - 13 = 2 characters, "42".
    return at == std::string::npos ? std::string()
                                   : text.substr(at + 13, text.find('\n', at + 1) - at - 13);
  }

  spectrometrySettings mSettings;
  spectrometrySettings* mSavedSettings;
  cFastaSource mSource;
  cTempDir mDir;
};

// One numbered item per pivot: this matches builds with three pivots, the default of Build.
const char kSampling[] = "Sampling pivots...1(0;0.000000).2(0;0.000000).3(0;0.000000).\n";
// An entry takes 20 bytes for the object plus 8 for each of the 3 pivot distances, 44 in all.
// 220000 is 5000 times that, and the 8-byte block header costs one entry: (220000 - 8) / 44 gives
// 4999 entries per block.
const char kSizes[] = "blockSize: 220000\nentryPersistentSize: 44\n";

// createOrSearch 2, one by one and in batches: the frame's output, then a table open read-only
// with every peptide.
TEST_F(PivotTableBuilder, CreateThenSearchPrintsTheFrameAndLeavesTheTableOpen) {
  const std::uint32_t peptides = DigestedPeptides();
  // More than 200 peptides make the parallel run, with batches of 64, go through several batches.
  // The single dot expected below also needs fewer than 1000 peptides, as inserting one by one
  // prints another dot at each thousand.
  ASSERT_GT(peptides, 200u);
  for (const int parallel : {0, 1}) {
    SCOPED_TRACE(parallel);
    cPivotTableMetadata metadata;
    cPivotTable table;
    // Batch loading prints neither the dot nor the CENTROIDS line, so its part of the expected
    // text is empty.
    const std::string indexing =
        parallel != 0 ? "" : ".CENTROIDS(0.000000): " + std::to_string(peptides) + "\n";
    // Taken before the build, so that the seed, a clock second, must lie between this value and
    // the time read after the build.
    const std::int64_t before = std::time(nullptr);
    const std::string printed = Build(2, metadata, table, 3, parallel, 64);
    // The clock second seeds the draw; the output and the record name it.
    const std::string seed = RecordedSeed();
    ASSERT_FALSE(seed.empty());
    EXPECT_GE(std::stoll(seed), before);
    EXPECT_LE(std::stoll(seed), std::time(nullptr));
    EXPECT_EQ(printed, std::string("PIVOT TABLE\n\n") + kSampling + kSizes + "pivot seed: " +
                           seed + "\nIndexing... \n" + indexing + "\nSuccessfully created.\n\n");
    EXPECT_EQ(mSettings.peptidesCount.value, static_cast<std::int32_t>(peptides));
    EXPECT_TRUE(table.IsOpened());
    EXPECT_TRUE(table.IsReadOnly());
    EXPECT_EQ(table.EntryCount(), peptides);
    EXPECT_EQ(metadata.BlockCount(), 1u);
    EXPECT_EQ(metadata.PivotCount(), 3u);
    // All the peptides fit into the first block of 4999 entries, and a block is stored at its full
    // size however few entries it holds.
    EXPECT_EQ(ReadBytes(mDir / "pt.mPT1").size(), 220000u);
    cResultList result;
    const cDescriptorObject query = MakeSpectrum(1, {200.0f, 300.0f}, 1000.0f);
    table.kNNQuery(&query, 3, &result);
    EXPECT_EQ(result.Count(), 3u);
  }
}

TEST_F(PivotTableBuilder, CreateOnlyEndsWithCodeZero) {
  // The builder ends the process itself in this mode, so it runs in the child process of a death
  // test. Such a test matches stderr only, hence the redirection of stdout; the exit code 3 shows
  // up if the builder returns instead of exiting.
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cPivotTableMetadata metadata;
        cPivotTable table;
        mSettings.createOrSearch.value = 1;
        CreateOrOpenPivotTable(1, mSource, mDir.Path().c_str(), "pt", &metadata, &table, 1 << 20, 3,
                               0, 0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "^PIVOT TABLE\n\nSampling pivots\\.\\.\\.1\\(0;0\\.000000\\)\\.2\\(0;0\\.000000\\)\\.3\\(0;"
      "0\\.000000\\)\\.\nblockSize: 220000\nentryPersistentSize: 44\npivot seed: [0-9]+\n"
      "Indexing\\.\\.\\. \n\\."
      "CENTROIDS\\(0\\.000000\\): [0-9]+\n\nSuccessfully created\\.\n$");
  // The child wrote into the directory of the parent, so the finished data file can be checked
  // here after the child has ended.
  EXPECT_EQ(ReadBytes(mDir / "pt.mPT1").size(), 220000u);
}

// A search-only run samples nothing, opens the built files read-only (they may be read-only on
// disk), uses the stored pivots, gives the same answers and writes nothing; also in a process
// of its own.
TEST_F(PivotTableBuilder, SearchOnlyOpensTheBuiltTableReadOnly) {
  std::vector<cResultList> built;
  std::vector<cDescriptorObject> pivots;
  {
    cPivotTableMetadata metadata;
    cPivotTable table;
    Build(2, metadata, table);
    built = Answers(table);
    pivots = metadata.Pivots();
    table.Close();
  }
  // The metadata file as the build left it, read before any search-only open, to prove later that
  // such an open does not rewrite it.
  const std::vector<std::uint8_t> chunk0 = ReadBytes(mDir / "pt.mPTmeta");
  for (const char* file : {"pt.mPT", "pt.mPTmeta", "pt.mPT1"}) {
    // With mode 0400 an attempt to open a file for writing fails for an ordinary user, so the
    // search below works only if the files are opened for reading.
    ASSERT_EQ(chmod((mDir / file).c_str(), 0400), 0);
  }
  // Runs twice, first in this process and then in a child. It returns a bool because failed
  // expectations in the child do not reach the parent; there the exit code 3 carries them.
  // HasFailure covers the whole test so far, so a failure in the first run makes the second fail
  // too.
  const auto searchOnly = [&]() {
    cPivotTableMetadata metadata;
    cPivotTable table;
    // Cleared so that the count checked below must have been set by the open and cannot be left
    // over from the build.
    mSettings.peptidesCount.value = 0;
    // The expected text has no sampling line and no seed line, which shows that the stored pivots
    // were used and none were drawn.
    EXPECT_EQ(Build(0, metadata, table), std::string("PIVOT TABLE\n\n") + kSizes + "\n");
    EXPECT_TRUE(table.IsReadOnly());
    EXPECT_EQ(static_cast<std::uint64_t>(mSettings.peptidesCount.value), table.EntryCount());
    EXPECT_EQ(metadata.Pivots().size(), pivots.size());
    for (std::size_t i = 0; i < pivots.size() && i < metadata.Pivots().size(); ++i) {
      EXPECT_EQ(metadata.Pivots()[i].Id(), pivots[i].Id());
    }
    const std::vector<cResultList> answers = Answers(table);
    for (std::size_t i = 0; i < answers.size() && i < built.size(); ++i) {
      SCOPED_TRACE(i);
      index_harness::ExpectIdentical(answers[i], built[i]);
    }
    table.Close();
    EXPECT_EQ(ReadBytes(mDir / "pt.mPTmeta"), chunk0);
    return !::testing::Test::HasFailure();
  };
  EXPECT_TRUE(searchOnly());
  EXPECT_EXIT(std::exit(searchOnly() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

// The sampling lowered minPivotsDistances in the settings while it drew, so that the next
// open of the table in the same process was refused by its own build record ("built with
// minPivotsDistances 0.05, but this run sets 0.040000018").
TEST_F(PivotTableBuilder, SamplingLeavesTheSettingsAsGiven) {
  // A minimum above zero gives the sampling something to lower; the comparison after the build is
  // exact, so even a change in the last bit fails.
  mSettings.minPivotsDistances.value = 0.05f;
  {
    cPivotTableMetadata metadata;
    cPivotTable table;
    Build(2, metadata, table);
    table.Close();
  }
  EXPECT_EQ(mSettings.minPivotsDistances.value, 0.05f);
  EXPECT_NE(ReadBytes(mDir / "pt.mPT.record").size(), 0u);
  cPivotTableMetadata metadata;
  cPivotTable table;
  // The same settings object now meets the record of the build, so a value altered during sampling
  // would be refused here.
  EXPECT_EQ(Build(0, metadata, table), std::string("PIVOT TABLE\n\n") + kSizes + "\n");
  EXPECT_TRUE(table.IsOpened());
}

// The recorded seed repeats a build: two builds that draw with one seed store the same pivots
// and distance matrix.
TEST_F(PivotTableBuilder, BuildsOfOneSeedStoreTheSameTable) {
  // Eight pivots from samples of 200 with a minimum distance make the draw depend on many random
  // choices, so equal results point to the seed.
  mSettings.minPivotsDistances.value = 0.05f;
  mSettings.pivotsSampleSize.value = 200;
  // The seed is the clock second and cannot be passed in, so a pair of builds is repeated until
  // both fall into one second; after five pairs with different seeds the test fails rather than
  // pass without a comparison.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> seeds;
    std::vector<std::vector<std::uint8_t>> chunks;
    for (int build = 0; build < 2; ++build) {
      const cTempDir directory;
      cPivotTableMetadata metadata;
      cPivotTable table;
      BuildIn(directory.Path(), 2, metadata, table, 8);
      table.Close();
      seeds.push_back(RecordedSeedIn(directory));
      chunks.push_back(ReadBytes(directory / "pt.mPTmeta"));
    }
    if (seeds[0] != seeds[1]) {
      continue;  // the clock moved on between the two builds
    }
    ASSERT_FALSE(seeds[0].empty());
    EXPECT_EQ(chunks[0], chunks[1]);
    return;
  }
  FAIL() << "no two builds drew in the same second";
}

TEST_F(PivotTableBuilder, RefusesWhatCannotBeBuiltOrOpened) {
  // One refused call: the arguments that vary, the distance type, which travels through the
  // settings, and the expected output. The patterns are anchored at both ends, so a builder that
  // went on to sample or index would print more and fail. An empty batch is an error only with
  // parallel loading; other tests pass 0 with parallel 0.
  struct cCase {
    const char* mName;
    int mCreateOrSearch;
    int mPivots;
    int mParallel;
    int mBatch;
    int mDistanceType;
    const char* mRegex;
  };
  for (const cCase& c : std::vector<cCase>{
           {"no index to open", 0, 3, 0, 0, 1,
            "^PIVOT TABLE\n\nblockSize: 220000\nentryPersistentSize: 44\nIndex '.*/pt\\.mPT' "
            "is missing its file '.*/pt\\.mPT'\\.\nUnable to open the index !\n$"},
           {"negative pivot count", 2, -1, 0, 0, 1,
            "^PIVOT TABLE\n\npivotTablePivotsCount -1 is out of range: .*\n$"},
           {"too many pivots", 2, 20000, 0, 0, 1,
            "^PIVOT TABLE\n\npivotTablePivotsCount 20000 is out of range: .*\n$"},
           {"empty batches", 2, 3, 1, 0, 1,
            "^PIVOT TABLE\n\npivotTableParallelInsertCount 0 is too small: .*\n$"},
           {"unknown distance", 2, 3, 0, 0, 9, "^PIVOT TABLE\n\nNo distance selected\\.\n$"}}) {
    SCOPED_TRACE(c.mName);
    mSettings.distanceType.value = c.mDistanceType;
    mSettings.createOrSearch.value = c.mCreateOrSearch;
    EXPECT_FATAL(
        {
          cPivotTableMetadata metadata;
          cPivotTable table;
          CreateOrOpenPivotTable(c.mCreateOrSearch, mSource, mDir.Path().c_str(), "pt", &metadata,
                                 &table, 1 << 20, c.mPivots, c.mParallel, c.mBatch);
        },
        c.mRegex);
  }
  // A comma separates the directories of the index files, so a directory name cannot contain one.
  // distanceType is still 9 from the last case, and yet the directory is reported: it is checked
  // before the distance.
  EXPECT_FATAL(
      {
        cPivotTableMetadata metadata;
        cPivotTable table;
        CreateOrOpenPivotTable(2, mSource, (mDir.Path() + ",x").c_str(), "pt", &metadata, &table,
                               1 << 20, 3, 0, 0);
      },
      "^PIVOT TABLE\n\nInvalid indexDir '.*': .*\n$");
}

// A table of other digestion settings or another database is refused by its build record; a
// record taken from another build does not vouch for the table's files.
TEST_F(PivotTableBuilder, RefusesATableOfAnotherDatabase) {
  const auto search = [this] {
    cPivotTableMetadata metadata;
    cPivotTable table;
    mSettings.createOrSearch.value = 0;
    CreateOrOpenPivotTable(0, mSource, mDir.Path().c_str(), "pt", &metadata, &table, 100, 3, 0, 0);
  };
  {
    cPivotTableMetadata metadata;
    cPivotTable table;
    Build(2, metadata, table);
    table.Close();
  }
  // The digestion setting now differs from the one in the record, which is enough for a refusal
  // before any query.
  mSettings.missedCleavageSites.value = 0;
  EXPECT_FATAL(search(), "was built with missedCleavageSites 1, but this run sets 0: .*\n$");
  const std::string foreign =
      "Index '.*/pt\\.mPT' is damaged: file '.*/pt\\.mPT' is not the one its build wrote\\.\n"
      "Unable to open the index !\n$";
  // With a record of the current settings the comparison of settings passes, and the refusal has
  // to come from comparing the table's files with those the record describes.
  TakeRecordOfThisRun();
  EXPECT_FATAL(search(), foreign);
  mSettings.missedCleavageSites.value = 1;
  // The record in mDir is still the one made with 0 missed cleavage sites, so both the setting and
  // the database differ now; the expected line names the database.
  LoadDatabase(MakeFasta(3, 100, 5));
  EXPECT_FATAL(search(), "the protein database changed since it was built; .*\n$");
  TakeRecordOfThisRun();
  EXPECT_FATAL(search(), foreign);
}

}  // namespace
