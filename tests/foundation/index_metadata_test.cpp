/*
 * Pins the byte layout of the index metadata record and the checks made when it is read back. The
 * record is a length-prefixed header, block count, block size, list length, list values, object
 * size and descriptor type, with the numbers after the header stored as little-endian uint32.
 * Deserialize compares the stored header with the one set beforehand, so SetHeader has to come
 * first; the header tells one index kind from another.
 */
#include "foundation/index_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using QEL::cByteArray;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cSimilarityIndexMetadata;

const char kSeqHeader[] = "QEL v1.0 - SeqIndex metadata";

std::vector<std::uint8_t> Bytes(const cByteArray& buffer) {
  return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

cByteArray FromBytes(const std::vector<std::uint8_t>& bytes) {
  cByteArray buffer;
  buffer.WriteBytes(bytes.data(), bytes.size());
  // Writing left the cursor at the end; reading has to start at byte 0.
  buffer.ResetCursor();
  return buffer;
}

std::vector<std::uint8_t> Record(const cSimilarityIndexMetadata& metadata) {
  cByteArray buffer;
  metadata.Serialize(buffer);
  EXPECT_EQ(buffer.Size(), metadata.GetPersistentSize());
  return Bytes(buffer);
}

class IndexMetadata : public testing::Test {
 protected:
  void SetUp() override {
    mMetadata.SetHeader(kSeqHeader);
    mMetadata.SetFirstDataChunk(1);
    ASSERT_TRUE(mMetadata.SetParameters(4096, cDescriptorMetadata{20, 3}));
    // This has to follow SetParameters, which sets the block count back to 0.
    mMetadata.SetBlockCount(3);
  }
  cSimilarityIndexMetadata mMetadata;
};

TEST_F(IndexMetadata, RecordBytesPutTheBlockCountBeforeTheBlockSize) {
  // 0x1C is 28, the header length. With an empty list the record is 1 + 28 + 5 * 4 = 49 bytes.
  std::vector<std::uint8_t> expected = {0x1C};
  expected.insert(expected.end(), kSeqHeader, kSeqHeader + 28);
  for (std::uint8_t byte : {3, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 3, 0, 0, 0}) {
    expected.push_back(byte);
  }
  EXPECT_EQ(Record(mMetadata), expected);
  EXPECT_EQ(mMetadata.GetPersistentSize(), 49u);
}

TEST_F(IndexMetadata, RoundTripIsByteForByte) {
  mMetadata.List() = {7, 0xFFFFFFFFu, 0};
  const std::vector<std::uint8_t> record = Record(mMetadata);
  // The three list values add four bytes apiece.
  EXPECT_EQ(record.size(), 49u + 12);

  cSimilarityIndexMetadata back;
  back.SetHeader(kSeqHeader);
  cByteArray buffer = FromBytes(record);
  ASSERT_TRUE(back.Deserialize(buffer));
  EXPECT_EQ(back.BlockCount(), 3u);
  EXPECT_EQ(back.BlockSize(), 4096u);
  EXPECT_EQ(back.List(), (std::vector<std::uint32_t>{7, 0xFFFFFFFFu, 0}));
  EXPECT_EQ(back.ObjectPersistentSize(), 20u);
  EXPECT_EQ(back.DescriptorType(), 3u);
  EXPECT_EQ(Record(back), record);
  EXPECT_EQ(buffer.Remaining(), 0u);
}

TEST_F(IndexMetadata, SetParametersResetsCountAndListButKeepsHeaderAndFirstChunk) {
  mMetadata.List() = {1, 2};
  mMetadata.AddDistanceComputations(5);
  ASSERT_TRUE(mMetadata.SetParameters(8192, cDescriptorMetadata{28, 4}));
  EXPECT_EQ(mMetadata.BlockCount(), 0u);
  EXPECT_TRUE(mMetadata.List().empty());
  EXPECT_EQ(mMetadata.Header(), kSeqHeader);
  EXPECT_EQ(mMetadata.FirstDataChunk(), 1u);
  EXPECT_EQ(mMetadata.BlockSize(), 8192u);
  EXPECT_EQ(mMetadata.ObjectPersistentSize(), 28u);
}

TEST_F(IndexMetadata, SetParametersRefusesBlocksThatHoldNoEntry) {
  // An object of 20 bytes is refused with a block of 27 and accepted with 28, and one of 4 bytes
  // fits a block of 12: eight bytes more than the object in both cases. Object sizes under 4 are
  // refused because the id alone takes four.
  const struct {
    std::uint32_t blockSize, objectSize;
    bool accepted;
  } cases[] = {
      {0, 20, false},   {27, 20, false},  {28, 20, true},
      {4096, 3, false}, {4096, 0, false}, {12, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockSize << " / " << c.objectSize);
    cSimilarityIndexMetadata metadata;
    EXPECT_EQ(metadata.SetParameters(c.blockSize, cDescriptorMetadata{c.objectSize, 3}),
              c.accepted);
  }
}

TEST_F(IndexMetadata, HeaderIsAtMost255Bytes) {
  mMetadata.SetHeader(std::string(300, 'h'));
  EXPECT_EQ(mMetadata.Header().size(), 255u);
  const std::vector<std::uint8_t> record = Record(mMetadata);
  EXPECT_EQ(record[0], 255);
  // The header, its length byte and five uint32 fields: 255 + 1 + 20.
  EXPECT_EQ(record.size(), 255u + 13 + 8);
}

TEST_F(IndexMetadata, DamagedOrForeignRecordsAreRefused) {
  mMetadata.List() = {9};
  const std::vector<std::uint8_t> good = Record(mMetadata);

  // Every truncation of the record.
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    cSimilarityIndexMetadata back;
    back.SetHeader(kSeqHeader);
    cByteArray buffer = FromBytes(std::vector<std::uint8_t>(good.begin(), good.begin() + length));
    EXPECT_FALSE(back.Deserialize(buffer));
  }

  // Offsets from here: block count 0, block size 4, list length 8, the single list value 12,
  // object size 16.
  const std::size_t afterHeader = 1 + 28;
  const auto patched = [&good](std::size_t at, std::uint32_t value) {
    cByteArray buffer = FromBytes(good);
    buffer.SetCursor(at);
    // Overwrites four bytes in place, so the record keeps its length and a refusal comes from the
    // value alone.
    buffer.WriteUInt32(value);
    return Bytes(buffer);
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* header;
  } cases[] = {
      {"another index kind", good, "QEL v1.0 - PrecursorFilter metadata"},
      {"list longer than the record", patched(afterHeader + 8, 0x40000000), kSeqHeader},
      {"object size below the id", patched(afterHeader + 16, 3), kSeqHeader},
      {"block too small for an entry", patched(afterHeader + 4, 27), kSeqHeader},
      {"block size 0", patched(afterHeader + 4, 0), kSeqHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cSimilarityIndexMetadata back;
    back.SetHeader(c.header);
    cByteArray buffer = FromBytes(c.bytes);
    EXPECT_FALSE(back.Deserialize(buffer));
  }
}

TEST_F(IndexMetadata, NewBlockIdsFollowTheCount) {
  // Ids start at the current count: with three blocks, 0 to 2 are taken. A call returns the count
  // and raises it by one.
  EXPECT_EQ(mMetadata.TakeNewBlockId(), 3u);
  EXPECT_EQ(mMetadata.TakeNewBlockId(), 4u);
  EXPECT_EQ(mMetadata.BlockCount(), 5u);
}

}  // namespace
