// The pivot table's queries: the lower bounds, the kNN and range scans over blocks, the serial
// and parallel queries and their partial searchers.

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <vector>

#include "indexes/internal/flat_index.h"
#include "indexes/internal/pivot_table_steps.h"
#include "indexes/pivot_table.h"

namespace QEL::Index::PivotTable {
namespace {

using FlatIndex::PrintText;

// Stands in for the k-th distance until the heap is full, so no finite bound ends early or prunes
// an entry before k candidates are known.
constexpr double kLargestDistance = std::numeric_limits<double>::max();


// The larger of a and b where b may be NaN (NaN never wins).
double Larger(double a, double b) { return b > a ? b : a; }

// The entry as the object handed to the distance: one buffer reused for every entry of a scan.
class cCandidate {
 public:
  explicit cCandidate(std::uint32_t payloadSize) { mObject.Resize(payloadSize); }
  // The returned reference points to the shared buffer, so the next Load overwrites it. The buffer
  // is sized once in the constructor and must hold at least the block's payload size.
  const cDescriptorObject& Load(const cPivotTableBlock& block, std::uint32_t i) {
    mObject.SetId(block.EntryId(i));
    std::copy_n(block.EntryPayload(i), block.PayloadSize(), mObject.Data());
    return mObject;
  }

 private:
  cDescriptorObject mObject;
};

// The largest of the distances (modified when a modifier is given), NaN skipped; 0 for none.
double LargestOf(const std::vector<double>& distances, const TriGen::cSPModifier* modifier) {
  double largest = 0.0;
  for (const double d : distances) {
    largest = Larger(largest, modifier != nullptr ? modifier->Modify(d) : d);
  }
  return largest;
}

// Copies the payload out of the block, so the item stays valid after the block lock is released.
void FillItem(cResultItem& item, const cPivotTableBlock& block, std::uint32_t i, double distance) {
  item.mObjectId = block.EntryId(i);
  item.mDistance = distance;
  item.mObject.assign(block.EntryPayload(i), block.EntryPayload(i) + block.PayloadSize());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cPivotTable: bounds

double cPivotTable::ComputePivotLowerBound(const cPivotTableEntry& entry,
                                           const cPivotTableQuery& state, std::uint32_t p,
                                           const TriGen::cSPModifier* modifier, double radius) {
  // Without stored distances nothing can be excluded, and 0 keeps the entry in the scan.
  if (entry.mDistances == nullptr) {
    return 0.0;
  }
  const double* e = entry.mDistances;
  const double* q = state.mPivotDistances.data();
  double bound = 0.0;
  // By the triangle inequality, the difference between the two distances to a pivot can't exceed
  // the distance between query and entry, so the largest difference is the best bound. Entry
  // distances 0.3 and 0.7 against query distances 0.5 and 0.2 give 0.2 and 0.5, hence 0.5. A NaN
  // term fails the comparison and is skipped.
  for (std::uint32_t i = 0; i < p; ++i) {
    const double t = modifier != nullptr
                         ? std::fabs(modifier->Modify(e[i]) - modifier->Modify(q[i]))
                         : std::fabs(e[i] - q[i]);
    if (t > bound) {
      bound = t;
      // One term above the radius is enough to exclude the entry, so the remaining pivots are
      // skipped. The value returned is then a valid lower bound, though perhaps not the largest.
      if (t > radius) {
        return t;
      }
    }
  }
  return bound;
}

double cPivotTable::ComputePtolemaicLowerBound(const cPivotTableEntry& entry,
                                               const cPivotTableQuery& state,
                                               const cPivotTableMetadata& metadata,
                                               std::uint32_t budget,
                                               const TriGen::cSPModifier* modifier, double radius) {
  const std::uint32_t p = metadata.PivotCount();
  const std::uint32_t order = metadata.Bounds().mPairSelection;
  const bool permuted = order != 0;
  // The permuted orders index through both permutations. If either is missing or too short, the
  // bound falls back to 0 instead of reading past the end.
  if (entry.mDistances == nullptr ||
      (permuted && (entry.mPermutation == nullptr || state.mPermutation.size() < p))) {
    return 0.0;
  }
  const double* e = entry.mDistances;
  const double* q = state.mPivotDistances.data();
  const auto modified = [modifier](double x) {
    return modifier != nullptr ? modifier->Modify(x) : x;
  };
  const auto term = [&](std::uint32_t a, std::uint32_t b) {
    const double between = metadata.PivotDistance(a, b);
    // A pair with equal or coinciding pivots says nothing about the distance and would divide by
    // zero. It yields 0, which leaves the maximum as it is. The divisor is tested again after
    // modification, since the modifier could map a small distance to 0.
    if (a == b || between == 0.0) {
      return 0.0;
    }
    const double divisor = modified(between);
    if (divisor == 0.0) {
      return 0.0;
    }
    return std::fabs(modified(q[a]) * modified(e[b]) - modified(q[b]) * modified(e[a])) / divisor;
  };
  double bound = 0.0;
  std::uint32_t visited = 0;
  // Tested after a term has been counted, so a budget of 3 lets a fourth term be evaluated before
  // the search stops, and a budget of 0 still allows one.
  const auto done = [&] { return bound > radius || visited > budget; };
  if (order == 0) {
    // Each unordered pair is taken once, as swapping the two pivots gives the same term. Four
    // pivots give at most six terms.
    for (std::uint32_t i = 1; i < p; ++i) {
      for (std::uint32_t j = 0; j < i; ++j) {
        bound = Larger(bound, term(i, j));
        ++visited;
        if (done()) {
          return bound;
        }
      }
    }
    return bound;
  }
  const std::uint32_t* ep = entry.mPermutation;
  const std::uint32_t* qp = state.mPermutation.data();
  for (std::uint32_t a = 0; a < p; ++a) {
    // Pairs each position of the entry's permutation with all other positions of the query's. Two
    // different positions can still name the same pivot; that term is 0 but counts against the
    // budget.
    if (order == 1) {
      for (std::uint32_t b = 0; b < p; ++b) {
        if (b == a) {
          continue;
        }
        bound = Larger(bound, term(ep[a], qp[b]));
        ++visited;
        if (done()) {
          return bound;
        }
      }
    } else {
      // Widens the front of both permutations step by step, so pairs of early positions come
      // before those of late ones. For a = 1 the terms are (ep[1], qp[0]), (ep[0], qp[1]) and
      // (ep[1], qp[1]). The two mirrored terms are taken before the budget is tested, so it can be
      // passed by one more.
      for (std::uint32_t j = 0; j <= a; ++j) {
        bound = Larger(bound, term(ep[a], qp[j]));
        ++visited;
        if (j != a) {
          bound = Larger(bound, term(ep[j], qp[a]));
          ++visited;
        }
        if (done()) {
          return bound;
        }
      }
    }
  }
  return bound;
}

// Chooses between the pivot bound and the bound that the distance computes itself. The object may
// be null when the mode doesn't use the distance's own bound; if it is null in the other modes,
// that part counts as 0.
double cPivotTable::ComputeLowerBound(const cPivotTableQuery& state, const cPivotTableEntry& entry,
                                      const cDescriptorObject* object, iDistance& distance,
                                      double radius, const TriGen::cSPModifier* modifier) const {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const auto own = [&] {
    return object != nullptr ? distance.ComputeLowerBound(*state.mQuery, *object, 0) : 0.0;
  };
  switch (metadata.Bounds().mPivotBoundMode) {
    case 0:
      return ComputePivotLowerBound(entry, state, metadata.PivotCount(), modifier, radius);
    case 1:
      return radius > 0.0 ? Larger(0.0, own()) : 0.0;
    case 2: {
      const double triangle =
          ComputePivotLowerBound(entry, state, metadata.PivotCount(), modifier, radius);
      // The distance's own bound is computed only while the triangle bound is below the radius;
      // otherwise it could add nothing to the decision.
      return radius > triangle ? Larger(triangle, own()) : triangle;
    }
    default:
      return 0.0;
  }
}

// The bound used by kNN scans: ComputeLowerBound, the Ptolemaic bound, or the larger of the two.
// Range scans call ComputeLowerBound directly, so the Ptolemaic settings have no effect on them.
// An unknown mode gives 0, so every entry is measured.
double cPivotTable::EntryBound(const cPivotTableQuery& state, const cPivotTableEntry& entry,
                               const cDescriptorObject* object, iDistance& distance, double radius,
                               const TriGen::cSPModifier* modifier) const {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const cBoundSettings& bounds = metadata.Bounds();
  const auto ptolemaic = [&] {
    return ComputePtolemaicLowerBound(entry, state, metadata, bounds.mPairBudget, modifier, radius);
  };
  switch (bounds.mLowerBoundMode) {
    case 0:
      return ComputeLowerBound(state, entry, object, distance, radius, modifier);
    case 1:
      return radius > 0.0 ? Larger(0.0, ptolemaic()) : 0.0;
    case 2: {
      const double bound = ComputeLowerBound(state, entry, object, distance, radius, modifier);
      // The pair search can cost many more steps than the pivot loop, so it runs only when the
      // first bound hasn't reached the radius.
      return bound < radius ? Larger(bound, ptolemaic()) : bound;
    }
    default:
      return 0.0;
  }
}

// ---------------------------------------------------------------------------------------------
// cPivotTable: queries

void cPivotTable::PrepareQuery(const cDescriptorObject& query, iDistance& distance,
                               cPivotTableQuery& state) {
  // Only the address is kept: the query object must outlive the state and all scans that use it.
  state.mQuery = &query;
  PivotDistances(query, distance, state.mPivotDistances);
  // The scale and the permutation are derived from the pivot distances, so these must be computed
  // first. The scale is passed to PruningLimit with the radius.
  state.mPivotScale = LargestOf(state.mPivotDistances, nullptr);
  state.mPermutation.clear();
  if (TableMetadata()->StoresPermutation()) {
    state.mPermutation.resize(state.mPivotDistances.size());
    PermutationOf(state.mPivotDistances.data(),
                  static_cast<std::uint32_t>(state.mPivotDistances.size()),
                  state.mPermutation.data());
  }
}

// Scans blocks firstBlock to endBlock - 1 in two passes per block. The first bounds all entries
// and discards those beyond the k-th distance; the second measures the rest in order of rising
// bound. The heap carries over from block to block, so close neighbours found early prune later
// blocks. The caller holds the table lock, has prepared the state and passes a heap whose limit is
// k.
void cPivotTable::ScankNN(const cPivotTableQuery& state, std::uint32_t k, cResultHeap& heap,
                          iDistance& distance, std::uint32_t firstBlock, std::uint32_t endBlock,
                          const TriGen::cSPModifier* modifier, std::vector<cEntered>* entered) {
  assert(k >= 1 && heap.Limit() == k);
  (void)k;
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint32_t mode = metadata.Bounds().mPivotBoundMode;
  // The distance's own bound needs the entry as an object.
  const bool boundNeedsObject = mode == 1 || mode == 2;
  // The heap holds unmodified distances, while the bounds are formed from modified ones. The k-th
  // distance must go through the same modifier before the two are compared: if the modifier maps
  // 0.25 to 0.5, bounds up to 0.5 have to be visited.
  const auto limitOf = [modifier](double top) {
    return modifier != nullptr ? modifier->Modify(top) : top;
  };
  struct cBoundItem {
    double mBound;
    std::uint32_t mEntry;
  };
  std::vector<cBoundItem> items;
  items.reserve(kAnnouncedBlockEntries + 1);
  cCandidate candidate(metadata.ObjectPersistentSize() - 4);
  cResultItem item;
  std::uint64_t computed = 0;
  double radius = kLargestDistance;
  // What the bounds are formed from: the stored and query pivot distances, modified when asked.
  const double scale =
      modifier != nullptr ? LargestOf(state.mPivotDistances, modifier) : state.mPivotScale;

  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cPivotTableBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    // Taken once per block. The k-th distance may shrink while the block is measured, which makes
    // this limit too generous at worst; the second pass tests again with the current value.
    const bool full = heap.Full();
    if (full) {
      radius = limitOf(heap.Top().mDistance);
    }
    const double limit = PruningLimit(radius, scale);
    const std::uint32_t count = block.Count();
    // Only a message: the block is scanned in full, and the item vector grows beyond its reserved
    // size.
    if (count > kAnnouncedBlockEntries) {
      PrintText("Too much objects in the page!");
    }
    items.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      // The payload is copied only for the modes that need it. The buffer serves one entry at a
      // time, so the second pass loads the entry again.
      const cDescriptorObject* object = boundNeedsObject ? &candidate.Load(block, i) : nullptr;
      const double bound = EntryBound(state, block.Entry(i), object, distance, radius, modifier);
      // The k-th distance only falls during the block: what lies beyond it now is never
      // visited.
      if (full && bound > limit) {
        continue;
      }
      items.push_back({bound, i});
    }
    // Bounds are never NaN (every maximum skips NaN terms): a strict weak order, equal bounds in
    // stored order.
    std::sort(items.begin(), items.end(), [](const cBoundItem& x, const cBoundItem& y) {
      return x.mBound != y.mBound ? x.mBound < y.mBound : x.mEntry < y.mEntry;
    });
    for (const cBoundItem& visit : items) {
      // As the bounds are sorted, the first one beyond the limit ends the block. For k = 1 and
      // bounds 0.1, 0.3 and 0.6, a first measured distance of 0.25 saves the other two
      // computations, leaving rounding aside.
      if (heap.Full() && visit.mBound > PruningLimit(limitOf(heap.Top().mDistance), scale)) {
        break;
      }
      // The threshold is the unmodified k-th distance, since Compute works on unmodified values.
      // Until the heap is full each distance is needed exactly, so early termination stays off.
      distance.mThreshold = heap.Full() && distance.mEarlyTermination ? heap.Top().mDistance : -1.0;
      const double d = distance.Compute(*state.mQuery, candidate.Load(block, visit.mEntry));
      ++computed;
      FillItem(item, block, visit.mEntry, d);
      // Records each item that entered the heap, even if a closer one displaces it later, together
      // with its place in the visiting order. The parallel search needs both to replay the scan.
      if (heap.Add(item) && entered != nullptr) {
        entered->push_back({{b, visit.mBound, visit.mEntry}, item});
      }
    }
  }
  metadata.AddDistanceComputations(computed);
}

// Measures the entries in stored order and collects those within the radius. The radius is fixed,
// so sorting by bound would save nothing and block ranges can be scanned independently.
void cPivotTable::ScanRange(const cPivotTableQuery& state, iDistance& distance,
                            std::uint32_t firstBlock, std::uint32_t endBlock, double radius,
                            std::vector<FlatIndex::cPositionedItem>& hits) {
  cPivotTableMetadata& metadata = *TableMetadata();
  // Held in 64 bits because it is multiplied by the block number below: block 1000000 with 4999
  // entries per block gives a position of 4999000000, beyond 32 bits.
  const std::uint64_t capacity = metadata.GetBlockCapacity();
  const std::uint32_t mode = metadata.Bounds().mPivotBoundMode;
  const bool boundNeedsObject = mode == 1 || mode == 2;
  cCandidate candidate(metadata.ObjectPersistentSize() - 4);
  std::uint64_t computed = 0;
  // An object exactly at the radius stays: its bound may come out a rounding above it.
  const double limit = PruningLimit(radius, state.mPivotScale);
  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cPivotTableBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    for (std::uint32_t i = 0; i < block.Count(); ++i) {
      const cDescriptorObject* object = boundNeedsObject ? &candidate.Load(block, i) : nullptr;
      // Range queries bound without the modifier.
      if (ComputeLowerBound(state, block.Entry(i), object, distance, radius, nullptr) > limit) {
        continue;
      }
      distance.mThreshold = -1.0;
      const double d = distance.Compute(*state.mQuery, candidate.Load(block, i));
      ++computed;
      // The radius is inclusive, and a NaN distance is left out because the comparison fails.
      if (d <= radius) {
        // The position identifies the entry across all blocks: entry 7 of block 2 with a capacity
        // of 4999 becomes 10005. It travels with the hit, since parallel ranges deliver hits in no
        // fixed order.
        hits.push_back({b * capacity + i, {}});
        FillItem(hits.back().mItem, block, i, d);
      }
    }
  }
  metadata.AddDistanceComputations(computed);
}

// Searches a part of the blocks with the caller's heap and distance. It takes no table lock and
// doesn't check for entries, so the caller sees to both and prepares the state first.
void cPivotTable::kNNSearchBlocks(const cPivotTableQuery& state, std::uint32_t k, cResultHeap& heap,
                                  iDistance& distance, std::uint32_t firstBlock,
                                  std::uint32_t endBlock) {
  ScankNN(state, k, heap, distance, firstBlock, endBlock, TableMetadata()->Bounds().mModifier,
          nullptr);
}

// Like kNNSearchBlocks, it relies on the caller for the lock and the prepared state. The result
// isn't cleared here.
void cPivotTable::RangeSearchBlocks(const cPivotTableQuery& state, cResultList& result,
                                    iDistance& distance, std::uint32_t firstBlock,
                                    std::uint32_t endBlock, double radius) {
  std::vector<FlatIndex::cPositionedItem> hits;
  ScanRange(state, distance, firstBlock, endBlock, radius, hits);
  FlatIndex::AppendHits(hits, result);
}

std::uint32_t cPivotTable::kNN(const cDescriptorObject& query, std::uint32_t k, cResultList& result,
                               const TriGen::cSPModifier* modifier) {
  // Cleared before the early returns, so k = 0 and an empty or closed table both leave an empty
  // list. The return value is 0 in every case and tells nothing about success.
  result.SetCount(0);
  if (k == 0) {
    return 0;
  }
  // Held from the check to the end of the scan, so no insertion can change the block count or the
  // entries in between. Queries share the lock with one another.
  cScopedLock lock(Mutex(), /*write=*/false);
  if (!HoldsEntries()) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  cPivotTableQuery state;
  PrepareQuery(query, lease.Distance(), state);
  cResultHeap heap(/*orientation=*/false, k);
  ScankNN(state, k, heap, lease.Distance(), 0, blocks, modifier, nullptr);
  FlatIndex::FillFromHeap(heap, k, result);
  return 0;
}

std::uint32_t cPivotTable::kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                    cResultList* result, const bool* flag) {
  (void)flag;
  const cPivotTableMetadata* metadata = TableMetadata();
  // Metadata may be null here; kNN then decides through HoldsEntries whether there is anything to
  // search.
  return kNN(*query, k, *result, metadata != nullptr ? metadata->Bounds().mModifier : nullptr);
}

// The given modifier replaces the one in the bound settings. Null means unmodified bounds, even
// when the settings name a modifier.
std::uint32_t cPivotTable::kNNQueryWithModifier(const cDescriptorObject* query, std::uint32_t k,
                                                cResultList* result,
                                                const TriGen::cSPModifier* modifier) {
  return kNN(*query, k, *result, modifier);
}

std::uint32_t cPivotTable::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                      const bool* flag, double radius) {
  (void)flag;
  result->SetCount(0);
  cScopedLock lock(Mutex(), /*write=*/false);
  if (!HoldsEntries()) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  cPivotTableQuery state;
  PrepareQuery(*query, lease.Distance(), state);
  std::vector<FlatIndex::cPositionedItem> hits;
  ScanRange(state, lease.Distance(), 0, blocks, radius, hits);
  FlatIndex::AppendSortedHits(hits, *result);
  return 0;
}

// The modifier has no influence on the result: range scans form their bounds from unmodified
// distances and compare the measured distance with the radius as it is.
std::uint32_t cPivotTable::RangeQueryWithModifier(const cDescriptorObject* query,
                                                  cResultList* result,
                                                  const TriGen::cSPModifier* modifier,
                                                  double radius) {
  (void)modifier;
  return cSimilarityIndex::RangeQuery(query, result, radius);
}

// Prepares the state once for all parallel bodies, which afterwards only read it. The caller must
// already hold the table lock and keep it until the bodies have finished.
bool cPivotTable::PrepareParallelQuery(const cDescriptorObject& query, cPivotTableQuery& state) {
  if (!HoldsEntries()) {
    return false;
  }
  // Given back before the bodies take theirs.
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  PrepareQuery(query, lease.Distance(), state);
  return true;
}

std::uint32_t cPivotTable::ParallelkNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                            cResultList* result, int threads) {
  result->SetCount(0);
  // The bodies take no table lock: a reader lock taken again by a worker of this thread could
  // wait behind a writer that waits for this one.
  cScopedLock lock(Mutex(), /*write=*/false);
  cPivotTableQuery state;
  // k is tested first, so a query for nothing computes no pivot distances.
  if (k == 0 || !PrepareParallelQuery(*query, state)) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cPivotTablePartialkNNQuerySearcher searcher(this, &state, k);
  tbb::task_group_context context;
  tbb::parallel_reduce(
      tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)), searcher,
      tbb::auto_partitioner(), context);
  // The heap starts empty and is filled by replaying the recorded items, which gives the same
  // neighbours as the serial query.
  cResultHeap heap(/*orientation=*/false, k);
  searcher.Finish(heap);
  FlatIndex::FillFromHeap(heap, k, *result);
  return 0;
}

std::uint32_t cPivotTable::ParallelRangeQuery(const cDescriptorObject* query, cResultList* result,
                                              int threads, double radius) {
  result->SetCount(0);
  cScopedLock lock(Mutex(), /*write=*/false);
  cPivotTableQuery state;
  if (!PrepareParallelQuery(*query, state)) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  // The searcher keeps pointers to the table and the state, so both must live until
  // parallel_reduce returns.
  cPivotTablePartialRangeQuerySearcher searcher(this, &state, radius);
  tbb::task_group_context context;
  tbb::parallel_reduce(
      tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)), searcher,
      tbb::auto_partitioner(), context);
  searcher.Finish(*result);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Partial searchers

cPivotTablePartialkNNQuerySearcher::cPivotTablePartialkNNQuerySearcher(
    cPivotTable* table, const cPivotTableQuery* state, std::uint32_t k)
    : mK(k), mTable(table), mState(state) {}

void cPivotTablePartialkNNQuerySearcher::Search(std::uint32_t firstBlock, std::uint32_t endBlock) {
  // A heap of its own per range: with valid bounds what enters it is a superset of what enters
  // the serial scan's heap from this range (the serial heap only holds closer items).
  const cPivotTableMetadata& metadata = *mTable->TableMetadata();
  // A lease for each range, since a distance object carries a threshold that the scan changes and
  // so can't be shared between threads.
  cDistancePool::cLease lease(*metadata.DistancePool());
  cResultHeap heap(/*orientation=*/false, mK);
  mTable->ScankNN(*mState, mK, heap, lease.Distance(), firstBlock, endBlock,
                  metadata.Bounds().mModifier, &mEntered);
}

// Order doesn't matter here because Finish sorts the items. Entries are appended, as each body may
// have gathered items from several ranges.
void cPivotTablePartialkNNQuerySearcher::join(cPivotTablePartialkNNQuerySearcher& other) {
  mEntered.insert(mEntered.end(), std::make_move_iterator(other.mEntered.begin()),
                  std::make_move_iterator(other.mEntered.end()));
  other.mEntered.clear();
}

void cPivotTablePartialkNNQuerySearcher::Finish(cResultHeap& heap) {
  // Offered in the serial scan's visiting order, the items the serial scan dropped (or never
  // measured: their bounds, hence their distances, exceed its k-th distance there) are dropped
  // again, and the others change the heap exactly as they did there.
  std::sort(mEntered.begin(), mEntered.end(),
            [](const cPivotTable::cEntered& a, const cPivotTable::cEntered& b) {
              // Must match the visiting order of ScankNN: block, then bound, then entry. Visits
              // (0, 0.4, 7), (1, 0.0, 2) and (0, 0.1, 9) are replayed as (0, 0.1, 9), (0, 0.4, 7)
              // and (1, 0.0, 2). If the sort in ScankNN changes, this one has to change with it,
              // or items at equal distances could be kept differently.
              const cPivotTable::cVisit& x = a.mVisit;
              const cPivotTable::cVisit& y = b.mVisit;
              if (x.mBlock != y.mBlock) {
                return x.mBlock < y.mBlock;
              }
              if (x.mBound != y.mBound) {
                return x.mBound < y.mBound;
              }
              return x.mEntry < y.mEntry;
            });
  for (const cPivotTable::cEntered& entered : mEntered) {
    heap.Add(entered.mItem);
  }
}

cPivotTablePartialRangeQuerySearcher::cPivotTablePartialRangeQuerySearcher(
    cPivotTable* table, const cPivotTableQuery* state, double radius)
    : mRadius(radius), mTable(table), mState(state) {}

// Can be called for several ranges in turn, as ScanRange appends to the hits already gathered. No
// replay is needed as in the kNN search, because whether an entry is a hit depends only on the
// fixed radius.
void cPivotTablePartialRangeQuerySearcher::Search(std::uint32_t firstBlock,
                                                  std::uint32_t endBlock) {
  cDistancePool::cLease lease(*mTable->TableMetadata()->DistancePool());
  mTable->ScanRange(*mState, lease.Distance(), firstBlock, endBlock, mRadius, mHits);
}

void cPivotTablePartialRangeQuerySearcher::join(cPivotTablePartialRangeQuerySearcher& other) {
  mHits.insert(mHits.end(), std::make_move_iterator(other.mHits.begin()),
               std::make_move_iterator(other.mHits.end()));
  other.mHits.clear();
}

// Runs once after the last join, when mHits holds the hits of all ranges. It uses the same final
// step as the serial RangeQuery, so both deliver their hits in the same way.
void cPivotTablePartialRangeQuerySearcher::Finish(cResultList& result) {
  FlatIndex::AppendSortedHits(mHits, result);
}

}  // namespace QEL::Index::PivotTable
