#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/block_cache.h"
#include "foundation/byte_array.h"
#include "pmtree/pmtree_entry.h"
#include "pmtree/pmtree_metadata.h"

namespace QEL::Index::PMTree {

// One node of a PM-tree: one block of the tree file, living in a slot of a node cache.
//
// Inner nodes (Entry = cPMTreeRoutingEntry) and leaves (Entry = cPMTreeGroundEntry) have one
// shape. The entries sit in an array in no particular order; the entry index lists their array
// positions in ascending distance to parent (CompareParentDistance; equal distances in no
// defined order), so its last position is the entry farthest from the parent routing object.
// Everything walks the index: the array order of a node depends on whether it was read back
// from its block since it last changed (then the two agree), so nothing may depend on it.
//
// Block layout (block size = the tree's node size), little-endian, packed:
//   0   int32  node id (the block number)
//   4   int32  level: 0 for a leaf; a parent's level is its children's + 1; the root's is the
//              tree's height
//   8   int32  n, the entry count
//   12  n entries in index order, each in its layout (cPMTreeRoutingEntry, cPMTreeGroundEntry)
//   the rest of the block carries no data
// Only the level tells the kinds apart; the tree asks the cache of the kind it expects.
//
// Locking: the node's lock is taken only through its cache. Changes need the node exclusively,
// except a covering radius raised under a shared lock (atomic, cPMTreeRoutingEntry); reads need
// it shared. The node's operations take no lock.
template <typename Entry>
class cPMTreeNode : public cCacheBlock {
 public:
  static constexpr bool kInner = std::is_same_v<Entry, cPMTreeRoutingEntry>;
  using EntryType = Entry;

  // Room for capacity entries, so filling a cached node allocates only payloads.
  explicit cPMTreeNode(std::uint32_t capacity) : mEntries(capacity) { mIndex.reserve(capacity); }

  static constexpr std::uint32_t EntrySize(std::uint32_t persistentSize) {
    return Entry::GetPersistentSize(persistentSize);
  }

  // The cache's operations. Clear keeps the entries' storage for reuse.
  void Clear() {
    mCount = 0;
    mIndex.clear();
  }
  void Serialize(cByteArray& buffer) const {
    buffer.WriteInt32(mBlockId);
    buffer.WriteInt32(mLevel);
    buffer.WriteInt32(static_cast<std::int32_t>(mCount));
    for (std::uint32_t i = 0; i < mCount; ++i) {
      mEntries[mIndex[i]].Serialize(buffer);
    }
  }
  // Reads a node of this kind at the cursor, its index in the stored order (an entry out of order
  // goes to its ordered place); false for a block that is not one: another kind
  // (by the level), an entry count above the tree's capacity or beyond the block, a negative
  // child id, an object the metadata's check refuses.
  [[nodiscard]] bool Deserialize(cByteArray& buffer);

  std::int32_t NodeId() const { return mBlockId; }
  std::int32_t Level() const { return mLevel; }
  void SetLevel(std::int32_t level) { mLevel = level; }
  std::uint32_t Count() const { return mCount; }
  bool Empty() const { return mCount == 0; }
  const cPMTreeMetadata* TreeMetadata() const {
    return static_cast<const cPMTreeMetadata*>(Metadata());
  }

  // Entries by array position (the order in which entries were added, holes filled by removal).
  Entry& At(std::uint32_t position) { return mEntries[position]; }
  const Entry& At(std::uint32_t position) const { return mEntries[position]; }
  // The array position of index position i, and the entry there.
  std::uint32_t PositionAt(std::uint32_t i) const { return mIndex[i]; }
  Entry& Indexed(std::uint32_t i) { return mEntries[mIndex[i]]; }
  const Entry& Indexed(std::uint32_t i) const { return mEntries[mIndex[i]]; }
  // The entry farthest from the parent routing object (the last index position).
  const Entry& Farthest() const { return Indexed(mCount - 1); }

  // The index position at which an entry of x's distance keeps the index sorted: the end when
  // the last entry is smaller, otherwise by bisection (an equal entry's position, not
  // necessarily the first of a run).
  std::uint32_t FindPosition(const Entry& x) const {
    const auto count = static_cast<std::uint32_t>(mIndex.size());
    if (count == 0) {
      return 0;
    }
    if (Entry::CompareParentDistance(Indexed(count - 1), x) < 0) {
      return count;
    }
    std::uint32_t lo = 0;
    std::uint32_t hi = count;
    while (lo != hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      const int order = Entry::CompareParentDistance(Indexed(mid), x);
      if (order == 0) {
        return mid;
      }
      if (order > 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Appends a copy of the entry and marks the node dirty. A leaf puts its index item at its
  // ordered place; an inner node appends it (the tree uses this only for the two entries of a
  // new root, which both carry kNoParent).
  void AddEntry(const Entry& entry) {
    const std::uint32_t position = Append(entry);
    if constexpr (kInner) {
      mIndex.push_back(position);
    } else {
      InsertIndexItem(position);
    }
    MarkDirty();
  }
  // Appends a copy of a routing entry of another node at its ordered place (split, promotion).
  void AddEntryCopy(const Entry& entry) {
    InsertIndexItem(Append(entry));
    MarkDirty();
  }

  // Removes the entry of index position k: the last array entry moves into its place (the
  // index item that referred to it follows), the other items keep their order.
  void RemoveEntry(std::uint32_t k) {
    assert(k < mCount);
    const std::uint32_t freed = mIndex[k];
    const std::uint32_t last = mCount - 1;
    for (std::uint32_t& item : mIndex) {
      if (item == last) {
        item = freed;
        break;
      }
    }
    mIndex.erase(mIndex.begin() + k);
    if (freed != last) {
      mEntries[freed] = mEntries[last];
    }
    --mCount;
    MarkDirty();
  }

  // Inner nodes: the radius the parent's routing entry needs to cover this node, the largest
  // distance to parent + covering radius (a NaN sum never wins); 0 without entries.
  double GetCoveringRadius() const {
    static_assert(kInner, "leaves have no covering radii");
    double radius = 0.0;
    for (std::uint32_t i = 0; i < mCount; ++i) {
      const double reach = mEntries[i].mParentDistance + mEntries[i].Radius();
      if (reach > radius) {
        radius = reach;
      }
    }
    return radius;
  }

  // Re-sorts the whole index after distances changed (the split). Stable: equal distances keep
  // their index order.
  void SortIndex() {
    std::stable_sort(mIndex.begin(), mIndex.end(), [this](std::uint32_t a, std::uint32_t b) {
      return Entry::CompareParentDistance(mEntries[a], mEntries[b]) < 0;
    });
    MarkDirty();
  }

 private:
  std::uint32_t Append(const Entry& entry) {
    if (mCount == mEntries.size()) {
      mEntries.emplace_back();
    }
    mEntries[mCount] = entry;
    return mCount++;
  }

  // Puts the index item of the entry at array position `position` at its ordered place.
  // Puts the index item of the entry at array position `position` at its ordered place; in
  // front of an equal entry found by the bisection, at the end after one comparison for an
  // entry larger than the last.
  void InsertIndexItem(std::uint32_t position) {
    mIndex.insert(mIndex.begin() + FindPosition(mEntries[position]), position);
  }

  std::vector<Entry> mEntries;       // the first mCount are the node's; the rest kept for reuse
  std::uint32_t mCount = 0;
  std::vector<std::uint32_t> mIndex;  // array positions in ascending distance to parent
  std::int32_t mLevel = 0;
};

using cPMTreeInnerNode = cPMTreeNode<cPMTreeRoutingEntry>;
using cPMTreeLeafNode = cPMTreeNode<cPMTreeGroundEntry>;

// The two node caches every tree of the process shares. Their slots' nodes are built with the
// capacities the tree metadata published last (cPMTreeMetadata::Init), when the first tree
// registers.
using cPMTreeInnerNodeCache = cBlockCache<cPMTreeInnerNode>;
using cPMTreeLeafNodeCache = cBlockCache<cPMTreeLeafNode>;

std::unique_ptr<cPMTreeInnerNodeCache> MakeInnerNodeCache(iAllocator* allocator);
std::unique_ptr<cPMTreeLeafNodeCache> MakeLeafNodeCache(iAllocator* allocator);

template <typename Entry>
bool cPMTreeNode<Entry>::Deserialize(cByteArray& buffer) {
  const cPMTreeMetadata* metadata = TreeMetadata();
  assert(metadata != nullptr);
  std::int32_t id = 0;
  std::int32_t level = 0;
  std::int32_t count = 0;
  if (!buffer.ReadInt32(id) || !buffer.ReadInt32(level) || !buffer.ReadInt32(count)) {
    return false;
  }
  const std::uint32_t persistentSize = metadata->ObjectPersistentSize();
  const std::uint64_t entrySize = EntrySize(persistentSize);
  const bool kindMatches = kInner ? level >= 1 : level == 0;
  if (!kindMatches || count < 0 ||
      static_cast<std::uint32_t>(count) > metadata->CapacityAt(kInner ? 1 : 0) ||
      cPMTreeMetadata::kNodeHeaderSize + entrySize * static_cast<std::uint64_t>(count) >
          metadata->BlockSize() ||
      buffer.Remaining() < entrySize * static_cast<std::uint64_t>(count)) {
    return false;
  }
  Clear();
  mBlockId = id;
  mLevel = level;
  const auto n = static_cast<std::uint32_t>(count);
  if (mEntries.size() < n) {
    mEntries.resize(n);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    Entry& entry = mEntries[mCount];
    if (!entry.Deserialize(buffer, persistentSize)) {
      Clear();
      return false;
    }
    if constexpr (kInner) {
      if (entry.mChildNodeId < 0) {
        Clear();
        return false;
      }
    }
    if (metadata->mObjectCheck && !metadata->mObjectCheck(entry.mObject)) {
      Clear();
      return false;
    }
    ++mCount;
    // The block is in index order: appending keeps it, equal distances included, so index
    // positions recorded before an eviction still name the same entries after the reload.
    if (mIndex.empty() || Entry::CompareParentDistance(mEntries[mIndex.back()], entry) <= 0) {
      mIndex.push_back(mCount - 1);
    } else {
      InsertIndexItem(mCount - 1);
    }
  }
  return true;
}

}  // namespace QEL::Index::PMTree
