// The leaf that receives a new object: single-way descent (one routing entry per level, its
// radius grown when the object lies outside) and multi-way search (every containing ball).

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "pmtree/internal/tree_steps.h"
#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {

// An empty string means the policy is known; for other results the source inserters print the text
// and return -1 before reading an object.
std::string cPMTreeInsertConfig::LeafSelectionProblem() const {
  if (mLeafSelection >= 0 && mLeafSelection <= 2) {
    return std::string();
  }
  return Format(
      "leafSelection %d is not 0 (single-way), 1 (multi-way) or 2 (multi-way preferring leaves "
      "with room).",
      mLeafSelection);
}

namespace {

// The parallel part of the subtree choice: the distances of the entries a pass may look at,
// computed ahead on TBB workers, each range with a worker context of its own. The choice itself
// then runs over them in index order, so it is the sequential one.
class cPartialBestRoutingItemSelector {
 public:
  cPartialBestRoutingItemSelector(const cPMTreeInnerNode& node, const cDescriptorObject& object,
                                  cPMTreeMetadata& metadata, cPMTreePoolManager& pool,
                                  const std::vector<std::uint8_t>& wanted,
                                  std::vector<double>& distances,
                                  std::vector<std::uint8_t>& computed)
      : mNode(node),
        mObject(object),
        mMetadata(metadata),
        mPool(pool),
        mWanted(wanted),
        mDistances(distances),
        mComputed(computed) {}

  void operator()(const tbb::blocked_range<std::uint32_t>& range) const {
    cPMTreePoolManager::cLease context(mPool);
    for (std::uint32_t i = range.begin(); i < range.end(); ++i) {
      if (mWanted[i] != 0 && mComputed[i] == 0) {
        mDistances[i] = mMetadata.ComputeDistance(mObject, mNode.Indexed(i).mObject, *context);
        mComputed[i] = 1;
      }
    }
  }

 private:
  const cPMTreeInnerNode& mNode;
  const cDescriptorObject& mObject;
  cPMTreeMetadata& mMetadata;
  cPMTreePoolManager& mPool;
  const std::vector<std::uint8_t>& mWanted;
  std::vector<double>& mDistances;      // each index written by the one task that owns it
  // Bytes rather than bool elements: a std::vector of bool packs bits, and tasks writing
  // neighbouring flags would race.
  std::vector<std::uint8_t>& mComputed;
};

}  // namespace

// Fills mEntryDistances and mEntryComputed for one pass of ChooseSubtree. The workers do not know
// the best distance so far, so they may measure entries that the sequential choice would prune.
void cPMTree::ComputeEntryDistances(const cPMTreeInnerNode& node, const cDescriptorObject& object,
                                    cPMTreeContext& context, std::int32_t threads, bool firstPass,
                                    double parentDistance) {
  const std::uint32_t count = node.Count();
  const bool noParent = parentDistance == kNoParent;
  std::vector<std::uint8_t> wanted(count, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    const cPMTreeRoutingEntry& entry = node.Indexed(i);
    // By the triangle inequality the object is at least this far from the entry's object: with
    // distances 10 and 4 to the common parent the bound is 6, and a ball of radius 5 cannot
    // contain it.
    const double bound = std::fabs(parentDistance - entry.mParentDistance);
    const double radius = entry.Radius();
    wanted[i] = firstPass ? (noParent || bound <= radius) : radius < bound;
  }
  // 100 entries on 4 threads give a grain of 25; 3 entries on 8 threads give a grain of 1.
  const std::uint32_t grain =
      std::max<std::uint32_t>(1, count / std::min(count, static_cast<std::uint32_t>(threads)));
  const cPartialBestRoutingItemSelector body(node, object, *TreeMetadata(), mPoolManager, wanted,
                                             context.mEntryDistances, context.mEntryComputed);
  // The calling thread holds the node's lock while it waits; isolation keeps it from picking up an
  // unrelated task that could need the same lock.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, count, grain), body,
                      tbb::auto_partitioner());
  });
}

// Picks the entry to descend into and returns its child id. parentDistance goes in as the object's
// distance to the node's parent object, or kNoParent, and comes out as the distance to the chosen
// entry's object, ready for the next level. The node must not be empty.
std::int32_t cPMTree::ChooseSubtree(const cPMTreeInnerNode& node, const cDescriptorObject& object,
                                    double& parentDistance, std::uint32_t& position,
                                    bool& contained, cPMTreeContext& context,
                                    std::int32_t threads) {
  const std::uint32_t count = node.Count();
  assert(count > 0);
  const double dp = parentDistance;
  const bool noParent = dp == kNoParent;
  const bool parallel = IsParallel(threads) && count >= 2;
  context.mEntryDistances.resize(count);
  context.mEntryComputed.assign(count, 0);
  cPMTreeMetadata& metadata = *TreeMetadata();
  // Radii can grow while the node is held shared, so an entry the workers left out may qualify by
  // now; it is then measured here on demand.
  const auto distanceTo = [&](std::uint32_t i) {
    if (context.mEntryComputed[i] == 0) {
      context.mEntryDistances[i] =
          metadata.ComputeDistance(object, node.Indexed(i).mObject, context);
      context.mEntryComputed[i] = 1;
    }
    return context.mEntryDistances[i];
  };

  double best = DBL_MAX;
  double bestEnlargement = DBL_MAX;
  contained = false;
  position = 0;
  // A containing entry beats every other; among containing entries the nearest, among the
  // others the smallest enlargement, then the nearest; the first in index order on ties.
  const auto update = [&](std::uint32_t i, double d, double radius) {
    if (d <= radius) {
      // best still holds the distance of an outside entry, which must not compete: after an
      // outside entry at 9, a containing one at 10 is taken.
      if (!contained) {
        best = DBL_MAX;
      }
      contained = true;
      if (d < best) {
        position = i;
        best = d;
      }
    } else if (!contained) {
      // Distance 7 to a ball of radius 5 costs 2, distance 9 to one of radius 8 costs 1, so the
      // farther entry wins.
      const double enlargement = d - radius;
      if (enlargement < bestEnlargement || (enlargement == bestEnlargement && d < best)) {
        position = i;
        best = d;
        bestEnlargement = enlargement;
      }
    }
  };

  if (parallel) {
    ComputeEntryDistances(node, object, context, threads, /*firstPass=*/true, dp);
  }
  // Entries whose ball may contain the object, computed only while their lower bound could
  // still beat the best distance.
  for (std::uint32_t i = 0; i < count; ++i) {
    const cPMTreeRoutingEntry& entry = node.Indexed(i);
    const double radius = entry.Radius();
    const double bound = std::fabs(dp - entry.mParentDistance);
    if (noParent || (bound < best && bound <= radius)) {
      update(i, distanceTo(i), radius);
    }
  }
  // No containing ball: the others.
  if (!contained && !noParent) {
    if (parallel) {
      ComputeEntryDistances(node, object, context, threads, /*firstPass=*/false, dp);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const cPMTreeRoutingEntry& entry = node.Indexed(i);
      const double radius = entry.Radius();
      const double bound = std::fabs(dp - entry.mParentDistance);
      if (bound < best && radius < bound) {
        update(i, distanceTo(i), radius);
      }
    }
  }
  parentDistance = best;
  return node.Indexed(position).mChildNodeId;
}

// Descends from start with shared locks, one node at a time, and records the path in mPath. The
// result is the distance to the routing object above the leaf, or kNoParent when the root is
// itself the leaf.
double cPMTree::ChooseLeafSingleWay(const cDescriptorObject& object, cPMTreeContext& context,
                                    std::int32_t start, std::int32_t threads) {
  const cPMTreeMetadata& metadata = *TreeMetadata();
  const std::uint32_t height = metadata.mHeight;
  context.mPath.resize(std::max<std::size_t>(context.mPath.size(), height + 1));
  if (height == 0) {
    context.mPath[0] = {start, 0};
    return kNoParent;
  }
  double d = kNoParent;
  std::int32_t nodeId = start;
  std::int32_t child = start;
  for (std::uint32_t level = height;; --level) {
    cScopedLock lock;
    cPMTreeInnerNode* node = FetchInner(lock, nodeId, level, /*shared=*/true);
    cPMTreePathItem& item = context.mPath[level];
    item.mNodeId = nodeId;
    std::uint32_t position = 0;
    bool contained = false;
    child = ChooseSubtree(*node, object, d, position, contained, context, threads);
    item.mPosition = position;
    // The object will end up below this entry, so the ball must cover it: radius 5 and distance 7
    // give 7, while distance 3 changes nothing.
    if (node->Indexed(position).RaiseRadius(d)) {
      node->MarkDirty();
    }
    lock.release();
    if (level == 1) {
      break;
    }
    nodeId = child;
  }
  context.mPath[0] = {child, 0};
  return d;
}

// Visits containing balls depth first and keeps the nearest leaf candidate in mPath and best. The
// nodes from the root down to this one stay locked shared during the recursion. No radius is
// raised, as each ball on the path already covers the object.
void cPMTree::MultiWayVisit(std::int32_t nodeId, std::uint32_t depth, double parentDistance,
                            const cDescriptorObject& object, cPMTreeContext& context,
                            bool preferRoom, std::vector<cPMTreePathItem>& frames, double& best,
                            bool& roomSeen) {
  cPMTreeMetadata& metadata = *TreeMetadata();
  const std::uint32_t height = metadata.mHeight;
  cScopedLock lock;
  const cPMTreeInnerNode* node = FetchInner(lock, nodeId, height - depth, /*shared=*/true);
  frames[depth].mNodeId = nodeId;
  for (std::uint32_t k = 0; k < node->Count(); ++k) {
    const cPMTreeRoutingEntry& entry = node->Indexed(k);
    const double radius = entry.Radius();
    const double bound = depth == 0 ? 0.0 : std::fabs(parentDistance - entry.mParentDistance);
    if (bound > radius) {
      continue;
    }
    // The routing object first.
    const double d = metadata.ComputeDistance(entry.mObject, object, context);
    // Written as a negation so that a NaN distance is rejected too.
    if (!(d <= radius)) {
      continue;
    }
    frames[depth].mPosition = k;
    if (depth + 1 != height) {
      MultiWayVisit(entry.mChildNodeId, depth + 1, d, object, context, preferRoom, frames, best,
                    roomSeen);
      continue;
    }
    // The child is a leaf and a candidate.
    bool room = true;
    if (preferRoom) {
      cScopedLock leafLock;
      const cPMTreeLeafNode* leaf = FetchLeaf(leafLock, entry.mChildNodeId, /*shared=*/true);
      // A leaf splits on reaching capacity: with a capacity of 10, a leaf of 8 entries has room
      // and one of 9 does not.
      room = leaf->Count() + 1 != metadata.LeafNodeCapacity();
      // The first leaf with room discards a full leaf found earlier: one at 6 with room beats a
      // full one at 2, and full leaves seen later are passed over.
      if (room && !roomSeen) {
        roomSeen = true;
        best = DBL_MAX;
      }
    }
    if (d < best && (room || !roomSeen)) {
      // frames counts from the root and mPath from the leaf: at height 3, frames[0] becomes
      // mPath[3] and frames[2] becomes mPath[1].
      for (std::uint32_t level = height; level >= 1; --level) {
        context.mPath[level] = frames[height - level];
      }
      context.mPath[0] = {entry.mChildNodeId, 0};
      best = d;
    }
  }
}

double cPMTree::ChooseLeafMultiWay(const cDescriptorObject& object, cPMTreeContext& context,
                                   std::int32_t start, std::int32_t threads, bool preferRoom) {
  const std::uint32_t height = TreeMetadata()->mHeight;
  context.mPath.resize(std::max<std::size_t>(context.mPath.size(), height + 1));
  if (height == 0) {
    context.mPath[0] = {start, 0};
    return kNoParent;
  }
  std::vector<cPMTreePathItem> frames(height);
  double best = DBL_MAX;
  bool roomSeen = false;
  MultiWayVisit(start, 0, kNoParent, object, context, preferRoom, frames, best, roomSeen);
  // No chain of containing balls led to a leaf, so the single-way descent takes over, which can
  // enlarge radii; threads matters only there.
  if (best == DBL_MAX) {
    return ChooseLeafSingleWay(object, context, start, threads);
  }
  return best;
}

}  // namespace QEL::Index::PMTree
