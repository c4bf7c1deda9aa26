/*
 * Runs CreateOrOpenSequentialScan in its three modes: 1 builds and exits, 2 builds and leaves the
 * index open for searching, 0 opens an index built earlier. The fixture supplies a digested
 * protein database, settings and a distance, and the tests compare printed output, block counts
 * and query answers between a build and later runs. Refusals end the process, so they are checked
 * in a child, whose files remain in the shared directory while its memory is lost.
 */
#include "indexes/index_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "index_harness.h"
#include "massspec/fasta_source.h"
#include "massspec/settings.h"
#include "seq_index_test_util.h"
#include "support/temp_dir.h"

namespace {

using index_harness::cHarnessDistance;
using index_harness::MakeFasta;
using index_harness::MakeSpectrum;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;
using test_support::cTempDir;
using test_support::ReadBytes;

// Points the global LP at the fixture's own settings for the length of a test. Anything that reads
// LP then sees the same values as code that is handed mSettings.
class SequentialScanBuilder : public ::testing::Test {
 protected:
  // The old LP has to be saved in the initializer, before the body overwrites it.
  SequentialScanBuilder() : mSavedSettings(LP) {
    LP = &mSettings;
    mSettings.fastaSrc.value = "test.fasta";
    mSettings.enzyme.value = 0;
    mSettings.missedCleavageSites.value = 1;
    mSettings.pepMinMass.value = 300.0f;
    mSettings.pepMaxMass.value = 4000.0f;
    mSettings.minPeptideLength.value = 4;
    mSettings.maxPeptideLength.value = 40;
    mSettings.precursorUnits.value = 1;
    mSettings.precursorMassTolerance.value = 50.0f;
    LoadDatabase(MakeFasta(12, 150, 3));
  }
  // LP is put back while mSettings still exists, so it never points at a destroyed object.
  ~SequentialScanBuilder() override {
    FreeProteinDatabase();
    LP = mSavedSettings;
  }

  // Does not free the database loaded before; a test that loads a second one calls
  // FreeProteinDatabase first.
  void LoadDatabase(const std::string& fasta) {
    index_harness::LoadDatabase(mSource, mSettings, fasta);
  }

  // Runs the builder with createOrSearch, returning what it printed.
  std::string Build(int createOrSearch, cSeqIndexMetadata& metadata, cSeqIndex& index,
                    std::uint32_t blockSize = 8192, std::uint64_t cacheBytes = 100) {
    // The mode is stored in the settings as well as passed as an argument, so the two always
    // agree.
    mSettings.createOrSearch.value = createOrSearch;
    testing::internal::CaptureStdout();
    CreateOrOpenSequentialScan(createOrSearch, mSource, mDir.Path().c_str(), "seq", &metadata,
                               &index, blockSize, cacheBytes, mDistance);
    return testing::internal::GetCapturedStdout();
  }

  // Asks each of four precursor masses for its 5 nearest entries and for those within 0.5, giving
  // 8 lists in a fixed order. Two runs can then be compared list by list.
  std::vector<cResultList> Answers(cSeqIndex& index) {
    std::vector<cResultList> answers;
    for (const float precursor : {600.0f, 900.0f, 1300.0f, 2100.0f}) {
      const cDescriptorObject query = MakeSpectrum(1, {200.0f, 300.0f}, precursor);
      answers.emplace_back();
      // The pointer into the vector is used only during this call, since the next emplace_back may
      // move the elements.
      index.kNNQuery(&query, 5, &answers.back());
      answers.emplace_back();
      index.RangeQuery(&query, &answers.back(), 0.5);
    }
    return answers;
  }

  std::uint32_t DigestedPeptides() { return index_harness::DigestedPeptides(mSource, mSettings); }

  spectrometrySettings mSettings;
  spectrometrySettings* mSavedSettings;
  cFastaSource mSource;
  cTempDir mDir;
  cHarnessDistance mDistance;
};

// createOrSearch 2: the frame's output, then an index open read-only with every peptide; a
// cache smaller than one block still gets one slot.
TEST_F(SequentialScanBuilder, CreateThenSearchPrintsTheFrameAndLeavesTheIndexOpen) {
  // Counted by digesting separately, so the number expected of the builder does not come from the
  // builder.
  const std::uint32_t peptides = DigestedPeptides();
  ASSERT_GT(peptides, 200u);
  cSeqIndexMetadata metadata;
  cSeqIndex index;
  EXPECT_EQ(Build(2, metadata, index),
            "SEQUENTIAL SCAN\n\nIndexing... \n.CENTROIDS(0.000000): " + std::to_string(peptides) +
                "\n\nSuccessfully created.\n\n");
  // The build also stores the number of peptides in the settings.
  EXPECT_EQ(mSettings.peptidesCount.value, static_cast<std::int32_t>(peptides));
  EXPECT_TRUE(index.IsOpened());
  EXPECT_TRUE(index.IsReadOnly());
  EXPECT_EQ(index.EntryCount(), peptides);
  // A block of 8192 bytes holds an 8-byte header and (8192 - 8) / 20 = 409 entries. Adding 408
  // before dividing rounds up: 1000 peptides give 1408 / 409 = 3 blocks.
  EXPECT_EQ(metadata.BlockCount(), (peptides + 408) / 409);
  // The last block is written at full size even when it is only partly filled.
  EXPECT_EQ(ReadBytes(mDir / "seq.mseqch1").size(), metadata.BlockCount() * 8192u);
  cResultList result;
  const cDescriptorObject query = MakeSpectrum(1, {200.0f, 300.0f}, 1000.0f);
  EXPECT_GT(index.kNNQuery(&query, 3, &result), 0u);
  EXPECT_EQ(result.Count(), 3u);
}

// In mode 1 the builder ends the process itself. The std::exit(3) after the call is reached only
// if it returns, and would then fail the expected code 0.
TEST_F(SequentialScanBuilder, CreateOnlyEndsWithCodeZero) {
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cSeqIndexMetadata metadata;
        cSeqIndex index;
        mSettings.createOrSearch.value = 1;
        CreateOrOpenSequentialScan(1, mSource, mDir.Path().c_str(), "seq", &metadata, &index, 8192,
                                   1 << 20, mDistance);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "^SEQUENTIAL SCAN\n\nIndexing... \n\\.CENTROIDS\\(0\\.000000\\): [0-9]+\n\nSuccessfully "
      "created\\.\n$");
  // The child wrote into this test's directory, so its block file can be inspected after it has
  // exited.
  EXPECT_GT(ReadBytes(mDir / "seq.mseqch1").size(), 0u);
}

// A search-only run opens the built files read-only (they may be read-only on disk), finds the
// same blocks and answers, counts the peptides by digesting again, and writes nothing; also
// in a process of its own.
TEST_F(SequentialScanBuilder, SearchOnlyOpensTheBuiltIndexReadOnly) {
  std::vector<cResultList> built;
  std::uint32_t blocks = 0;
  std::int32_t insertBlock = 0;
  {
    cSeqIndexMetadata metadata;
    cSeqIndex index;
    // Blocks of 1000 bytes hold (1000 - 8) / 20 = 49 entries, so the index spreads over several
    // blocks and the search run has to find more than the first.
    Build(2, metadata, index, 1000);
    built = Answers(index);
    blocks = metadata.BlockCount();
    insertBlock = metadata.CurrentInsertBlock();
    // Closed before the files are read and made read-only, so that the comparison starts from
    // their final state.
    index.Close();
  }
  ASSERT_GT(blocks, 1u);
  const std::vector<std::uint8_t> chunk0 = ReadBytes(mDir / "seq.mseqmeta");
  for (const char* file : {"seq.mseq", "seq.mseqmeta", "seq.mseqch1"}) {
    // Without write permission, an ordinary user's search run would fail to open a file it wanted
    // to write.
    ASSERT_EQ(chmod((mDir / file).c_str(), 0400), 0);
  }
  // Used twice, first in this process and then in a child. A child's failed expectations are not
  // counted by the parent, so the result is returned and turned into the exit code.
  const auto searchOnly = [&]() {
    cSeqIndexMetadata metadata;
    cSeqIndex index;
    // Cleared so that the count found later must come from this run and not from the build.
    mSettings.peptidesCount.value = 0;
    const std::string printed = Build(0, metadata, index, 1000);
    EXPECT_EQ(printed, "SEQUENTIAL SCAN\n\n\n");
    EXPECT_TRUE(index.IsReadOnly());
    EXPECT_EQ(metadata.BlockCount(), blocks);
    EXPECT_EQ(metadata.CurrentInsertBlock(), insertBlock);
    EXPECT_EQ(static_cast<std::uint64_t>(mSettings.peptidesCount.value), index.EntryCount());
    const std::vector<cResultList> answers = Answers(index);
    EXPECT_EQ(answers.size(), built.size());
    // Both sizes bound the loop because a failed EXPECT_EQ above does not stop the function.
    for (std::size_t i = 0; i < answers.size() && i < built.size(); ++i) {
      SCOPED_TRACE(i);
      index_harness::ExpectIdentical(answers[i], built[i]);
    }
    // Closing comes before the byte comparison, so anything written on close would be noticed too.
    index.Close();
    EXPECT_EQ(ReadBytes(mDir / "seq.mseqmeta"), chunk0);
    return !::testing::Test::HasFailure();
  };
  EXPECT_TRUE(searchOnly());
  EXPECT_EXIT(std::exit(searchOnly() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

TEST_F(SequentialScanBuilder, SearchOnlyWithoutAnIndexEndsTheRun) {
  cSeqIndexMetadata metadata;
  cSeqIndex index;
  mSettings.createOrSearch.value = 0;
  // The title is printed before the index is looked for, so the expected output starts with it
  // even though the run fails.
  EXPECT_FATAL(CreateOrOpenSequentialScan(0, mSource, mDir.Path().c_str(), "seq", &metadata, &index,
                                          8192, 1 << 20, mDistance),
               "^SEQUENTIAL SCAN\n\nIndex '.*/seq\\.mseq' is missing its file "
               "'.*/seq\\.mseq'\\.\nUnable to open the index !\n$");
}

TEST_F(SequentialScanBuilder, RefusesBlockSizesAndPlacesThatCannotWork) {
  const std::string dir = mDir.Path();
  // The smallest usable block is 8 + 20 = 28 bytes, so 27 is the largest size that must be
  // refused. The -5 arrives as an unsigned 4294967291 and is still reported as -5, instead of
  // passing as a huge block.
  const struct {
    const char* name;
    std::string directory;
    std::string index;
    std::uint32_t blockSize;
    const char* message;
  } cases[] = {
      {"block below one entry", dir, "seq", 27,
       "sequentialBlockSize 27 is too small: a block holds 8 bytes of header and at least one "
       "entry of 20 bytes\\."},
      {"negative block size", dir, "seq", static_cast<std::uint32_t>(-5),
       "sequentialBlockSize -5 is too small"},
      {"comma in the directory", dir + ",x", "seq", 8192, "Invalid indexDir '.*,x'"},
      {"blank before the directory", " " + dir, "seq", 8192, "Invalid indexDir"},
      {"blank after the directory", dir + " ", "seq", 8192, "Invalid indexDir"},
      {"no directory", "", "seq", 8192, "Invalid indexDir ''"},
      {"slash in the name", dir, "../seq", 8192, "Invalid index name '\\.\\./seq'"},
      {"dots in the name", dir, "a..b", 8192, "Invalid index name 'a\\.\\.b': it must not hold"},
      {"comma in the name", dir, "a,b", 8192, "Invalid index name 'a,b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cSeqIndexMetadata metadata;
    cSeqIndex index;
    EXPECT_FATAL(CreateOrOpenSequentialScan(2, mSource, c.directory.c_str(), c.index.c_str(),
                                            &metadata, &index, c.blockSize, 1 << 20, mDistance),
                 std::string("^SEQUENTIAL SCAN\n\n") + c.message);
  }
  EXPECT_EQ(ReadBytes(mDir / "seq.mseq").size(), 0u) << "nothing was written";
}

// Searching an index with other digestion settings or another database is refused by its build
// record, and so is an index under a record taken from another build (one of the same size
// digested otherwise, one that points past the residues of this database): that record does not
// vouch for its files.
TEST_F(SequentialScanBuilder, RefusesAnIndexOfAnotherDatabase) {
  // Takes the directory as an argument because the same build has to run both in the fixture's
  // directory and in a separate one.
  const auto build = [this](const std::string& directory) {
    cSeqIndexMetadata metadata;
    cSeqIndex index;
    mSettings.createOrSearch.value = 2;
    // Needed since this test builds several times, and each digestion leaves the source past its
    // first peptide.
    mSource.Rewind(&mSettings);  // the builder takes the source standing before its first peptide
    testing::internal::CaptureStdout();
    CreateOrOpenSequentialScan(2, mSource, directory.c_str(), "seq", &metadata, &index, 8192,
                               1 << 20, mDistance);
    testing::internal::GetCapturedStdout();
    index.Close();
  };
  // Ends the process in each use here, so it is called only inside EXPECT_FATAL.
  const auto search = [this] {
    cSeqIndexMetadata metadata;
    cSeqIndex index;
    mSettings.createOrSearch.value = 0;
    CreateOrOpenSequentialScan(0, mSource, mDir.Path().c_str(), "seq", &metadata, &index, 8192,
                               1 << 20, mDistance);
  };
  // The record a build of the current settings and database writes, put beside the index.
  const auto takeRecordOfThisRun = [&] {
    // The other directory disappears when the lambda returns, so the record is copied out before
    // that. Its index files are dropped on purpose: only the record goes beside the first index.
    const cTempDir other;
    build(other.Path());
    std::filesystem::copy_file(other / "seq.mseq.record", mDir / "seq.mseq.record",
                               std::filesystem::copy_options::overwrite_existing);
  };
  build(mDir.Path());
  // From here the run differs from the index in one digestion setting, which the record shows by
  // itself.
  mSettings.missedCleavageSites.value = 0;
  EXPECT_FATAL(search(),
               "Index '.*/seq\\.mseq' was built with missedCleavageSites 1, but this run sets 0: "
               "rebuild it with createOrSearch 1 or 2\\.\n$");
  const std::string foreign =
      "Index '.*/seq\\.mseq' is damaged: file '.*/seq\\.mseq' is not the one its build "
      "wrote\\.\nUnable to open the index !\n$";
  // Now the record agrees with the run but not with the index files beside it. The comparison of
  // settings passes, and the refusal has to come from checking the files against the record.
  takeRecordOfThisRun();
  EXPECT_FATAL(search(), foreign);
  FreeProteinDatabase();
  // A different, smaller database. The record in place still describes the earlier one, so the
  // next search is refused because the database changed.
  LoadDatabase(MakeFasta(2, 150, 3));
  EXPECT_FATAL(search(),
               "Index '.*/seq\\.mseq' does not serve this run: the protein database changed since "
               "it was built; rebuild it with createOrSearch 1 or 2\\.\n$");
  // Again a record that fits the run but not the files, this time for the smaller database.
  takeRecordOfThisRun();
  EXPECT_FATAL(search(), foreign);
}

// A build whose blocks cannot be written ends with the write's message, never with success.
TEST_F(SequentialScanBuilder, FailedWritesEndTheBuild) {
  // The limit of 4096 bytes is half of one 8192-byte block, so the write of block 0 already fails.
  // It is set in the child and leaves this process alone.
  EXPECT_FATAL(
      {
        test_support::LimitFileSize(4096);
        cSeqIndexMetadata metadata;
        cSeqIndex index;
        mSettings.createOrSearch.value = 2;
        CreateOrOpenSequentialScan(2, mSource, mDir.Path().c_str(), "seq", &metadata, &index, 8192,
                                   1 << 20, mDistance);
      },
      "Writing block 0 of index multifile '.*/seq\\.mseq' failed!\n$");
}

}  // namespace

namespace {

// Without a distance given, the builder makes the settings' primary distance (here the angle),
// after its title; a distanceType outside 0 to 6 ends the run there, before any file exists.
TEST_F(SequentialScanBuilder, MakesTheSettingsDistanceAfterTheTitle) {
  // The distance made from the settings reads its values from here; the other tests hand over
  // mDistance instead.
  mSettings.minPeakMass.value = 0.0f;
  mSettings.maxPeakMass.value = 3000.0f;
  mSettings.massErrorTolerance.value = 0.5f;
  mSettings.ionTypes.value = 0;
  mSettings.distanceWeight.value = 1.0f;
  // Outside the valid range, so the first call must stop after printing the title.
  mSettings.distanceType.value = 9;
  {
    cSeqIndexMetadata metadata;
    cSeqIndex index;
    mSettings.createOrSearch.value = 2;
    EXPECT_FATAL(CreateOrOpenSequentialScan(2, mSource, mDir.Path().c_str(), "seq", &metadata,
                                            &index, 8192, 1 << 20),
                 "^SEQUENTIAL SCAN\n\nNo distance selected\\.\n$");
  }
  // Choosing the distance comes before creating files, so the refused run has left no index data
  // behind.
  EXPECT_EQ(ReadBytes(mDir / "seq.mseq").size(), 0u);

  // The refused run took place in a child, so the source here still stands before its first
  // peptide and the build can follow without a rewind.
  mSettings.distanceType.value = 1;
  cSeqIndexMetadata metadata;
  cSeqIndex index;
  mSettings.createOrSearch.value = 2;
  testing::internal::CaptureStdout();
  CreateOrOpenSequentialScan(2, mSource, mDir.Path().c_str(), "seq", &metadata, &index, 8192,
                             1 << 20);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Successfully created."), std::string::npos) << printed;
  const cDescriptorObject query = MakeSpectrum(1, {200.0f, 300.0f, 450.0f}, 1000.0f);
  cResultList result;
  EXPECT_GT(index.kNNQuery(&query, 3, &result), 0u);
  ASSERT_EQ(result.Count(), 3u);
  // Results come nearest first, so the first distance cannot exceed the third.
  EXPECT_LE(result[0].mDistance, result[2].mDistance);
  EXPECT_GE(result[0].mDistance, 0.0);
}

}  // namespace
