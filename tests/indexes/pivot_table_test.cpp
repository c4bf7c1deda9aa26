/*
 * Tests the pivot table from its serialized metadata up to queries, bounds, analysis and
 * concurrent use. Most tests work on a line: cLineDistance takes the distance between two offsets
 * as their difference divided by 1000, so distances, bounds and stored bytes can be worked out by
 * hand. PivotTableTest::Make sets up metadata, creates the files and reopens them through a cache
 * of three blocks; tests then insert objects, query, or close the table and read or alter its
 * files before opening it again. Metadata and table are separate objects, and the metadata must
 * outlive the table that uses it.
 */
#include "indexes/pivot_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "distances/sp_modifier.h"
#include "index_harness.h"
#include "pivot_table_test_util.h"
#include "support/temp_dir.h"

namespace {

using index_harness::ExpectIdentical;
using index_harness::MakeSpectrum;
using pivot_test::cLineDistance;
using pivot_test::Output;
using pivot_test::Peptide;
using QEL::cByteArray;
using QEL::cString;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::PivotTable::cPivotTable;
using QEL::Index::PivotTable::cPivotTableBulkInsertion;
using QEL::Index::PivotTable::cPivotTableEntry;
using QEL::Index::PivotTable::cPivotTableMetadata;
using QEL::Index::PivotTable::cPivotTablePartialkNNQuerySearcher;
using QEL::Index::PivotTable::cPivotTablePartialRangeQuerySearcher;
using QEL::Index::PivotTable::cPivotTableQuery;
using test_support::cTempDir;
using test_support::ReadBytes;

// The serialized metadata as plain bytes, for comparing with a hand-written layout or for damaging
// single fields.
std::vector<std::uint8_t> Record(const cPivotTableMetadata& metadata) {
  cByteArray buffer;
  metadata.Serialize(buffer);
  return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

bool ReadRecord(cPivotTableMetadata& metadata, const std::vector<std::uint8_t>& bytes) {
  cByteArray buffer;
  buffer.WriteBytes(bytes.data(), bytes.size());
  // Writing leaves the cursor at the end of the buffer, so it goes back to the start before
  // Deserialize reads.
  buffer.ResetCursor();
  return metadata.Deserialize(buffer);
}

// Appends the low width bytes of the value, lowest byte first, as the files store them. The copy
// into a zeroed 64-bit integer keeps the bit pattern of doubles and negative numbers: int32 -1
// with width 4 becomes four bytes of 0xff. T may have at most 8 bytes, and the copy relies on a
// little-endian host.
template <typename T>
void Put(std::vector<std::uint8_t>& bytes, T value, int width) {
  std::uint64_t raw = 0;
  std::memcpy(&raw, &value, sizeof(T));
  for (int i = 0; i < width; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  }
}

// Reads four bytes, lowest first, by starting at the highest one; the caller makes sure that at +
// 3 lies within the vector.
std::uint32_t GetUInt32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | bytes[at + i];
  }
  return value;
}

// Peptides at the given offsets of the residues, ids 0, 1, ...
std::vector<cDescriptorObject> PeptidesAt(const std::vector<std::uint64_t>& offsets) {
  std::vector<cDescriptorObject> peptides;
  for (const std::uint64_t offset : offsets) {
    peptides.push_back(Peptide(static_cast<std::int32_t>(peptides.size()), offset));
  }
  return peptides;
}

// Ids in the order of the list, so comparisons also check the order of the answers.
std::vector<std::int32_t> Ids(const cResultList& list) {
  std::vector<std::int32_t> ids;
  for (const auto& item : list) {
    ids.push_back(item.mObjectId);
  }
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Metadata

TEST(PivotTableMetadata, RecordCarriesPivotsAndMatrixAfterTheCommonFields) {
  cLineDistance distance;
  // Offsets 100 and 350 lie 0.25 apart, a value a double holds exactly, so the matrix can be
  // compared byte for byte.
  const std::vector<cDescriptorObject> pivots = {Peptide(7, 100), Peptide(9, 350)};
  cPivotTableMetadata metadata;
  ASSERT_TRUE(metadata.Set(4096, {20, 3}, distance, pivots.data(), 2, 1.0, 0));
  metadata.ComputePivotDistanceMatrix();

  // The text has 30 characters after a length byte, and five 32-bit fields follow: 1 + 30 + 20 =
  // 51 bytes. Other tests rely on these positions: the block count is at 31, currentInsertBlock at
  // 51, the pivot count at 55, the storage mode at 59 and the first pivot at 63.
  const std::string header = "QEL v1.0 - PivotTable metadata";
  std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(header.size())};
  expected.insert(expected.end(), header.begin(), header.end());
  for (const std::uint32_t value : {0u, 4096u, 0u, 20u, 3u}) {
    Put(expected, value, 4);
  }
  Put(expected, std::int32_t{-1}, 4);  // currentInsertBlock
  Put(expected, std::uint32_t{2}, 4);  // p
  Put(expected, std::uint32_t{0}, 4);  // storage mode
  for (const cDescriptorObject& pivot : pivots) {
    Put(expected, pivot.Id(), 4);
    expected.insert(expected.end(), pivot.Data(), pivot.Data() + 16);
  }
  // The matrix is stored in full, with both triangles and the zero diagonal, although it is
  // symmetric.
  for (const double value : {0.0, 0.25, 0.25, 0.0}) {
    Put(expected, value, 8);
  }
  EXPECT_EQ(Record(metadata), expected);
  // The first numbers add up to the 63 bytes before the pivots. Each pivot then adds 20 bytes for
  // its id and payload and 16 for its matrix row of two doubles.
  EXPECT_EQ(metadata.GetPersistentSize(), 30u + 13 + 8 + 12 + 2 * (20 + 16));

  cPivotTableMetadata read;
  // Deliberately set up with 5 pivots and storage mode 1, so that the values checked below can
  // only come from the record.
  ASSERT_TRUE(read.Set(4096, {20, 3}, distance, nullptr, 5, 1.0, 1));
  ASSERT_TRUE(ReadRecord(read, expected));
  EXPECT_EQ(read.PivotCount(), 2u);  // the stored count wins over Set's
  EXPECT_EQ(read.StorageMode(), 0u);
  EXPECT_EQ(read.PivotDistance(1, 0), 0.25);
  EXPECT_EQ(Record(read), expected);
}

TEST(PivotTableMetadata, CapacityAndEntrySizeFollowTheStorageMode) {
  cLineDistance distance;
  struct cCase {
    std::uint32_t mPivots;
    std::uint32_t mMode;
    std::uint32_t mEntrySize;
  };
  // An entry is 20 bytes of object plus, for each pivot, 8 bytes of distance in mode 0, 4 of
  // permutation in mode 1 or both in mode 2. For 10 pivots that gives 100, 60 and 140.
  for (const cCase& c : std::vector<cCase>{{0, 0, 20},
                                           {1, 0, 28},
                                           {10, 0, 100},
                                           {50, 0, 420},
                                           {1000, 0, 8020},
                                           {10, 1, 60},
                                           {10, 2, 140}}) {
    SCOPED_TRACE("p " + std::to_string(c.mPivots) + " mode " + std::to_string(c.mMode));
    cPivotTableMetadata metadata;
    // This equals 5000 * (20 + 8p), room for 5000 entries of mode 0; the 8-byte block header takes
    // the place of the last one, hence the capacity of 4999 for each pivot count.
    const std::uint32_t blockSize = c.mPivots * 40000 + 100000;
    ASSERT_TRUE(metadata.Set(blockSize, {20, 3}, distance, nullptr, c.mPivots, 1.0, c.mMode));
    EXPECT_EQ(metadata.EntrySize(), c.mEntrySize);
    if (c.mMode == 0) {
      EXPECT_EQ(metadata.GetBlockCapacity(), 4999u);  // the builder's block size
    }
    // The metadata size does not depend on the storage mode: 63 bytes, then 20 + 8p for each
    // pivot. For p = 10 this is 63 + 10 * 100 = 1063.
    EXPECT_EQ(metadata.GetPersistentSize(), 51u + 12 + c.mPivots * (20 + 8 * c.mPivots));
  }
}

TEST(PivotTableMetadata, SetRefusesWhatNoTableCouldHold) {
  cLineDistance distance;
  const std::vector<cDescriptorObject> shortPivot = {Peptide(0, 5)};
  // Objects of 20 bytes leave 16 for the payload after the 4-byte id, so a payload of 12 does not
  // match.
  cDescriptorObject twelveBytes(1, "abcdefghijkl", 12);
  struct cCase {
    const char* mName;
    std::uint32_t mBlockSize;
    std::uint32_t mObjectSize;
    const cDescriptorObject* mPivots;
    std::uint32_t mMode;
  };
  for (const cCase& c :
       std::vector<cCase>{{"storage mode 3", 4096, 20, nullptr, 3},
                          {"block without room for one entry", 8 + 20 + 8 - 1, 20, nullptr, 0},
                          {"pivot of another size", 4096, 20, &twelveBytes, 0},
                          {"objects without an id", 4096, 3, nullptr, 0}}) {
    SCOPED_TRACE(c.mName);
    cPivotTableMetadata metadata;
    // A valid Set comes first, so that the refused one has a state it could spoil; the block size
    // of 1000 must survive.
    ASSERT_TRUE(metadata.Set(1000, {20, 3}, distance, shortPivot.data(), 1, 1.0, 0));
    EXPECT_FALSE(
        metadata.Set(c.mBlockSize, {c.mObjectSize, 3}, distance, c.mPivots, 1, 1.0, c.mMode));
    EXPECT_EQ(metadata.BlockSize(), 1000u);  // unchanged
  }
  cPivotTableMetadata metadata;
  EXPECT_FALSE(metadata.Set(4096, {20, 3}, 999, nullptr, 1, 1.0, 0)) << "no such distance";
  // This overload takes the distance by number and the maximum distance as an argument, which must
  // reach the distance object it makes.
  EXPECT_TRUE(metadata.Set(4096, {20, 3}, 14, nullptr, 1, 250.0, 0));
  EXPECT_EQ(metadata.Distance()->mMaxDistance, 250.0);
}

TEST(PivotTableMetadata, DamagedRecordsAreRefused) {
  cLineDistance distance;
  const std::vector<cDescriptorObject> pivots = {Peptide(7, 100)};
  cPivotTableMetadata metadata;
  ASSERT_TRUE(metadata.Set(4096, {20, 3}, distance, pivots.data(), 1, 1.0, 0));
  const std::vector<std::uint8_t> good = Record(metadata);
  // Length byte, 30 characters and five 32-bit fields come to 51 bytes; the pivot count is at tail
  // + 4 and the storage mode at tail + 8.
  const std::size_t tail = 51;  // currentInsertBlock, then p and the storage mode
  struct cCase {
    const char* mName;
    std::size_t mAt;
    std::uint32_t mValue;
  };
  for (const cCase& c : std::vector<cCase>{{"storage mode 3", tail + 8, 3},
                                           {"pivot count beyond the record", tail + 4, 0x7fffffff},
                                           {"insertion block that does not exist", tail, 5}}) {
    SCOPED_TRACE(c.mName);
    std::vector<std::uint8_t> bytes = good;
    for (int i = 0; i < 4; ++i) {
      bytes[c.mAt + i] = static_cast<std::uint8_t>(c.mValue >> (8 * i));
    }
    cPivotTableMetadata read;
    ASSERT_TRUE(read.Set(4096, {20, 3}, distance, nullptr, 1, 1.0, 0));
    EXPECT_FALSE(ReadRecord(read, bytes));
  }
  cPivotTableMetadata read;
  ASSERT_TRUE(read.Set(4096, {20, 3}, distance, nullptr, 1, 1.0, 0));
  // One byte less cuts into the last double of the matrix, the end of the record.
  EXPECT_FALSE(ReadRecord(read, std::vector<std::uint8_t>(good.begin(), good.end() - 1)))
      << "truncated matrix";
}

// ---------------------------------------------------------------------------------------------
// Tables on disk

class PivotTableTest : public ::testing::Test {
 protected:
  // mScope is initialized from mDatabase, which works because mDatabase is declared before it;
  // members are initialized in order of declaration.
  PivotTableTest() : mScope(mDatabase.Residues()) {}

  // A table "pt" of `blockEntries` entries per block over the pivots, created and open.
  void Make(std::uint32_t blockEntries, const std::vector<cDescriptorObject>& pivots,
            std::uint32_t mode = 0) {
    // On a second call in one test, assigning the new table first destroys the old one while its
    // metadata still exists. Exchanging these two lines would leave the old table with metadata
    // that is already gone.
    mTable = std::make_unique<cPivotTable>();
    mMetadata = std::make_unique<cPivotTableMetadata>();
    // Chunks are reused, not truncated, by a new create: start from nothing.
    for (const char* file : {"pt.mPT", "pt.mPTmeta", "pt.mPT1"}) {
      std::remove((mDir / file).c_str());
    }
    const auto p = static_cast<std::uint32_t>(pivots.size());
    // The block is exactly as large as its header and blockEntries entries, so tests can tell
    // which insertion fills it.
    mBlockSize = 8 + blockEntries * pivot_test::EntrySize(p, mode);
    ASSERT_TRUE(mMetadata->Set(mBlockSize, {20, 3}, mDistance, pivots.data(), p, 1.0, mode));
    if (mode == 1) {
      mMetadata->Bounds().mPivotBoundMode = 1;  // no stored distance: the distance's own bound
    }
    mMetadata->SetResidues(mDatabase.Residues().c_str(), mDatabase.Residues().size());
    mMetadata->ComputePivotDistanceMatrix();
    pivot_test::CreateTable(*mTable, *mMetadata, mDir.Path());
    Reopen();
  }
  // The cache is given in blocks and passed on in bytes. Three blocks are fewer than some tests
  // use, so that blocks have to be read again.
  void Reopen(bool readOnly = false, std::uint64_t cacheBlocks = 3) {
    mTable->Close();
    ASSERT_TRUE(mTable->Open(cString(pivot_test::NavigationPath(mDir.Path())),
                             cacheBlocks * mBlockSize, mMetadata.get(), readOnly, true));
  }
  // ASSERT_TRUE returns from this helper only; the calling test goes on and is marked as failed.
  // The same holds for Make and Reopen.
  void InsertAll(const std::vector<cDescriptorObject>& objects) {
    for (const cDescriptorObject& object : objects) {
      ASSERT_TRUE(mTable->Insert(object));
    }
  }
  std::vector<std::uint8_t> Chunk(const char* extension) {
    return ReadBytes(mDir / (std::string("pt.") + extension));
  }

  index_harness::cPeptideDatabase mDatabase;
  index_harness::cSearchScope mScope;
  cTempDir mDir;
  cLineDistance mDistance;
  std::uint32_t mBlockSize = 0;
  std::unique_ptr<cPivotTableMetadata> mMetadata;  // declared first: outlives the table
  std::unique_ptr<cPivotTable> mTable;
};

TEST_F(PivotTableTest, BlocksOnDiskHoldEntriesWithTheirPivotDistances) {
  // Two pivots in mode 0 make entries of 20 + 2 * 8 = 36 bytes. Five objects in blocks of four
  // leave one entry in block 1, so the test sees a full and a partly filled block.
  Make(4, PeptidesAt({0, 1000}));
  const std::vector<cDescriptorObject> objects = PeptidesAt({10, 20, 30, 1500, 40});
  InsertAll(objects);
  // Closed before the files are read, so that blocks still held in the cache are on disk.
  mTable->Close();

  const std::uint32_t blockSize = 8 + 4 * 36;
  const std::vector<std::uint8_t> data = Chunk("mPT1");
  ASSERT_EQ(data.size(), 2u * blockSize);
  for (std::uint32_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    std::vector<std::uint8_t> expected;
    // A block begins with its own id and its entry count, 4 bytes each; the entries follow without
    // gaps.
    Put(expected, b, 4);
    const std::uint32_t count = b == 0 ? 4 : 1;
    Put(expected, count, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      const cDescriptorObject& object = objects[b * 4 + i];
      Put(expected, object.Id(), 4);
      expected.insert(expected.end(), object.Data(), object.Data() + 16);
      for (const double pivot : {0.0, 1000.0}) {
        // The distances stand in the order of the pivots. The object at 1500, for example, stores
        // 1.5 and 0.5.
        Put(expected, std::fabs(cLineDistance::Point(object) - pivot) / 1000.0, 8);
      }
    }
    // The unused room of a block is expected to be zero, so files of equal tables compare equal.
    expected.resize(blockSize, 0);
    EXPECT_EQ(
        std::vector<std::uint8_t>(data.begin() + b * blockSize, data.begin() + (b + 1) * blockSize),
        expected);
  }
  const std::vector<std::uint8_t> record = Chunk("mPTmeta");
  EXPECT_EQ(GetUInt32(record, 31), 2u);  // block count
  EXPECT_EQ(GetUInt32(record, 51), 1u);  // currentInsertBlock: the partly filled block 1
}

// Insert fills a block and then asks for a new one; the insertion block survives a reopen.
TEST_F(PivotTableTest, InsertFillsBlocksInOrderAcrossReopening) {
  Make(3, PeptidesAt({0}));
  InsertAll(PeptidesAt({1, 2, 3}));
  // A full block is not followed by a new one at once: -1 stands for no insertion block, and the
  // fourth object makes block 1.
  EXPECT_EQ(mMetadata->CurrentInsertBlock(), -1);
  EXPECT_EQ(mMetadata->BlockCount(), 1u);
  InsertAll(PeptidesAt({4}));
  EXPECT_EQ(mMetadata->CurrentInsertBlock(), 1);
  // The insertion block is part of the stored metadata; without it the next Insert could not
  // continue in the partly filled block 1.
  Reopen();
  EXPECT_EQ(mMetadata->CurrentInsertBlock(), 1);
  EXPECT_EQ(mTable->EntryCount(), 4u);
  InsertAll(PeptidesAt({5, 6}));
  EXPECT_EQ(mMetadata->BlockCount(), 2u);
  EXPECT_EQ(mMetadata->CurrentInsertBlock(), -1);
}

// A batch that fills its last block leaves the next, empty block as the insertion block; an
// empty batch on a full table makes one.
TEST_F(PivotTableTest, BulkInsertOpensTheNextBlockAtOnce) {
  Make(3, PeptidesAt({0, 50}));
  std::vector<cDescriptorObject> objects = PeptidesAt({1, 2, 3});
  std::vector<std::vector<double>> distances(3);
  // Three objects fill the block of three exactly, which is the case where BulkInsert and Insert
  // leave different states: here block 1 exists already and is empty.
  ASSERT_TRUE(mTable->BulkInsert(objects.data(), distances.data(), 3, 4));
  EXPECT_EQ(mMetadata->BlockCount(), 2u);
  EXPECT_EQ(mMetadata->CurrentInsertBlock(), 1);
  // BulkInsert leaves the computed distances with the caller: the object at 3 lies 0.003 from the
  // pivot at 0 and 0.047 from the one at 50.
  EXPECT_EQ(distances[2], (std::vector<double>{0.003, 0.047}));
  Reopen();
  EXPECT_EQ(mTable->EntryCount(), 3u);
  EXPECT_EQ(Chunk("mPT1").size(), 2u * mBlockSize);

  Make(3, PeptidesAt({0}));
  InsertAll(PeptidesAt({1, 2, 3}));
  // With a count of 0 the arrays are not needed and may be null. The insertion block was -1 after
  // the third Insert, so the call makes block 1.
  ASSERT_TRUE(mTable->BulkInsert(nullptr, nullptr, 0, 1));
  EXPECT_EQ(mMetadata->BlockCount(), 2u);
  EXPECT_EQ(mMetadata->CurrentInsertBlock(), 1);
}

// BulkInsert moved the insert block and the counts under a shared lock, beside running queries:
// it waits for them now.
TEST_F(PivotTableTest, BulkInsertWaitsForRunningQueries) {
  Make(4, PeptidesAt({0}));
  const std::vector<cDescriptorObject> objects = PeptidesAt({10, 20, 30, 40, 50});
  std::vector<std::vector<double>> distances(objects.size());
  std::atomic<bool> stored{false};
  std::thread inserter;
  {
    // Holds the table's lock in shared mode, as a query does, until the end of this scope. The
    // join has to come after the scope, because the inserter cannot finish while the lock is held.
    const QEL::cScopedLock query(mTable->Mutex(), /*write=*/false);
    inserter = std::thread([&] {
      EXPECT_TRUE(mTable->BulkInsert(objects.data(), distances.data(), 5, 2));
      stored = true;
    });
    // Gives the inserter time to reach the lock. A slow thread cannot make a correct table fail
    // here, since nothing may be stored while the lock is held, however long it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stored.load()) << "stored beside a running query";
    EXPECT_EQ(mTable->EntryCount(), 0u);
  }
  inserter.join();
  EXPECT_EQ(mTable->EntryCount(), 5u);
  EXPECT_EQ(mMetadata->BlockCount(), 2u);
}

// Both insertions store the same bytes in every storage mode; mode 1 keeps no distances.
TEST_F(PivotTableTest, InsertAndBulkInsertStoreTheSameEntries) {
  // The two objects at 15 have equal distances to the pivots, so duplicates are covered. Seven
  // objects in blocks of four leave room in block 1; with eight, BulkInsert would add an empty
  // third block and the files would differ in length.
  const std::vector<cDescriptorObject> objects = PeptidesAt({40, 3, 700, 2200, 15, 15, 900});
  for (const std::uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Make(4, PeptidesAt({0, 1000, 500}), mode);
    InsertAll(objects);
    mTable->Close();
    const std::vector<std::uint8_t> inserted = Chunk("mPT1");
    Make(4, PeptidesAt({0, 1000, 500}), mode);
    std::vector<std::vector<double>> distances(objects.size());
    ASSERT_TRUE(mTable->BulkInsert(objects.data(), distances.data(),
                                   static_cast<std::uint32_t>(objects.size()), 2));
    mTable->Close();
    EXPECT_EQ(Chunk("mPT1"), inserted);
    ASSERT_EQ(inserted.size(), 2u * mBlockSize);
    // Entry 1 of block 0: offset 3 is nearest pivot 0, then pivot 2, then pivot 1.
    const std::size_t entry = 8 + pivot_test::EntrySize(3, mode);
    // The permutation follows the 20-byte object and, where the mode stores them, three distances
    // of 8 bytes. Offset 3 is 0.003, 0.997 and 0.497 away from pivots 0, 1 and 2, which gives the
    // order 0, 2, 1.
    const std::size_t permutation = entry + 20 + (mode == 1 ? 0 : 24);
    if (mode != 0) {
      EXPECT_EQ(GetUInt32(inserted, permutation), 0u);
      EXPECT_EQ(GetUInt32(inserted, permutation + 4), 2u);
      EXPECT_EQ(GetUInt32(inserted, permutation + 8), 1u);
    }
  }
}

TEST_F(PivotTableTest, InsertFromSourcePrintsADotPerThousandAndTheCount) {
  std::vector<cDescriptorObject> objects;
  for (std::int32_t i = 0; i < 1000; ++i) {
    objects.push_back(Peptide(i, static_cast<std::uint64_t>(i) * 3));
  }
  struct cCase {
    std::size_t mObjects;
    std::uint32_t mCount;
    const char* mOutput;
    std::uint64_t mInserted;
  };
  // One dot is printed at the start and one more when a thousand objects are reached, so 999 and
  // 1000 lie on either side of the change. A count of 0 sets no limit, while 5 stops there
  // although the source has more.
  for (const cCase& c : std::vector<cCase>{{999, 0, ".CENTROIDS(0.000000): 999\n", 999},
                                           {1000, 0, "..CENTROIDS(0.000000): 1000\n", 1000},
                                           {1000, 5, ".CENTROIDS(0.000000): 5\n", 5}}) {
    SCOPED_TRACE(c.mOutput);
    Make(64, PeptidesAt({0}));
    pivot_test::VectorSource source(
        std::vector<cDescriptorObject>(objects.begin(), objects.begin() + c.mObjects));
    EXPECT_EQ(Output([&] { EXPECT_EQ(mTable->InsertFromSource(&source, c.mCount, 0), 0); }),
              c.mOutput);
    EXPECT_EQ(mTable->EntryCount(), c.mInserted);
  }
}

TEST_F(PivotTableTest, BulkLoadStopsAtTheSourceOrTheTotal) {
  const std::vector<cDescriptorObject> objects = PeptidesAt({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The buffers belong to the caller and hold four objects, so a batch size of 5 has to be
  // refused, just as 0 is.
  std::vector<cDescriptorObject> batch(4);
  std::vector<std::vector<double>> distances(4);
  struct cCase {
    std::int32_t mBatch;
    std::uint32_t mTotal;
    int mResult;
    std::uint64_t mStored;
  };
  // With batches of 4, ten objects arrive as 4, 4 and 2, and a total of 7 as 4 and 3, so both
  // limits end within a batch. The refused sizes return -1 and store nothing.
  for (const cCase& c : std::vector<cCase>{
           {4, 0, 0, 10}, {4, 7, 0, 7}, {1, 0, 0, 10}, {0, 0, -1, 0}, {5, 0, -1, 0}}) {
    SCOPED_TRACE("batch " + std::to_string(c.mBatch) + " total " + std::to_string(c.mTotal));
    Make(3, PeptidesAt({0}));
    pivot_test::VectorSource source(objects);
    EXPECT_EQ(mTable->BulkLoad(&source, batch, distances, c.mBatch, 2, c.mTotal), c.mResult);
    EXPECT_EQ(mTable->EntryCount(), c.mStored);
    Reopen();
    EXPECT_EQ(mTable->EntryCount(), c.mStored);
  }
}

// Objects are checked before they are stored: the payload size, the range in the residues, a
// table open for writing.
TEST_F(PivotTableTest, RefusesObjectsItCannotStore) {
  Make(4, PeptidesAt({0}));
  const cDescriptorObject twelveBytes(1, "abcdefghijkl", 12);
  // Begins three residues before the end of the database and reaches beyond it.
  const cDescriptorObject outside = Peptide(2, mDatabase.Residues().size() - 3);
  EXPECT_FALSE(mTable->Insert(twelveBytes));
  EXPECT_FALSE(mTable->Insert(outside));
  std::vector<cDescriptorObject> batch = {Peptide(3, 10), outside};
  std::vector<std::vector<double>> distances(2);
  // One bad object refuses the whole batch: the valid one before it is not stored, and no block is
  // made, as the two counts below show.
  EXPECT_FALSE(mTable->BulkInsert(batch.data(), distances.data(), 2, 1));
  EXPECT_EQ(mTable->EntryCount(), 0u);
  EXPECT_EQ(mMetadata->BlockCount(), 0u);
  Reopen(/*readOnly=*/true);
  EXPECT_FALSE(mTable->Insert(Peptide(4, 10)));
}

// A search-only open writes nothing, on files that may be read-only on disk.
TEST_F(PivotTableTest, ReadOnlyOpenLeavesTheFilesAlone) {
  Make(4, PeptidesAt({0, 300}));
  InsertAll(PeptidesAt({10, 20, 30, 40, 50}));
  mTable->Close();
  const std::vector<std::uint8_t> record = Chunk("mPTmeta");
  for (const char* file : {"pt.mPT", "pt.mPTmeta", "pt.mPT1"}) {
    ASSERT_EQ(chmod((mDir / file).c_str(), 0400), 0);
  }
  Reopen(/*readOnly=*/true);
  cResultList result;
  // The precursor is the position of the query on the line. At 33 the nearest objects are those at
  // 30 and 40, ids 2 and 3.
  const cDescriptorObject query = MakeSpectrum(1, {100.0f, 200.0f}, 33.0f);
  mTable->kNNQuery(&query, 2, &result);
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{2, 3}));
  mTable->Close();
  EXPECT_EQ(Chunk("mPTmeta"), record);
}

// An index built from one database, opened with another whose residues do not hold its
// peptides (or pivots), is refused with a line naming it.
TEST_F(PivotTableTest, OpenRefusesATableOfAnotherDatabase) {
  Make(4, PeptidesAt({0, 1000}));
  InsertAll(PeptidesAt({10, 20, 3000}));
  mTable->Close();
  const std::string path = pivot_test::NavigationPath(mDir.Path());
  // The same residues are passed with a shorter length. At 2000 both pivots still fit and the
  // peptide at 3000 does not; at 900 the pivot at 1000 falls out as well and is reported first,
  // before any block.
  for (const std::uint64_t residues : {2000u, 900u}) {
    SCOPED_TRACE(residues);
    mMetadata->SetResidues(mDatabase.Residues().c_str(), residues);
    bool opened = true;
    const std::string printed =
        Output([&] { opened = mTable->Open(cString(path), 1 << 20, mMetadata.get(), true, true); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(printed,
              "Index '" + path + "' belongs to another protein database: " +
                  (residues == 900 ? std::string("pivot 1 lies") : "block 0 holds a peptide") +
                  " outside its residues.\n");
  }
}

// A table whose pivots or stored pivot distances had changed on disk opened and answered with
// stale bounds. Open recomputes the pivot distance matrix and the pivot distances of entries
// spread over the table; one pivot alone (no pair) is caught by the entries.
TEST_F(PivotTableTest, OpenRefusesStoredDistancesTheDistanceDoesNotGive) {
  const std::string path = pivot_test::NavigationPath(mDir.Path());
  // Replaces one file, expects the open to be refused and returns the printed line. The damaged
  // bytes stay on disk, so a later case has to restore them itself.
  const auto openWith = [&](const char* extension, const std::vector<std::uint8_t>& bytes) {
    test_support::WriteText(mDir / (std::string("pt.") + extension),
                            std::string(bytes.begin(), bytes.end()));
    bool opened = true;
    const std::string printed =
        Output([&] { opened = mTable->Open(cString(path), 1 << 20, mMetadata.get(), true, true); });
    EXPECT_FALSE(opened);
    return printed;
  };
  // The record: 51 bytes of the common fields, 12 more, then the pivots of 20 bytes (id, then
  // the begin offset the line distance measures).
  const auto movePivot = [](std::vector<std::uint8_t> record, std::uint32_t pivot) {
    // Adds 1 to the lowest byte of the pivot's offset, so 1000 becomes 1001. The stored matrix
    // still says 1 while the distance now gives 1.001.
    record[63 + 20 * pivot + 4] += 1;
    return record;
  };
  Make(4, PeptidesAt({0, 1000}));
  InsertAll(PeptidesAt({10, 20, 30, 1500, 40}));
  mTable->Close();
  const std::vector<std::uint8_t> record = Chunk("mPTmeta");
  const std::vector<std::uint8_t> data = Chunk("mPT1");
  EXPECT_EQ(openWith("mPTmeta", movePivot(record, 1)),
            "Index '" + path +
                "' is damaged: pivots 0 and 1 lie 1.001 apart, the table "
                "stores 1.\n");
  std::vector<std::uint8_t> entry = data;
  const std::size_t block1 = 8 + 4 * 36;
  // Byte 6 of a little-endian double holds the lower bits of the exponent, and 0x10 flips the
  // lowest of them. The object at 40 has a stored distance of 0.04, which this doubles to 0.08;
  // the recomputed value no longer agrees.
  entry[block1 + 8 + 20 + 6] ^= 0x10;  // entry 0 of block 1: a byte of its distance to pivot 0
  // The call above left the moved pivot in the metadata file. It is restored first, so that the
  // open gets past the pivots and the entry is what it refuses.
  test_support::WriteText(mDir / "pt.mPTmeta", std::string(record.begin(), record.end()));
  EXPECT_NE(openWith("mPT1", entry)
                .find("' is damaged: entry 0 of block 1 lies 0.04 from pivot 0, "
                      "the table stores "),
            std::string::npos);

  Make(4, PeptidesAt({0}));
  InsertAll(PeptidesAt({10, 20, 30, 1500, 40}));
  mTable->Close();
  // With one pivot the matrix holds nothing but its diagonal, so a moved pivot is noticed through
  // the entries: the object at 10 is 0.009 from the pivot, now at 1, and stores 0.01.
  EXPECT_EQ(openWith("mPTmeta", movePivot(Chunk("mPTmeta"), 0)),
            "Index '" + path +
                "' is damaged: entry 0 of block 0 lies 0.009 from pivot 0, "
                "the table stores 0.01.\n");
}

// Storage mode 1 keeps no pivot distances: under the default triangle bound every query became
// a full scan without a word. Bounds that read what the storage mode does not keep are refused
// when the table is opened.
TEST_F(PivotTableTest, OpenRefusesBoundsTheStorageModeCannotServe) {
  const std::string path = pivot_test::NavigationPath(mDir.Path());
  struct cCase {
    std::uint32_t mMode;
    std::uint32_t mLowerBoundMode;
    std::uint32_t mPivotBoundMode;
    std::uint32_t mPairSelection;
    const char* mMissing;  // null: served
  };
  // In mode 1 a row is refused if either bound needs stored distances, so pivot-bound mode 1 alone
  // does not help beside lower-bound mode 1. In mode 0 the Ptolemaic bound is served with pair
  // selection 0, which reads no permutations, and refused with 1.
  const std::vector<cCase> cases = {
      {1, 0, 0, 0, "storage mode 1 keeps no pivot distances, but its bounds read them "
                   "(lower-bound mode 0, pivot-bound mode 0)"},
      {1, 0, 2, 0, "storage mode 1 keeps no pivot distances, but its bounds read them "
                   "(lower-bound mode 0, pivot-bound mode 2)"},
      {1, 1, 1, 0, "storage mode 1 keeps no pivot distances, but its bounds read them "
                   "(lower-bound mode 1, pivot-bound mode 1)"},
      {1, 0, 1, 0, nullptr},
      {1, 3, 3, 0, nullptr},
      {0, 2, 0, 1, "storage mode 0 keeps no pivot permutations, but the Ptolemaic bound's pair "
                   "selection 1 reads them"},
      {0, 2, 0, 0, nullptr},
      {2, 2, 0, 2, nullptr},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mMode) + ", bounds " +
                 std::to_string(c.mLowerBoundMode) + " " + std::to_string(c.mPivotBoundMode) +
                 " " + std::to_string(c.mPairSelection));
    Make(4, PeptidesAt({0, 500}), c.mMode);
    InsertAll(PeptidesAt({10, 20}));
    mTable->Close();
    // Make opens the table with bounds it can serve, so the bounds under test are set after
    // closing and are first seen by the Open below.
    mMetadata->Bounds().mLowerBoundMode = c.mLowerBoundMode;
    mMetadata->Bounds().mPivotBoundMode = c.mPivotBoundMode;
    mMetadata->Bounds().mPairSelection = c.mPairSelection;
    bool opened = false;
    const std::string printed =
        Output([&] { opened = mTable->Open(cString(path), 1 << 20, mMetadata.get(), true, true); });
    EXPECT_EQ(opened, c.mMissing == nullptr);
    EXPECT_EQ(printed, c.mMissing == nullptr
                           ? std::string()
                           : "Index '" + path + "' cannot be searched: " + c.mMissing + ".\n");
  }
}

TEST_F(PivotTableTest, DamagedFilesFailCleanly) {
  // Mode 1 with one pivot makes entries of 24 bytes, the object and one permutation number, and
  // blocks of 8 + 4 * 24 = 104 bytes.
  Make(4, PeptidesAt({0}), 1);
  InsertAll(PeptidesAt({10, 20, 30, 40, 50}));
  mTable->Close();
  const std::string path = pivot_test::NavigationPath(mDir.Path());
  const std::vector<std::uint8_t> record = Chunk("mPTmeta");
  const std::vector<std::uint8_t> data = Chunk("mPT1");
  const auto openWith = [&](const std::vector<std::uint8_t>& meta,
                            const std::vector<std::uint8_t>& blocks) {
    test_support::WriteText(mDir / "pt.mPTmeta", std::string(meta.begin(), meta.end()));
    test_support::WriteText(mDir / "pt.mPT1", std::string(blocks.begin(), blocks.end()));
    return mTable->Open(cString(path), 1 << 20, mMetadata.get(), true, true);
  };
  std::vector<std::uint8_t> badMode = record;
  // The storage mode is 8 bytes after the 51 common ones. A metadata record that cannot be read
  // makes Open return false, while damage to a block ends in a fatal error.
  badMode[59] = 7;  // storage mode
  EXPECT_EQ(Output([&] { EXPECT_FALSE(openWith(badMode, data)); }),
            "\nOpening index multifile '" + path + "' failed!\n");

  std::vector<std::uint8_t> badCount = data;
  // The low byte of the entry count in block 0, which follows the 4-byte block id: 200 entries in
  // a block of 4.
  badCount[4] = 200;
  EXPECT_FATAL(openWith(record, badCount), "^Block 0 of index multifile '.*' is damaged!\n$");
  std::vector<std::uint8_t> badPermutation = data;
  // The first permutation number of entry 0, after the 8-byte header and the 20-byte object.
  badPermutation[8 + 20] = 1;  // the only pivot is 0
  EXPECT_FATAL(openWith(record, badPermutation), "^Block 0 of index multifile '.*' is damaged!\n$");
  EXPECT_FATAL(openWith(record, std::vector<std::uint8_t>(data.begin(), data.end() - 10)),
               "^Reading block 1 of index multifile '.*' failed!\n$");
  // The undamaged files still open, which shows that the failures above come from the altered
  // bytes and not from writing the files back.
  EXPECT_TRUE(openWith(record, data));
}

// A table that was never opened, or is closed, answers nothing and takes nothing.
TEST_F(PivotTableTest, ATableThatIsNotOpenAnswersNothing) {
  const cDescriptorObject query = MakeSpectrum(1, {100.0f, 200.0f}, 15.0f);
  // Covers a table that was never given files or metadata as well as one that was built, filled
  // and closed.
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built);
    if (built) {
      Make(4, PeptidesAt({0}));
      InsertAll(PeptidesAt({10, 20}));
      mTable->Close();
    } else {
      mTable = std::make_unique<cPivotTable>();
    }
    cResultList result;
    EXPECT_EQ(mTable->kNNQuery(&query, 3, &result), 0u);
    EXPECT_EQ(mTable->RangeQuery(&query, &result, 1.0), 0u);
    EXPECT_EQ(mTable->ParallelkNNQuery(&query, 3, &result, 2), 0u);
    EXPECT_EQ(mTable->ParallelRangeQuery(&query, &result, 2, 1.0), 0u);
    EXPECT_EQ(result.Count(), 0u);
    EXPECT_FALSE(mTable->Insert(Peptide(5, 30)));
    pivot_test::VectorSource source(PeptidesAt({40}));
    EXPECT_EQ(mTable->InsertFromSource(&source, 0, 0), -1);
    // Filled beforehand, so that the check below shows the vector being cleared rather than left
    // as it was.
    std::vector<std::uint32_t> histograms(3, 1);
    mTable->ComputePivotHistograms(histograms, 10);
    EXPECT_TRUE(histograms.empty());
    EXPECT_EQ(Output([&] { mTable->PrintContent(true); }), "");
  }
}

TEST_F(PivotTableTest, CreateWarnsWithoutADataChunk) {
  mMetadata = std::make_unique<cPivotTableMetadata>();
  mTable = std::make_unique<cPivotTable>();
  ASSERT_TRUE(mMetadata->Set(1000, {20, 3}, mDistance, nullptr, 0, 1.0, 0));
  bool created = false;
  EXPECT_EQ(Output([&] {
              // Directories and extensions are lists separated by commas that go together in
              // pairs: here the navigation and the metadata file, with no third one for data. The
              // missing data file is only a warning, and Create succeeds.
              created = mTable->Create(cString("two"), cString(mDir.Path() + "," + mDir.Path()),
                                       cString("mPT, mPTmeta"), mMetadata.get());
            }),
            "\nWarning: no data chunk defined for created PivotTableFile 'two'!\n");
  EXPECT_TRUE(created);
}

// ---------------------------------------------------------------------------------------------
// Queries, on the line: a pivot at offset 0 bounds every distance exactly.

TEST_F(PivotTableTest, BoundsEqualToTheKthDistanceAreMeasuredAndTiesKeepTheFirst) {
  // Pivot and query both lie at 0, so the lower bound of each object equals its distance. That
  // makes the number of computed distances predictable: one for the pivot plus one for each object
  // that is measured.
  Make(8, PeptidesAt({0}));
  InsertAll(PeptidesAt({1, 2, 2, 3, 9}));
  const cDescriptorObject query = MakeSpectrum(1, {100.0f, 200.0f}, 0.0f);
  // Returns how many distances the call computed, as the difference of the running counter in the
  // metadata.
  const auto counted = [&](const std::function<void()>& call) {
    const std::uint64_t before = mMetadata->DistanceComputations();
    call();
    return mMetadata->DistanceComputations() - before;
  };
  cResultList result;
  // Heap full with ids 0 and 1 at 0.002: id 2 (bound 0.002) is measured and does not replace
  // id 1; id 3 (bound 0.003) ends the block.
  EXPECT_EQ(counted([&] { EXPECT_EQ(mTable->kNNQuery(&query, 2, &result), 0u); }), 1u + 3);
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{0, 1}));
  // The radius is inclusive, for bounds and distances alike.
  EXPECT_EQ(counted([&] { EXPECT_EQ(mTable->RangeQuery(&query, &result, 0.002), 0u); }), 1u + 3);
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{0, 1, 2}));
  // Fewer objects than k: the front repeats the nearest.
  EXPECT_EQ(counted([&] { mTable->kNNQuery(&query, 8, &result); }), 1u + 5);
  std::vector<std::int32_t> ids = Ids(result);
  ASSERT_EQ(ids.size(), 8u);
  // The order of the two equal distances is not fixed here, so positions 4 and 5 are sorted before
  // the comparison.
  std::sort(ids.begin() + 4, ids.begin() + 6);  // the two at 0.002, as the heap gives them
  EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  // k = 0 computes nothing, not even the pivot distances.
  EXPECT_EQ(counted([&] { mTable->kNNQuery(&query, 0, &result); }), 0u);
  EXPECT_EQ(result.Count(), 0u);
}

TEST_F(PivotTableTest, ModifierVariantsAnswerAsThePlainQueries) {
  Make(3, PeptidesAt({0, 700}));
  InsertAll(PeptidesAt({5, 100, 40, 640, 12, 300, 301, 2}));
  // A concave modifier keeps the triangle inequality, so bounds on modified distances still hold.
  // Objects and reported distances must therefore equal those of the plain queries.
  const QEL::Index::TriGen::cFractionalPowerModifier concave(1.0);
  for (const float precursor : {0.0f, 320.0f, 650.0f}) {
    const cDescriptorObject query = MakeSpectrum(1, {100.0f, 200.0f}, precursor);
    cResultList plain;
    cResultList modified;
    mTable->kNNQuery(&query, 3, &plain);
    mTable->kNNQueryWithModifier(&query, 3, &modified, &concave);
    ExpectIdentical(modified, plain);
    mTable->RangeQuery(&query, &plain, 0.05);
    mTable->RangeQueryWithModifier(&query, &modified, &concave, 0.05);
    ExpectIdentical(modified, plain);
  }
  // The modifier applies to one query; left in the bounds, it would point to this local object and
  // affect later queries.
  EXPECT_EQ(mMetadata->Bounds().mModifier, nullptr);
}

TEST(PivotTableBounds, TriangleBoundStopsAtTheFirstTermBeyondTheRadius) {
  const double stored[] = {3.0, 1.0, 0.5};
  cPivotTableEntry entry;
  entry.mDistances = stored;
  cPivotTableQuery state;
  state.mPivotDistances = {1.0, 4.0, 0.5};
  // The terms |stored - query| are 2, 3 and 0. A radius of 10 is never exceeded, so the maximum of
  // 3 comes back; with 1.5 the first term already decides, and 2 is returned without looking at
  // the others.
  EXPECT_EQ(cPivotTable::ComputePivotLowerBound(entry, state, 3, nullptr, 10.0), 3.0);
  EXPECT_EQ(cPivotTable::ComputePivotLowerBound(entry, state, 3, nullptr, 1.5), 2.0);
  EXPECT_EQ(cPivotTable::ComputePivotLowerBound(entry, state, 0, nullptr, 10.0), 0.0);
  const QEL::Index::TriGen::cFractionalPowerModifier root(1.0);
  // The modifier, a square root here, is applied to both distances before the subtraction: |1 - 2|
  // = 1 for the second pivot is larger than about 0.73 for the first.
  EXPECT_DOUBLE_EQ(cPivotTable::ComputePivotLowerBound(entry, state, 3, &root, 10.0), 1.0);
  entry.mDistances = nullptr;  // storage mode 1: nothing to bound with
  EXPECT_EQ(cPivotTable::ComputePivotLowerBound(entry, state, 3, nullptr, 10.0), 0.0);
  EXPECT_FALSE(cPivotTable::IsExcludedByPivots(entry, state.mPivotDistances, 3, nullptr, 1.0));
  entry.mDistances = stored;
  // Exclusion needs a term strictly greater than the radius: 3 excludes at 2.5 but not at 3.0, so
  // objects exactly on the radius are still measured.
  EXPECT_TRUE(cPivotTable::IsExcludedByPivots(entry, state.mPivotDistances, 3, nullptr, 2.5));
  EXPECT_FALSE(cPivotTable::IsExcludedByPivots(entry, state.mPivotDistances, 3, nullptr, 3.0));
}

// Pivots on a line at 0, 300, 100, 600: the pair term |q_a e_b - q_b e_a| / d(p_a, p_b).
TEST(PivotTableBounds, PtolemaicBoundVisitsPairsWithinTheBudget) {
  cLineDistance distance;
  const std::vector<cDescriptorObject> pivots = PeptidesAt({0, 300, 100, 600});
  cPivotTableMetadata metadata;
  ASSERT_TRUE(metadata.Set(100000, {20, 3}, distance, pivots.data(), 4, 1.0, 2));
  metadata.ComputePivotDistanceMatrix();
  const double stored[] = {0.2, 0.1, 0.1, 0.4};  // an object at 200
  const std::uint32_t storedOrder[] = {1, 2, 0, 3};
  cPivotTableEntry entry;
  entry.mDistances = stored;
  entry.mPermutation = storedOrder;
  cPivotTableQuery state;
  state.mPivotDistances = {0.5, 0.2, 0.4, 0.1};  // a query at 500
  state.mPermutation = {3, 1, 2, 0};
  // The expected term for a pair, written out independently of the table. For pivots 2 and 0 it is
  // |0.4 * 0.2 - 0.5 * 0.1| / 0.1 = 0.3; for 1 and 0 it is only about 0.033.
  const auto term = [&](int a, int b) {
    return std::fabs(state.mPivotDistances[a] * stored[b] - state.mPivotDistances[b] * stored[a]) /
           metadata.PivotDistance(a, b);
  };
  // Order 0 visits (1,0), (2,0), (2,1), ...; a budget of 0 stops after the first pair.
  EXPECT_DOUBLE_EQ(cPivotTable::ComputePtolemaicLowerBound(entry, state, metadata, 0, nullptr, 9),
                   term(1, 0));
  // A budget of 10 is enough for all six pairs of four pivots, so the bound has to reach the
  // maximum over them.
  double all = 0.0;
  for (int i = 1; i < 4; ++i) {
    for (int j = 0; j < i; ++j) {
      all = std::max(all, term(i, j));
    }
  }
  EXPECT_DOUBLE_EQ(cPivotTable::ComputePtolemaicLowerBound(entry, state, metadata, 10, nullptr, 9),
                   all);
  EXPECT_DOUBLE_EQ(all, 0.3);  // the true distance, as the line is Ptolemaic
  EXPECT_LT(term(1, 0), all);
  // Order 1 pairs the entry's permutation with the query's: (1, 1) gives no term, then (1, 2).
  metadata.Bounds().mPairSelection = 1;
  EXPECT_EQ(cPivotTable::ComputePtolemaicLowerBound(entry, state, metadata, 0, nullptr, 9), 0.0);
  EXPECT_DOUBLE_EQ(cPivotTable::ComputePtolemaicLowerBound(entry, state, metadata, 1, nullptr, 9),
                   term(1, 2));
  entry.mPermutation = nullptr;
  // Pair selection 1 needs the stored permutation; without it the bound falls to 0, which prunes
  // nothing.
  EXPECT_EQ(cPivotTable::ComputePtolemaicLowerBound(entry, state, metadata, 10, nullptr, 9), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Concurrency, driven by std::thread (ThreadSanitizer cannot follow TBB's own threads; the
// TBB-driven parallel searches are compared with the serial ones in the index harness)

class PivotTableConcurrency : public PivotTableTest {
 protected:
  void Build() {
    Make(4, pivot_test::PivotsOf(mDatabase.Peptides(), 3));
    InsertAll(mDatabase.Peptides());
  }
};

// parallel_reduce's protocol by hand: one body per range, each on its own thread, joined left
// to right.
TEST_F(PivotTableConcurrency, PartialSearchersOnThreadsEqualTheSerialQueries) {
  Build();
  const std::uint32_t blocks = mMetadata->BlockCount();
  const std::vector<cDescriptorObject> queries = index_harness::MakeQueries(mDatabase);
  for (const std::uint32_t parts : {1u, 3u, 7u}) {
    for (const cDescriptorObject& query : queries) {
      SCOPED_TRACE("parts " + std::to_string(parts) + " query " + std::to_string(query.Id()));
      cPivotTableQuery state;
      {
        // The distance lives only inside these braces, so the prepared state has to be usable
        // after it is gone.
        cLineDistance distance;
        mTable->PrepareQuery(query, distance, state);
      }
      for (const std::uint32_t k : {1u, 6u, 50u}) {
        cPivotTablePartialkNNQuerySearcher first(mTable.get(), &state, k);
        std::vector<std::unique_ptr<cPivotTablePartialkNNQuerySearcher>> bodies;
        std::vector<std::thread> threads;
        for (std::uint32_t part = 0; part < parts; ++part) {
          // Part 0 uses the first body and the others are split from it, at a time when the thread
          // of the first may already be searching. TBB asks the same of a splitting constructor,
          // so the test keeps that overlap.
          auto* body = part == 0
                           ? &first
                           : bodies
                                 .emplace_back(std::make_unique<cPivotTablePartialkNNQuerySearcher>(
                                     first, tbb::split()))
                                 .get();
          threads.emplace_back([body, part, parts, blocks] {
            // Consecutive parts share their limits, so the blocks are covered without gap or
            // overlap: 10 blocks in 3 parts give 0-3, 3-6 and 6-10.
            body->Search(blocks * part / parts, blocks * (part + 1) / parts);
          });
        }
        for (std::thread& thread : threads) {
          thread.join();
        }
        for (auto& body : bodies) {
          first.join(*body);
        }
        QEL::Index::cResultHeap heap(false, k);
        first.Finish(heap);
        cResultList serial;
        mTable->kNNQuery(&query, k, &serial);
        ASSERT_EQ(heap.Count(), std::min<std::size_t>(k, mDatabase.Peptides().size()));
        // The heap gives up its farthest item first, so the serial list is read from its end. Ids
        // are compared too, which means ties must be resolved as in the serial query.
        for (std::size_t i = serial.Count(); i > 0; --i) {
          const auto item = heap.Pop();
          EXPECT_EQ(item.mObjectId, serial[i - 1].mObjectId);
          EXPECT_EQ(item.mDistance, serial[i - 1].mDistance);
        }
      }
      cPivotTablePartialRangeQuerySearcher first(mTable.get(), &state, 0.05);
      // Split before either thread starts; the two halves are joined left to right, so the merged
      // list can be compared with the serial one.
      cPivotTablePartialRangeQuerySearcher second(first, tbb::split());
      std::thread left([&] { first.Search(0, blocks / 2); });
      std::thread right([&] { second.Search(blocks / 2, blocks); });
      left.join();
      right.join();
      first.join(second);
      cResultList parallel;
      first.Finish(parallel);
      cResultList serial;
      mTable->RangeQuery(&query, &serial, 0.05);
      ExpectIdentical(parallel, serial);
    }
  }
}

// The body of BulkInsert's parallel loop, on ranges run by threads: each object's distances
// land in its own array, every distance counted once.
TEST_F(PivotTableConcurrency, BulkInsertionBodiesOnThreads) {
  Make(16, pivot_test::PivotsOf(mDatabase.Peptides(), 4));
  const std::vector<cDescriptorObject>& objects = mDatabase.Peptides();
  const auto n = static_cast<std::uint32_t>(objects.size());
  std::vector<std::vector<double>> distances(n);
  // One const body is shared by the eight threads; they do not collide because each range writes
  // only the arrays of its own objects.
  const cPivotTableBulkInsertion body(mTable.get(), objects.data(), n, distances.data());
  const std::uint64_t before = mMetadata->DistanceComputations();
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back(
        [&body, t, n] { body(tbb::blocked_range<unsigned>(n * t / 8, n * (t + 1) / 8)); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Four pivots, so four distances per object. This is checked before the loop below, which
  // computes them again and would raise the counter.
  EXPECT_EQ(mMetadata->DistanceComputations() - before, 4u * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<double> expected;
    mTable->ComputeObjectPivotDistances(objects[i], expected);
    EXPECT_EQ(distances[i], expected) << i;
  }
}

// Queries beside insertions: each query sees a consistent table, and once the insertions are
// done every answer is the serial one.
TEST_F(PivotTableConcurrency, QueriesBesideInsertions) {
  Make(5, pivot_test::PivotsOf(mDatabase.Peptides(), 3));
  const std::vector<cDescriptorObject>& objects = mDatabase.Peptides();
  // The first hundred objects are stored before any reader starts, so k = 5 can be filled at each
  // moment and the readers may insist on five results.
  InsertAll(std::vector<cDescriptorObject>(objects.begin(), objects.begin() + 100));
  const std::vector<cDescriptorObject> queries = index_harness::MakeQueries(mDatabase);
  std::atomic<bool> inserting{true};
  std::thread inserter([&] {
    for (std::size_t i = 100; i < objects.size(); ++i) {
      EXPECT_TRUE(mTable->Insert(objects[i]));
    }
    inserting = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      cResultList result;
      // Readers go on as long as objects are inserted, and make at least three rounds even if the
      // inserter finishes before they start.
      for (std::size_t round = 0; inserting || round < 3; ++round) {
        const cDescriptorObject& query = queries[(round + t) % queries.size()];
        mTable->kNNQuery(&query, 5, &result);
        EXPECT_EQ(result.Count(), 5u);
        mTable->RangeQuery(&query, &result, 0.02);
      }
    });
  }
  inserter.join();
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mTable->EntryCount(), objects.size());
}

// ---------------------------------------------------------------------------------------------
// Analysis

TEST(PivotTableAnalysis, NearestPivotIsTheFirstSmallest) {
  // Of two equal distances the lower index wins, an empty list gives -1, and a NaN in front does
  // not hide the real value behind it.
  EXPECT_EQ(cPivotTable::GetNearestPivot({0.5, 0.2, 0.2}), 1);
  EXPECT_EQ(cPivotTable::GetNearestPivot({}), -1);
  EXPECT_EQ(cPivotTable::GetNearestPivot({std::nan(""), 0.3}), 1);
  const double a = 0.1;
  const double b = 0.2;
  EXPECT_EQ(cPivotTable::CompareDoubles(&a, &b), -1);
  EXPECT_EQ(cPivotTable::CompareDoubles(&b, &a), 1);
  EXPECT_EQ(cPivotTable::CompareDoubles(&a, &a), 0);
}

TEST(PivotTableAnalysis, RangeEstimatesWeighTheBinsTheRingCovers) {
  // Two pivots, ten bins of 0.1.
  std::vector<std::uint32_t> histograms(30, 0);
  for (std::uint32_t j = 0; j < 10; ++j) {
    histograms[j] = 10 + j;    // pivot 0
    histograms[10 + j] = 100;  // pivot 1
  }
  // q = 0.25, r = 0.1: half of bin 1, bin 2, half of bin 3.
  const double ring = 0.5 * 11 + 12 + 0.5 * 13;
  // The ring from 0.15 to 0.35 holds 5.5 + 12 + 6.5 = 24 objects by pivot 0 and 200 by pivot 1,
  // and the smaller estimate is the result.
  EXPECT_NEAR(cPivotTable::EstimateRangeCardinality({0.25, 0.25}, histograms, 10, 0.1, 0.1), ring,
              1e-4);
  // q = 0 and r = 0: bin 0 alone, with the weight the rule gives a ring that begins at its
  // left edge (1e-8 / 0.1).
  EXPECT_NEAR(cPivotTable::EstimateRangeCardinality({0.0, 0.0}, histograms, 10, 0.0, 0.1),
              10 * 1e-7, 1e-9);
  // The whole range: every bin, the ring's end beyond the last counter left out.
  EXPECT_NEAR(cPivotTable::EstimateRangeCardinality({0.5, 0.5}, histograms, 10, 0.6, 0.1), 145.0,
              1e-4);
  // Combines the two shares as the probability that at least one of two independent events
  // happens: 0.024 + 0.2 * 0.976 = 0.2192, or 219.2 of 1000 objects.
  EXPECT_NEAR(
      cPivotTable::EstimateRangeCardinalityCombined({0.25, 0.25}, histograms, 10, 1000, 0.1, 0.1),
      1000 * (ring / 1000 + (200.0 / 1000) * (1 - ring / 1000)), 1e-3);
  // No pivot means no limit for the smallest estimate, so it stays at the largest double, while
  // the combined one starts from 0.
  EXPECT_EQ(cPivotTable::EstimateRangeCardinality({}, histograms, 10, 0.1, 0.1),
            std::numeric_limits<double>::max());
  EXPECT_EQ(cPivotTable::EstimateRangeCardinalityCombined({}, histograms, 10, 1000, 0.1, 0.1), 0.0);
  EXPECT_EQ(cPivotTable::EstimateRangeCardinality({0.25, 0.25}, histograms, 10, 0.1, 0.0), 0.0)
      << "no bin width, no ring";
}

TEST_F(PivotTableTest, HistogramsAndStatisticsOfTheStoredDistances) {
  // Distances on the line in thousandths: pivots at 0, 0 and 500; objects from 0 to 900.
  Make(4, PeptidesAt({0, 0, 500}));
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t x = 0; x < 1000; x += 100) {
    offsets.push_back(x);
  }
  InsertAll(PeptidesAt(offsets));
  std::vector<std::uint32_t> histograms;
  mTable->ComputePivotHistograms(histograms, 10);
  // Ten bins for each of the three pivots plus ten for their sum. Pivot 2 sees 500 in bin 0, two
  // objects in each of bins 1 to 4 and the object at 0 in bin 5; added to one per bin from each of
  // the others, this gives 3, 4, 4, 4, 4, 3, 2, 2, 2, 2.
  ASSERT_EQ(histograms.size(), 40u);
  for (std::uint32_t j = 0; j < 10; ++j) {
    EXPECT_EQ(histograms[j], 1u) << j;  // pivot 0: one object per bin
    EXPECT_EQ(histograms[30 + j], (std::vector<std::uint32_t>{3, 4, 4, 4, 4, 3, 2, 2, 2, 2}[j]))
        << j;  // all pivots
  }
  EXPECT_EQ(histograms[20 + 0], 1u);  // pivot 2: 500 itself
  EXPECT_EQ(histograms[20 + 1], 2u);  // 400 and 600

  std::vector<std::uint32_t> planes;
  std::vector<std::uint32_t> partners;
  mTable->ComputePivotStatistics(planes, 10, partners);
  // Pivots 0 and 1 are the same: correlation 1; pivot 2 correlates with neither.
  EXPECT_EQ(partners, (std::vector<std::uint32_t>{2, 2, 1}));
  ASSERT_EQ(planes.size(), 4u * 100);
  // A plane has 10 rows for the pivot's own bin and 10 columns for its partner's. The object at
  // 900 is 0.9 from pivot 0 and 0.4 from pivot 2, so it counts in row 9, column 4.
  EXPECT_EQ(planes[(0 * 10 + 9) * 10 + 4], 1u);  // object 900: bin 9 for pivot 0, bin 4 for 2
  std::uint32_t total = 0;
  // The fourth plane sums the others: ten objects counted once for each of three pivots.
  for (std::uint32_t i = 300; i < 400; ++i) {
    total += planes[i];
  }
  EXPECT_EQ(total, 30u);
  const double estimate =
      cPivotTable::EstimateRangeCardinality2D({0.2, 0.2, 0.3}, planes, 10, partners, 0.05, 0.1);
  // Only the possible range is checked: an estimate can be neither negative nor above the ten
  // stored objects.
  EXPECT_GE(estimate, 0.0);
  EXPECT_LE(estimate, 10.0);
}

TEST_F(PivotTableTest, PrintContentShowsBlocksEntriesAndTheMatrix) {
  // Two pivots in mode 2 make entries of 20 + 16 + 8 = 44 bytes and blocks of 8 + 2 * 44 = 96, so
  // three objects need two blocks, and the second starts at offset 96.
  Make(2, PeptidesAt({0, 250}), 2);
  InsertAll(PeptidesAt({100, 400, 300}));
  const std::uint32_t blockSize = mBlockSize;
  const std::string head =
      "\nPivotTableFile content:\nTotal chunks: 2 (1 metadata + 1 data) - Chunk sizes: " +
      std::to_string(ReadBytes(mDir / "pt.mPTmeta").size()) + ", " +
      std::to_string(ReadBytes(mDir / "pt.mPT1").size()) + "\nBlock count   :        2" +
      QEL::Format("\nBlock size    : %8u", blockSize) +
      "\nEntry size    :       44\nBlock capacity:        2\n\nEntries:";
  const std::string matrix = "\n0.000000, 0.000000, 0.250000, 0.250000, \n";
  EXPECT_EQ(Output([&] { mTable->PrintContent(false); }),
            head + "\nBlock id: 0 (chunk: 1, offset: 0)\n \nBlock id: 1 (chunk: 1, offset: " +
                std::to_string(blockSize) + ")\n " + matrix);
  // With true the entries are listed as well: id, the distances to both pivots, then the
  // permutation. The object at 400 lies 0.40 and 0.15 away, so pivot 1 comes first and its line
  // ends in 1, 0.
  EXPECT_EQ(Output([&] { mTable->PrintContent(true); }),
            head +
                "\nBlock id: 0 (chunk: 1, offset: 0)\n 0, 0.10, 0.15, 0, 1\n1, 0.40, 0.15, 1, 0\n"
                "\nBlock id: 1 (chunk: 1, offset: " +
                std::to_string(blockSize) + ")\n 2, 0.30, 0.05, 1, 0\n" + matrix);
}

}  // namespace
