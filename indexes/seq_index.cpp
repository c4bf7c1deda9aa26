#include "indexes/seq_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "distances/distance_cache.h"
#include "foundation/fatal.h"
#include "foundation/runtime.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

namespace QEL::Index::SeqIndex {
namespace {

constexpr std::uint32_t kPayloadSize = cSeqIndexMetadata::kEntrySize - 4;

using FlatIndex::PrintText;

// The precursor window of a query, with the tolerance read from LP when the query starts.
cPrecursorWindow WindowOf(const cDescriptorObject& query) {
  // The spectrum payload ends with its precursor [M+H]+; anything shorter has none, and a NaN
  // mass lets no peptide through.
  float queryMass = std::numeric_limits<float>::quiet_NaN();
  if (query.Size() >= 4) {
    cByteArray bytes;
    bytes.WriteBytes(query.Data() + query.Size() - 4, 4);
    bytes.ResetCursor();
    const bool read = bytes.ReadFloat(queryMass);
    assert(read);
    (void)read;
  }
  assert(LP != nullptr);
  return cPrecursorWindow(queryMass, LP->precursorMassTolerance.value,
                          LP->precursorUnits.value == 0);
}

// The candidate handed to the distance: one object whose 16-byte buffer is reused for every
// entry of a scan.
class cCandidate {
 public:
  cCandidate() { mObject.Resize(kPayloadSize); }
  const cDescriptorObject& Load(const cSeqIndexBlock& block, std::uint32_t i) {
    mObject.SetId(block.EntryId(i));
    std::copy_n(block.EntryPayload(i), kPayloadSize, mObject.Data());
    return mObject;
  }

 private:
  cDescriptorObject mObject;
};

void FillItem(cResultItem& item, const cSeqIndexBlock& block, std::uint32_t i, double distance) {
  item.mObjectId = block.EntryId(i);
  item.mDistance = distance;
  item.mObject.assign(block.EntryPayload(i), block.EntryPayload(i) + kPayloadSize);
}

// Stores the value unless the variable holds it already: every scan ends by storing its
// statistics, and writing an unchanged value would still take the cache line from the other
// threads' cores.
template <typename T>
void StoreIfChanged(std::atomic<T>& variable, T value) {
  if (variable.load(std::memory_order_relaxed) != value) {
    variable.store(value, std::memory_order_relaxed);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cPrecursorWindow

cPrecursorWindow::cPrecursorWindow(float queryMass, float tolerance, bool ppm)
    : mQueryMass(queryMass), mTolerance(tolerance), mPpm(ppm) {
  // A band [low, high] a little wider than the exact rule can ever accept: its double
  // difference is within a relative 2^-52 of the true one, and the ppm tolerance in float
  // within about 2^-21 of t x 1e-6 x the larger mass; the margins are far above both, and
  // above the rounding of the centred test.
  const double q = queryMass;
  const double infinity = std::numeric_limits<double>::infinity();
  double low = -infinity;
  double high = infinity;
  if (q > 0.0) {  // the bounds assume positive masses; a NaN fails the exact rule anyway
    if (ppm) {
      const double r = static_cast<double>(tolerance) * 1e-6 * (1.0 + 2e-5);
      low = q * (1.0 - r);
      high = r < 1.0 ? q / (1.0 - r) : infinity;
    } else {
      low = q - static_cast<double>(tolerance) * (1.0 + 1e-12);
      high = q + static_cast<double>(tolerance) * (1.0 + 1e-12);
    }
  }
  mBand.mCenter = queryMass;
  mBand.mHalfWidth = std::numeric_limits<float>::infinity();
  if (std::isfinite(low) && std::isfinite(high) && high - low < 1e30) {
    // In float: a rounded mass is within 2^-24 of the mass, the centre within 2^-24 of its
    // double, and the float difference within 2^-24 of the true one; 1e-6 of the masses
    // covers all three.
    const double center = 0.5 * (low + high);
    const double half = std::max(0.0, 0.5 * (high - low));
    mBand.mCenter = static_cast<float>(center);
    mBand.mHalfWidth =
        static_cast<float>((half + 1e-6 * (std::fabs(center) + half) + 1e-6) * (1.0 + 1e-6));
  }
}

// ---------------------------------------------------------------------------------------------
// cSeqIndex: storage

cSeqIndex::cSeqIndex(iAllocator* allocator) : cPeptideBlockIndex(allocator, "SeqFile") {
  OrderLoadedBlocksByMass();
}

bool cSeqIndex::SetQueryDistance(const iDistance& distance) {
  const auto* metadata = static_cast<const cSimilarityIndexMetadata*>(Metadata());
  assert(metadata != nullptr);  // after Create or Open
  const cDescriptorMetadata descriptor =
      metadata != nullptr ? metadata->DescriptorMetadata() : cDescriptorMetadata{};
  if (!distance.IsCompatible(&descriptor)) {
    PrintText("\n\nRequested query distance is not compatible with the descriptor metadata!\n");
    return false;
  }
  mPool.SetPrototype(distance);
  return true;
}

int cSeqIndex::InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count,
                                std::int32_t firstId) {
  double maxDistance = 1.0;
  {
    cDistancePool::cLease lease(mPool);
    maxDistance = lease.Slot().mDistance != nullptr ? lease.Distance().mMaxDistance : 1.0;
  }
  const double radius = mCentroidRadius / maxDistance;
  cResultList scratch;
  // In centroid mode an object is kept only when nothing lies within the radius.
  const auto centroid = [&](const cDescriptorObject& object) {
    RangeQuery(&object, &scratch, radius);
    return scratch.Count() == 0;
  };
  return FlatIndex::InsertFromSource(
      *source, count, firstId,
      Metadata() != nullptr ? SeqMetadata()->ObjectPersistentSize() - 4 : kPayloadSize, radius,
      mCentroidMode ? std::function<bool(const cDescriptorObject&)>(centroid) : nullptr,
      [this](const cDescriptorObject& object) { return Insert(object); });
}

void cSeqIndex::Print(bool withEntries) {
  cScopedLock lock(Mutex(), /*write=*/false);
  const cSeqIndexMetadata& metadata = *SeqMetadata();
  std::string text = FlatIndex::ContentHead("SeqFile", Multifile(), metadata.BlockCount(),
                                            metadata.BlockSize(), metadata.ObjectPersistentSize(),
                                            metadata.GetBlockCapacity());
  for (std::uint32_t b = 0; b < metadata.BlockCount(); ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock* block =
        mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/false);
    text += FlatIndex::BlockLine(block->BlockId(), BlockHash());
    if (withEntries) {
      for (std::uint32_t i = 0; i < block->Count(); ++i) {
        text += Format(i == 0 ? "%i" : ", %i", block->EntryId(i));
      }
    }
  }
  PrintText(text);
}

// ---------------------------------------------------------------------------------------------
// cSeqIndex: scans

// What one scan holds for its whole duration: its pool slot, the reused candidate object and
// item, and room for one block's candidate positions.
struct cSeqIndex::cScan {
  explicit cScan(cSeqIndex& index)
      : mMetadata(*index.SeqMetadata()),
        mCapacity(mMetadata.GetBlockCapacity()),
        mLease(index.mPool, /*threadSlot=*/true),
        mDistance(mLease.Distance()),
        mDistanceCache(index.mDistanceCache),
        mPositions(mCapacity) {
    assert(mLease.Slot().mDistance != nullptr);  // SetQueryDistance comes first
  }

  cSeqIndexMetadata& mMetadata;
  const std::uint64_t mCapacity;
  cDistancePool::cLease mLease;
  iDistance& mDistance;
  // Read once: the index's members share cache lines with what other scans write.
  cDistanceCache* const mDistanceCache;  // not owned
  cCandidate mCandidate;
  cResultItem mItem;
  std::vector<std::uint32_t> mPositions;
};

// One query's part of a kNN scan: its window, its heap and what it counted.
struct cSeqIndex::ckNNQueryScan {
  ckNNQueryScan(const cDescriptorObject& query, cResultHeap& heap,
                std::vector<cPositionedItem>* entered)
      : mQuery(query), mWindow(WindowOf(query)), mHeap(heap), mEntered(entered) {}

  const cDescriptorObject& mQuery;
  const cPrecursorWindow mWindow;
  cResultHeap& mHeap;
  std::vector<cPositionedItem>* mEntered;  // not owned; null: not kept
  std::uint32_t mComputed = 0;
  std::uint32_t mFalseDismissals = 0;
  std::uint32_t mBoundViolations = 0;
  double mLargestGap = 0.0;
};

void cSeqIndex::ScanBlockkNN(cScan& scan, const cSeqIndexBlock& block, std::uint32_t b,
                             bool farthest, ckNNQueryScan& state) {
  const cDescriptorObject& query = state.mQuery;
  const cPrecursorWindow& window = state.mWindow;
  cResultHeap& heap = state.mHeap;
  iDistance& distance = scan.mDistance;
  // Lower bounds bound the nearest distances only.
  const bool prune = mLowerBoundPruning && !farthest;
  const double* masses = block.Masses();
  const std::uint64_t first = b * scan.mCapacity;
  // Only peptides of the window are candidates: the k nearest are those of the window, as
  // the precursor-mass filter scores them. (Seeding the heap with the first k stored peptides,
  // whatever their mass, let peptides the candidate filter drops push window peptides out of
  // the k.) The window comes before the pruning steps: what they skip is the same, and the
  // lower-bound statistics count candidates inside the window.
  std::uint32_t* positions = scan.mPositions.data();
  const std::uint32_t n = block.Candidates(window.Band(), 0, positions);
  for (std::uint32_t c = 0; c < n; ++c) {
    const std::uint32_t i = positions[c];
    if (!window.Contains(masses[i])) {
      continue;
    }
    const std::uint64_t position = first + i;
    const cDescriptorObject& object = scan.mCandidate.Load(block, i);
    // Lower-bound pruning, while the heap holds k items.
    if (prune && heap.Full()) {
      const double bound = distance.ComputeLowerBound(query, object, mLowerBoundParameter);
      double exact = 0.0;
      if (mCollectBoundStatistics) {
        exact = distance.Compute(query, object);  // not counted
        if (bound > exact) {
          ++state.mBoundViolations;
        }
        state.mLargestGap = std::max(state.mLargestGap, exact - bound);
      }
      if (bound > heap.Top().mDistance) {
        if (mCollectBoundStatistics && heap.Top().mDistance >= exact) {
          ++state.mFalseDismissals;
        }
        continue;
      }
    }
    if (scan.mDistanceCache != nullptr && heap.Full() &&
        scan.mDistanceCache->GetLowerBound(static_cast<std::uint32_t>(object.Id()),
                                           heap.Top().mDistance) > heap.Top().mDistance) {
      continue;
    }
    if (distance.mEarlyTermination) {
      distance.mThreshold = heap.Full() ? heap.Top().mDistance : -1.0;
    }
    const double d = distance.Compute(query, object);
    ++state.mComputed;
    FillItem(scan.mItem, block, i, d);
    if (heap.Add(scan.mItem) && state.mEntered != nullptr) {
      state.mEntered->push_back({position, scan.mItem});
    }
    if (scan.mDistanceCache != nullptr) {
      scan.mDistanceCache->Insert(static_cast<std::uint32_t>(query.Id()),
                                  static_cast<std::uint32_t>(object.Id()), d);
    }
  }
}

void cSeqIndex::FinishkNN(cScan& scan, const ckNNQueryScan& state) {
  scan.mMetadata.AddDistanceComputations(state.mComputed);
  StoreIfChanged(mFalseDismissals, state.mFalseDismissals);
  StoreIfChanged(mBoundViolations, state.mBoundViolations);
  StoreIfChanged(mLargestBoundGap, state.mLargestGap);
}

std::uint32_t cSeqIndex::ScankNN(const cDescriptorObject& query, cResultHeap& heap,
                                 std::uint32_t firstBlock, std::uint32_t endBlock, bool farthest,
                                 std::vector<cPositionedItem>* entered) {
  cScan scan(*this);
  ckNNQueryScan state(query, heap, entered);
  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    ScanBlockkNN(scan, block, b, farthest, state);
  }
  FinishkNN(scan, state);
  return state.mComputed;
}

void cSeqIndex::kNNQueries(const cDescriptorObject* const* queries, std::uint32_t count,
                           std::uint32_t k, cResultList* const* results,
                           std::uint32_t* computed) {
  for (std::uint32_t q = 0; q < count; ++q) {
    results[q]->SetCount(0);
    computed[q] = 0;
  }
  if (k == 0 || count == 0 || !CacheRegistered()) {
    return;
  }
  if (mDistanceCache != nullptr) {
    // The distance cache follows one query at a time.
    for (std::uint32_t q = 0; q < count; ++q) {
      computed[q] = kNNQuery(queries[q], k, results[q]);
    }
    return;
  }
  std::vector<cResultHeap> heaps;
  std::vector<ckNNQueryScan> states;
  heaps.reserve(count);
  states.reserve(count);
  for (std::uint32_t q = 0; q < count; ++q) {
    heaps.emplace_back(/*orientation=*/false, k);
    states.emplace_back(*queries[q], heaps.back(), nullptr);
  }
  cScan scan(*this);
  const std::uint32_t blocks = SeqMetadata()->BlockCount();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    for (ckNNQueryScan& state : states) {
      ScanBlockkNN(scan, block, b, /*farthest=*/false, state);
    }
  }
  for (std::uint32_t q = 0; q < count; ++q) {
    FinishkNN(scan, states[q]);
    FlatIndex::FillFromHeap(heaps[q], k, *results[q]);
    computed[q] = states[q].mComputed;
  }
}

std::uint32_t cSeqIndex::ScanRange(const cDescriptorObject& query, std::uint32_t firstBlock,
                                   std::uint32_t endBlock, double radius,
                                   std::vector<cPositionedItem>& hits) {
  cScan scan(*this);
  const cPrecursorWindow window = WindowOf(query);
  iDistance& distance = scan.mDistance;
  std::uint32_t computed = 0;
  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    const double* masses = block.Masses();
    const std::uint32_t n = block.Candidates(window.Band(), 0, scan.mPositions.data());
    for (std::uint32_t c = 0; c < n; ++c) {
      const std::uint32_t i = scan.mPositions[c];
      if (!window.Contains(masses[i])) {
        continue;
      }
      const cDescriptorObject& object = scan.mCandidate.Load(block, i);
      if (scan.mDistanceCache != nullptr &&
          scan.mDistanceCache->GetLowerBound(static_cast<std::uint32_t>(object.Id()), radius) >
              radius) {
        continue;
      }
      const double d = distance.Compute(query, object);
      ++computed;
      if (d <= radius) {
        hits.push_back({b * scan.mCapacity + i, {}});
        FillItem(hits.back().mItem, block, i, d);
      }
      if (scan.mDistanceCache != nullptr) {
        scan.mDistanceCache->Insert(static_cast<std::uint32_t>(query.Id()),
                                    static_cast<std::uint32_t>(object.Id()), d);
      }
    }
  }
  scan.mMetadata.AddDistanceComputations(computed);
  return computed;
}

std::uint32_t cSeqIndex::kNNSearchBlocks(const cDescriptorObject* query, std::uint32_t k,
                                         cResultHeap* heap, const bool* flag,
                                         std::uint32_t firstBlock, std::uint32_t endBlock,
                                         bool farthest) {
  (void)flag;
  assert(heap->Limit() == k);
  (void)k;
  return ScankNN(*query, *heap, firstBlock, endBlock, farthest, nullptr);
}

std::uint32_t cSeqIndex::RangeSearchBlocks(const cDescriptorObject* query, cResultList* result,
                                           std::uint32_t firstBlock, std::uint32_t endBlock,
                                           const bool* flag, double radius) {
  (void)flag;
  std::vector<cPositionedItem> hits;
  const std::uint32_t computed = ScanRange(*query, firstBlock, endBlock, radius, hits);
  FlatIndex::AppendHits(hits, *result);
  return computed;
}

std::uint32_t cSeqIndex::HeapQuery(const cDescriptorObject& query, std::uint32_t k,
                                   cResultList& result, bool farthest) {
  result.SetCount(0);
  if (k == 0 || !CacheRegistered()) {
    return 0;
  }
  if (mDistanceCache != nullptr) {
    mDistanceCache->SetQuery(query);
  }
  cResultHeap heap(/*orientation=*/farthest, k);
  const std::uint32_t computed =
      ScankNN(query, heap, 0, SeqMetadata()->BlockCount(), farthest, nullptr);
  FlatIndex::FillFromHeap(heap, k, result);
  return computed;
}

std::uint32_t cSeqIndex::kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                  cResultList* result, const bool* flag) {
  (void)flag;
  return HeapQuery(*query, k, *result, /*farthest=*/false);
}

std::uint32_t cSeqIndex::kFarthestQuery(const cDescriptorObject* query, std::uint32_t k,
                                        cResultList* result) {
  HeapQuery(*query, k, *result, /*farthest=*/true);
  return 0;
}

std::uint32_t cSeqIndex::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                    const bool* flag, double radius) {
  (void)flag;
  result->SetCount(0);
  if (!CacheRegistered()) {
    return 0;
  }
  if (mDistanceCache != nullptr) {
    mDistanceCache->SetQuery(*query);
  }
  std::vector<cPositionedItem> hits;
  const std::uint32_t computed = ScanRange(*query, 0, SeqMetadata()->BlockCount(), radius, hits);
  FlatIndex::AppendSortedHits(hits, *result);
  return computed;
}

std::uint32_t cSeqIndex::ParallelkNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                          cResultList* result, int threads) {
  result->SetCount(0);
  if (!CacheRegistered()) {
    return 0;
  }
  const std::uint32_t blocks = SeqMetadata()->BlockCount();
  if (k == 0 || blocks == 0) {
    return 0;
  }
  cSeqIndexPartialkNNQuerySearcher searcher(this, query, k);
  tbb::task_group_context context;
  tbb::parallel_reduce(tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)),
                       searcher, tbb::auto_partitioner(), context);
  cResultHeap heap(/*orientation=*/false, k);
  searcher.Finish(heap);
  FlatIndex::FillFromHeap(heap, k, *result);
  return searcher.Computed();
}

std::uint32_t cSeqIndex::ParallelRangeQuery(const cDescriptorObject* query, cResultList* result,
                                            int threads, double radius) {
  result->SetCount(0);
  if (!CacheRegistered()) {
    return 0;
  }
  const std::uint32_t blocks = SeqMetadata()->BlockCount();
  if (blocks == 0) {
    return 0;
  }
  cSeqIndexPartialRangeQuerySearcher searcher(this, query, radius);
  tbb::task_group_context context;
  tbb::parallel_reduce(tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)),
                       searcher, tbb::auto_partitioner(), context);
  searcher.Finish(*result);
  return searcher.Computed();
}

// ---------------------------------------------------------------------------------------------
// Parallel searchers

cSeqIndexPartialkNNQuerySearcher::cSeqIndexPartialkNNQuerySearcher(cSeqIndex* index,
                                                                   const cDescriptorObject* query,
                                                                   std::uint32_t k)
    : mK(k), mIndex(index), mQuery(query) {}

void cSeqIndexPartialkNNQuerySearcher::Search(std::uint32_t firstBlock, std::uint32_t endBlock) {
  // A heap of its own per range: what enters it is a superset of what enters the serial scan's
  // heap from this range (an earlier prefix can only make the serial top smaller).
  cResultHeap heap(/*orientation=*/false, mK);
  mComputed +=
      mIndex->ScankNN(*mQuery, heap, firstBlock, endBlock, /*farthest=*/false, &mEntered);
}

void cSeqIndexPartialkNNQuerySearcher::join(cSeqIndexPartialkNNQuerySearcher& other) {
  mEntered.insert(mEntered.end(), std::make_move_iterator(other.mEntered.begin()),
                  std::make_move_iterator(other.mEntered.end()));
  mComputed += other.mComputed;
}

void cSeqIndexPartialkNNQuerySearcher::Finish(cResultHeap& heap) {
  // Offered in stored order, the items the serial scan would have dropped are dropped again
  // and the others change the heap exactly as they did there: the same items in the same
  // places, so the result (ties included) equals the serial query's.
  std::sort(mEntered.begin(), mEntered.end(),
            [](const cSeqIndex::cPositionedItem& a, const cSeqIndex::cPositionedItem& b) {
              return a.mPosition < b.mPosition;
            });
  for (const cSeqIndex::cPositionedItem& entered : mEntered) {
    heap.Add(entered.mItem);
  }
}

cSeqIndexPartialRangeQuerySearcher::cSeqIndexPartialRangeQuerySearcher(
    cSeqIndex* index, const cDescriptorObject* query, double radius)
    : mRadius(radius), mIndex(index), mQuery(query) {}

void cSeqIndexPartialRangeQuerySearcher::Search(std::uint32_t firstBlock, std::uint32_t endBlock) {
  mComputed += mIndex->ScanRange(*mQuery, firstBlock, endBlock, mRadius, mHits);
}

void cSeqIndexPartialRangeQuerySearcher::join(cSeqIndexPartialRangeQuerySearcher& other) {
  mHits.insert(mHits.end(), std::make_move_iterator(other.mHits.begin()),
               std::make_move_iterator(other.mHits.end()));
  mComputed += other.mComputed;
}

void cSeqIndexPartialRangeQuerySearcher::Finish(cResultList& result) {
  FlatIndex::AppendSortedHits(mHits, result);
}

}  // namespace QEL::Index::SeqIndex
