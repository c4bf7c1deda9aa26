/*
 * Checks the sequential index from its stored bytes up to its answers. The metadata tests
 * serialize and parse records directly, while the file tests insert peptides whose offsets follow
 * from their ids, close the index so the files can be read, and compare them with blocks built by
 * hand. The query tests store chosen begin offsets, from which a stand-alone distance makes every
 * expected order and count computable on paper. Their fixture extends the file fixture, so both
 * share one residue string, temporary folder, metadata object and index. An index is created,
 * opened for writing and given a distance before peptides go in and queries run.
 */
#include "indexes/seq_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "index_harness.h"
#include "massspec/peptide.h"
#include "seq_index_test_util.h"
#include "support/temp_dir.h"

namespace {

using index_harness::MakeSpectrum;
using QEL::cByteArray;
using QEL::cString;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;
using QEL::Index::SeqIndex::InPrecursorWindow;
using test_support::cTempDir;
using test_support::ReadBytes;

// Takes the whole serialized buffer, so a comparison with expected bytes also catches a missing or
// an extra field.
std::vector<std::uint8_t> Record(const cSeqIndexMetadata& metadata) {
  cByteArray buffer;
  metadata.Serialize(buffer);
  return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// Writes the lowest byte first whatever the byte order of the machine: 409 (0x199) becomes 99 01
// 00 00. The expected files are built with this, so they fix the stored format independently of
// the index's own writer.
void PutUInt32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void PutUInt64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Runs the action with stdout captured and returns what it printed. Google Test allows one stdout
// capture at a time, so the action must not start another or call this helper itself.
std::string Output(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

// Both offsets are inclusive: begin 0 and end 5 make a peptide of six residues. The payload is the
// two offsets of 8 bytes each, 16 bytes in all, which together with the 4-byte id gives the
// 20-byte entry.
cDescriptorObject Peptide(std::int32_t id, std::uint64_t begin, std::uint64_t end) {
  cDescriptorObject object;
  object.SetId(id);
  WritePeptidePayload(object, begin, end);
  return object;
}

// A distance set by the peptide's begin offset: (begin mod 10) / 10, so offsets that agree
// modulo 10 tie.
class cOffsetDistance : public index_harness::cTestDistanceBase {
 public:
  double Compute(const cDescriptorObject& query, const cDescriptorObject& peptide) override {
    (void)query;
    // The begin offset is the first 8 bytes of the payload. Offset 114 gives 0.4, and 102 and 112
    // both give 0.2, so a test picks distances and ties through the offsets alone; the query has
    // no influence.
    return static_cast<double>(index_harness::ReadUInt64(peptide.Data()) % 10) / 10.0;
  }
  double ComputeLowerBound(const cDescriptorObject& a, const cDescriptorObject& b,
                           std::uint32_t boundType) override {
    (void)boundType;
    // With offset 0 the bound equals the distance, the tightest valid one. A positive offset puts
    // the bound above the distance, which breaks the lower-bound rule on purpose so that the
    // statistics have something to count.
    return Compute(a, b) + mBoundOffset;
  }
  std::unique_ptr<index_harness::iDistance> Clone() const override {
    // The copy takes mBoundOffset along, so a clone keeps the offset its source had when it was
    // cloned; later changes to the source do not reach it.
    return std::make_unique<cOffsetDistance>(*this);
  }

  // What ComputeLowerBound adds to the distance.
  double mBoundOffset = 0.0;
};

// ---------------------------------------------------------------------------------------------
// Metadata

TEST(SeqIndexMetadata, RecordIs53BytesWithTheInsertBlockLast) {
  cSeqIndexMetadata metadata;
  ASSERT_TRUE(metadata.SetParameters(4096, {20, 3}));
  // A new index has no partly filled block, which is stored as -1.
  EXPECT_EQ(metadata.CurrentInsertBlock(), -1);
  metadata.SetBlockCount(3);
  metadata.SetCurrentInsertBlock(2);

  // 0x1C is 28, the length of the header text that follows. With six 4-byte fields the record
  // takes 1 + 28 + 24 = 53 bytes.
  std::vector<std::uint8_t> expected = {0x1C};
  const std::string header = "QEL v1.0 - SeqIndex metadata";
  expected.insert(expected.end(), header.begin(), header.end());
  // In stored order: block count, block size, a zero, the entry size of 20, the 3 passed to
  // SetParameters, and last the insert block.
  for (const std::uint32_t value : {3u, 4096u, 0u, 20u, 3u, 2u}) {
    PutUInt32(expected, value);
  }
  EXPECT_EQ(Record(metadata), expected);
  EXPECT_EQ(metadata.GetPersistentSize(), 53u);

  cSeqIndexMetadata read;
  cByteArray buffer;
  buffer.WriteBytes(expected.data(), expected.size());
  // Writing leaves the cursor behind the last byte, so it has to go back to the start before the
  // record is read.
  buffer.ResetCursor();
  ASSERT_TRUE(read.Deserialize(buffer));
  EXPECT_EQ(read.BlockCount(), 3u);
  EXPECT_EQ(read.CurrentInsertBlock(), 2);
  EXPECT_EQ(Record(read), expected);
}

TEST(SeqIndexMetadata, RefusesRecordsItCannotServe) {
  // Builds a record by hand, since the index itself would not write the inconsistent ones. Only
  // the block count, the entry size and the insert block vary.
  const auto record = [](std::uint32_t blocks, std::uint32_t persistentSize,
                         std::int32_t insertBlock) {
    std::vector<std::uint8_t> bytes = {0x1C};
    const std::string header = "QEL v1.0 - SeqIndex metadata";
    bytes.insert(bytes.end(), header.begin(), header.end());
    for (const std::uint32_t value : {blocks, 8192u, 0u, persistentSize, 3u}) {
      PutUInt32(bytes, value);
    }
    PutUInt32(bytes, static_cast<std::uint32_t>(insertBlock));
    return bytes;
  };
  // Blocks are filled in order, so the insert block can only be the last one or -1: with 3 blocks
  // that is 2 or -1, and with no blocks only -1. An entry size other than 20 is refused as well.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"full last block", record(3, 20, -1), true},
      {"open last block", record(3, 20, 2), true},
      {"no blocks", record(0, 20, -1), true},
      {"insert block before the last", record(3, 20, 1), false},
      {"insert block beyond the blocks", record(3, 20, 3), false},
      {"insert block without blocks", record(0, 20, 0), false},
      {"insert block -2", record(3, 20, -2), false},
      {"objects that are not peptides", record(3, 24, -1), false},
      {"no insert block field",
       [&] {
         // Dropping one byte leaves 52 of the 53, so the insert block field is cut short and the
         // parse has to report failure.
         auto bytes = record(3, 20, -1);
         bytes.pop_back();
         return bytes;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cSeqIndexMetadata metadata;
    cByteArray buffer;
    buffer.WriteBytes(c.bytes.data(), c.bytes.size());
    buffer.ResetCursor();
    EXPECT_EQ(metadata.Deserialize(buffer), c.accepted);
  }
}

TEST(SeqIndexMetadata, CapacityIsWhatABlockHoldsAfterItsHeader) {
  // Capacity is (block size - 8) / 20, rounded down, with 8 bytes for the block's id and count.
  // For 8192 that is 8184 / 20 = 409; 47 leaves 39 bytes, room for one entry, and 48 leaves
  // exactly 40, room for two.
  const struct {
    std::uint32_t blockSize;
    std::uint32_t capacity;
  } cases[] = {{8192, 409}, {4096, 204}, {28, 1}, {47, 1}, {48, 2}, {88, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blockSize);
    cSeqIndexMetadata metadata;
    ASSERT_TRUE(metadata.SetParameters(c.blockSize, {20, 3}));
    EXPECT_EQ(metadata.GetBlockCapacity(), c.capacity);
  }
  cSeqIndexMetadata metadata;
  // 27 bytes leave 19 after the header, one too few for a single entry, so a block size with
  // capacity 0 is refused.
  EXPECT_FALSE(metadata.SetParameters(27, {20, 3}));
  EXPECT_FALSE(metadata.SetParameters(8192, {24, 3}));
}

// ---------------------------------------------------------------------------------------------
// Files, insertion, opening

class SeqIndexFiles : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBlockSize = 88;  // 4 entries

  SeqIndexFiles() : mScope(mResidues) {}

  // Creates the index and opens it for writing.
  void Create(std::uint32_t blockSize = kBlockSize) {
    // The files must exist before they can be opened, and the distance is set on the opened index
    // because queries compute with it.
    seq_test::CreateIndex(mIndex, mMetadata, mDir.Path(), blockSize, mResidues);
    ASSERT_TRUE(Open(false));
    ASSERT_TRUE(mIndex.SetQueryDistance(mDistance));
  }
  // The default cache is two slots of the minimum size, fewer than the three blocks several tests
  // store, so those tests also run with blocks leaving the cache.
  [[nodiscard]] bool Open(bool readOnly, std::uint64_t cacheBytes = 2 * cSeqIndex::kMinSlotBytes) {
    return mIndex.Open(cString(seq_test::NavigationPath(mDir.Path())), cacheBytes, &mMetadata,
                       readOnly, /*preload=*/true);
  }
  // Peptide id starts at residue 3 * id and ends at 3 * id + 5, the same formula BlockBytes uses;
  // change both together. A failed ASSERT ends this helper only, not the test that called it.
  void InsertPeptides(std::int32_t firstId, int count) {
    for (int i = 0; i < count; ++i) {
      const std::int32_t id = firstId + i;
      ASSERT_TRUE(mIndex.Insert(Peptide(id, 3 * id, 3 * id + 5)));
    }
  }
  std::vector<std::uint8_t> Blocks() const { return ReadBytes(mDir / "seq.mseqch1"); }

  // The bytes of a block holding the peptides of ids first .. first + count - 1.
  static std::vector<std::uint8_t> BlockBytes(std::uint32_t id, std::int32_t first, int count,
                                              std::uint32_t blockSize = kBlockSize) {
    // Layout of a block: id, entry count, then for each entry the peptide id (4 bytes), begin and
    // end (8 bytes each).
    std::vector<std::uint8_t> bytes;
    PutUInt32(bytes, id);
    PutUInt32(bytes, static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::int32_t peptide = first + i;
      PutUInt32(bytes, static_cast<std::uint32_t>(peptide));
      PutUInt64(bytes, 3 * peptide);
      PutUInt64(bytes, 3 * peptide + 5);
    }
    // A block takes its full size on disk even when partly filled. Two entries use 8 + 40 = 48 of
    // the 88 bytes, and the remaining 40 are zero.
    bytes.resize(blockSize, 0);
    return bytes;
  }

  // 200 residues, so the last valid offset is 199. Runs of one letter give six-residue peptides
  // only two pure masses, GGGGGG and the heavier AAAAAA. Members are constructed in this order and
  // destroyed in reverse: mScope needs the residues, and the metadata and the folder must outlive
  // the index.
  const std::string mResidues = std::string(40, 'G') + std::string(160, 'A');
  index_harness::cSearchScope mScope;
  cTempDir mDir;
  cSeqIndexMetadata mMetadata;
  cSeqIndex mIndex;
  cOffsetDistance mDistance;
};

TEST_F(SeqIndexFiles, BlocksAndMetadataAreWrittenByteForByte) {
  Create();
  // Ten peptides at four per block fill blocks 0 and 1 and leave two in block 2, which therefore
  // stays the insert block.
  InsertPeptides(0, 10);
  EXPECT_EQ(mMetadata.BlockCount(), 3u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), 2);
  mIndex.Close();

  // The navigation file names the other files in chunk order: chunk 0 is the metadata and chunk 1
  // holds the blocks.
  EXPECT_EQ(test_support::ReadText(mDir / "seq.mseq"), "QEL multifile, navigation file v1.0\n\n" +
                                                           (mDir / "seq.mseqmeta") + "\n" +
                                                           (mDir / "seq.mseqch1") + "\n");
  std::vector<std::uint8_t> expected;
  for (const auto& block : {BlockBytes(0, 0, 4), BlockBytes(1, 4, 4), BlockBytes(2, 8, 2)}) {
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(Blocks(), expected);
  const std::vector<std::uint8_t> chunk0 = ReadBytes(mDir / "seq.mseqmeta");
  ASSERT_EQ(chunk0.size(), 53u);
  // Skips the length byte and the 28 header characters; the six numbers after them are block count
  // 3, block size 88, 0, 20, 3 and insert block 2.
  EXPECT_EQ(std::vector<std::uint8_t>(chunk0.begin() + 29, chunk0.end()),
            (std::vector<std::uint8_t>{3,  0, 0, 0, 88, 0, 0, 0, 0, 0, 0, 0,
                                       20, 0, 0, 0, 3,  0, 0, 0, 2, 0, 0, 0}));
}

// Reopening continues in the stored partial block; filling it exactly leaves no insert block,
// and the next insertion starts a new one.
TEST_F(SeqIndexFiles, InsertionContinuesInTheStoredPartialBlock) {
  Create();
  // Six peptides leave block 1 half full. The two added after reopening fill it exactly, and the
  // ninth has to open block 2.
  InsertPeptides(0, 6);
  mIndex.Close();
  ASSERT_TRUE(Open(false));
  EXPECT_EQ(mMetadata.BlockCount(), 2u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), 1);
  EXPECT_EQ(mIndex.EntryCount(), 6u);
  InsertPeptides(6, 2);
  EXPECT_EQ(mMetadata.BlockCount(), 2u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), -1);
  InsertPeptides(8, 1);
  EXPECT_EQ(mMetadata.BlockCount(), 3u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), 2);
  mIndex.Close();
  std::vector<std::uint8_t> expected;
  for (const auto& block : {BlockBytes(0, 0, 4), BlockBytes(1, 4, 4), BlockBytes(2, 8, 1)}) {
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(Blocks(), expected);
}

TEST_F(SeqIndexFiles, BlocksOf8192BytesHold409Peptides) {
  Create(8192);
  // One peptide more than a block holds, so the second block has to begin with a single entry. The
  // modulo keeps the ends at or below 154, inside the 200 residues.
  for (int i = 0; i < 410; ++i) {
    ASSERT_TRUE(mIndex.Insert(Peptide(i, i % 150, i % 150 + 5)));
  }
  EXPECT_EQ(mMetadata.BlockCount(), 2u);
  EXPECT_EQ(mMetadata.CurrentInsertBlock(), 1);
  mIndex.Close();
  const std::vector<std::uint8_t> blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u * 8192);
  // Byte 4 is the start of the entry count, low byte first: 153 + 1 * 256 = 409.
  EXPECT_EQ(blocks[4] | blocks[5] << 8, 409);
  EXPECT_EQ(blocks[8192 + 4], 1);
}

TEST_F(SeqIndexFiles, InsertRefusesWhatItCannotStore) {
  cDescriptorObject shortPayload(1, "0123456789abcde", 15);
  cDescriptorObject longPayload(2, "0123456789abcdefg", 17);
  // Before Create nothing is open, and Insert has to return false rather than write.
  EXPECT_FALSE(mIndex.Insert(Peptide(0, 0, 5))) << "not open";
  Create();
  // A payload must be exactly 16 bytes, its end at most 199 and its begin not past its end. Each
  // refusal must leave the index unchanged, which the entry count of 1 after the one accepted
  // peptide shows.
  const struct {
    const char* name;
    cDescriptorObject object;
  } cases[] = {
      {"15-byte payload", shortPayload},
      {"17-byte payload", longPayload},
      {"end beyond the residues", Peptide(3, 190, 200)},
      {"begin beyond the end", Peptide(4, 20, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(mIndex.Insert(c.object));
  }
  // Ends at 199, the last residue, one below the refused end of 200.
  EXPECT_TRUE(mIndex.Insert(Peptide(5, 194, 199)));
  EXPECT_EQ(mIndex.EntryCount(), 1u);
  mIndex.Close();
  ASSERT_TRUE(Open(/*readOnly=*/true));
  EXPECT_FALSE(mIndex.Insert(Peptide(6, 0, 5))) << "read-only";
  EXPECT_EQ(mIndex.EntryCount(), 1u);

  // A closed index answers nothing.
  mIndex.Close();
  const cDescriptorObject query = MakeSpectrum(1, {1.0f, 2.0f}, 0.0f);
  cResultList result;
  EXPECT_EQ(mIndex.kNNQuery(&query, 1, &result), 0u);
  EXPECT_EQ(mIndex.RangeQuery(&query, &result, 1.0), 0u);
  EXPECT_EQ(mIndex.ParallelkNNQuery(&query, 1, &result, 2), 0u);
  EXPECT_EQ(result.Count(), 0u);
}

// An index opened against a smaller database would point past its residues.
TEST_F(SeqIndexFiles, OpenRefusesAnIndexOfAnotherDatabase) {
  Create();
  InsertPeptides(0, 10);  // up to residue 32
  mIndex.Close();
  // With 30 residues the last valid offset is 29. Peptide 8 (24 to 29) still fits and peptide 9
  // (27 to 32) does not; both lie in block 2, the block the message names.
  mMetadata.SetResidues(mResidues.c_str(), 30);
  std::string printed;
  printed = Output([&] { EXPECT_FALSE(Open(true)); });
  EXPECT_NE(printed.find("belongs to another protein database: block 2 holds a peptide outside "
                         "the 30 residues of this one."),
            std::string::npos)
      << printed;
  EXPECT_FALSE(mIndex.IsOpened());
  mMetadata.SetResidues(mResidues.c_str(), mResidues.size());
  // The refused open must leave files and metadata usable, so the same index opens again once the
  // right residues are back.
  EXPECT_TRUE(Open(true));
}

TEST_F(SeqIndexFiles, OpenRefusesDamagedBlocks) {
  Create();
  InsertPeptides(0, 10);
  mIndex.Close();
  const std::vector<std::uint8_t> blocks = Blocks();
  const auto writeBlocks = [this](std::vector<std::uint8_t> bytes) {
    std::FILE* file = std::fopen((mDir / "seq.mseqch1").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  };

  // A middle block that is not full: the blocks were not filled in order.
  std::vector<std::uint8_t> damaged = blocks;
  // Offset 4 within a block is the low byte of its entry count. Only the last block may be partly
  // filled, so 3 entries in block 1 of 3 make Open return false with a message.
  damaged[kBlockSize + 4] = 3;
  writeBlocks(damaged);
  const std::string printed = Output([&] { EXPECT_FALSE(Open(true)); });
  EXPECT_NE(printed.find("is damaged: block 1 holds 3 of 4 entries."), std::string::npos)
      << printed;

  // A count above the capacity is never read.
  damaged = blocks;
  // The capacity is 4, so a count of 5 would lead past the end of the block. Unlike the case above
  // this is a fatal error, not a refused open.
  damaged[4] = 5;
  writeBlocks(damaged);
  EXPECT_FATAL((void)Open(true), "Block 0 of index multifile '.*seq.mseq' is damaged!");

  // A chunk cut inside the last block.
  damaged = blocks;
  // Keeps blocks 0 and 1 whole and 20 of the 88 bytes of block 2, so the read of that block comes
  // up short.
  damaged.resize(2 * kBlockSize + 20);
  writeBlocks(damaged);
  EXPECT_FATAL((void)Open(true), "Reading block 2 of index multifile '.*seq.mseq' failed!");
}

TEST_F(SeqIndexFiles, CreateWithoutDataChunkWarns) {
  ASSERT_TRUE(mMetadata.SetParameters(kBlockSize, {20, 3}));
  // The extension list names the navigation and metadata files but no data chunk. Create still
  // succeeds and only prints a warning.
  const std::string printed = Output([&] {
    EXPECT_TRUE(mIndex.Create(cString("lonely"), cString(mDir.Path() + "," + mDir.Path()),
                              cString("mseq, mseqmeta"), &mMetadata));
  });
  EXPECT_EQ(printed, "\nWarning: no data chunk defined for created SeqFile 'lonely'!\n");
}

TEST_F(SeqIndexFiles, IncompatibleQueryDistanceIsRefusedAndKeepsThePool) {
  Create();
  InsertPeptides(0, 3);
  // Differs from the working distance only in refusing every descriptor metadata, so the refusal
  // can have no other cause.
  struct cNever : cOffsetDistance {
    bool IsCompatible(const cDescriptorMetadata*) const override { return false; }
  } never;
  const std::string printed = Output([&] { EXPECT_FALSE(mIndex.SetQueryDistance(never)); });
  EXPECT_EQ(printed,
            "\n\nRequested query distance is not compatible with the descriptor metadata!\n");
  // The pool still computes with the offset distance.
  cResultList result;
  const cDescriptorObject query =
      MakeSpectrum(1, {1.0f, 2.0f}, static_cast<float>(cPeptide(0, 5).GetMass()));
  // Ids 0, 1 and 2 start at 0, 3 and 6, all inside the 40 G's, so they share the query's mass.
  // Their distances are 0.0, 0.3 and 0.6, which makes 0.0 the nearest.
  EXPECT_EQ(mIndex.kNNQuery(&query, 1, &result), 3u);  // the three G-runs of the window
  ASSERT_EQ(result.Count(), 1u);
  EXPECT_EQ(result[0].mDistance, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Queries

TEST(SeqIndexWindow, IsInclusiveInDaltonsAndInPpmOfTheLargerMass) {
  // The dalton limits 999.5, 1000.5 and 0.5 are exact in binary, so those rows really test
  // equality at the edge. A NaN precursor compares false with everything and matches nothing,
  // however large the tolerance.
  const struct {
    const char* name;
    float query;
    double peptide;
    float tolerance;
    bool ppm;
    bool inside;
  } cases[] = {
      {"10 ppm, 0.005 Da off", 1000.0f, 1000.005, 10.0f, true, true},
      {"10 ppm, 0.02 Da off", 1000.0f, 1000.02, 10.0f, true, false},
      {"10 ppm below", 1000.0f, 999.991, 10.0f, true, true},
      // 10 ppm of the peptide's 1000.01 is 0.0100001 Da; of the query's 1000 only 0.01.
      {"ppm of the larger mass", 1000.0f, 1000.01000005, 10.0f, true, true},
      {"0.5 Da exactly", 1000.0f, 1000.5, 0.5f, false, true},
      {"0.5 Da exactly below", 1000.0f, 999.5, 0.5f, false, true},
      {"just beyond 0.5 Da", 1000.0f, 1000.5000001, 0.5f, false, false},
      {"no precursor (NaN)", std::numeric_limits<float>::quiet_NaN(), 1000.0, 1e9f, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InPrecursorWindow(c.query, c.peptide, c.tolerance, c.ppm), c.inside);
  }
}

// The scan's quick test in single precision never rejects a mass the exact rule accepts, also
// a rounding step away from the tolerance, and it rejects masses well outside.
TEST(SeqIndexWindow, QuickTestKeepsEveryMassTheRuleAccepts) {
  using QEL::Index::SeqIndex::cPrecursorWindow;
  index_harness::cLcg random(11);
  // Dividing by 2^32 maps a 32-bit draw to the range from 0 up to but not including 1.
  const auto uniform = [&random](double low, double high) {
    return low + (high - low) * (random.Next() / 4294967296.0);
  };
  int inside = 0;
  int rejectedQuickly = 0;
  for (int i = 0; i < 200000; ++i) {
    const bool ppm = i % 2 == 0;
    const float query = static_cast<float>(uniform(50.0, 6000.0));
    const float tolerance =
        i % 97 == 0 ? 0.0f : static_cast<float>(ppm ? uniform(0.1, 200.0) : uniform(0.001, 3.0));
    const double width =
        ppm ? static_cast<double>(tolerance) * 1e-6 * query : static_cast<double>(tolerance);
    // Near either edge, by up to a few parts in 10^7 of the width, or anywhere nearby.
    const double edge = (i % 3 == 0 ? -1.0 : 1.0) * width;
    // One draw in five spreads over three widths plus 1 Da to both sides and supplies masses
    // clearly outside. The others sit next to an edge, where single-precision rounding could tip
    // the quick test.
    const double peptide = i % 5 == 0 ? query + uniform(-3.0 * width - 1.0, 3.0 * width + 1.0)
                                      : query + edge * (1.0 + uniform(-4e-7, 4e-7));
    const cPrecursorWindow window(query, tolerance, ppm);
    const bool exact = InPrecursorWindow(query, peptide, tolerance, ppm);
    ASSERT_EQ(window.Contains(peptide), exact);
    const bool quick = window.MayContain(static_cast<float>(peptide));
    if (exact) {
      ++inside;
      // Only this direction is required. The quick test may keep a mass the exact rule rejects,
      // because the rule is applied afterwards, but a mass it drops wrongly would be lost.
      ASSERT_TRUE(quick) << "query " << query << ", peptide " << peptide << ", tolerance "
                         << tolerance << (ppm ? " ppm" : " Da");
    }
    rejectedQuickly += quick ? 0 : 1;
  }
  // Without enough draws on both sides the loop could pass while testing almost nothing.
  EXPECT_GT(inside, 20000);
  EXPECT_GT(rejectedQuickly, 20000);
  // Masses a query never has: the quick test lets everything through, the rule decides.
  EXPECT_TRUE(cPrecursorWindow(-1.0f, 1e7f, true).Contains(0.5));
  EXPECT_TRUE(cPrecursorWindow(-1.0f, 1e7f, true).MayContain(0.5f));
  const cPrecursorWindow noPrecursor(std::nanf(""), 1e9f, false);
  EXPECT_FALSE(noPrecursor.Contains(1.0));
  // Even a difference of 0 exceeds a tolerance of -1, so not even the query's own mass is inside.
  const cPrecursorWindow negative(1000.0f, -1.0f, false);
  EXPECT_FALSE(negative.Contains(1000.0));

  // Candidates lists exactly the positions the quick test keeps, in order, groups or not.
  std::vector<float> masses;
  for (int i = 0; i < 29; ++i) {
    // Hits at 3, 10, 17 and 24 fall on different places within groups of 4 or 8. Position 28 is
    // the last of 29 masses, left over after full groups of either size.
    masses.push_back(i % 7 == 3 || i == 28 ? 1000.1f : 1500.0f + static_cast<float>(i));
  }
  const cPrecursorWindow window(1000.0f, 0.5f, false);
  std::vector<std::uint32_t> positions(masses.size());
  // The output array needs room for every mass, since all of them may be kept; the return value
  // says how many positions were written.
  const std::uint32_t n = window.Candidates(masses.data(), 29, positions.data());
  positions.resize(n);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{3, 10, 17, 24, 28}));
}

class SeqIndexQuery : public SeqIndexFiles {
 protected:
  // Peptides at begin offsets `begins`, each 6 residues long; masses of AAAAAA (G-runs lighter).
  void Store(const std::vector<std::uint64_t>& begins) {
    Create();
    for (std::size_t i = 0; i < begins.size(); ++i) {
      // The id is the place in `begins`, so expected id lists can be read as indexes into the
      // offsets given to Store.
      ASSERT_TRUE(mIndex.Insert(Peptide(static_cast<std::int32_t>(i), begins[i], begins[i] + 5)));
    }
  }
  static double MassAt(std::uint64_t begin) { return cPeptide(begin, begin + 5).GetMass(); }
  static std::vector<std::int32_t> Ids(const cResultList& result) {
    std::vector<std::int32_t> ids;
    for (const auto& item : result) {
      ids.push_back(item.mObjectId);
    }
    return ids;
  }
  cDescriptorObject QueryAt(float precursor) { return MakeSpectrum(9, {1.0f, 2.0f}, precursor); }
};

// The scan seeded its heap with the first k stored peptides whatever their mass, so closer
// peptides outside the window (dropped by the candidate filter afterwards) pushed window
// peptides out of the k. Only the window's peptides are measured, for every k.
TEST_F(SeqIndexQuery, TheKNearestAreThoseOfTheWindow) {
  // Offsets 0..30: G-runs; 100 and up: A-runs (another mass). Distance: offset mod 10 / 10, so
  // the G-runs stored first are closer than every A-run.
  Store({0, 2, 4, 106, 103, 109, 101});
  mScope.SetWindow(1, 0.5f);
  const cDescriptorObject atA = QueryAt(static_cast<float>(MassAt(101)));
  // The A-runs are ids 3 to 6 with distances 0.6, 0.3, 0.9 and 0.1, which sort to 6, 4, 3, 5. With
  // four entries per block, id 3 lies in block 0 and the others in block 1, so the answer has to
  // be merged across blocks.
  const std::vector<std::int32_t> nearestA = {6, 4, 3, 5};
  cResultList result;
  for (std::uint32_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    // The count stays 4 for every k: all peptides of the window are measured, and the three closer
    // G-runs are not. The list is reused between queries, so each query must replace its contents.
    EXPECT_EQ(mIndex.kNNQuery(&atA, k, &result), 4u);
    EXPECT_EQ(Ids(result), std::vector<std::int32_t>(nearestA.begin(), nearestA.begin() + k));
    EXPECT_EQ(mIndex.ParallelkNNQuery(&atA, k, &result, 4), 4u);
    EXPECT_EQ(Ids(result), std::vector<std::int32_t>(nearestA.begin(), nearestA.begin() + k));
  }
  const cDescriptorObject atG = QueryAt(static_cast<float>(MassAt(0)));
  EXPECT_EQ(mIndex.kNNQuery(&atG, 2, &result), 3u);
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{0, 1}));
  // A window without peptides: nothing measured, nothing found.
  const cDescriptorObject far = QueryAt(5000.0f);
  EXPECT_EQ(mIndex.kNNQuery(&far, 3, &result), 0u);
  EXPECT_EQ(result.Count(), 0u);
}

TEST_F(SeqIndexQuery, FewerMeasuredThankRepeatTheNearestAtTheFront) {
  Store({104, 102, 103});
  mScope.SetWindow(1, 0.5f);
  const cDescriptorObject query = QueryAt(static_cast<float>(MassAt(102)));
  cResultList result;
  EXPECT_EQ(mIndex.kNNQuery(&query, 5, &result), 3u);
  // The distances are 0.4, 0.2 and 0.3, so the order is ids 1, 2, 0. Two of the five places stay
  // unfilled and repeat the nearest, id 1, ahead of the real results.
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{1, 1, 1, 2, 0}));
  for (const auto& item : result) {
    // The repeated items must carry the full payload too, not just id and distance.
    EXPECT_EQ(item.mObject.size(), 16u);
  }
}

TEST_F(SeqIndexQuery, RangeIsInclusiveWithTiesInStoredOrder) {
  Store({114, 102, 112, 103, 122, 101, 132});
  mScope.SetWindow(1, 0.5f);
  const cDescriptorObject query = QueryAt(static_cast<float>(MassAt(101)));
  cResultList result;
  EXPECT_EQ(mIndex.RangeQuery(&query, &result, 0.2), 7u);
  // The distances by id are 0.4, 0.2, 0.2, 0.3, 0.2, 0.1 and 0.2. Id 5 comes first, then the four
  // at exactly the radius, in the order they were stored. The parallel scan below must keep that
  // order although its threads finish in no fixed order.
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{5, 1, 2, 4, 6}));
  EXPECT_EQ(mIndex.ParallelRangeQuery(&query, &result, 8, 0.2), 7u);
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{5, 1, 2, 4, 6}));
  // A peptide outside the window is never measured by a range query, first or not.
  const cDescriptorObject atG = QueryAt(static_cast<float>(MassAt(0)));
  EXPECT_EQ(mIndex.RangeQuery(&atG, &result, 1.0), 0u);
  EXPECT_EQ(result.Count(), 0u);
}

TEST_F(SeqIndexQuery, kFarthestGivesTheFarthestFirst) {
  Store({104, 102, 109, 103, 108, 101});
  mScope.SetWindow(1, 0.5f);
  const cDescriptorObject query = QueryAt(static_cast<float>(MassAt(101)));
  const std::uint64_t before = mMetadata.DistanceComputations();
  cResultList result;
  // This query returns 0 and not the number of distances; the six it computes show up only in the
  // metadata's counter, hence the difference taken below. The distances 0.9, 0.8 and 0.4 give ids
  // 2, 4, 0.
  EXPECT_EQ(mIndex.kFarthestQuery(&query, 3, &result), 0u);
  EXPECT_EQ(Ids(result), (std::vector<std::int32_t>{2, 4, 0}));
  EXPECT_EQ(mMetadata.DistanceComputations() - before, 6u);
}

// A scan with lower-bound pruning (switched on by nothing in the program).
class cPruningSeqIndex : public cSeqIndex {
 public:
  void EnablePruning() {
    mLowerBoundPruning = true;
    mCollectBoundStatistics = true;
  }
};

TEST(SeqIndexPruning, SkipsCandidatesWhoseBoundExceedsTheKth) {
  const std::string residues(200, 'A');
  index_harness::cSearchScope scope(residues);
  // Wide enough to admit every AAAAAA peptide for the precursor of 500 below, so only the bounds
  // decide what is skipped.
  scope.SetWindow(1, 1000.0f);
  const struct {
    double boundOffset;
    std::uint32_t computed;
    std::uint32_t violations;
    std::uint32_t dismissals;
  } cases[] = {
      // A tight bound prunes every peptide not strictly closer than the current second.
      {0.0, 5, 0, 0},
      // A bound above the distance: every bound is a violation, and what it prunes that was
      // as close as the second is a false dismissal.
      {0.25, 3, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boundOffset);
    cTempDir dir;
    cSeqIndexMetadata metadata;
    cPruningSeqIndex index;
    seq_test::CreateIndex(index, metadata, dir.Path(), 88, residues);
    ASSERT_TRUE(
        index.Open(cString(seq_test::NavigationPath(dir.Path())), 1 << 20, &metadata, false, true));
    cOffsetDistance distance;
    // Set before the distance is handed over, because a clone made there copies the value of that
    // moment.
    distance.mBoundOffset = c.boundOffset;
    ASSERT_TRUE(index.SetQueryDistance(distance));
    std::int32_t id = 0;
    // The distances run 0.5, 0.4, 0.9, 0.8, 0.3, 0.7, 0.6, 0.1, 0.2, 0.5 and k is 2. With a tight
    // bound, 0.5, 0.4, 0.3, 0.1 and 0.2 are computed. With 0.25 added, the eight after the first
    // two violate the bound; 0.3 (bound 0.55 against 0.5) and 0.2 (0.45 against 0.4) are dropped
    // wrongly, leaving 0.5, 0.4 and 0.1 computed.
    for (const std::uint64_t begin : {5, 4, 9, 8, 3, 7, 6, 1, 2, 5}) {
      ASSERT_TRUE(index.Insert(Peptide(id++, begin, begin + 5)));
    }
    index.EnablePruning();
    cResultList result;
    const cDescriptorObject query = MakeSpectrum(1, {1.0f, 2.0f}, 500.0f);
    EXPECT_EQ(index.kNNQuery(&query, 2, &result), c.computed);
    EXPECT_EQ(index.BoundViolations(), c.violations);
    EXPECT_EQ(index.FalseDismissals(), c.dismissals);
  }
}

// ---------------------------------------------------------------------------------------------
// Output

TEST_F(SeqIndexFiles, InsertFromSourcePrintsADotPerThousandAndTheCentroidsLine) {
  Create(8192);
  std::vector<cDescriptorObject> peptides;
  for (int i = 0; i < 2500; ++i) {
    peptides.push_back(Peptide(-7, i % 190, i % 190 + 5));
  }
  seq_test::VectorSource source(peptides);
  // A started thousand also gets its dot: 2500 objects print three, and 10 or 1 print one.
  EXPECT_EQ(Output([&] { EXPECT_EQ(mIndex.InsertFromSource(&source, 0, 0), 0); }),
            "...CENTROIDS(0.000000): 2500\n");
  EXPECT_EQ(mIndex.EntryCount(), 2500u);

  seq_test::VectorSource limited(peptides);
  // The second argument limits how many objects are taken, and 0 means no limit. Ten more bring
  // the total to 2510.
  EXPECT_EQ(Output([&] { EXPECT_EQ(mIndex.InsertFromSource(&limited, 10, 0), 0); }),
            ".CENTROIDS(0.000000): 10\n");
  EXPECT_EQ(mIndex.EntryCount(), 2510u);

  // The second object has a 3-byte payload. The insertion stops there with -1 but still prints the
  // closing line, counting the one peptide stored before it.
  seq_test::VectorSource refused({Peptide(1, 0, 5), cDescriptorObject(2, "abc", 3)});
  EXPECT_EQ(Output([&] { EXPECT_EQ(mIndex.InsertFromSource(&refused, 0, 0), -1); }),
            ".CENTROIDS(0.000000): 1\n");
}

// Every index made wrote "temp-seq.txt" (a header line nothing reads) into the working
// folder, where it stayed.
TEST_F(SeqIndexFiles, ConstructionWritesNothingIntoTheWorkingFolder) {
  const std::filesystem::path working = std::filesystem::current_path();
  // The fixture's own index was built before this switch, so a second one is constructed here, and
  // destroyed again before the folder is listed.
  std::filesystem::current_path(mDir.Path());
  { cSeqIndex another; }
  const std::vector<std::string> names = test_support::FileNames(mDir.Path());
  // The working folder belongs to the whole process, so it is restored before the check and before
  // the temporary folder is removed.
  std::filesystem::current_path(working);
  EXPECT_EQ(names, std::vector<std::string>());
}

TEST_F(SeqIndexFiles, PrintListsChunksBlocksAndEntries) {
  Create();
  InsertPeptides(0, 6);
  mIndex.Close();  // the chunk sizes are those on disk
  ASSERT_TRUE(Open(false));
  // Six peptides occupy two blocks, so the data chunk is 2 * 88 = 176 bytes; the metadata chunk
  // has its fixed 53.
  EXPECT_EQ(Output([&] { mIndex.Print(true); }),
            "\nSeqFile content:"
            "\nTotal chunks: 2 (1 metadata + 1 data) - Chunk sizes: 53, 176"
            "\nBlock count   :        2"
            "\nBlock size    :       88"
            "\nEntry size    :       20"
            "\nBlock capacity:        4"
            "\n\nEntries:"
            "\nBlock id: 0 (chunk: 1, offset: 0)\n 0, 1, 2, 3"
            "\nBlock id: 1 (chunk: 1, offset: 88)\n 4, 5");
}

}  // namespace
