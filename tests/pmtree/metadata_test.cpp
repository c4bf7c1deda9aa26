/*
 * Checks the metadata that describes a PM-tree on disk: node capacities are computed from a size
 * type and a size, Init stores them with a distance, and Serialize and Deserialize carry them
 * through a byte record. The expected capacities and offsets are written out by hand, so a change
 * of entry size or record layout shows up here. Damaged records are made by changing one field of
 * a good one, and the last test covers replacing the distance and the modifiers.
 */
#include "pmtree/pmtree_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "distances/sp_modifier.h"
#include "foundation/byte_array.h"
#include "massspec/distance_factory.h"
#include "pmtree_test_util.h"

namespace {

using QEL::cByteArray;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::PMTree::cModifierList;
using QEL::Index::PMTree::cNodeGeometry;
using QEL::Index::PMTree::cPMTreeMetadata;
using QEL::Index::TriGen::cFractionalPowerModifier;

TEST(PMTreeMetadata, GeometryOfTheNodeSizeTypes) {
  struct cCase {
    std::uint32_t mType;
    std::uint32_t mSize;
    std::uint32_t mInner;
    std::uint32_t mLeaf;
    std::uint32_t mBlock;
  };
  // Peptides: 28 bytes per ground entry, 40 per routing entry, a 12-byte node header.
  const cCase cases[] = {
      {0, 8192, 204, 292, 8192}, {0, 4096, 102, 145, 4096}, {1, 100, 100, 142, 4012},
      {2, 100, 70, 100, 2812},   {0, 132, 3, 4, 132},       {2, 2, 1, 2, 68},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.mType) + " size " + std::to_string(c.mSize));
    cNodeGeometry geometry;
    std::string problem;
    const bool usable = cPMTreeMetadata::ComputeGeometry(c.mType, c.mSize, 20, geometry, problem);
    // Only the last row gets here: two ground entries make a 68-byte block, whose 56 bytes after
    // the header hold one routing entry. Its expected capacities are therefore not compared.
    if (c.mInner < cPMTreeMetadata::kMinInnerCapacity) {
      // A new root holds two entries, so a full inner node of two would split for ever.
      EXPECT_FALSE(usable);
      EXPECT_NE(problem.find("a PM-tree needs 3 to 4096"), std::string::npos) << problem;
      continue;
    }
    ASSERT_TRUE(usable) << problem;
    EXPECT_EQ(geometry.mInnerCapacity, c.mInner);
    EXPECT_EQ(geometry.mLeafCapacity, c.mLeaf);
    EXPECT_EQ(geometry.mBlockSize, c.mBlock);
  }
}

TEST(PMTreeMetadata, UnusableGeometriesAreRefusedWithTheReason) {
  struct cCase {
    std::uint32_t mType;
    std::uint32_t mSize;
    const char* mReason;
  };
  // In the last row, 2^30 entries of 40 bytes are a multiple of 2^32, so a 32-bit block size would
  // come out as just the 12 header bytes. The capacity itself has to be refused, and the message
  // shows it unwrapped.
  const cCase cases[] = {
      {3, 8192, "nmtreeNodeSizeType 3 is not 0"},
      {0, 8, "gives inner nodes of 0 and leaves of 0 entries"},   // below the header
      {0, 0, "gives inner nodes of 0"},
      {1, 5000, "gives inner nodes of 5000"},                     // above the matrix bound
      {1, 0x40000000, "gives inner nodes of 1073741824"},         // the block would wrap 32 bits
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(c.mReason);
    cNodeGeometry geometry;
    std::string problem;
    EXPECT_FALSE(cPMTreeMetadata::ComputeGeometry(c.mType, c.mSize, 20, geometry, problem));
    EXPECT_NE(problem.find(c.mReason), std::string::npos) << problem;
    // Init must refuse the same input, and a fresh object then still has no distance.
    cPMTreeMetadata metadata;
    EXPECT_FALSE(metadata.Init(c.mType, c.mSize, 14, cDescriptorMetadata{20, 3}, 0, 0, 1.0,
                               nullptr));
    EXPECT_EQ(metadata.Distance(), nullptr);
  }
}

// The 76-byte record: the similarity-index record, then inner and leaf capacity, height, object
// count, root id (count before root), two zero pivot counts.
TEST(PMTreeMetadata, RecordBytes) {
  cPMTreeMetadata metadata;
  ASSERT_TRUE(metadata.Init(0, 8192, 14, cDescriptorMetadata{20, 3}, 0, 0, 1.0, nullptr));
  // The values must also pass the checks made on reading: height 2 and root 7 both lie below the
  // block count 9.
  metadata.SetBlockCount(9);
  metadata.mHeight = 2;
  // Four different bytes make the byte order visible: the record must hold 04 03 02 01.
  metadata.mObjectCount = 0x01020304;
  metadata.mRootNodeId = 7;
  cByteArray buffer;
  metadata.Serialize(buffer);
  ASSERT_EQ(buffer.Size(), 76u);
  EXPECT_EQ(metadata.GetPersistentSize(), 76u);
  const std::string header = "QEL v1.0 - PM-tree metadata";
  // One length byte, 27 characters and twelve 4-byte values add up to the 76 bytes.
  std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(header.size())};
  expected.insert(expected.end(), header.begin(), header.end());
  const auto put = [&expected](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      expected.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  };
  // In order: block count, block size, a zero, the two descriptor values, then the tree's own
  // fields from the inner capacity on.
  for (const std::uint32_t value : {9u, 8192u, 0u, 20u, 3u, 204u, 292u, 2u, 0x01020304u, 7u, 0u,
                                    0u}) {
    put(value);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Size()), expected);

  cPMTreeMetadata read;
  // Reading starts at the cursor, so it has to go back to the start after the writing.
  buffer.ResetCursor();
  ASSERT_TRUE(read.Deserialize(buffer));
  EXPECT_EQ(read.InnerNodeCapacity(), 204u);
  EXPECT_EQ(read.LeafNodeCapacity(), 292u);
  EXPECT_EQ(read.mHeight, 2u);
  EXPECT_EQ(read.mObjectCount, 0x01020304u);
  EXPECT_EQ(read.mRootNodeId, 7u);
  EXPECT_EQ(read.BlockCount(), 9u);
  EXPECT_EQ(read.BlockSize(), 8192u);
}

// A damaged record never opens a tree: everything the tree relies on is checked.
TEST(PMTreeMetadata, DamagedRecordsAreRefused) {
  cPMTreeMetadata metadata;
  ASSERT_TRUE(metadata.Init(0, 4096, 14, cDescriptorMetadata{20, 3}, 0, 0, 1.0, nullptr));
  metadata.SetBlockCount(5);
  metadata.mHeight = 1;
  metadata.mRootNodeId = 4;
  cByteArray good;
  metadata.Serialize(good);
  // Offsets of the fields after the 48-byte similarity-index record.
  const auto patched = [&good](std::size_t offset, std::uint32_t value) {
    cByteArray copy;
    copy.WriteBytes(good.Data(), good.Size());
    for (int i = 0; i < 4; ++i) {
      copy.Data()[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    copy.ResetCursor();
    return copy;
  };
  struct cCase {
    const char* mName;
    cByteArray mBytes;
  };
  cByteArray truncated;
  truncated.WriteBytes(good.Data(), good.Size() - 1);
  // The good record has 5 blocks of 4096 bytes, height 1 and root 4. An inner capacity of 200 is
  // within the general limit but needs 200 * 40 + 12 = 8012 bytes; a root of 5 is one past the
  // last block id. Offset 28, just behind the header text, is the block count.
  cCase cases[] = {
      {"truncated", std::move(truncated)},
      {"inner capacity too large for the block", patched(48, 200)},
      {"leaf capacity below two", patched(52, 1)},
      {"height not below the block count", patched(56, 5)},
      {"root beyond the blocks", patched(64, 5)},
      {"pivots that are not there", patched(68, 3)},
      {"block count 0 with a height", patched(28, 0)},
  };
  for (cCase& c : cases) {
    SCOPED_TRACE(c.mName);
    cPMTreeMetadata read;
    // The truncated record has not been rewound since it was written; without this it could fail
    // for the wrong reason.
    c.mBytes.ResetCursor();
    EXPECT_FALSE(read.Deserialize(c.mBytes));
  }
  cPMTreeMetadata read;
  good.ResetCursor();
  // The unpatched record opens, so each refusal above comes from its own damage.
  EXPECT_TRUE(read.Deserialize(good));
}

TEST(PMTreeMetadata, InitReplacesTheDistanceAndSetModifiersReplacesTheClones) {
  cPMTreeMetadata metadata;
  ASSERT_TRUE(metadata.Init(0, 8192, 14, cDescriptorMetadata{20, 3}, 0, 0, 250.0, nullptr));
  const QEL::Index::iDistance* first = metadata.Distance();
  ASSERT_NE(first, nullptr);
  // Read before the second Init, which replaces the distance and may leave this pointer dangling.
  EXPECT_EQ(first->mMaxDistance, 250.0);
  ASSERT_TRUE(metadata.Init(0, 8192, 19, cDescriptorMetadata{20, 3}, 0, 0, 0.5, nullptr));
  ASSERT_NE(metadata.Distance(), nullptr);
  EXPECT_EQ(metadata.Distance()->mMaxDistance, 1.0);
  // These two are static, so all metadata objects in the process share them; here they match the
  // 8192-byte block.
  EXPECT_EQ(cPMTreeMetadata::CacheInnerNodeCapacity, 204u);
  EXPECT_EQ(cPMTreeMetadata::CacheLeafNodeCapacity, 292u);

  const cFractionalPowerModifier index(0.5);
  cModifierList list;
  list.push_back(std::make_unique<cFractionalPowerModifier>(1.0));
  list.push_back(std::make_unique<cFractionalPowerModifier>(2.0));
  metadata.SetModifiers(&index, list);
  cModifierList second;
  second.push_back(std::make_unique<cFractionalPowerModifier>(3.0));
  metadata.SetModifiers(&index, second);
  // The second list replaces the first instead of being appended, which would give three
  // modifiers.
  ASSERT_EQ(metadata.Modifiers().size(), 1u);
  EXPECT_EQ(metadata.Modifiers()[0]->mWeight, 3.0);
  EXPECT_NE(metadata.Modifiers()[0].get(), second[0].get()) << "the metadata keeps clones";
  EXPECT_EQ(metadata.Modifier()->mWeight, 0.5);
}

}  // namespace
