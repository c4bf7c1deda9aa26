// The precursor-mass filter's storage, sort and window: bytes on disk, insertion and batch
// loading, the sort by [M+H]+ with ids kept at their positions, the window by bisection
// against the window rule applied to every position, and the unused query slots.

#include "indexes/precursor_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_array.h"
#include "index_harness.h"
#include "indexes/seq_index.h"
#include "massspec/ms_distance.h"
#include "precursor_filter_test_util.h"
#include "seq_index_test_util.h"
#include "support/temp_dir.h"

namespace {

using index_harness::cHarnessDistance;
using index_harness::cPeptideDatabase;
using index_harness::cSearchScope;
using index_harness::MakeSpectrum;
using pf_test::CreateFilter;
using pf_test::cStoredEntry;
using pf_test::DataChunkPath;
using pf_test::EntriesOf;
using pf_test::EntryOf;
using pf_test::InMassOrder;
using pf_test::OpenFilter;
using pf_test::ReadStoredEntries;
using pf_test::SortedEntries;
using QEL::cByteArray;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultItem;
using QEL::Index::cResultList;
using QEL::Index::PrecursorFilter::cPositionRange;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;
using test_support::cTempDir;
using test_support::ReadBytes;

// Drives filters through create, open, insert, sort, close and reopen in temporary directories,
// and checks them against answers worked out a second way: raw file bytes, a stable sort in
// memory, or a scan over the positions. Filter and metadata share state: inserting through the
// filter moves the block count and insertion block that the tests read from the metadata object.
// Stored entries are read straight from the data chunk once the filter is closed. A filter loaded
// out of mass order has to be sorted before it is closed, because the next open refuses it
// otherwise.
constexpr std::uint32_t kBlockSize = cPrecursorFilterMetadata::kBlockSize;
// Whole entries that fit a block after its 8-byte header (block id and count), at 20 bytes an
// entry: a 4-byte id and two 8-byte residue positions.
constexpr std::uint32_t kCapacity = 4999;
// Blocks of 4 entries, for windows that cross blocks in small filters.
constexpr std::uint32_t kSmallBlockSize = 8 + 4 * 20;

// Lowest byte first by shifting, so the expected bytes do not depend on the host's byte order: 2
// gives 02 00 00 00.
std::vector<std::uint8_t> LittleEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Builds the metadata record by hand and compares it byte for byte, so a change of field order or
// width shows up here before it makes existing files unreadable.
TEST(PrecursorFilterMetadata, RecordBytesRoundTripAndRefusals) {
  cPrecursorFilterMetadata metadata;
  ASSERT_TRUE(metadata.SetParameters(kBlockSize, {20, 3}, kAngleDistanceId));
  EXPECT_EQ(metadata.GetBlockCapacity(), kCapacity);
  // -1 means that no block is partly filled; the next insertion has to start a new one.
  EXPECT_EQ(metadata.CurrentInsertBlock(), -1);
  EXPECT_EQ(metadata.FirstDataChunk(), 1u);
  metadata.SetBlockCount(3);
  // Block ids count from 0, so with three blocks the insertion block may be 2, the last one.
  metadata.SetCurrentInsertBlock(2);
  cByteArray bytes;
  metadata.Serialize(bytes);

  const std::string header = "QEL v1.0 - PrecursorFilter metadata";
  std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(header.size())};
  expected.insert(expected.end(), header.begin(), header.end());
  // Six 4-byte fields follow the length byte and the 35 characters of the header, which gives 1 +
  // 35 + 24 = 60 bytes. The block count comes first, at offset 36, and the insertion block last.
  for (const std::uint32_t field : {3u, kBlockSize, 0u, 20u, 3u, 2u}) {
    const std::vector<std::uint8_t> le = LittleEndian(field);
    expected.insert(expected.end(), le.begin(), le.end());
  }
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.Data(), bytes.Data() + bytes.Size()), expected);
  EXPECT_EQ(metadata.GetPersistentSize(), 60u);

  cPrecursorFilterMetadata read;
  bytes.ResetCursor();
  ASSERT_TRUE(read.Deserialize(bytes));
  cByteArray again;
  // Serializing the record just read and comparing the bytes covers the stored fields at once,
  // without a getter for each.
  read.Serialize(again);
  EXPECT_EQ(std::vector<std::uint8_t>(again.Data(), again.Data() + again.Size()), expected);

  // A sequential file's record, and an insertion block that is not the last block.
  QEL::Index::SeqIndex::cSeqIndexMetadata sequential;
  // Block size and layout are the same as above, so the refusal has to come from the kind of
  // record and not from its parameters.
  ASSERT_TRUE(sequential.SetParameters(kBlockSize, {20, 3}));
  cByteArray foreign;
  sequential.Serialize(foreign);
  foreign.ResetCursor();
  EXPECT_FALSE(cPrecursorFilterMetadata().Deserialize(foreign));
  // Block 1 of three is not the last one. Insertion fills blocks in order, so a partly filled
  // block can stand only at the end.
  metadata.SetCurrentInsertBlock(1);
  cByteArray notLast;
  metadata.Serialize(notLast);
  notLast.ResetCursor();
  EXPECT_FALSE(cPrecursorFilterMetadata().Deserialize(notLast));

  // The entry size has to be 20 bytes. A block needs room for its header and one entry, 8 + 20 =
  // 28 bytes, so 27 is refused and 28 is the smallest size accepted.
  EXPECT_FALSE(cPrecursorFilterMetadata().SetParameters(kBlockSize, {24, 3}));
  EXPECT_FALSE(cPrecursorFilterMetadata().SetParameters(27, {20, 3}));
  EXPECT_TRUE(cPrecursorFilterMetadata().SetParameters(28, {20, 3}));
}

// A filter over the harness's random peptide database, in a temporary directory.
class PrecursorFilterStorage : public ::testing::Test {
 protected:
  // The scope is built from the database's residues, so mDatabase has to stay declared before
  // mScope: members are initialized in declaration order, whatever the order of this list.
  explicit PrecursorFilterStorage(std::size_t peptides = 301)
      : mDatabase(peptides), mScope(mDatabase.Residues()) {}

  // Leaves the files on disk and the filter closed; Open has to follow before anything can be
  // inserted.
  void Create(std::uint32_t blockSize = kBlockSize) {
    CreateFilter(mFilter, mMetadata, mDir.Path(), mDatabase.Residues(), blockSize);
  }
  void Open(bool readOnly = false) {
    ASSERT_TRUE(OpenFilter(mFilter, mMetadata, mDir.Path(), 1 << 24, readOnly));
  }
  // Stops at the first object refused. A failed ASSERT returns from this helper and not from the
  // test that called it.
  void Insert(const std::vector<cDescriptorObject>& objects) {
    for (const cDescriptorObject& object : objects) {
      ASSERT_TRUE(mFilter.Insert(object));
    }
  }
  // Sorts, returning what the sort printed.
  std::string Sort() {
    testing::internal::CaptureStdout();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions that return void.
    EXPECT_TRUE(mFilter.SortByPrecursorMass());
    return testing::internal::GetCapturedStdout();
  }
  // Reads the file itself and not the filter's cache, so call it after Close. The block size has
  // to be the one given to Create, or the block boundaries are cut in the wrong places.
  std::vector<cStoredEntry> Stored(std::uint32_t blockSize = kBlockSize) {
    return ReadStoredEntries(DataChunkPath(mDir.Path()), blockSize);
  }

  cPeptideDatabase mDatabase;
  cSearchScope mScope;
  cTempDir mDir;
  cPrecursorFilterMetadata mMetadata;  // declared first: outlives the filter
  cPrecursorFilter mFilter;
};

// 12000 peptides take three blocks of the default size: 4999 + 4999 + 2002.
class PrecursorFilterLargeStorage : public PrecursorFilterStorage {
 protected:
  PrecursorFilterLargeStorage() : PrecursorFilterStorage(12000) {}
};

// 4999 peptides fill block 0; the 5000th starts block 1 at position 4999; the files hold the
// metadata record and whole blocks with zeroed tails; a reopened filter continues in block 1.
TEST_F(PrecursorFilterLargeStorage, BlocksFillInOrderAndReopeningContinues) {
  // Inserted in mass order, the filter counts as sorted without a sort, and the reopening further
  // down depends on that.
  const std::vector<cDescriptorObject> objects =
      InMassOrder(mDatabase.Peptides(), mDatabase.Residues().c_str());
  Create();
  Open();
  Insert({objects.begin(), objects.begin() + kCapacity});
  EXPECT_EQ(mMetadata.BlockCount(), 1u);
  // Block 0 is exactly full, so there is no insertion block although one block exists.
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), -1);
  ASSERT_TRUE(mFilter.Insert(objects[kCapacity]));
  EXPECT_EQ(mMetadata.BlockCount(), 2u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), 1);
  EXPECT_EQ(mFilter.GetEntryCount(), 5000u);
  EXPECT_TRUE(mFilter.IsSorted());
  mFilter.Close();

  const std::vector<std::uint8_t> chunk0 = ReadBytes(mDir / "pf.mPTmeta");
  ASSERT_EQ(chunk0.size(), 60u);
  // Offset 36 is the block count, after the length byte and the 35-character header; the last four
  // bytes are the insertion block.
  EXPECT_EQ(std::vector<std::uint8_t>(chunk0.begin() + 36, chunk0.begin() + 40), LittleEndian(2));
  EXPECT_EQ(std::vector<std::uint8_t>(chunk0.end() - 4, chunk0.end()), LittleEndian(1));
  const std::vector<std::uint8_t> chunk1 = ReadBytes(DataChunkPath(mDir.Path()));
  ASSERT_EQ(chunk1.size(), 2u * kBlockSize);
  std::vector<std::uint8_t> block1(chunk1.begin() + kBlockSize, chunk1.end());
  // Block 1 byte by byte: its own id 1, a count of 1, then the entry as object id and 16 payload
  // bytes. These 28 bytes are followed by zeros up to the block size.
  std::vector<std::uint8_t> expected = LittleEndian(1);
  for (const std::uint32_t field : {1u, static_cast<std::uint32_t>(objects[kCapacity].Id())}) {
    const std::vector<std::uint8_t> le = LittleEndian(field);
    expected.insert(expected.end(), le.begin(), le.end());
  }
  expected.insert(expected.end(), objects[kCapacity].Data(), objects[kCapacity].Data() + 16);
  expected.resize(kBlockSize, 0);
  EXPECT_EQ(block1, expected);

  Open();
  EXPECT_EQ(mFilter.GetEntryCount(), 5000u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), 1);
  // The 5001st peptide goes into the second slot of block 1, so the block count stays at 2.
  ASSERT_TRUE(mFilter.Insert(objects[kCapacity + 1]));
  EXPECT_EQ(mMetadata.BlockCount(), 2u);
  mFilter.Close();
  EXPECT_EQ(Stored(), EntriesOf({objects.begin(), objects.begin() + kCapacity + 2}));
}

// Positions in a payload are zero-based and the end is inclusive, so the largest valid end is the
// residue count minus 1. Refused objects must leave no trace: the entry count afterwards covers
// the two accepted ones alone.
TEST_F(PrecursorFilterStorage, InsertRefusesWhatIsNoPeptideOfTheDatabase) {
  const std::uint64_t residues = mDatabase.Residues().size();
  // Builds the 16-byte payload of a peptide, begin and end as 64-bit integers, without checking
  // the range, so that invalid peptides can be made too.
  const auto peptide = [](std::int32_t id, std::uint64_t begin, std::uint64_t end) {
    cDescriptorObject object;
    object.SetId(id);
    WritePeptidePayload(object, begin, end);
    return object;
  };
  cDescriptorObject shortPayload = peptide(1, 0, 5);
  shortPayload.Resize(15);
  cDescriptorObject longPayload = peptide(1, 0, 5);
  longPayload.Resize(17);
  const struct {
    const char* name;
    cDescriptorObject object;
  } refused[] = {
      {"15-byte payload", shortPayload},
      {"17-byte payload", longPayload},
      {"no object id", peptide(-1, 0, 5)},
      {"end beyond the residues", peptide(1, residues - 2, residues)},
      {"begin after end + 1", peptide(1, 10, 5)},
  };
  Create();
  Open();
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(mFilter.Insert(row.object));
  }
  // Begin 7 with end 6 spans end + 1 - begin = 0 residues. This is the limit: a begin larger than
  // end + 1 is refused, as in the row with 10 and 5.
  EXPECT_TRUE(mFilter.Insert(peptide(1, 7, 6))) << "the empty peptide is one";
  // Ends on the last residue. It is heavier than the empty peptide stored before it, so the two
  // are in mass order and the read-only open below succeeds without a sort.
  EXPECT_TRUE(mFilter.Insert(peptide(2, residues - 3, residues - 1)));
  EXPECT_EQ(mFilter.GetEntryCount(), 2u);
  mFilter.Close();
  EXPECT_FALSE(mFilter.Insert(peptide(3, 0, 5))) << "closed";
  Open(/*readOnly=*/true);
  EXPECT_FALSE(mFilter.Insert(peptide(3, 0, 5))) << "read-only";
  EXPECT_FALSE(mFilter.SortByPrecursorMass()) << "read-only";
  EXPECT_EQ(mFilter.GetEntryCount(), 2u);
}

// Records the batches BulkLoad hands to BulkInsert.
class cBatchRecordingFilter : public cPrecursorFilter {
 public:
  // Notes the count and not objects.size(), because the caller's vector keeps its full batch size
  // when the last batch is shorter. An empty batch is recorded as well before the call is passed
  // on.
  bool BulkInsert(const std::vector<cDescriptorObject>& objects,
                  std::vector<std::vector<double>>& distances, std::uint32_t count,
                  int threads) override {
    mBatches.push_back(count);
    return cPrecursorFilter::BulkInsert(objects, distances, count, threads);
  }
  std::vector<std::uint32_t> mBatches;
};

// Batch loading stores what insertion from the source stores, in the same order with the same
// ids; a dot is printed before every thousandth object and before the request that finds the
// end.
TEST(PrecursorFilterLoading, BatchesAndDotsAsInsertionFromTheSource) {
  const cPeptideDatabase database(2500);
  const cSearchScope scope(database.Residues());
  // A total of 0 sets no limit. A short batch ends the load, so 2500 objects give 1000, 1000, 500,
  // while 2000 need a third request that returns 0. Dots come at object counts 0, 1000 and 2000:
  // three for 2000 objects, since the request that finds the end is made at count 2000, and two
  // when the total stops the load at 1500.
  const struct {
    std::size_t sourceSize;
    std::uint32_t batch;
    std::uint32_t total;
    std::vector<std::uint32_t> batches;
    const char* dots;
  } rows[] = {
      {2500, 1000, 0, {1000, 1000, 500}, "..."},
      {2000, 1000, 0, {1000, 1000, 0}, "..."},
      {2500, 1000, 1500, {1000, 500}, ".."},
      {3, 1, 0, {1, 1, 1, 0}, "."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.sourceSize) + " objects, batch " + std::to_string(row.batch) +
                 ", total " + std::to_string(row.total));
    const std::vector<cDescriptorObject> objects(database.Peptides().begin(),
                                                 database.Peptides().begin() + row.sourceSize);
    // Both filters carry the same name, so they need directories of their own.
    cTempDir one;
    cTempDir batched;
    {
      cPrecursorFilterMetadata metadata;
      cPrecursorFilter filter;
      CreateFilter(filter, metadata, one.Path(), database.Residues());
      ASSERT_TRUE(OpenFilter(filter, metadata, one.Path()));
      seq_test::VectorSource source(objects);
      testing::internal::CaptureStdout();
      EXPECT_EQ(filter.InsertFromSource(&source, row.total, 0), 0);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), row.dots);
      filter.Close();
    }
    {
      cPrecursorFilterMetadata metadata;
      cBatchRecordingFilter filter;
      CreateFilter(filter, metadata, batched.Path(), database.Residues());
      ASSERT_TRUE(OpenFilter(filter, metadata, batched.Path()));
      seq_test::VectorSource source(objects);
      // BulkLoad works in buffers the caller provides, here one object and one distance row for
      // each place in the batch.
      std::vector<cDescriptorObject> batch(row.batch);
      std::vector<std::vector<double>> distances(row.batch);
      testing::internal::CaptureStdout();
      EXPECT_EQ(filter.BulkLoad(&source, batch, distances, row.batch, 8, row.total), 0);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(filter.mBatches, row.batches);
      EXPECT_EQ(filter.BulkLoad(&source, batch, distances, 0, 8, 0), -1) << "batch of 0";
      filter.Close();
    }
    const std::vector<cStoredEntry> stored =
        ReadStoredEntries(DataChunkPath(one.Path()), kBlockSize);
    EXPECT_EQ(stored.size(), row.total == 0 ? row.sourceSize : row.total);
    EXPECT_EQ(ReadStoredEntries(DataChunkPath(batched.Path()), kBlockSize), stored);
    // Equal metadata files show that block count and insertion block also come out the same on
    // both paths.
    EXPECT_EQ(ReadBytes(batched / "pf.mPTmeta"), ReadBytes(one / "pf.mPTmeta"));
  }
}

// After the sort the masses ascend with the position, the peptides are those stored (equal
// masses in stored order), every position keeps its id, and the progress is printed per chunk
// and per block; the filter reopens sorted.
TEST_F(PrecursorFilterLargeStorage, SortOrdersByMassAndKeepsIdsWithPositions) {
  Create();
  Open();
  Insert(mDatabase.Peptides());
  EXPECT_FALSE(mFilter.IsSorted());
  // 12000 records fit one sort chunk, so allocation and sorting each report a single 1.000. The
  // last line counts blocks written: 1/3, 2/3 and 3/3.
  EXPECT_EQ(Sort(),
            "\nAllocating memory:\n\r1.000\nSorting precursor masses:\n\r1.000\n"
            "\r0.333\r0.667\r1.000\n");
  EXPECT_TRUE(mFilter.IsSorted());
  mFilter.Close();
  const std::vector<cStoredEntry> stored = Stored();
  const char* residues = mDatabase.Residues().c_str();
  EXPECT_EQ(stored, SortedEntries(EntriesOf(mDatabase.Peptides()), residues));
  for (std::size_t p = 0; p < stored.size(); ++p) {
    // The ids were stored in ascending order from 0 and stay at their positions while the peptides
    // move, so after the sort the id still equals the position.
    ASSERT_EQ(stored[p].mId, static_cast<std::int32_t>(p));
    if (p > 0) {
      ASSERT_LE(pf_test::MassOf(stored[p - 1], residues), pf_test::MassOf(stored[p], residues));
    }
  }
  Open();
  EXPECT_TRUE(mFilter.IsSorted());
  EXPECT_EQ(mFilter.GetEntryCount(), 12000u);
}

// With no entries the sort still reports one chunk, but the block line stays empty and the data
// file keeps its length of 0. An empty filter counts as sorted, so it can be reopened.
TEST_F(PrecursorFilterStorage, EmptyFilterSortsInOneChunkAndWritesNoBlock) {
  Create();
  Open();
  EXPECT_EQ(Sort(), "\nAllocating memory:\n\r1.000\nSorting precursor masses:\n\r1.000\n\n");
  mFilter.Close();
  EXPECT_EQ(ReadBytes(DataChunkPath(mDir.Path())).size(), 0u);
  Open();
  EXPECT_EQ(mFilter.GetEntryCount(), 0u);
}

// 1,000,001 peptides make two sort chunks, the last peptide alone in the second. Every peptide
// is (GA)^n for n from 1 to 7, so masses tie in large runs: the lightest run keeps stored
// order, the peptide of the second chunk last among them.
TEST(PrecursorFilterSort, EqualMassesAcrossTwoChunksKeepStoredOrder) {
  constexpr std::size_t kCount = cPrecursorFilter::kSortChunkRecords + 1;
  std::string residues;
  // The highest begin is 2 * 499999 = 999998 and the longest peptide has 14 residues, so the last
  // end is 1000011. The 16 spare pairs keep it inside the string.
  for (std::size_t i = 0; i < 500000 + 16; ++i) {
    residues += "GA";
  }
  const cSearchScope scope(residues);
  cTempDir dir;
  cPrecursorFilterMetadata metadata;
  cPrecursorFilter filter;
  CreateFilter(filter, metadata, dir.Path(), residues);
  ASSERT_TRUE(OpenFilter(filter, metadata, dir.Path(), 256u << 20));
  std::vector<cStoredEntry> stored(kCount);
  cDescriptorObject object;
  for (std::size_t p = 0; p < kCount; ++p) {
    // Position 0 gets 7 repeats, position 6 gets 1, then the cycle starts again. The last peptide
    // would get 6 by this rule (1,000,000 % 7 is 1) and is set to 1, so that it ties with the
    // lightest run of the first chunk.
    const std::uint64_t repeats = p + 1 == kCount ? 1 : 7 - p % 7;
    // Begins are even, so each peptide starts on a G and its mass depends on the number of repeats
    // alone.
    const std::uint64_t begin = 2 * (p % 500000);
    stored[p] = {static_cast<std::int32_t>(p), begin, begin + 2 * repeats - 1};
    object.SetId(stored[p].mId);
    WritePeptidePayload(object, stored[p].mBegin, stored[p].mEnd);
    ASSERT_TRUE(filter.Insert(object));
  }
  testing::internal::CaptureStdout();
  ASSERT_TRUE(filter.SortByPrecursorMass());
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string chunks =
      "\nAllocating memory:\n\r0.500\r1.000\nSorting precursor masses:\n\r0.500\r1.000\n";
  // Compares the two chunk sections and leaves out the progress that follows for the 201 blocks.
  EXPECT_EQ(printed.substr(0, chunks.size()), chunks);
  filter.Close();
  const std::vector<cStoredEntry> sorted = ReadStoredEntries(DataChunkPath(dir.Path()), kBlockSize);
  ASSERT_EQ(sorted.size(), kCount);
  const std::vector<cStoredEntry> expected = SortedEntries(stored, residues.c_str());
  EXPECT_TRUE(sorted == expected);
  // The lightest run: every seventh peptide from position 6 on, then position 1,000,000.
  const std::size_t lightest = (kCount - 1) / 7;
  // The first chunk holds 1,000,000 / 7 = 142857 peptides of one repeat, at indexes 0 to 142856,
  // so the tied one from the second chunk has to land at 142857. Its range, 0 to 1, is unique:
  // positions 0 and 500,000 also begin at 0 but have 7 and 3 repeats.
  EXPECT_EQ(sorted[lightest].mBegin, stored[kCount - 1].mBegin);
  EXPECT_EQ(sorted[lightest].mEnd, stored[kCount - 1].mEnd);
  EXPECT_EQ(sorted[lightest].mId, static_cast<std::int32_t>(lightest));
}

// A G ladder: peptide i is G repeated i + 1 times, so masses step by 57.02 Da.
class PrecursorFilterWindow : public ::testing::Test {
 protected:
  // The ladder needs one residue for each peptide, so 6000 bounds the count that Build can take.
  PrecursorFilterWindow() : mResidues(6000, 'G'), mScope(mResidues) {}

  // Position, id and index into mMasses are the same number, which Expected relies on. Call it
  // once per test, since mMasses is appended to and not cleared.
  void Build(std::size_t count, std::uint32_t blockSize) {
    CreateFilter(mFilter, mMetadata, mDir.Path(), mResidues, blockSize);
    ASSERT_TRUE(OpenFilter(mFilter, mMetadata, mDir.Path()));
    cDescriptorObject object;
    for (std::size_t i = 0; i < count; ++i) {
      object.SetId(static_cast<std::int32_t>(i));
      // The end is inclusive, so 0 to i spans i + 1 residues; the ascending masses make a sort
      // unnecessary.
      WritePeptidePayload(object, 0, i);
      ASSERT_TRUE(mFilter.Insert(object));
      mMasses.push_back(PeptideMass(mResidues.c_str(), 0, i));
    }
    ASSERT_TRUE(mFilter.IsSorted());
  }

  // The window the rule gives, position by position.
  cPositionRange Expected(float queryMass) const {
    cPositionRange range;
    bool found = false;
    for (std::size_t p = 0; p < mMasses.size(); ++p) {
      // Units and tolerance are read from LP at the time of the call, so set the window first.
      // Units of 0 mean ppm.
      if (QEL::Index::SeqIndex::InPrecursorWindow(queryMass, mMasses[p],
                                                  LP->precursorMassTolerance.value,
                                                  LP->precursorUnits.value == 0)) {
        if (!found) {
          range.mFirst = p;
          found = true;
        }
        // The end is one past the last accepted position. First and last are enough to describe
        // the window because the masses ascend, so the accepted positions have no gap.
        range.mEnd = p + 1;
      }
    }
    return range;
  }

  std::string mResidues;
  cSearchScope mScope;
  cTempDir mDir;
  cPrecursorFilterMetadata mMetadata;
  cPrecursorFilter mFilter;
  std::vector<double> mMasses;
};

// Empty ranges count as equal wherever they lie, so the bisection may report an empty window at
// any position.
bool SameRange(const cPositionRange& a, const cPositionRange& b) {
  return a.Empty() ? b.Empty() : a.mFirst == b.mFirst && a.mEnd == b.mEnd;
}

// The window equals the positions that pass the rule, at both ends of the filter, across
// blocks, at the inclusive bound, and in ppm of the larger mass.
TEST_F(PrecursorFilterWindow, BisectionFindsThePositionsTheRuleAccepts) {
  // 40 peptides in blocks of 4 make ten blocks, so moderate windows already cross a block
  // boundary.
  Build(40, kSmallBlockSize);
  // Queries carry their mass as a float while the peptides' masses are doubles, so even a query at
  // a peptide can be off by the rounding.
  const auto m = [this](std::size_t p) { return static_cast<float>(mMasses[p]); };
  // The smallest tolerance that reaches a peptide from a query, and the float just below.
  const float reach = [&] {
    // The distance is taken from the query after its rounding to float, since that is the value
    // the filter sees.
    const double d = static_cast<double>(m(5) + 0.25f) - mMasses[5];
    float t = static_cast<float>(d);
    // Converting d to float may round it down, and the peptide would then fall just outside.
    // Stepping up one float at a time gives the smallest tolerance that still includes it.
    while (static_cast<double>(t) < d) {
      t = std::nextafter(t, 1.0f);
    }
    return t;
  }();
  // With steps of 57.02 Da, a tolerance of 120 reaches two neighbours on either side (114.04) but
  // not three (171.06): from position 5 that is 3 to 7, or [3, 8). In ppm the same shift of 0.0015
  // Da misses the lightest peptide, where 10 ppm of about 76 Da is 0.0008, and meets the heaviest,
  // where 10 ppm of about 2300 Da is 0.023.
  const struct {
    const char* name;
    int units;
    float tolerance;
    float query;
    std::uint64_t first;
    std::uint64_t end;  // first == end: empty
  } rows[] = {
      {"below every peptide", 1, 1.0f, m(0) - 10.0f, 0, 0},
      {"above every peptide", 1, 1.0f, m(39) + 10.0f, 0, 0},
      {"between two peptides", 1, 1.0f, m(7) + 28.0f, 0, 0},
      {"one position", 1, 1.0f, m(5) + 0.3f, 5, 6},
      {"across blocks", 1, 120.0f, m(5), 3, 8},
      {"the first peptides", 1, 60.0f, m(0), 0, 2},
      {"the last peptides", 1, 60.0f, m(39), 38, 40},
      {"every peptide", 1, 1e30f, m(20), 0, 40},
      {"bound reached", 1, reach, m(5) + 0.25f, 5, 6},
      {"bound just missed", 1, std::nextafter(reach, 0.0f), m(5) + 0.25f, 0, 0},
      {"ppm of a light peptide", 0, 10.0f, m(0) + 0.0015f, 0, 0},
      {"ppm of a heavy peptide", 0, 10.0f, m(39) + 0.0015f, 39, 40},
      {"NaN tolerance", 1, std::nanf(""), m(5), 0, 0},
      {"NaN query", 1, 1.0f, std::nanf(""), 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mScope.SetWindow(row.units, row.tolerance);
    const cPositionRange range = mFilter.FindPrecursorWindow(row.query);
    // The literal range guards against a mistake shared by filter and rule; the check below ties
    // the same row to the rule itself.
    EXPECT_TRUE(SameRange(range, {row.first, row.end}))
        << "[" << range.mFirst << ", " << range.mEnd << ")";
    EXPECT_TRUE(SameRange(range, Expected(row.query)));
  }
  // Queries at every peptide and between neighbours, in both units.
  for (const auto& window : index_harness::WindowCases()) {
    mScope.SetWindow(window.mUnits, window.mTolerance * 4);
    for (std::size_t p = 0; p < mMasses.size(); ++p) {
      // The shifts put queries on a peptide, close to one and near the middle of a gap. At the two
      // ends of the ladder, -30 and 28 also fall outside the masses stored.
      for (const float shift : {-30.0f, -2.0f, 0.0f, 9.5f, 28.0f}) {
        const float query = m(p) + shift;
        SCOPED_TRACE(std::string(window.mName) + " at " + std::to_string(query));
        ASSERT_TRUE(SameRange(mFilter.FindPrecursorWindow(query), Expected(query)));
      }
    }
  }
}

// Covers both overloads, by mass and by query object, when there is no position to bisect.
TEST_F(PrecursorFilterWindow, EmptyFilterHasNoWindow) {
  Build(0, kBlockSize);
  EXPECT_TRUE(mFilter.FindPrecursorWindow(500.0f).Empty());
  const cDescriptorObject query = MakeSpectrum(1, {100.0f, 200.0f}, 500.0f);
  EXPECT_TRUE(mFilter.FindPrecursorWindow(query).Empty());
}

// A window from position 4998 to 5000 reads entry 4998 of block 0 and entries 0 and 1 of
// block 1; the unused kNN slot ranks it by the pooled distance.
TEST_F(PrecursorFilterWindow, WindowAcrossFullBlocks) {
  // Block 0 takes positions 0 to 4998 and block 1 the remaining four, 4999 to 5002.
  Build(5003, kBlockSize);
  // 60 Da reaches one step of 57.02 to either side but not two. The margin also absorbs the
  // rounding of the query mass to float, which is coarse at about 285,000 Da.
  mScope.SetWindow(1, 60.0f);
  const cDescriptorObject query =
      MakeSpectrum(500000000, {100.0f, 200.0f}, static_cast<float>(mMasses[4999]));
  const cPositionRange range = mFilter.FindPrecursorWindow(query);
  EXPECT_EQ(range.mFirst, 4998u);
  EXPECT_EQ(range.mEnd, 5001u);
  // The pool needs a prototype before the query; without one the result list comes back empty.
  mFilter.DistancePool().SetPrototype(cHarnessDistance());
  cResultList result;
  EXPECT_EQ(mFilter.kNNQuery(&query, 10, &result), 0u);
  std::vector<std::int32_t> ids;
  for (const cResultItem& item : result) {
    ids.push_back(item.mObjectId);
  }
  // This test is about which positions are read, so the ranking by distance is removed before
  // comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{4998, 4999, 5000}));
}

// The unused kNN slot: the k nearest of the window by the pool's distance (query, peptide),
// ascending, equal distances in position order; returns 0 and leaves the metadata's counter
// alone. The flagged kNN slot answers the same (it returned nothing and left a stale list). The
// range slots return 0 and leave the list as it was.
TEST_F(PrecursorFilterStorage, UnusedQuerySlots) {
  const std::vector<cDescriptorObject> objects =
      InMassOrder(mDatabase.Peptides(), mDatabase.Residues().c_str());
  Create(kSmallBlockSize);
  // The cache is given the bytes of three blocks while the 301 peptides fill 76, so the queries
  // have to work with far fewer cached blocks than the filter has.
  ASSERT_TRUE(OpenFilter(mFilter, mMetadata, mDir.Path(), 3 * kSmallBlockSize));
  Insert(objects);
  const cHarnessDistance distance;
  cHarnessDistance reference;
  const std::vector<cDescriptorObject> queries = index_harness::MakeQueries(mDatabase);
  {
    cResultList result;
    EXPECT_EQ(mFilter.kNNQuery(&queries[0], 5, &result), 0u);
    EXPECT_EQ(result.Count(), 0u) << "no distance in the pool yet";
  }
  mFilter.DistancePool().SetPrototype(distance);
  for (const auto& window : index_harness::WindowCases()) {
    SCOPED_TRACE(window.mName);
    mScope.SetWindow(window.mUnits, window.mTolerance);
    for (const cDescriptorObject& query : queries) {
      // Every window position with its distance, in position order, then stably by distance.
      std::vector<cResultItem> expected;
      // The objects are in mass order, which is also their order in the filter, so this scan
      // visits the positions in ascending order.
      for (const cDescriptorObject& peptide : objects) {
        const double mass = PeptideMass(mDatabase.Residues().c_str(), EntryOf(peptide).mBegin,
                                        EntryOf(peptide).mEnd);
        if (index_harness::InWindow(index_harness::PrecursorOf(query), mass)) {
          expected.push_back(index_harness::ItemOf(peptide, reference.Compute(query, peptide)));
        }
      }
      // Stability is what leaves equal distances in position order; an unstable sort could give
      // another order and fail a correct answer.
      std::stable_sort(
          expected.begin(), expected.end(),
          [](const cResultItem& a, const cResultItem& b) { return a.mDistance < b.mDistance; });
      for (const std::uint32_t k : index_harness::Ks(objects.size())) {
        SCOPED_TRACE("k " + std::to_string(k) + ", query " + std::to_string(query.Id()));
        cResultList result;
        EXPECT_EQ(mFilter.kNNQuery(&query, k, &result), 0u);
        // Hides the outer name: from here to the end of the loop body, reference is the expected
        // list and not the distance.
        cResultList reference;
        // When k exceeds the window, the result holds the whole window and is not padded.
        const std::size_t n = std::min<std::size_t>(k, expected.size());
        reference.Resize(n, false);
        reference.SetCount(n);
        for (std::size_t i = 0; i < n; ++i) {
          reference[i] = expected[i];
        }
        index_harness::ExpectIdentical(result, reference);
        cResultList flagged = reference;
        // The list starts as the right answer plus one extra item, so it compares equal only if
        // the query replaces the contents and does not append to them.
        flagged.PushBack(index_harness::ItemOf(query, 9.0));  // stale content goes
        const bool flag = false;
        EXPECT_EQ(mFilter.kNNQuery(&query, k, &flagged, &flag), 0u);
        index_harness::ExpectIdentical(flagged, reference);
      }
    }
  }
  EXPECT_EQ(mMetadata.DistanceComputations(), 0u);
  EXPECT_EQ(distance.Misuses(), 0u);

  cResultList untouched;
  untouched.Resize(1, false);
  untouched.SetCount(1);
  // 77 marks the item, so a range slot that cleared or rewrote the list would be noticed.
  untouched[0].mObjectId = 77;
  const bool flag = true;
  EXPECT_EQ(mFilter.RangeQuery(&queries[0], &untouched, 1.0), 0u);
  EXPECT_EQ(mFilter.RangeQuery(&queries[0], &untouched, &flag, 1.0), 0u);
  ASSERT_EQ(untouched.Count(), 1u);
  EXPECT_EQ(untouched[0].mObjectId, 77);
}

// Overwrites bytes of a file in place.
void Patch(const std::string& path, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  // Rewrites the whole file with its length unchanged. The bounds check makes a wrong offset fail
  // here instead of growing the file. Use it while the filter is closed.
  std::vector<std::uint8_t> contents = ReadBytes(path);
  ASSERT_LE(offset + bytes.size(), contents.size());
  std::copy(bytes.begin(), bytes.end(), contents.begin() + static_cast<std::ptrdiff_t>(offset));
  test_support::WriteText(path, std::string(contents.begin(), contents.end()));
}

// Opening checks the files against the database and the mass order: a filter never sorted, one
// of another database, one whose entry lost its id and one of another index kind are refused
// with their line; a block whose count was damaged ends the run.
TEST_F(PrecursorFilterStorage, OpenRefusesFiltersItCannotSearch) {
  const std::string path = pf_test::NavigationPath(mDir.Path());
  const std::string data = DataChunkPath(mDir.Path());
  // Compares the complete output, so a refusal has to print this one line and nothing else. The
  // filter must also end up closed, since the later steps use the same object again.
  const auto refused = [&](const std::string& message) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(OpenFilter(mFilter, mMetadata, mDir.Path()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), message);
    EXPECT_FALSE(mFilter.IsOpened());
  };
  Create(kSmallBlockSize);
  Open();
  Insert(mDatabase.Peptides());
  mFilter.Close();
  refused("Index '" + path +
          "' is not sorted by the precursor masses of this database (it was never sorted, or "
          "sorted under other fixed modifications).\n");

  // Starts over with empty files under the same name. The unsorted filter can no longer be opened,
  // so sorting has to happen in the session that inserted the peptides.
  CreateFilter(mFilter, mMetadata, mDir.Path(), mDatabase.Residues(), kSmallBlockSize);
  Open();
  Insert(mDatabase.Peptides());
  Sort();
  mFilter.Close();
  // Kept as the intact state, to be written back after the first damage.
  const std::vector<std::uint8_t> sortedData = ReadBytes(data);

  // The files stay as they are and only the database shrinks, to 100 residues, so peptides stored
  // in block 0 now end beyond it.
  mMetadata.SetResidues(mDatabase.Residues().c_str(), 100);
  refused("Index '" + path +
          "' belongs to another protein database: block 0 holds a peptide outside the 100 "
          "residues of this one.\n");
  mMetadata.SetResidues(mDatabase.Residues().c_str(), mDatabase.Residues().size());

  // Block 4 starts at 4 * 88 = 352 and its header takes 8 bytes, so offset 360 is the id of its
  // first entry. Four bytes of FF read as -1, the value for no id.
  Patch(data, 4 * kSmallBlockSize + 8, {0xFF, 0xFF, 0xFF, 0xFF});
  refused("Index '" + path + "' is damaged: entry 0 of block 4 has no object id.\n");
  test_support::WriteText(data, std::string(sortedData.begin(), sortedData.end()));
  // Opening the restored file shows that the refusal came from the patched id alone.
  Open();
  mFilter.Close();

  // The count of block 1 is at 88 + 4 = 92. The bytes 00 01 turn it from 4 into 256, far above the
  // 4 entries a block can hold.
  Patch(data, kSmallBlockSize + 4, {0x00, 0x01});
  EXPECT_FATAL(OpenFilter(mFilter, mMetadata, mDir.Path()),
               "Block 1 of index multifile '.*/pf\\.mPT' is damaged!\n$");

  QEL::Index::SeqIndex::cSeqIndexMetadata sequential;
  // Same block size and entry layout as the filter's own record, so the kind of index is what
  // differs.
  ASSERT_TRUE(sequential.SetParameters(kSmallBlockSize, {20, 3}));
  cByteArray record;
  sequential.Serialize(record);
  test_support::WriteText(mDir / "pf.mPTmeta",
                          std::string(record.Data(), record.Data() + record.Size()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(OpenFilter(mFilter, mMetadata, mDir.Path()));
  // Searches for the line within the output, so other text may be printed around it.
  EXPECT_NE(
      testing::internal::GetCapturedStdout().find("Opening index multifile '" + path + "' failed!"),
      std::string::npos);
}

}  // namespace
