#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/array.h"
#include "foundation/results.h"

#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {

// Whether an insertion's thread count asks for parallel steps: 1 and -1 (and anything below 2)
// mean sequential.
inline bool IsParallel(std::int32_t threads) { return threads >= 2; }

// The split of one node, refilled by Insert for every node it splits. Matrix, rows and the two
// promoted entries belong to the splitting worker context.
struct cPMTreeSplitState {
  // True while candidate pairs are evaluated (nothing moves), false for the real distribution.
  bool mEvaluate = true;
  cPMTreeRoutingEntry* mEntry1 = nullptr;  // not owned: the context's two promoted entries
  cPMTreeRoutingEntry* mEntry2 = nullptr;
  // Index positions of the two promoted objects, and the cost of promoting them.
  std::uint32_t mIndex1 = 0;
  std::uint32_t mIndex2 = 1;
  double mCost = DBL_MAX;
  // The node's entry count (its capacity): the row length of the pair matrix.
  std::uint32_t mDimension = 0;
  std::uint32_t mLevel = 0;
  std::int32_t mThreads = -1;
  cPMTreeInsertConfig* mConfig = nullptr;  // not owned
};

// One node waiting in the queue of the best-first searches (kNN: a min-heap by the lower bound
// of the subtree's distances; k-farthest: a max-heap by the upper bound).
struct cNodeQueueItem {
  std::int32_t mNodeId = -1;
  // The id of the routing object that points to the node; -1 for the start node.
  std::int32_t mParentObjectId = -1;
  // Stored-space distance of the query to that routing object (kNoParent for the start node).
  double mParentDistance = kNoParent;
  double mKey = 0.0;
  std::uint32_t mLevel = 0;
};

// NaN keys order as the worst bound.
inline double HeapKey(const cNodeQueueItem& item) {
  return std::isnan(item.mKey) ? std::numeric_limits<double>::infinity() : item.mKey;
}

using cNodeQueue = cHeap<cNodeQueueItem>;

// Removes the item at position i of a heap: the last item moves into the hole and the heap
// order is restored there.
template <typename T>
void RemoveHeapItem(cHeap<T>& heap, std::size_t i) {
  cArray<T>& items = heap.Items();
  const std::size_t last = items.Count() - 1;
  if (i == last) {
    items.SetCount(last);
    return;
  }
  T moved = std::move(items[last]);
  items.SetCount(last);
  heap.Sift(moved, i);
}

// Whether the heap holds an item of that object id (a linear scan: heaps hold k items).
inline bool HeapHoldsObject(const cResultHeap& heap, std::int32_t id) {
  for (std::size_t i = 0; i < heap.Count(); ++i) {
    if (heap.Items()[i].mObjectId == id) {
      return true;
    }
  }
  return false;
}

// Whether two stored objects are one (the same id, or the same payload). Only then does a
// query lie as far from one as from the other: a stored distance of 0 proves nothing, since a
// non-metric distance (the parameterized Hausdorff distance, whatever modifier) may put two
// distinct peptides at 0 from each other and still tell them apart from a spectrum.
inline bool SameObject(const cDescriptorObject& a, const cDescriptorObject& b) {
  if (a.Id() != -1 && a.Id() == b.Id()) {
    return true;
  }
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

// The query's stored-space distance to an entry under a routing object to which it is known to
// lie at parentDistance: the routing object's own distance when the entry holds that very
// object, otherwise computed and counted. routing is null (and parentDistance kNoParent) for the
// entries of the root.
inline double DistanceUnder(const cDescriptorObject& query, const cPMTreeEntry& entry,
                            const cDescriptorObject* routing, double parentDistance,
                            cPMTreeMetadata& metadata, cPMTreeContext& context,
                            std::uint32_t& computed) {
  if (routing != nullptr && entry.mParentDistance == 0.0 && parentDistance != kNoParent &&
      SameObject(entry.mObject, *routing)) {
    return parentDistance;
  }
  ++computed;
  return metadata.ComputeDistance(query, entry.mObject, context);
}

inline cResultItem MakeResultItem(const cDescriptorObject& object, double distance) {
  cResultItem item;
  item.mObjectId = object.Id();
  item.mDistance = distance;
  item.mObject.assign(object.Data(), object.Data() + object.Size());
  return item;
}

// Empties a max-heap (k-nearest) or min-heap (k-farthest) into k positions of the list from the
// back; with fewer than k items the front positions repeat the last one taken; an empty heap
// gives an empty list.
void FillFromHeap(cResultHeap& heap, std::uint32_t k, cResultList& result);

// Every distance of the list mapped back with the modifier's inverse; nothing without one.
void InverseModifyDistances(cResultList& list, const cSPModifier* modifier);

// Ascending by distance, equal distances by object id (a strict weak order; NaN last).
bool CompareResultByDistance(const cResultItem& a, const cResultItem& b);
void SortResultsByDistance(cResultList& list);

}  // namespace QEL::Index::PMTree
