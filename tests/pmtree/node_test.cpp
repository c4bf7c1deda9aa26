#include "pmtree/pmtree_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/byte_array.h"
#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A node outside any cache: the test attaches the metadata and id the cache would set.
template <typename Entry>
class cLooseNode : public cPMTreeNode<Entry> {
 public:
  explicit cLooseNode(const cPMTreeMetadata* metadata, std::int32_t id = 3)
      : cPMTreeNode<Entry>(4) {
    this->mMetadata = metadata;
    this->mBlockId = id;
  }
};

class PMTreeNode : public ::testing::Test {
 protected:
  PMTreeNode() {
    EXPECT_TRUE(mMetadata.Init(2, 6, -1, cDescriptorMetadata{20, 3}, 0, 0, 1.0, nullptr));
  }

  static cPMTreeGroundEntry Ground(std::int32_t id, double distance) {
    cPMTreeGroundEntry entry;
    entry.mObject = MakeObject(id, static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(id));
    entry.mParentDistance = distance;
    return entry;
  }
  static cPMTreeRoutingEntry Routing(std::int32_t id, double distance, double radius) {
    cPMTreeRoutingEntry entry;
    entry.mObject = MakeObject(id, 1, 2);
    entry.mParentDistance = distance;
    entry.SetRadius(radius);
    entry.mChildNodeId = id + 100;
    return entry;
  }
  template <typename Node>
  static std::vector<std::int32_t> IndexIds(const Node& node) {
    std::vector<std::int32_t> ids;
    for (std::uint32_t i = 0; i < node.Count(); ++i) {
      ids.push_back(node.Indexed(i).mObject.Id());
    }
    return ids;
  }

  cPMTreeMetadata mMetadata;  // leaves of 6, inner nodes of 4
};

TEST_F(PMTreeNode, ParentDistanceOrderIsStrictWeakWithNaNLast) {
  const struct {
    double mA;
    double mB;
    int mOrder;
  } cases[] = {
      {1.0, 2.0, -1}, {2.0, 1.0, 1}, {kNoParent, kNoParent, 0}, {kNaN, 1.0, 1},
      {1.0, kNaN, -1}, {kNaN, kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mA) + " vs " + std::to_string(c.mB));
    EXPECT_EQ(cPMTreeEntry::CompareParentDistance(Ground(1, c.mA), Ground(2, c.mB)), c.mOrder);
  }
}

TEST_F(PMTreeNode, EntryLayoutsRoundTrip) {
  cByteArray buffer;
  Ground(7, 0.25).Serialize(buffer);
  EXPECT_EQ(buffer.Size(), 28u);
  Routing(9, 1.5, 2.5).Serialize(buffer);
  ASSERT_EQ(buffer.Size(), 68u);
  // Routing layout: radius, child, then the ground layout.
  cByteArray routingBytes;
  routingBytes.WriteBytes(buffer.Data() + 28, 40);
  routingBytes.ResetCursor();
  double radius = 0.0;
  std::int32_t child = 0;
  double toParent = 0.0;
  std::int32_t id = 0;
  ASSERT_TRUE(routingBytes.ReadDouble(radius) && routingBytes.ReadInt32(child) &&
              routingBytes.ReadDouble(toParent) && routingBytes.ReadInt32(id));
  EXPECT_EQ(radius, 2.5);
  EXPECT_EQ(child, 109);
  EXPECT_EQ(toParent, 1.5);
  EXPECT_EQ(id, 9);

  buffer.ResetCursor();
  cPMTreeGroundEntry ground;
  ground.mObject.Resize(40);  // longer than stored: exactly P - 4 bytes afterwards
  ASSERT_TRUE(ground.Deserialize(buffer, 20));
  EXPECT_EQ(ground.mObject.Size(), 16u);
  EXPECT_EQ(ground.mObject.Id(), 7);
  EXPECT_EQ(ground.mParentDistance, 0.25);
  cPMTreeRoutingEntry routing;
  routing.mObject.Resize(2);
  ASSERT_TRUE(routing.Deserialize(buffer, 20));
  EXPECT_EQ(buffer.Cursor(), 68u);
  EXPECT_EQ(routing.mObject.Size(), 16u);
  EXPECT_EQ(routing.Radius(), 2.5);
  EXPECT_EQ(routing.mChildNodeId, 109);
  // Nothing past the end of the buffer.
  EXPECT_FALSE(routing.Deserialize(buffer, 20));
}

TEST_F(PMTreeNode, AssignmentCopiesDeeply) {
  cPMTreeRoutingEntry source = Routing(4, 1.0, 3.0);
  cPMTreeRoutingEntry target;
  target = source;
  source.mObject.Data()[0] = 99;
  EXPECT_NE(target.mObject.Data()[0], 99);
  EXPECT_EQ(target.Radius(), 3.0);
  EXPECT_EQ(target.mChildNodeId, 104);
  EXPECT_FALSE(std::is_copy_constructible_v<cPMTreeRoutingEntry>);
  EXPECT_FALSE(std::is_copy_constructible_v<cPMTreeGroundEntry>);
}

TEST_F(PMTreeNode, IndexKeepsAscendingDistanceAndEqualEntriesGoInFront) {
  cLooseNode<cPMTreeGroundEntry> leaf(&mMetadata);
  EXPECT_EQ(leaf.FindPosition(Ground(0, 1.0)), 0u);
  leaf.AddEntry(Ground(1, 2.0));
  leaf.AddEntry(Ground(2, 2.0));  // equal to the only one: in front
  EXPECT_EQ(IndexIds(leaf), (std::vector<std::int32_t>{2, 1}));
  leaf.AddEntry(Ground(3, 5.0));  // larger than the last: behind
  leaf.AddEntry(Ground(4, 0.5));
  leaf.AddEntry(Ground(5, kNaN));  // NaN orders last
  EXPECT_EQ(IndexIds(leaf), (std::vector<std::int32_t>{4, 2, 1, 3, 5}));
  EXPECT_EQ(leaf.FindPosition(Ground(6, 9.0)), 4u);
  EXPECT_EQ(leaf.FindPosition(Ground(6, kNaN)), 4u);  // equal to the last NaN: in front
  EXPECT_TRUE(leaf.IsDirty());
}

TEST_F(PMTreeNode, RemovalMovesOnlyTheLastArrayEntry) {
  cLooseNode<cPMTreeGroundEntry> leaf(&mMetadata);
  for (std::int32_t id = 0; id < 5; ++id) {
    leaf.AddEntry(Ground(id, 10.0 - id));  // array 0..4, index 4 3 2 1 0
  }
  // The entry stored last in the array: nothing moves.
  leaf.RemoveEntry(0);
  EXPECT_EQ(IndexIds(leaf), (std::vector<std::int32_t>{3, 2, 1, 0}));
  EXPECT_EQ(leaf.At(3).mObject.Id(), 3);
  // Another entry: the last array entry takes its place, the index keeps its order.
  leaf.RemoveEntry(3);  // id 0 at array position 0
  EXPECT_EQ(IndexIds(leaf), (std::vector<std::int32_t>{3, 2, 1}));
  EXPECT_EQ(leaf.At(0).mObject.Id(), 3);
  EXPECT_EQ(leaf.Count(), 3u);
}

TEST_F(PMTreeNode, CoveringRadius) {
  cLooseNode<cPMTreeRoutingEntry> node(&mMetadata);
  EXPECT_EQ(node.GetCoveringRadius(), 0.0);
  node.AddEntryCopy(Routing(1, 1.0, 2.0));
  node.AddEntryCopy(Routing(2, 2.5, 0.0));
  node.AddEntryCopy(Routing(3, kNaN, 1.0));  // a NaN sum never wins
  EXPECT_EQ(node.GetCoveringRadius(), 3.0);
}

TEST_F(PMTreeNode, BlockRoundTrip) {
  cLooseNode<cPMTreeGroundEntry> empty(&mMetadata, 5);
  empty.SetLevel(0);
  cByteArray bytes;
  empty.Serialize(bytes);
  EXPECT_EQ(bytes.Size(), 12u);

  // Array order differs from index order: the block holds index order, and so does the node
  // read back, in both array and index.
  cLooseNode<cPMTreeGroundEntry> leaf(&mMetadata, 8);
  leaf.SetLevel(0);
  leaf.AddEntry(Ground(1, 3.0));
  leaf.AddEntry(Ground(2, 1.0));
  leaf.AddEntry(Ground(3, 2.0));
  bytes.Clear();
  leaf.Serialize(bytes);
  ASSERT_EQ(bytes.Size(), 12u + 3 * 28);
  cLooseNode<cPMTreeGroundEntry> read(&mMetadata, -1);
  read.AddEntry(Ground(9, 0.0));  // what it held before is gone
  bytes.ResetCursor();
  ASSERT_TRUE(read.Deserialize(bytes));
  EXPECT_EQ(read.NodeId(), 8);
  EXPECT_EQ(IndexIds(read), (std::vector<std::int32_t>{2, 3, 1}));
  EXPECT_EQ(read.At(0).mObject.Id(), 2);
  EXPECT_EQ(read.At(2).mObject.Id(), 1);

  // Equal distances (the two entries of a new root) come back in their stored order: a descent's
  // index positions stay valid when the node is evicted and read again.
  cLooseNode<cPMTreeRoutingEntry> root(&mMetadata, 2);
  root.SetLevel(1);
  root.AddEntry(Routing(1, kNoParent, 1.0));
  root.AddEntry(Routing(2, kNoParent, 1.0));
  bytes.Clear();
  root.Serialize(bytes);
  cLooseNode<cPMTreeRoutingEntry> rootRead(&mMetadata, -1);
  bytes.ResetCursor();
  ASSERT_TRUE(rootRead.Deserialize(bytes));
  EXPECT_EQ(IndexIds(rootRead), (std::vector<std::int32_t>{1, 2}));
}

// Blocks that are no node of the kind asked for fail the read instead of reaching past data.
TEST_F(PMTreeNode, DamagedBlocksAreRefused) {
  const auto block = [](std::int32_t id, std::int32_t level, std::int32_t count,
                        std::uint32_t entries, std::uint32_t entrySize) {
    cByteArray bytes;
    bytes.WriteInt32(id);
    bytes.WriteInt32(level);
    bytes.WriteInt32(count);
    for (std::uint32_t i = 0; i < entries; ++i) {
      if (entrySize == 40) {
        bytes.WriteDouble(1.0);
        bytes.WriteInt32(-5);
      }
      bytes.WriteDouble(0.5);
      bytes.WriteInt32(static_cast<std::int32_t>(i));
      bytes.WriteUInt64(1);
      bytes.WriteUInt64(2);
    }
    bytes.ResetCursor();
    return bytes;
  };
  struct cCase {
    const char* mName;
    cByteArray mBytes;
    bool mInner;
  };
  cCase cases[] = {
      {"an inner node asked for as a leaf", block(1, 1, 1, 1, 28), false},
      {"a leaf asked for as an inner node", block(1, 0, 1, 1, 40), true},
      {"a negative count", block(1, 0, -1, 0, 28), false},
      {"more entries than a leaf holds", block(1, 0, 6 + 1, 7, 28), false},
      {"a count beyond the bytes", block(1, 0, 3, 2, 28), false},
      {"a negative child id", block(1, 1, 1, 1, 40), true},
  };
  for (cCase& c : cases) {
    SCOPED_TRACE(c.mName);
    if (c.mInner) {
      cLooseNode<cPMTreeRoutingEntry> node(&mMetadata);
      EXPECT_FALSE(node.Deserialize(c.mBytes));
    } else {
      cLooseNode<cPMTreeGroundEntry> node(&mMetadata);
      EXPECT_FALSE(node.Deserialize(c.mBytes));
    }
  }
  // The metadata's object check refuses an object: the block is damaged.
  mMetadata.mObjectCheck = [](const cDescriptorObject& object) { return object.Id() != 1; };
  cByteArray bytes = block(1, 0, 2, 2, 28);
  cLooseNode<cPMTreeGroundEntry> node(&mMetadata);
  EXPECT_FALSE(node.Deserialize(bytes));
  EXPECT_EQ(node.Count(), 0u);
}

}  // namespace
