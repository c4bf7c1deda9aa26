// The parallel single-query searches: start subtrees (the nodes of level 1) searched by TBB
// tasks for k nearest neighbours or a range, and the level-synchronous range search.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <vector>

#include "pmtree/internal/tree_steps.h"
#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {
namespace {

// Lowers an atomic radius to value when that is smaller; no lowering is undone by another
// thread's.
void LowerRadius(std::atomic<double>& radius, double value) {
  double current = radius.load(std::memory_order_relaxed);
  while (value < current &&
         !radius.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::uint32_t cPMTree::CollectSubtrees(std::uint32_t level, std::vector<std::int32_t>& nodes,
                                       std::vector<double>& distances,
                                       const cDescriptorObject* query, double radius,
                                       std::uint32_t* computed) {
  const cPMTreeMetadata& metadata = *TreeMetadata();
  const auto root = static_cast<std::int32_t>(metadata.mRootNodeId);
  nodes.clear();
  distances.clear();
  level = std::min(level, metadata.mHeight);
  // The root itself is at the requested level (a leaf at height 0, the only level-1 node at
  // height 1): it is the one start subtree, with no parent.
  if (level == metadata.mHeight) {
    nodes.push_back(root);
    distances.push_back(kNoParent);
    return 1;
  }
  std::uint32_t count = 0;
  std::uint32_t distanceCount = 0;
  {
    cPMTreePoolManager::cLease context(mPoolManager);
    CollectSubtreesNode(level, root, metadata.mHeight, nodes, distances, count, distanceCount,
                        radius, *context, query);
  }
  if (computed != nullptr) {
    *computed = distanceCount;
  }
  nodes.resize(count);
  distances.resize(count);
  return count;
}

void cPMTree::CollectSubtreesNode(std::uint32_t level, std::int32_t nodeId,
                                  std::uint32_t nodeLevel, std::vector<std::int32_t>& nodes,
                                  std::vector<double>& distances, std::uint32_t& count,
                                  std::uint32_t& computed, double radius,
                                  cPMTreeContext& context, const cDescriptorObject* query) {
  cPMTreeMetadata& metadata = *TreeMetadata();
  const auto slot = [&]() {
    if (nodes.size() <= count) {
      nodes.resize(count + 1);
      distances.resize(count + 1, kNoParent);
    }
  };
  cScopedLock lock;
  const cPMTreeInnerNode* node = FetchInner(lock, nodeId, nodeLevel, /*shared=*/true);
  const std::uint32_t entries = node->Count();
  if (nodeLevel == level + 1) {
    for (std::uint32_t i = 0; i < entries; ++i) {
      const cPMTreeRoutingEntry& entry = node->Indexed(i);
      slot();
      if (query != nullptr) {
        const double d = metadata.ComputeDistance(*query, entry.mObject, context);
        ++computed;
        distances[count] = d;
        if (!(d <= PruningLimit(radius + entry.Radius(), d))) {
          continue;
        }
      }
      nodes[count] = entry.mChildNodeId;
      ++count;
    }
    return;
  }
  // One node lock at a time: the node is released while its child is visited.
  for (std::uint32_t i = 0; i < entries; ++i) {
    const cPMTreeRoutingEntry& entry = node->Indexed(i);
    if (query != nullptr) {
      slot();
      const double d = metadata.ComputeDistance(*query, entry.mObject, context);
      ++computed;
      distances[count] = d;
      if (d > PruningLimit(radius + entry.Radius(), d)) {
        continue;
      }
    }
    const std::int32_t child = entry.mChildNodeId;
    lock.release();
    CollectSubtreesNode(level, child, nodeLevel - 1, nodes, distances, count, computed, radius,
                        context, query);
    node = FetchInner(lock, nodeId, nodeLevel, /*shared=*/true);
  }
}

// One start subtree of a parallel search: the routing entries of the start node (pruned by
// their distance to parent unless the start node is the root), the leaves of those whose ball
// meets the query ball, and their ground entries (pruned likewise; the entry that holds the
// routing object itself takes the routing object's distance). radius() gives the current search
// radius in stored space at every entry; hit(entry, distance) receives every object within it.
// At height 0 the start node is the root leaf. Returns the distances computed.
struct cPMTreeStartSubtree {
  template <typename Radius, typename Hit>
  static std::uint32_t Walk(cPMTree& tree, const cDescriptorObject& query, std::int32_t start,
                            double p, cPMTreeContext& worker, Radius radius, Hit hit) {
    cPMTreeMetadata& metadata = *tree.TreeMetadata();
    const bool isRoot = start == static_cast<std::int32_t>(metadata.mRootNodeId);
    std::uint32_t computed = 0;
    const auto f0 = [&](double x) { return worker.MapLevel(x, 0); };
    const auto f1 = [&](double x) { return worker.MapLevel(x, 1); };
    const auto searchLeaf = [&](const cPMTreeLeafNode& leaf, const cDescriptorObject* routing,
                                double d) {
      for (std::uint32_t g = 0; g < leaf.Count(); ++g) {
        const cPMTreeGroundEntry& entry = leaf.Indexed(g);
        const double r = radius();
        if (d != kNoParent && std::fabs(f0(entry.mParentDistance) - f0(d)) >
                                  PruningLimit(f0(r), std::max(f0(entry.mParentDistance), f0(d)))) {
          continue;
        }
        const double distance =
            DistanceUnder(query, entry, routing, d, metadata, worker, computed);
        if (distance <= r) {
          hit(entry, distance);
        }
      }
    };
    cScopedLock lock;
    if (metadata.mHeight == 0) {
      searchLeaf(*tree.FetchLeaf(lock, start, /*shared=*/true), nullptr, kNoParent);
      return computed;
    }
    const cPMTreeInnerNode* node = tree.FetchInner(lock, start, 1, /*shared=*/true);
    for (std::uint32_t e = 0; e < node->Count(); ++e) {
      const cPMTreeRoutingEntry& entry = node->Indexed(e);
      const double r = radius();
      const double reach = f1(entry.Radius());
      if (!isRoot && std::fabs(f1(entry.mParentDistance) - f1(p)) >
                         PruningLimit(f1(r) + reach, std::max(f1(entry.mParentDistance), f1(p)))) {
        continue;
      }
      const double d = metadata.ComputeDistance(query, entry.mObject, worker);
      ++computed;
      if (f1(d) <= PruningLimit(reach + f1(r), f1(d))) {
        cScopedLock leafLock;
        searchLeaf(*tree.FetchLeaf(leafLock, entry.mChildNodeId, /*shared=*/true), &entry.mObject,
                   d);
      }
    }
    return computed;
  }
};

// The body of the parallel kNN search: each invocation searches its start subtrees into a local
// heap and moves the results into the shared heap once per subtree.
class cPMTreeParallelkNNQuerySearcher {
 public:
  cPMTreeParallelkNNQuerySearcher(cPMTree* tree, cPMTreeQueryContext* context, cResultHeap* heap,
                                  std::atomic<double>* radius, std::atomic<std::uint32_t>* computed)
      : mTree(tree), mContext(context), mHeap(heap), mRadius(radius), mComputed(computed) {}

  void operator()(const tbb::blocked_range<std::uint32_t>& range) const {
    cPMTreePoolManager::cLease worker(mTree->mPoolManager);
    cResultHeap local(false, std::min<std::uint32_t>(mContext->mK, 100));
    std::uint32_t computed = 0;
    for (std::uint32_t i = range.begin(); i < range.end(); ++i) {
      computed += SearchSubtree(i, local, *worker);
      if (local.Empty()) {
        continue;
      }
      cScopedLock lock(mHeap->Mutex(), /*write=*/true);
      while (!local.Empty()) {
        cResultItem item = local.Pop();
        if (mHeap->Count() < mContext->mK) {
          mHeap->Push(item);
        } else if (mHeap->Top().mDistance > item.mDistance) {
          mHeap->Sift(item, 0);
          LowerRadius(*mRadius, mHeap->Top().mDistance);
        }
      }
    }
    mComputed->fetch_add(computed, std::memory_order_relaxed);
  }

  // Searches start subtree i (its leaves in stored order) into the local heap; returns the
  // distances computed.
  std::uint32_t SearchSubtree(std::uint32_t i, cResultHeap& local, cPMTreeContext& worker) const {
    const std::uint32_t k = mContext->mK;
    double r = mRadius->load(std::memory_order_relaxed);
    const std::uint32_t computed = cPMTreeStartSubtree::Walk(
        *mTree, *mContext->mQuery, mContext->mStartNodes[i], mContext->mStartDistances[i], worker,
        [&] {
          r = std::min(mRadius->load(std::memory_order_relaxed), r);
          return r;
        },
        [&](const cPMTreeGroundEntry& entry, double distance) {
          // A full local heap takes an object not farther than its top.
          if (local.Count() < k) {
            local.Push(MakeResultItem(entry.mObject, distance));
          } else {
            local.Sift(MakeResultItem(entry.mObject, distance), 0);
          }
          if (local.Count() >= k) {
            r = std::min(local.Top().mDistance, mRadius->load(std::memory_order_relaxed));
            LowerRadius(*mRadius, r);
          }
        });
    while (!local.Empty() && local.Top().mDistance > mRadius->load(std::memory_order_relaxed)) {
      local.Pop();
    }
    return computed;
  }

 private:
  cPMTree* mTree;                          // not owned
  cPMTreeQueryContext* mContext;           // not owned
  cResultHeap* mHeap;                      // not owned: the search's shared heap, under its lock
  std::atomic<double>* mRadius;            // not owned: the shared pruning radius
  std::atomic<std::uint32_t>* mComputed;   // not owned
};

std::uint32_t cPMTree::ParallelkNNQuery(cPMTreeQueryContext& context) {
  assert(context.mQuery != nullptr && context.mResult != nullptr);
  cResultList& result = *context.mResult;
  result.SetCount(0);
  context.mRadius = DBL_MAX;
  if (context.mK == 0) {
    return 0;
  }
  cPMTreePoolManager::cLease worker(mPoolManager);
  cResultHeap heap(false, std::min<std::uint32_t>(context.mK, 100));
  std::atomic<double> radius{DBL_MAX};
  std::atomic<std::uint32_t> computed{0};
  std::int32_t time = GetTimeMs();
  std::uint32_t collected = 0;
  const std::uint32_t n = CollectSubtrees(1, context.mStartNodes, context.mStartDistances,
                                          context.mQuery, DBL_MAX, &collected);
  computed += collected;
  context.mCollectTime += GetTimeMs() - time;
  time = GetTimeMs();
  const cPMTreeParallelkNNQuerySearcher body(this, &context, &heap, &radius, &computed);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 1), body, tbb::auto_partitioner());
  context.mSearchTime += GetTimeMs() - time;
  FillFromHeap(heap, context.mK, result);
  InverseModifyDistances(result, worker->mModifier.get());
  context.mRadius = radius.load();
  return computed.load();
}

// The body of the parallel range search: hits gathered in a buffer of 1000 items per
// invocation, moved into the shared list in batches under the list's lock.
class cPMTreeParallelRangeQuerySearcher {
 public:
  static constexpr std::uint32_t kBufferSize = 1000;

  cPMTreeParallelRangeQuerySearcher(cPMTree* tree, cPMTreeQueryContext* context,
                                    std::atomic<std::uint32_t>* computed)
      : mTree(tree), mContext(context), mComputed(computed) {}

  void operator()(const tbb::blocked_range<std::uint32_t>& range) const {
    cPMTreePoolManager::cLease worker(mTree->mPoolManager);
    std::vector<cResultItem> buffer(kBufferSize);
    std::uint32_t count = 0;
    std::uint32_t computed = 0;
    for (std::uint32_t i = range.begin(); i < range.end(); ++i) {
      computed += SearchSubtree(i, buffer, count, *worker);
    }
    Flush(buffer, count);
    mComputed->fetch_add(computed, std::memory_order_relaxed);
  }

  std::uint32_t SearchSubtree(std::uint32_t i, std::vector<cResultItem>& buffer,
                              std::uint32_t& count, cPMTreeContext& worker) const {
    const double r = mContext->mRadius;
    return cPMTreeStartSubtree::Walk(
        *mTree, *mContext->mQuery, mContext->mStartNodes[i], mContext->mStartDistances[i], worker,
        [r] { return r; },
        [&](const cPMTreeGroundEntry& entry, double distance) {
          cResultItem& item = buffer[count];
          item.mObjectId = entry.mObject.Id();
          item.mDistance = distance;
          item.mObject.assign(entry.mObject.Data(), entry.mObject.Data() + entry.mObject.Size());
          if (++count == kBufferSize) {
            Flush(buffer, count);
          }
        });
  }

 private:
  void Flush(const std::vector<cResultItem>& buffer, std::uint32_t& count) const {
    if (count == 0) {
      return;
    }
    cResultList& result = *mContext->mResult;
    cScopedLock lock(result.Mutex(), /*write=*/true);
    result.Append(buffer.data(), count);
    count = 0;
  }

  cPMTree* mTree;                         // not owned
  cPMTreeQueryContext* mContext;          // not owned
  std::atomic<std::uint32_t>* mComputed;  // not owned
};

std::uint32_t cPMTree::ParallelRangeQuery(cPMTreeQueryContext& context) {
  assert(context.mQuery != nullptr && context.mResult != nullptr);
  cResultList& result = *context.mResult;
  result.SetCount(0);
  const double radius = context.mRadius;
  std::uint32_t computed = 0;
  {
    cPMTreePoolManager::cLease worker(mPoolManager);
    if (radius > 1000.0) {
      context.mRadius = radius - 1000.0;
      computed = LevelRangeQuery(context);
    } else {
      context.mRadius = worker->ToStored(radius);
      std::int32_t time = GetTimeMs();
      std::uint32_t collected = 0;
      const std::uint32_t n = CollectSubtrees(1, context.mStartNodes, context.mStartDistances,
                                              context.mQuery, context.mRadius, &collected);
      context.mCollectTime += GetTimeMs() - time;
      time = GetTimeMs();
      std::atomic<std::uint32_t> counter{collected};
      const cPMTreeParallelRangeQuerySearcher body(this, &context, &counter);
      tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 1), body,
                        tbb::auto_partitioner());
      context.mSearchTime += GetTimeMs() - time;
      computed = counter.load();
      InverseModifyDistances(result, worker->mModifier.get());
    }
    context.mRadius = radius;
  }
  const std::int32_t time = GetTimeMs();
  SortResultsByDistance(result);
  context.mSortTime += GetTimeMs() - time;
  return computed;
}

// One entry waiting in a level table: the node that holds it and its index position; once an
// evaluation above level 0 lets it survive, the node is its child. At level 0 a survivor keeps
// its object, the hit.
struct cPMTreeLevelItem {
  std::int32_t mNode = -1;
  std::uint32_t mPosition = 0;
  double mDistance = 0.0;
  std::uint8_t mPruned = 0;
  std::int32_t mObjectId = -1;
  std::vector<std::uint8_t> mObject;
};

// The state of one level-synchronous range search: one table (a stack) per level from the start
// level down to 0.
struct cPMTreeLevelTables {
  static constexpr std::size_t kTableSize = 1700;
  // Expansion into a table pauses when one more node might not fit.
  static constexpr std::size_t kNodeRoom = 100;

  cPMTree* mTree = nullptr;                   // not owned
  const cDescriptorObject* mQuery = nullptr;  // not owned
  double mRadius = 0.0;
  std::uint32_t mLevel = 0;
  std::uint32_t mStartLevel = 0;
  std::vector<std::vector<cPMTreeLevelItem>> mItems;
  std::atomic<std::uint32_t> mComputed{0};
};

// Evaluates the items of a range of positions in the table of the current level on a TBB
// worker: the query's distance to each entry's object, and whether the entry survives.
class cPMTreeParallelDistanceEvaluator {
 public:
  explicit cPMTreeParallelDistanceEvaluator(cPMTreeLevelTables* tables) : mTables(tables) {}

  void operator()(const tbb::blocked_range<std::uint32_t>& range) const {
    cPMTreeLevelTables& tables = *mTables;
    cPMTree& tree = *tables.mTree;
    cPMTreeMetadata& metadata = *tree.TreeMetadata();
    const std::uint32_t level = tables.mLevel;
    const double r = tables.mRadius;
    std::vector<cPMTreeLevelItem>& items = tables.mItems[level];
    cPMTreePoolManager::cLease worker(tree.mPoolManager);
    std::uint32_t computed = 0;
    cScopedLock lock;
    std::int32_t held = -1;
    const cPMTreeInnerNode* inner = nullptr;
    const cPMTreeLeafNode* leaf = nullptr;
    for (std::uint32_t p = range.begin(); p < range.end(); ++p) {
      cPMTreeLevelItem& item = items[p];
      if (item.mNode != held) {
        if (held != -1) {
          lock.release();
        }
        if (level > 0) {
          inner = tree.FetchInner(lock, item.mNode, level, /*shared=*/true);
        } else {
          leaf = tree.FetchLeaf(lock, item.mNode, /*shared=*/true);
        }
        held = item.mNode;
      }
      ++computed;
      if (level > 0) {
        const cPMTreeRoutingEntry& entry = inner->Indexed(item.mPosition);
        item.mDistance = metadata.ComputeDistance(*tables.mQuery, entry.mObject, *worker);
        item.mPruned = item.mDistance > PruningLimit(r + entry.Radius(), item.mDistance) ? 1 : 0;
        if (item.mPruned == 0) {
          item.mNode = entry.mChildNodeId;
        }
      } else {
        const cPMTreeGroundEntry& entry = leaf->Indexed(item.mPosition);
        item.mDistance = metadata.ComputeDistance(*tables.mQuery, entry.mObject, *worker);
        item.mPruned = item.mDistance > r ? 1 : 0;
        if (item.mPruned == 0) {
          item.mObjectId = entry.mObject.Id();
          item.mObject.assign(entry.mObject.Data(), entry.mObject.Data() + entry.mObject.Size());
        }
      }
    }
    tables.mComputed.fetch_add(computed, std::memory_order_relaxed);
  }

 private:
  cPMTreeLevelTables* mTables;  // not owned
};

void cPMTree::FillLevelTable(cPMTreeLevelTables& tables, std::int32_t nodeId,
                             std::uint32_t level) {
  cScopedLock lock;
  if (level == tables.mStartLevel) {
    std::uint32_t count = 0;
    if (level == 0) {
      count = FetchLeaf(lock, nodeId, /*shared=*/true)->Count();
    } else {
      count = FetchInner(lock, nodeId, level, /*shared=*/true)->Count();
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      tables.mItems[level].push_back({nodeId, i, 0.0, 0, -1, {}});
    }
    return;
  }
  // The node stays locked while its children fill.
  const cPMTreeInnerNode* node = FetchInner(lock, nodeId, level, /*shared=*/true);
  for (std::uint32_t i = 0; i < node->Count(); ++i) {
    FillLevelTable(tables, node->Indexed(i).mChildNodeId, level - 1);
  }
}

std::uint32_t cPMTree::LevelRangeQuery(cPMTreeQueryContext& context) {
  assert(context.mQuery != nullptr && context.mResult != nullptr);
  const cPMTreeMetadata& metadata = *TreeMetadata();
  cResultList& result = *context.mResult;
  cPMTreeLevelTables tables;
  tables.mTree = this;
  tables.mQuery = context.mQuery;
  tables.mRadius = context.mRadius;
  // The start level is two above the leaves (the leaves themselves in trees of height 2 or
  // less), so the start table holds the entries of the nodes there.
  tables.mStartLevel = metadata.mHeight >= 2 ? metadata.mHeight - 2 : 0;
  tables.mLevel = tables.mStartLevel;
  tables.mItems.resize(tables.mStartLevel + 1);
  FillLevelTable(tables, static_cast<std::int32_t>(metadata.mRootNodeId), metadata.mHeight);

  const double r = tables.mRadius;
  bool descending = true;
  for (;;) {
    std::vector<cPMTreeLevelItem>& current = tables.mItems[tables.mLevel];
    if (tables.mLevel == tables.mStartLevel && current.empty()) {
      break;
    }
    if (descending && !current.empty()) {
      const std::int32_t time = GetTimeMs();
      const auto count = static_cast<std::uint32_t>(current.size());
      const cPMTreeParallelDistanceEvaluator body(&tables);
      tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, count, std::min(count, 10u)), body,
                        tbb::auto_partitioner());
      context.mCollectTime += GetTimeMs() - time;
    }
    if (tables.mLevel == 0) {
      for (const cPMTreeLevelItem& item : current) {
        if (item.mPruned == 0) {
          cResultItem hit;
          hit.mObjectId = item.mObjectId;
          hit.mDistance = item.mDistance;
          hit.mObject = item.mObject;
          result.PushBack(std::move(hit));
        }
      }
      current.clear();
      if (tables.mStartLevel == 0) {
        break;
      }
      tables.mLevel = 1;
      descending = false;
      continue;
    }
    const std::uint32_t level = tables.mLevel;
    std::vector<cPMTreeLevelItem>& below = tables.mItems[level - 1];
    const std::size_t waiting = current.size();
    while (!current.empty() &&
           below.size() + cPMTreeLevelTables::kNodeRoom <= cPMTreeLevelTables::kTableSize) {
      const cPMTreeLevelItem item = std::move(current.back());
      current.pop_back();
      if (item.mPruned != 0) {
        continue;
      }
      const std::int32_t time = GetTimeMs();
      cScopedLock lock;
      if (level == 1) {
        const cPMTreeLeafNode* leaf = FetchLeaf(lock, item.mNode, /*shared=*/true);
        for (std::uint32_t i = 0; i < leaf->Count(); ++i) {
          const double stored = leaf->Indexed(i).mParentDistance;
          if (std::fabs(stored - item.mDistance) <=
              PruningLimit(r, std::max(stored, item.mDistance))) {
            below.push_back({item.mNode, i, 0.0, 0, -1, {}});
          }
        }
      } else {
        const cPMTreeInnerNode* node = FetchInner(lock, item.mNode, level - 1, /*shared=*/true);
        for (std::uint32_t i = 0; i < node->Count(); ++i) {
          const cPMTreeRoutingEntry& entry = node->Indexed(i);
          if (std::fabs(entry.mParentDistance - item.mDistance) <=
              PruningLimit(entry.Radius() + r, std::max(entry.mParentDistance, item.mDistance))) {
            below.push_back({item.mNode, i, 0.0, 0, -1, {}});
          }
        }
      }
      lock.release();
      context.mSearchTime += GetTimeMs() - time;
    }
    if (waiting == 0) {
      tables.mLevel += 1;
      descending = false;
    } else {
      tables.mLevel -= 1;
      descending = true;
    }
  }
  return tables.mComputed.load();
}

std::uint32_t cPMTree::Search(const cDescriptorObject* query, cResultList* result,
                              cPMTreeQueryContext& context, std::int32_t queryType,
                              std::int32_t parallel) {
  TreeMetadata()->ResetDistanceComputations();
  context.mQuery = query;
  context.mResult = result;
  if (queryType == 0) {
    return parallel != 0 ? ParallelRangeQuery(context) : RangeQuery(query, result, context.mRadius);
  }
  if (queryType == 1) {
    return parallel != 0 ? ParallelkNNQuery(context) : kNNQuery(query, context.mK, result);
  }
  return 0;
}

}  // namespace QEL::Index::PMTree
