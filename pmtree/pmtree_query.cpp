// The sequential searches: best-first k nearest neighbours, depth-first range, best-first k
// farthest, and the covering-radius recomputation built on the last.

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <limits>

#include "pmtree/internal/tree_steps.h"
#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {

// Popping yields the worst held item first, so slots are filled from the back and the list ends up
// best first. A non-empty heap always gives k entries: with k = 5 and three items, slots 4, 3 and
// 2 are filled, then slots 0 and 1 repeat slot 2, the best one. An empty heap gives an empty list.
void FillFromHeap(cResultHeap& heap, std::uint32_t k, cResultList& result) {
  result.SetCount(0);
  if (heap.Empty() || k == 0) {
    return;
  }
  result.Resize(k, /*keep=*/false);
  result.SetCount(k);
  std::size_t position = k;
  while (!heap.Empty() && position > 0) {
    result[--position] = heap.Pop();
  }
  for (std::size_t i = 0; i < position; ++i) {
    result[i] = result[position];
  }
}

// Overwrites each distance in place, so it must run once per list and after all pruning is done;
// without a modifier the distances stay as they are.
void InverseModifyDistances(cResultList& list, const cSPModifier* modifier) {
  if (modifier == nullptr) {
    return;
  }
  for (cResultItem& item : list) {
    item.mDistance = modifier->Inverse(item.mDistance);
  }
}

// Equal distances are ordered by object id, so the order of ties does not depend on the order in
// which the tree was walked.
bool CompareResultByDistance(const cResultItem& a, const cResultItem& b) {
  const int order = CompareDistances(a.mDistance, b.mDistance);
  return order != 0 ? order < 0 : a.mObjectId < b.mObjectId;
}

void SortResultsByDistance(cResultList& list) {
  std::sort(list.begin(), list.end(), CompareResultByDistance);
}

namespace {

// The state of one best-first search for the k nearest objects (a max-heap of the k best,
// whose top is the k-th) or the k farthest (a min-heap): the radius r, the k-th best distance
// once there are k (DBL_MAX, or 0 for the farthest, before), and the node queue it trims.
template <bool kFarthest>
class cBestFirstSearch {
 public:
  // Only the first size given to the heap is capped at 100; mK keeps the full k. The queue is held
  // by reference and must outlive the search. The starting radius rules nothing out, since every
  // finite distance lies within DBL_MAX and none lies below 0.
  cBestFirstSearch(std::uint32_t k, cNodeQueue& queue)
      : mHeap(kFarthest, std::min<std::uint32_t>(k, 100)),
        mK(k),
        mQueue(queue),
        mRadius(kFarthest ? 0.0 : DBL_MAX) {}

  bool Full() const { return mHeap.Count() >= mK; }
  double Radius() const { return mRadius; }
  cResultHeap& Heap() { return mHeap; }

  // An object at stored distance d: kept while the heap has room (each id once), later only
  // when strictly better than the k-th best, which it replaces; the queue is then trimmed.
  void Offer(const cDescriptorObject& object, double d) {
    if (mHeap.Count() < mK) {
      // The same object can be met as a routing object and again in a leaf, and a second copy
      // would take the place of another result.
      if (HeapHoldsObject(mHeap, object.Id())) {
        return;
      }
      mHeap.Push(MakeResultItem(object, d));
      // The radius starts to prune only here, because with fewer than k objects any further one
      // still belongs in the result.
      if (mHeap.Count() == mK) {
        mRadius = mHeap.Top().mDistance;
      }
      return;
    }
    const bool better = kFarthest ? d > mRadius : d < mRadius;
    if (!better || HeapHoldsObject(mHeap, object.Id())) {
      return;
    }
    // Overwrites the top and restores heap order, so the count stays at k. For k = 3 with nearest
    // distances 2, 5 and 9, an offer of 4 replaces 9 and the radius drops to 5.
    mHeap.Sift(MakeResultItem(object, d), 0);
    mRadius = mHeap.Top().mDistance;
    Trim();
  }

 private:
  // Drops every waiting node whose bound cannot beat r: for the nearest a lower bound at least
  // r (or not a number), for the farthest an upper bound at most r (a NaN bound stays).
  void Trim() {
    cArray<cNodeQueueItem>& items = mQueue.Items();
    const auto hopeless = [this](double key) { return kFarthest ? key <= mRadius : !(key < mRadius); };
    for (std::size_t i = items.Count(); i > 0; --i) {
      // The same slot is tested again after a removal, as another item may have been moved into
      // it; the count check ends the loop when the removed item was the last one.
      while (i - 1 < items.Count() && hopeless(items[i - 1].mKey)) {
        RemoveHeapItem(mQueue, i - 1);
      }
    }
  }

  cResultHeap mHeap;
  std::uint32_t mK;
  cNodeQueue& mQueue;
  double mRadius;
};

}  // namespace

// Repeatedly takes the node with the smallest lower bound, offers its objects to the search and
// queues the children that may still hold a closer one. Returns the number of distances computed
// by distanceTo, leaving out those taken from the parent-id shortcut and those to the pivots.
std::uint32_t cPMTree::kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                cResultList* result, const bool* flag) {
  (void)flag;
  assert(query != nullptr && result != nullptr);
  result->SetCount(0);
  if (k == 0) {
    return 0;
  }
  cPMTreeMetadata& metadata = *TreeMetadata();
  cPMTreePoolManager::cLease context(mPoolManager);
  ComputePivotDistances(*query, context->mQueryPivotDistances, *context, /*convert=*/false);
  if (mModifiersSet) {
    ComputePivotDistances(*query, context->mQueryPivotDistancesConverted, *context,
                          /*convert=*/true);
  } else {
    // With no modifiers set, the converted pivot distances equal the plain ones, so a copy saves
    // computing them twice.
    context->mQueryPivotDistancesConverted = context->mQueryPivotDistances;
  }
  cNodeQueue queue(true, 64);
  cBestFirstSearch<false> search(k, queue);
  std::uint32_t computed = 0;
  // The parent-id shortcut: the query is that routing object, so its distance to an entry of
  // the child is the entry's stored distance to parent.
  const auto distanceTo = [&](const cNodeQueueItem& item, const cPMTreeEntry& entry) {
    // The root is queued with parent id -1, so the first test keeps a query whose own id is -1
    // from being taken for a parent.
    if (item.mParentObjectId != -1 && query->Id() == item.mParentObjectId) {
      return entry.mParentDistance;
    }
    ++computed;
    return metadata.ComputeDistance(*query, entry.mObject, *context);
  };

  // The root has no routing object above it, hence kNoParent. Its key plays no part, as it is
  // popped before anything else is queued. Levels count down from the height to 0 at the leaves.
  queue.Push({static_cast<std::int32_t>(metadata.mRootNodeId), -1, kNoParent, kNoParent,
              metadata.mHeight});
  while (!queue.Empty()) {
    const cNodeQueueItem item = queue.Pop();
    const double dqp = item.mParentDistance;
    // Bounds are added and subtracted on values mapped for this node's level, while the heap and
    // its radius hold stored distances.
    const auto f = [&](double x) { return context->MapLevel(x, item.mLevel); };
    cScopedLock lock;
    if (item.mLevel == 0) {
      const cPMTreeLeafNode* leaf = FetchLeaf(lock, item.mNodeId, /*shared=*/true);
      for (std::uint32_t i = 0; i < leaf->Count(); ++i) {
        const cPMTreeGroundEntry& entry = leaf->Indexed(i);
        // By the triangle inequality, the gap between the two distances to the parent is a lower
        // bound on the distance from query to entry. With mapped values 10 and 3 and a radius of
        // 5, the gap 7 rules the entry out without computing a distance.
        if (dqp != kNoParent &&
            std::fabs(f(dqp) - f(entry.mParentDistance)) > f(search.Radius())) {
          continue;
        }
        const double d = distanceTo(item, entry);
        if (d > search.Radius() || (d == search.Radius() && search.Full())) {
          continue;
        }
        search.Offer(entry.mObject, d);
      }
      continue;
    }
    const cPMTreeInnerNode* node = FetchInner(lock, item.mNodeId, item.mLevel, /*shared=*/true);
    for (std::uint32_t i = 0; i < node->Count(); ++i) {
      const cPMTreeRoutingEntry& entry = node->Indexed(i);
      const double radius = f(entry.Radius());
      // The covering radius widens the limit, since objects below the entry may lie that much
      // closer than the entry itself: a gap of 7 is pruned at 5 + 1 but kept at 5 + 2.
      if (dqp != kNoParent &&
          std::fabs(f(dqp) - f(entry.mParentDistance)) > f(search.Radius()) + radius) {
        continue;
      }
      const double d = distanceTo(item, entry);
      const double limit = f(search.Radius()) + radius;
      // At equality the closest possible object below only ties with the k-th best, which cannot
      // improve a full heap but may still fill one with room.
      if (f(d) > limit || (f(d) == limit && search.Full())) {
        continue;
      }
      // Routing objects are stored objects too.
      search.Offer(entry.mObject, d);
      // The closest an object below can be: 8 - 3 = 5 for a distance of 8 and a covering radius of
      // 3, or 0 when the query lies inside the ball.
      const double lower = std::max(0.0, f(d) - radius);
      // Read after the offer, which may have lowered it. While the heap has room, the object just
      // offered is in it, so the top is no nearer than that object and the child gets queued. Once
      // full, a top of 4 drops a child whose lower bound is 5.
      const double top = search.Heap().Empty() ? std::numeric_limits<double>::infinity()
                                               : f(search.Heap().Top().mDistance);
      if (top >= lower) {
        queue.Push({entry.mChildNodeId, entry.mObject.Id(), d, lower, item.mLevel - 1});
      }
    }
  }
  FillFromHeap(search.Heap(), k, *result);
  InverseModifyDistances(*result, context->mModifier.get());
  return computed;
}

std::uint32_t cPMTree::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                  const bool* flag, double radius) {
  (void)flag;
  assert(query != nullptr && result != nullptr);
  result->SetCount(0);
  const cPMTreeMetadata& metadata = *TreeMetadata();
  std::uint32_t computed = 0;
  {
    cPMTreePoolManager::cLease context(mPoolManager);
    ComputePivotDistances(*query, context->mQueryPivotDistances, *context, /*convert=*/false);
    ComputePivotDistances(*query, context->mQueryPivotDistancesConverted, *context,
                          /*convert=*/true);
    // The radius is converted to the stored scale once, here, and the found distances are
    // converted back after the walk, so the recursion works in one scale throughout.
    computed = RangeQueryNode(static_cast<std::int32_t>(metadata.mRootNodeId), metadata.mHeight,
                              *query, *result, *context, nullptr, kNoParent,
                              context->ToStored(radius));
    InverseModifyDistances(*result, context->mModifier.get());
  }
  // The walk collects objects in tree order, so the list is sorted only once it is complete.
  SortResultsByDistance(*result);
  return computed;
}

// Descends into each child whose ball meets the query ball and adds up the distances computed
// below. Only leaves append to the result, so an object that also serves as a routing object is
// not reported twice.
std::uint32_t cPMTree::RangeQueryNode(std::int32_t nodeId, std::uint32_t level,
                                      const cDescriptorObject& query, cResultList& result,
                                      cPMTreeContext& context, const cDescriptorObject* routing,
                                      double parentDistance, double radius) {
  cPMTreeMetadata& metadata = *TreeMetadata();
  const bool isRoot = nodeId == static_cast<std::int32_t>(metadata.mRootNodeId);
  const double dqp = parentDistance;
  const auto f = [&](double x) { return context.MapLevel(x, level); };
  std::uint32_t computed = 0;
  const auto distanceTo = [&](const cPMTreeEntry& entry) {
    return DistanceUnder(query, entry, routing, dqp, metadata, context, computed);
  };
  // Stays in scope during the recursion, because the routing pointer handed down points into this
  // node's entry.
  cScopedLock lock;
  if (level > 0) {
    const cPMTreeInnerNode* node = FetchInner(lock, nodeId, level, /*shared=*/true);
    for (std::uint32_t i = 0; i < node->Count(); ++i) {
      const cPMTreeRoutingEntry& entry = node->Indexed(i);
      // Pruned only beyond the rounding of the bounds: an object at the radius stays.
      const double limit = f(radius) + f(entry.Radius());
      // Entries of the root have no parent distance to compare, so this test applies only below
      // it.
      if (!isRoot && std::fabs(f(entry.mParentDistance) - f(dqp)) >
                         PruningLimit(limit, std::max(f(entry.mParentDistance), f(dqp)))) {
        continue;
      }
      const double d = distanceTo(entry);
      // The balls meet when the distance is at most the sum of their radii: with radius 2 and
      // covering radius 3, a child at 5 is visited.
      if (f(d) <= PruningLimit(limit, f(d))) {
        computed += RangeQueryNode(entry.mChildNodeId, level - 1, query, result, context,
                                   &entry.mObject, d, radius);
      }
    }
    return computed;
  }
  const cPMTreeLeafNode* leaf = FetchLeaf(lock, nodeId, /*shared=*/true);
  for (std::uint32_t i = 0; i < leaf->Count(); ++i) {
    const cPMTreeGroundEntry& entry = leaf->Indexed(i);
    if (!isRoot && std::fabs(f(entry.mParentDistance) - f(dqp)) >
                       PruningLimit(f(radius), std::max(f(entry.mParentDistance), f(dqp)))) {
      continue;
    }
    const double d = distanceTo(entry);
    // The final test uses the stored distance itself with no rounding allowance, and an object
    // exactly at the radius is included.
    if (d <= radius) {
      result.PushBack(MakeResultItem(entry.mObject, d));
    }
  }
  return computed;
}

// Mirrors the nearest search with upper bounds, largest first, and can start at any subtree.
// Distances are returned in the stored scale, farthest first, which lets the radius recomputation
// use them directly.
void cPMTree::kFarthestQuery(const cDescriptorObject& object, std::uint32_t k,
                             cResultList* result, std::int32_t startNode,
                             std::uint32_t startLevel) {
  assert(result != nullptr);
  result->SetCount(0);
  if (k == 0) {
    return;
  }
  cPMTreeMetadata& metadata = *TreeMetadata();
  cNodeQueue queue(false, 64);
  cBestFirstSearch<true> search(k, queue);
  {
    cPMTreePoolManager::cLease context(mPoolManager);
    const auto distanceTo = [&](const cNodeQueueItem& item, const cPMTreeEntry& entry) {
      if (item.mParentObjectId != -1 && object.Id() == item.mParentObjectId) {
        return entry.mParentDistance;
      }
      return metadata.ComputeDistance(object, entry.mObject, *context);
    };
    queue.Push({startNode, -1, kNoParent, 0.0, startLevel});
    while (!queue.Empty()) {
      const cNodeQueueItem item = queue.Pop();
      const double dqp = item.mParentDistance;
      cScopedLock lock;
      if (item.mLevel == 0) {
        const cPMTreeLeafNode* leaf = FetchLeaf(lock, item.mNodeId, /*shared=*/true);
        for (std::uint32_t i = 0; i < leaf->Count(); ++i) {
          const cPMTreeGroundEntry& entry = leaf->Indexed(i);
          const double r = search.Radius();
          // The two distances to the parent add up to an upper bound: 4 + 3 = 7 cannot beat a k-th
          // farthest of 8.
          if (dqp != kNoParent && r > std::fabs(dqp + entry.mParentDistance)) {
            continue;
          }
          const double d = distanceTo(item, entry);
          // The radius is 0 until the heap fills, so without the test for a full heap an object at
          // distance 0 would be refused while there is still room.
          if (search.Radius() > d || (d == search.Radius() && search.Full())) {
            continue;
          }
          search.Offer(entry.mObject, d);
        }
        continue;
      }
      const cPMTreeInnerNode* node = FetchInner(lock, item.mNodeId, item.mLevel, /*shared=*/true);
      for (std::uint32_t i = 0; i < node->Count(); ++i) {
        const cPMTreeRoutingEntry& entry = node->Indexed(i);
        const double radius = entry.Radius();
        if (dqp != kNoParent && search.Radius() > std::fabs(dqp + entry.mParentDistance) + radius) {
          continue;
        }
        const double d = distanceTo(item, entry);
        // The farthest any object below can be, so it serves both as the pruning bound here and as
        // the child's key in the queue.
        const double reach = d + radius;
        if (search.Radius() > reach || (search.Radius() == reach && search.Full())) {
          continue;
        }
        search.Offer(entry.mObject, d);
        queue.Push({entry.mChildNodeId, entry.mObject.Id(), d, d + radius, item.mLevel - 1});
      }
    }
  }
  FillFromHeap(search.Heap(), k, *result);
}

// Passing -1 starts at the root and ignores the given level. The recursion stops at level 1, so
// entries that point to leaves keep their radii.
void cPMTree::RecomputeCoveringRadii(bool flag, std::int32_t nodeId, std::uint32_t level) {
  const cPMTreeMetadata& metadata = *TreeMetadata();
  if (nodeId == -1) {
    nodeId = static_cast<std::int32_t>(metadata.mRootNodeId);
    level = metadata.mHeight;
  }
  if (metadata.mHeight == 0 || level <= 1) {
    return;
  }
  // Held exclusively: its radii change, and nothing else uses the tree meanwhile.
  cScopedLock lock;
  cPMTreeInnerNode* node = FetchInner(lock, nodeId, level, /*shared=*/false);
  cResultList farthest;
  for (std::uint32_t i = 0; i < node->Count(); ++i) {
    cPMTreeRoutingEntry& entry = node->Indexed(i);
    // This search prunes with the radii stored further down, which are recomputed only afterwards,
    // so they must already cover their subtrees for the farthest object to be found.
    kFarthestQuery(entry.mObject, 1, &farthest, entry.mChildNodeId, level - 1);
    // A subtree that yields no object leaves the entry's radius unchanged.
    if (farthest.Count() > 0) {
      entry.SetRadius(farthest[0].mDistance);
    }
    RecomputeCoveringRadii(flag, entry.mChildNodeId, level - 1);
  }
  node->MarkDirty();
}

}  // namespace QEL::Index::PMTree
