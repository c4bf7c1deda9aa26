// The builder of program mode 8 on the bundled protein database (three missed cleavages: two
// blocks of 4999 peptides): its output for createOrSearch 0, 1 and 2, the files it leaves, a
// search-only run that writes nothing, batch loading, and the runs it refuses.

#include "indexes/precursor_filter_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "index_harness.h"
#include "indexes/precursor_filter.h"
#include "massspec/distance_factory.h"
#include "massspec/ms_distance.h"
#include "massspec/query_set.h"
#include "precursor_filter_test_util.h"
#include "seq_index_test_util.h"
#include "support/temp_dir.h"

namespace {

using pf_test::cStoredEntry;
using QEL::Index::cResultList;
using QEL::Index::iDistance;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;
using test_support::ReadBytes;

// Runs CreateOrOpenPrecursorFilter on a temporary directory and checks the text it prints, the
// state it leaves the filter in and the bytes of its files. Digest supplies the peptides, from
// which the helpers work out the block count and the whole printed text. The steps of a test share
// the fixture's settings, source and directory, so a changed setting or a reloaded database
// carries over to the next run. The createOrSearch setting is kept equal to the argument of that
// name.
constexpr std::uint32_t kBlockSize = cPrecursorFilterMetadata::kBlockSize;

class PrecursorFilterBuilder : public ::testing::Test {
 protected:
  // Three missed cleavages give more peptides than the 4999 that fit one block, so the tests see a
  // filter of two blocks. mSettings is a reference into mDemo, which is declared first and so
  // exists before the reference is bound.
  PrecursorFilterBuilder() : mDemo(3), mSettings(mDemo.Settings()) {}

  // Runs the builder on the source rewound, returning what it printed.
  std::string Build(int createOrSearch, cPrecursorFilterMetadata& metadata,
                    cPrecursorFilter& filter, int parallel = 0, int batch = 0,
                    std::uint64_t cacheBytes = 1 << 20) {
    return BuildIn(mDir.Path(), createOrSearch, metadata, filter, parallel, batch, cacheBytes);
  }
  std::string BuildIn(const std::string& directory, int createOrSearch,
                      cPrecursorFilterMetadata& metadata, cPrecursorFilter& filter,
                      int parallel = 0, int batch = 0, std::uint64_t cacheBytes = 1 << 20) {
    mSettings.createOrSearch.value = createOrSearch;
    // The builds of a test share one source, so it is started over before each run, after
    // createOrSearch has been set in the settings it is given.
    mDemo.Source().Rewind(&mSettings);
    // GoogleTest allows one stdout capture at a time, so a caller must not hold a capture of its
    // own while building.
    testing::internal::CaptureStdout();
    CreateOrOpenPrecursorFilter(createOrSearch, mDemo.Source(), directory.c_str(), "pf",
                                &metadata, &filter, cacheBytes, parallel, batch);
    return testing::internal::GetCapturedStdout();
  }
  // Puts beside the filter the record that a build of the current settings and database writes.
  void TakeRecordOfThisRun() {
    // Builds a second filter in a directory of its own and copies its record alone, so the filter
    // in mDir keeps its navigation file and blocks beside a record that fits the current settings.
    // The build leaves createOrSearch at 2, so a search that follows has to set it again.
    const test_support::cTempDir other;
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    BuildIn(other.Path(), 2, metadata, filter);
    filter.Close();
    // The first build has already left a record here, and copy_file fails on an existing target
    // unless told to overwrite it.
    std::filesystem::copy_file(other / "pf.mPT.record", mDir / "pf.mPT.record",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The search of a few spectra at precursors across the database, one slot each.
  std::vector<cResultList> Answers(cPrecursorFilter& filter) {
    // At charge 2 a peptide weighs about twice the PEPMASS, so the four spectra ask for masses
    // from roughly 800 to 2400, far enough apart to reach different parts of the sorted filter.
    std::string mgf;
    for (const float pepmass : {400.7f, 600.8f, 902.4f, 1200.6f}) {
      mgf += "BEGIN IONS\nPEPMASS=" + std::to_string(pepmass) +
             "\nCHARGE=2+\n200.1 10\n300.2 40\n455.3 20\n601.3 30\n700.4 5\nEND IONS\n";
    }
    QEL::cArray<cModificationTable> combinations;
    cQuerySet queries;
    // A last argument of 0 sets no limit on the spectra. With no combinations the four spectra
    // must give exactly four slots, since the loop below asks for slots 0 to 3.
    EXPECT_EQ(queries.LoadMgf(mgf, mSettings, combinations, -1, 0).slots, 4);
    const std::unique_ptr<iDistance> distance =
        QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(1));
    // The factory returns the general interface; the cast relies on the id coming from
    // GetMassSpecDistanceId. The distance needs the settings and the residues that the peptides
    // point into before it can score.
    static_cast<cMassSpecDistance&>(*distance).Init(mSettings, residueBuffer, nullptr, 0.0f);
    std::vector<cResultList> answers(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
      filter.SearchWithModifications(*queries.Get(i), 5, &answers[i], queries, combinations,
                                     *distance, mSettings);
    }
    return answers;
  }

  pf_test::cDemoDatabase mDemo;
  spectrometrySettings& mSettings;
  test_support::cTempDir mDir;
};

// Division rounded up: 4999 peptides give 9997 / 4999 = 1 block, 5000 give 9998 / 4999 = 2, and 0
// give 0.
std::uint32_t BlocksFor(std::size_t peptides) {
  return static_cast<std::uint32_t>((peptides + 4998) / 4999);
}

std::string ExpectedBuildOutput(std::size_t peptides, bool dots) {
  const std::uint32_t blocks = BlocksFor(peptides);
  std::string text =
      "PRECURSOR MASS FILTER\n\nblockSize: 100000\nentryPersistentSize: 20\n"
      "Indexing... \n";
  if (dots) {
    // One dot for the start and one for each full thousand: 5500 peptides give 5500 / 1000 + 1 = 6
    // dots.
    text += std::string(peptides / 1000 + 1, '.');
  }
  text += "\nAllocating memory:\n\r1.000\nSorting precursor masses:\n\r1.000\n";
  // One progress figure per block written, each after a carriage return: two blocks give 0.500 and
  // 1.000, three give 0.333, 0.667 and 1.000. The quotient is taken in float and widened for the
  // format.
  for (std::uint32_t b = 1; b <= blocks; ++b) {
    text += QEL::Format("\r%.3f",
                        static_cast<double>(static_cast<float>(b) / static_cast<float>(blocks)));
  }
  return text + "\n\nSuccessfully created.\n";
}

// createOrSearch 2: the frame's output, then a sorted filter open read-only, holding every
// peptide at its rank by mass, ids kept with the positions; peptidesCount set.
TEST_F(PrecursorFilterBuilder, CreateThenSearchPrintsTheFrameAndLeavesTheFilterOpen) {
  const std::vector<cStoredEntry> peptides = mDemo.Digest();
  // With 4999 peptides or fewer a single block would do, and the order across a block boundary
  // would go untested.
  ASSERT_GT(peptides.size(), 4999u);
  cPrecursorFilterMetadata metadata;
  cPrecursorFilter filter;
  // A run that goes on to search prints one more newline after the build's text than the
  // create-only run does.
  EXPECT_EQ(Build(2, metadata, filter), ExpectedBuildOutput(peptides.size(), true) + "\n");
  EXPECT_EQ(mSettings.peptidesCount.value, static_cast<std::int32_t>(peptides.size()));
  EXPECT_TRUE(filter.IsOpened());
  EXPECT_TRUE(filter.IsReadOnly());
  EXPECT_TRUE(filter.IsSorted());
  EXPECT_EQ(filter.GetEntryCount(), peptides.size());
  EXPECT_EQ(metadata.BlockCount(), BlocksFor(peptides.size()));
  // The insert block is an index from 0, so with two blocks it is 1, the last one.
  EXPECT_EQ(metadata.CurrentInsertBlock(), static_cast<std::int32_t>(metadata.BlockCount()) - 1);
  filter.Close();
  // Read straight from the data file after Close, so the comparison covers what reached the disk
  // and not what the filter holds in memory.
  EXPECT_EQ(pf_test::ReadStoredEntries(pf_test::DataChunkPath(mDir.Path()), kBlockSize),
            pf_test::SortedEntries(peptides, residueBuffer));
  EXPECT_EQ(ReadBytes(mDir / "pf.mPTmeta").size(), 60u);
  EXPECT_EQ(test_support::ReadText(mDir / "pf.mPT").find("QEL multifile, navigation file v1.0"),
            0u);
}

TEST_F(PrecursorFilterBuilder, CreateOnlyEndsWithCodeZero) {
  const std::size_t peptides = mDemo.Digest().size();
  // The statement runs in a child process and GoogleTest matches its stderr, hence the redirection
  // of stdout. Exit code 3 is reached just when the builder returns instead of ending the process
  // itself, so it cannot be taken for success. The expected text serves as a regular expression
  // here, in which a full stop matches any character.
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cPrecursorFilterMetadata metadata;
        cPrecursorFilter filter;
        mSettings.createOrSearch.value = 1;
        CreateOrOpenPrecursorFilter(1, mDemo.Source(), mDir.Path().c_str(), "pf", &metadata,
                                    &filter, 1 << 20, 0, 0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^" + ExpectedBuildOutput(peptides, true) + "$");
  // The child's files outlive it, although its memory does not. The last block takes its full size
  // even when partly filled: two blocks make 200000 bytes.
  EXPECT_EQ(ReadBytes(pf_test::DataChunkPath(mDir.Path())).size(),
            BlocksFor(peptides) * std::size_t{kBlockSize});
}

// A search-only run opens the built files read-only (they may be read-only on disk), finds the
// same blocks and answers, counts the peptides by digesting again and writes nothing; also in
// a process of its own.
TEST_F(PrecursorFilterBuilder, SearchOnlyOpensTheBuiltFilterReadOnly) {
  std::vector<cResultList> built;
  {
    // The scope ends the first filter and its metadata, so the search-only runs have to take their
    // state from the files.
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    Build(2, metadata, filter);
    built = Answers(filter);
    filter.Close();
  }
  std::size_t found = 0;
  for (const cResultList& answer : built) {
    found += answer.Count();
  }
  // More than 4 results from four queries means that at least one answer holds several, so the
  // comparison below covers their order too.
  EXPECT_GT(found, 4u);
  const std::vector<std::uint8_t> chunk0 = ReadBytes(mDir / "pf.mPTmeta");
  for (const char* file : {"pf.mPT", "pf.mPTmeta", "pf.mPT1"}) {
    // Mode 0400 makes an open for writing fail, except for root, whom it does not stop; the
    // comparison of the metadata bytes still shows a change in that case.
    ASSERT_EQ(chmod((mDir / file).c_str(), 0400), 0);
  }
  const auto searchOnly = [&]() {
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    // The build has set this count already; clearing it proves that the search-only run sets it
    // anew.
    mSettings.peptidesCount.value = 0;
    EXPECT_EQ(Build(0, metadata, filter),
              "PRECURSOR MASS FILTER\n\nblockSize: 100000\nentryPersistentSize: 20\n\n");
    EXPECT_TRUE(filter.IsReadOnly());
    EXPECT_EQ(metadata.BlockCount(), 2u);
    EXPECT_EQ(static_cast<std::uint64_t>(mSettings.peptidesCount.value), filter.GetEntryCount());
    const std::vector<cResultList> answers = Answers(filter);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      index_harness::ExpectIdentical(answers[i], built[i]);
    }
    filter.Close();
    EXPECT_EQ(ReadBytes(mDir / "pf.mPTmeta"), chunk0);
    // A failed expectation in a child process is not reported to the parent, so the result is
    // returned and becomes the exit code.
    return !::testing::Test::HasFailure();
  };
  EXPECT_TRUE(searchOnly());
  EXPECT_EXIT(std::exit(searchOnly() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

// Batch loading leaves the same files and prints no dots, whatever the batch size.
TEST_F(PrecursorFilterBuilder, BatchLoadingBuildsTheSameFilter) {
  std::vector<std::uint8_t> oneByOne;
  {
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    Build(2, metadata, filter);
    filter.Close();
    oneByOne = ReadBytes(pf_test::DataChunkPath(mDir.Path()));
  }
  const std::size_t peptides = mDemo.Digest().size();
  // The batches run from one peptide at a time to far more than the database holds. 2000000000
  // still fits an int, but a buffer of that many 20-byte entries would take 40 GB.
  for (const int batch : {1, 1000, 2000000000}) {
    SCOPED_TRACE(batch);
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    // Each round builds over the files of the round before, with the same name and directory.
    EXPECT_EQ(Build(2, metadata, filter, 1, batch), ExpectedBuildOutput(peptides, false) + "\n");
    filter.Close();
    EXPECT_EQ(ReadBytes(pf_test::DataChunkPath(mDir.Path())), oneByOne);
  }
}

TEST_F(PrecursorFilterBuilder, RefusesRunsThatCannotWork) {
  const std::string dir = mDir.Path();
  const std::string head = "^PRECURSOR MASS FILTER\n\n";
  const std::string sizes = "blockSize: 100000\nentryPersistentSize: 20\n";
  // The messages are regular expressions, so literal full stops are escaped. Those starting with
  // head also fix how far the run got: the missing distance is reported before the block sizes are
  // printed, the batch of 0 after them.
  const struct {
    const char* name;
    std::string directory;
    const char* index;
    int distanceType;
    int createOrSearch;
    int batch;
    std::string message;
  } cases[] = {
      {"no distance", dir, "pf", 9, 2, 0, head + "No distance selected\\.\n$"},
      {"batch of 0", dir, "pf", 1, 2, 0,
       head + sizes +
           "pivotTableParallelInsertCount 0 is too small: batch loading takes at least 1 "
           "peptide per batch\\.\n$"},
      {"negative batch", dir, "pf", 1, 2, -3, "pivotTableParallelInsertCount -3 is too small"},
      {"comma in the directory", dir + ",x", "pf", 1, 2, 10, head + "Invalid indexDir '.*,x'"},
      {"slash in the name", dir, "../pf", 1, 2, 10, head + "Invalid index name '\\.\\./pf'"},
      {"search without a filter", dir, "pf", 1, 0, 10,
       head + sizes +
           "Index '.*/pf\\.mPT' is missing its file '.*/pf\\.mPT'\\.\nUnable to open the "
           "index !\n$"},
  };
  // The search without a filter comes last, and it must report pf.mPT as missing, so it also shows
  // that the refused builds before it left no such file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mSettings.distanceType.value = c.distanceType;
    mSettings.createOrSearch.value = c.createOrSearch;
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    // The parallel argument is 1 because the batch size matters just then: the other tests pass
    // parallel 0 with a batch of 0 and are not refused.
    EXPECT_FATAL(CreateOrOpenPrecursorFilter(c.createOrSearch, mDemo.Source(), c.directory.c_str(),
                                             c.index, &metadata, &filter, 1 << 20, 1, c.batch),
                 c.message);
  }
  EXPECT_EQ(ReadBytes(mDir / "pf.mPT").size(), 0u) << "nothing was written";
}

// Searching a filter with other digestion settings or other fixed modifications is refused by its
// build record; a record taken from another build does not vouch for the filter's files.
TEST_F(PrecursorFilterBuilder, RefusesAFilterOfAnotherDatabase) {
  // Sets nothing but createOrSearch, so the run is judged by the database and digestion settings
  // in force at the call.
  const auto search = [this] {
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    mSettings.createOrSearch.value = 0;
    CreateOrOpenPrecursorFilter(0, mDemo.Source(), mDir.Path().c_str(), "pf", &metadata, &filter,
                                1 << 20, 0, 0);
  };
  {
    cPrecursorFilterMetadata metadata;
    cPrecursorFilter filter;
    Build(2, metadata, filter);
    filter.Close();
  }
  mDemo.Load("");
  // The record still describes the build with the fixed modification, while the reloaded database
  // has none.
  EXPECT_FATAL(search(),
               "Index '.*/pf\\.mPT' was built with fixedPTMs C\\+57\\.[0-9]+, but this run sets "
               "none: rebuild it with createOrSearch 1 or 2\\.\n$");
  const std::string foreign =
      "Index '.*/pf\\.mPT' is damaged: file '.*/pf\\.mPT' is not the one its build wrote\\.\n"
      "Unable to open the index !\n$";
  // The record now agrees with this run's settings, so the refusal has to come from comparing it
  // with the filter's files.
  TakeRecordOfThisRun();
  EXPECT_FATAL(search(), foreign);
  mDemo.Load("C(Carbamidomethyl)57.021464");
  mSettings.missedCleavageSites.value = 2;
  // The record beside the filter is now the one of the build without fixed modifications, so this
  // run differs from it in two settings; the expected message names missedCleavageSites, not
  // fixedPTMs.
  EXPECT_FATAL(search(),
               "Index '.*/pf\\.mPT' was built with missedCleavageSites 3, but this run sets 2: "
               "rebuild it with createOrSearch 1 or 2\\.\n$");
  TakeRecordOfThisRun();
  EXPECT_FATAL(search(), foreign);
}

// A build whose blocks cannot be written ends with the write's message, never with success.
TEST_F(PrecursorFilterBuilder, FailedWritesEndTheBuild) {
  // The limit of 4096 bytes is below the 100000 of one block, so the very first block cannot be
  // written, while the 60 bytes of metadata would still fit.
  EXPECT_FATAL(
      {
        test_support::LimitFileSize(4096);
        cPrecursorFilterMetadata metadata;
        cPrecursorFilter filter;
        mSettings.createOrSearch.value = 2;
        CreateOrOpenPrecursorFilter(2, mDemo.Source(), mDir.Path().c_str(), "pf", &metadata,
                                    &filter, 1 << 20, 0, 0);
      },
      "Writing block 0 of index multifile '.*/pf\\.mPT' failed!\n$");
}

}  // namespace
