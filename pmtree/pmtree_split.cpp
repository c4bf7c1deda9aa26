// Node split and promotion: the pair distances of a full node, the cheapest pair of promoted
// objects, the distribution of the entries between the node and a new one, and the two new
// routing entries in the parent (or a new root).
//
// Entries are numbered by their index position throughout (pair order, matrix rows, ties):
// the array order depends on whether the node was read back from its block since it last
// changed, and a split must not depend on the cache.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstdint>
#include <numeric>
#include <vector>

#include "pmtree/internal/tree_steps.h"
#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {
namespace {

// Entries handed out in balanced turns: count x fraction (truncated) when that exceeds 1, else
// 1 (1 for 5 entries at 0.2, 2 for 10, 58 for 292); never more than the entries allow.
std::uint32_t BalancedTurns(std::uint32_t count, double fraction) {
  const double product = static_cast<double>(count) * fraction;
  const std::uint32_t turns = product > 1.0 ? static_cast<std::uint32_t>(product) : 1;
  return std::min(turns, count / 2);
}

// What an entry at distance d from a promoted object adds to that object's covering radius.
template <typename Entry>
double Contribution(const Entry& entry, double d) {
  if constexpr (std::is_same_v<Entry, cPMTreeRoutingEntry>) {
    return d + entry.Radius();
  } else {
    (void)entry;
    return d;
  }
}

// Pair order: (0, 1), (0, 2), ..., (0, n-1), (1, 2), ..., (n-2, n-1).
std::uint64_t PairCount(std::uint32_t n) { return static_cast<std::uint64_t>(n) * (n - 1) / 2; }

void PairAt(std::uint64_t index, std::uint32_t n, std::uint32_t& i, std::uint32_t& j) {
  i = 0;
  while (index >= n - 1 - i) {
    index -= n - 1 - i;
    ++i;
  }
  j = i + 1 + static_cast<std::uint32_t>(index);
}

void NextPair(std::uint32_t n, std::uint32_t& i, std::uint32_t& j) {
  if (++j == n) {
    ++i;
    j = i + 1;
  }
}

// The cheapest pair of a range: the first in pair order at the smallest cost.
struct cPromotionChoice {
  std::uint32_t mIndex1 = 0;
  std::uint32_t mIndex2 = 1;
  double mCost = DBL_MAX;

  // Whether other is the better choice: a smaller cost, or an equal cost earlier in pair order.
  bool BeatenBy(const cPromotionChoice& other) const {
    if (other.mCost != mCost) {
      return other.mCost < mCost;
    }
    return other.mIndex1 < mIndex1 || (other.mIndex1 == mIndex1 && other.mIndex2 < mIndex2);
  }
};

// Fills M[i·n + j] = M[j·n + i] for the pairs [a, b) with the distances of the entries' objects
// (the smaller position first).
template <typename Entry>
void ComputeDistanceMatrix(const cPMTreeNode<Entry>& node, cPMTreeMetadata& metadata,
                           cPMTreeContext& context, double* matrix, std::uint32_t n,
                           std::uint64_t a, std::uint64_t b) {
  if (a >= b) {
    return;
  }
  std::uint32_t i = 0;
  std::uint32_t j = 1;
  PairAt(a, n, i, j);
  for (std::uint64_t pair = a; pair < b; ++pair) {
    const double d = metadata.ComputeDistance(node.Indexed(i).mObject, node.Indexed(j).mObject, context);
    matrix[j + static_cast<std::size_t>(i) * n] = d;
    matrix[i + static_cast<std::size_t>(j) * n] = d;
    NextPair(n, i, j);
  }
}

// The covering radii of promoting the entries at positions i and j, by the distribution's rule
// in evaluation mode: both promoted objects are placed, then the balanced turns alternately give
// the entry nearest to object 1 and the one nearest to object 2 (the first on ties), then every
// other entry goes to the nearer object (object 2 on ties). orders holds each matrix row's
// positions in ascending distance, so a turn is one step along a row.
template <typename Entry>
void EvaluatePair(const cPMTreeNode<Entry>& node, std::uint32_t n, double fraction,
                  const double* matrix, const std::uint32_t* orders, std::uint8_t* taken,
                  std::uint32_t i, std::uint32_t j, double& r1, double& r2) {
  const double* row1 = matrix + static_cast<std::size_t>(i) * n;
  const double* row2 = matrix + static_cast<std::size_t>(j) * n;
  const std::uint32_t* order1 = orders + static_cast<std::size_t>(i) * n;
  const std::uint32_t* order2 = orders + static_cast<std::size_t>(j) * n;
  std::fill(taken, taken + n, std::uint8_t{0});
  taken[i] = 1;
  taken[j] = 1;
  r1 = 0.0;
  r2 = 0.0;
  const std::uint32_t turns = BalancedTurns(n, fraction) - 1;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  for (std::uint32_t turn = 0; turn < turns; ++turn) {
    while (a < n && taken[order1[a]] != 0) {
      ++a;
    }
    if (a == n) {
      break;
    }
    const std::uint32_t e = order1[a];
    taken[e] = 1;
    r1 = std::max(r1, Contribution(node.Indexed(e), row1[e]));
    while (b < n && taken[order2[b]] != 0) {
      ++b;
    }
    if (b == n) {
      break;
    }
    const std::uint32_t m = order2[b];
    taken[m] = 1;
    r2 = std::max(r2, Contribution(node.Indexed(m), row2[m]));
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    if (taken[k] != 0) {
      continue;
    }
    if (row2[k] > row1[k]) {
      r1 = std::max(r1, Contribution(node.Indexed(k), row1[k]));
    } else {
      r2 = std::max(r2, Contribution(node.Indexed(k), row2[k]));
    }
  }
}

// The cheapest pair among the pairs [a, b).
template <typename Entry>
cPromotionChoice EvaluatePromotion(const cPMTreeNode<Entry>& node, const cPMTreeSplitState& state,
                                   const double* matrix, const std::uint32_t* orders,
                                   std::uint8_t* taken, std::uint64_t a, std::uint64_t b) {
  cPromotionChoice best;
  if (a >= b) {
    return best;
  }
  const std::uint32_t n = state.mDimension;
  const std::int32_t promotion = state.mConfig->mPromotion;
  double cost = 0.0;
  std::uint32_t i = 0;
  std::uint32_t j = 1;
  PairAt(a, n, i, j);
  for (std::uint64_t pair = a; pair < b; ++pair) {
    if (promotion == 2 || promotion == 3) {
      double r1 = 0.0;
      double r2 = 0.0;
      EvaluatePair(node, n, state.mConfig->mBalancedFraction, matrix, orders, taken, i, j, r1, r2);
      cost = promotion == 2 ? std::max(r1, r2) : r1 + r2;
    }
    if (cost < best.mCost) {
      best = {i, j, cost};
    }
    NextPair(n, i, j);
  }
  return best;
}

// The distance matrix of the split, on TBB workers: each pair range with a worker context of
// its own, writing its own cells of the splitting context's matrix.
template <typename Entry>
class cPartialDMEvaluator {
 public:
  cPartialDMEvaluator(const cPMTreeNode<Entry>& node, cPMTreeMetadata& metadata,
                      cPMTreePoolManager& pool, double* matrix, std::uint32_t n)
      : mNode(node), mMetadata(metadata), mPool(pool), mMatrix(matrix), mDimension(n) {}

  void operator()(const tbb::blocked_range<std::uint64_t>& range) const {
    cPMTreePoolManager::cLease context(mPool);
    ComputeDistanceMatrix(mNode, mMetadata, *context, mMatrix, mDimension, range.begin(),
                          range.end());
  }

 private:
  const cPMTreeNode<Entry>& mNode;
  cPMTreeMetadata& mMetadata;
  cPMTreePoolManager& mPool;
  double* mMatrix;  // not owned: the splitting context's
  std::uint32_t mDimension;
};

// The promotion on TBB workers: each range evaluated in a worker context of its own (its
// scratch), the ranges' choices merged by cost, then pair order, so the result is the
// sequential one.
template <typename Entry>
class cPartialPromotionEvaluator {
 public:
  cPartialPromotionEvaluator(const cPMTreeNode<Entry>& node, const cPMTreeSplitState& state,
                             cPMTreePoolManager& pool, cDescriptorMetadata descriptor,
                             std::uint32_t capacity, const double* matrix,
                             const std::uint32_t* orders)
      : mNode(node),
        mState(state),
        mPool(pool),
        mDescriptor(descriptor),
        mCapacity(capacity),
        mMatrix(matrix),
        mOrders(orders) {}
  cPartialPromotionEvaluator(cPartialPromotionEvaluator& other, tbb::split)
      : mNode(other.mNode),
        mState(other.mState),
        mPool(other.mPool),
        mDescriptor(other.mDescriptor),
        mCapacity(other.mCapacity),
        mMatrix(other.mMatrix),
        mOrders(other.mOrders) {}

  void operator()(const tbb::blocked_range<std::uint64_t>& range) {
    cPMTreePoolManager::cLease context(mPool);
    context->PrepareForInsertion(mDescriptor, mCapacity);
    if (context->mTaken.size() < mState.mDimension) {
      context->mTaken.resize(mState.mDimension);
    }
    Merge(EvaluatePromotion(mNode, mState, mMatrix, mOrders, context->mTaken.data(),
                            range.begin(), range.end()));
  }
  void join(const cPartialPromotionEvaluator& right) { Merge(right.mBest); }

  const cPromotionChoice& Best() const { return mBest; }

 private:
  void Merge(const cPromotionChoice& choice) {
    if (mBest.BeatenBy(choice)) {
      mBest = choice;
    }
  }

  const cPMTreeNode<Entry>& mNode;
  const cPMTreeSplitState& mState;
  cPMTreePoolManager& mPool;
  cDescriptorMetadata mDescriptor;
  std::uint32_t mCapacity;
  const double* mMatrix;
  const std::uint32_t* mOrders;
  cPromotionChoice mBest;
};

// The real distribution between the node and the new one, with the rows of the promoted pair
// in the context: distances to parent rewritten, moved entries copied into the new node and
// removed from the old one, whose index is sorted again.
template <typename Entry>
void DistributeEntries(cPMTreeNode<Entry>& node, cPMTreeNode<Entry>& sibling,
                       cPMTreeSplitState& state, cPMTreeContext& context) {
  const std::uint32_t count = node.Count();
  const std::vector<double>& row1 = context.mRow1;
  const std::vector<double>& row2 = context.mRow2;
  std::vector<std::uint8_t>& taken = context.mTaken;
  std::vector<std::uint8_t>& moved = context.mMoved;
  taken.assign(count, 0);
  moved.assign(count, 0);
  double r1 = 0.0;
  double r2 = 0.0;
  // The nearest entry not yet handed out, the first on ties.
  const auto nearest = [&](const std::vector<double>& row) {
    std::uint32_t best = count;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (taken[k] == 0 && (best == count || CompareDistances(row[k], row[best]) < 0)) {
        best = k;
      }
    }
    return best;
  };
  const auto keep = [&](std::uint32_t k, double d) {
    node.Indexed(k).mParentDistance = d;
    r1 = std::max(r1, Contribution(node.Indexed(k), d));
  };
  const auto move = [&](std::uint32_t k, double d) {
    node.Indexed(k).mParentDistance = d;
    sibling.AddEntryCopy(node.Indexed(k));
    moved[k] = 1;
    r2 = std::max(r2, Contribution(node.Indexed(k), d));
  };
  const std::uint32_t turns = BalancedTurns(count, state.mConfig->mBalancedFraction);
  for (std::uint32_t turn = 0; turn < turns; ++turn) {
    const std::uint32_t e = nearest(row1);
    if (e == count) {
      break;
    }
    keep(e, row1[e]);
    taken[e] = 1;
    const std::uint32_t m = nearest(row2);
    if (m == count) {
      break;
    }
    move(m, row2[m]);
    taken[m] = 1;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    if (taken[k] != 0) {
      continue;
    }
    if (row2[k] > row1[k]) {
      keep(k, row1[k]);
    } else {
      move(k, row2[k]);
    }
  }
  state.mEntry1->SetRadius(r1);
  state.mEntry2->SetRadius(r2);
  // From the last index position down: a removal shifts only the positions already walked.
  for (std::uint32_t i = count; i > 0; --i) {
    if (moved[i - 1] != 0) {
      node.RemoveEntry(i - 1);
    }
  }
  node.SortIndex();
}

}  // namespace

std::uint32_t cPMTreeInsertConfig::SmallestBranchingCapacity() const {
  for (std::uint32_t capacity = 2; capacity <= cPMTreeMetadata::kMaxCapacity; ++capacity) {
    if (BalancedTurns(capacity, mBalancedFraction) >= 2) {
      return capacity;
    }
  }
  return 0;
}

template <typename Entry>
void cPMTree::ComputeSplitMatrix(const cPMTreeNode<Entry>& node, cPMTreeSplitState& state,
                                 cPMTreeContext& context) {
  const std::uint32_t n = state.mDimension;
  const std::size_t cells = static_cast<std::size_t>(n) * n;
  if (context.mPairDistances.size() < cells) {
    context.mPairDistances.resize(cells);
    context.mPairDistancesCapacity = n;
  }
  double* matrix = context.mPairDistances.data();
  const std::uint64_t pairs = PairCount(n);
  if (!IsParallel(state.mThreads)) {
    ComputeDistanceMatrix(node, *TreeMetadata(), context, matrix, n, 0, pairs);
  } else {
    const std::uint64_t grain =
        std::max<std::uint64_t>(1, pairs / static_cast<std::uint64_t>(state.mThreads));
    const cPartialDMEvaluator<Entry> body(node, *TreeMetadata(), mPoolManager, matrix, n);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, pairs, grain), body,
                        tbb::auto_partitioner());
    });
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    matrix[static_cast<std::size_t>(k) * (n + 1)] = 0.0;
  }
}

template <typename Entry>
void cPMTree::ChoosePromotion(const cPMTreeNode<Entry>& node, cPMTreeSplitState& state,
                              cPMTreeContext& context) {
  const std::uint32_t n = state.mDimension;
  const double* matrix = context.mPairDistances.data();
  // Each row's positions in ascending distance, ties by position.
  std::vector<std::uint32_t>& orders = context.mRowOrders;
  orders.resize(static_cast<std::size_t>(n) * n);
  const auto sortRows = [&](std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t row = first; row < end; ++row) {
      std::uint32_t* order = orders.data() + static_cast<std::size_t>(row) * n;
      const double* values = matrix + static_cast<std::size_t>(row) * n;
      std::iota(order, order + n, 0u);
      std::stable_sort(order, order + n, [values](std::uint32_t a, std::uint32_t b) {
        return CompareDistances(values[a], values[b]) < 0;
      });
    }
  };
  const std::uint64_t pairs = PairCount(n);
  cPromotionChoice best;
  if (!IsParallel(state.mThreads)) {
    sortRows(0, n);
    if (context.mTaken.size() < n) {
      context.mTaken.resize(n);
    }
    best = EvaluatePromotion(node, state, matrix, orders.data(), context.mTaken.data(), 0, pairs);
  } else {
    const cPMTreeMetadata& metadata = *TreeMetadata();
    const std::uint64_t grain =
        std::max<std::uint64_t>(1, pairs / static_cast<std::uint64_t>(state.mThreads));
    cPartialPromotionEvaluator<Entry> body(
        node, state, mPoolManager, metadata.DescriptorMetadata(),
        std::max(metadata.InnerNodeCapacity(), metadata.LeafNodeCapacity()), matrix,
        orders.data());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n),
                        [&](const tbb::blocked_range<std::uint32_t>& rows) {
                          sortRows(rows.begin(), rows.end());
                        });
      tbb::parallel_reduce(tbb::blocked_range<std::uint64_t>(0, pairs, grain), body,
                           tbb::auto_partitioner());
    });
    best = body.Best();
  }
  state.mIndex1 = best.mIndex1;
  state.mIndex2 = best.mIndex2;
  state.mCost = best.mCost;
}

template <typename Entry>
cPMTreeInnerNode* cPMTree::Split(cScopedLock& handle, cPMTreeNode<Entry>* node,
                                 cPMTreeSplitState& state, cPMTreeContext& context) {
  assert(node->Count() >= 2);
  state.mEvaluate = true;
  state.mDimension = node->Count();
  ComputeSplitMatrix(*node, state, context);
  ChoosePromotion(*node, state, context);

  // The rows of the promoted pair, then the real distribution.
  const std::uint32_t n = state.mDimension;
  state.mEvaluate = false;
  context.mRow1.assign(context.mPairDistances.begin() + static_cast<std::ptrdiff_t>(state.mIndex1) * n,
                       context.mPairDistances.begin() +
                           static_cast<std::ptrdiff_t>(state.mIndex1 + 1) * n);
  context.mRow2.assign(context.mPairDistances.begin() + static_cast<std::ptrdiff_t>(state.mIndex2) * n,
                       context.mPairDistances.begin() +
                           static_cast<std::ptrdiff_t>(state.mIndex2 + 1) * n);
  state.mEntry1->mObject = node->Indexed(state.mIndex1).mObject;
  state.mEntry2->mObject = node->Indexed(state.mIndex2).mObject;
  {
    cScopedLock siblingHandle;
    cPMTreeNode<Entry>* sibling = NewNode<Entry>(siblingHandle);
    sibling->SetLevel(static_cast<std::int32_t>(state.mLevel));
    DistributeEntries(*node, *sibling, state, context);
    state.mEntry1->mChildNodeId = node->NodeId();
    state.mEntry2->mChildNodeId = sibling->NodeId();
  }
  handle.release();
  return PromoteToParent(handle, state, context);
}

cPMTreeInnerNode* cPMTree::PromoteToParent(cScopedLock& handle, cPMTreeSplitState& state,
                                           cPMTreeContext& context) {
  cPMTreeMetadata& metadata = *TreeMetadata();
  cPMTreeRoutingEntry& entry1 = *state.mEntry1;
  cPMTreeRoutingEntry& entry2 = *state.mEntry2;
  if (state.mLevel == metadata.mHeight) {
    // The root split: a new root with the two promoted entries.
    cPMTreeInnerNode* root = NewNode<cPMTreeRoutingEntry>(handle);
    root->SetLevel(static_cast<std::int32_t>(state.mLevel + 1));
    entry1.mParentDistance = kNoParent;
    entry2.mParentDistance = kNoParent;
    root->AddEntry(entry1);
    root->AddEntry(entry2);
    metadata.mRootNodeId = static_cast<std::uint32_t>(root->NodeId());
    metadata.mHeight += 1;
    if (context.mPath.size() < metadata.mHeight + 1) {
      context.mPath.resize(metadata.mHeight + 1);
    }
    return root;
  }
  const std::uint32_t parentLevel = state.mLevel + 1;
  const cPMTreePathItem& parentItem = context.mPath[parentLevel];
  cPMTreeInnerNode* parent = FetchInner(handle, parentItem.mNodeId, parentLevel, /*shared=*/false);
  const std::uint32_t oldPosition = parentItem.mPosition;
  cPMTreeRoutingEntry& old = parent->Indexed(oldPosition);
  bool replace = false;
  if (parentLevel < metadata.mHeight) {
    const cPMTreePathItem& grandparentItem = context.mPath[parentLevel + 1];
    cScopedLock grandparentHandle;
    const cPMTreeInnerNode* grandparent =
        FetchInner(grandparentHandle, grandparentItem.mNodeId, parentLevel + 1, /*shared=*/false);
    const cDescriptorObject& routing = grandparent->Indexed(grandparentItem.mPosition).mObject;
    entry2.mParentDistance = metadata.ComputeDistance(entry2.mObject, routing, context);
    if (old.mObject.Id() == entry1.mObject.Id()) {
      old.SetRadius(entry1.Radius());
      parent->MarkDirty();
    } else {
      entry1.mParentDistance = metadata.ComputeDistance(entry1.mObject, routing, context);
      replace = true;
    }
  } else {
    entry1.mParentDistance = kNoParent;
    entry2.mParentDistance = kNoParent;
    if (old.mObject.Id() == entry1.mObject.Id()) {
      old.SetRadius(entry1.Radius());
      parent->MarkDirty();
    } else {
      replace = true;
    }
  }
  if (replace) {
    parent->RemoveEntry(oldPosition);
    parent->AddEntryCopy(entry1);
  }
  parent->AddEntryCopy(entry2);
  return parent;
}

template cPMTreeInnerNode* cPMTree::Split<cPMTreeRoutingEntry>(cScopedLock&, cPMTreeInnerNode*,
                                                               cPMTreeSplitState&,
                                                               cPMTreeContext&);
template cPMTreeInnerNode* cPMTree::Split<cPMTreeGroundEntry>(cScopedLock&, cPMTreeLeafNode*,
                                                              cPMTreeSplitState&,
                                                              cPMTreeContext&);

}  // namespace QEL::Index::PMTree
