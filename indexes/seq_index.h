#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/block_cache.h"
#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/distance_pool.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "foundation/lib_string.h"
#include "foundation/results.h"
#include "indexes/internal/flat_index.h"
#include "indexes/peptide_blocks.h"

namespace QEL::Index {
class cDistanceCache;
}

// The sequential file: the index of program mode 0. Peptides are appended to fixed-size blocks
// of one data chunk; every query reads every block through the block cache and considers every
// stored peptide, pruning nothing but the precursor-mass window of the query.
//
// Files (in the index directory, all named after the index):
//   <name>.mseq      navigation file, lists the two chunks
//   <name>.mseqmeta  chunk 0: the metadata record, rewritten at every close of a writable index
//   <name>.mseqch1   chunk 1: block b at byte offset b x blockSize
//
// Blocks and metadata record as in peptide_blocks.h; entries keep insertion order.
//
// Locks, in this order: the index lock, the block cache's lock, a block's lock, the cache's
// transfer buffer, the multifile. Open, Close and Insert hold the index lock exclusively;
// queries take no index lock, only one block at a time (shared) and one distance-pool slot.
namespace QEL::Index::SeqIndex {

// The metadata record of the sequential file: the record of the flat peptide indexes
// (peptide_blocks.h) with the header "QEL v1.0 - SeqIndex metadata", 53 bytes in all with an
// empty list; 409 entries per block at 8192 bytes.
class cSeqIndexMetadata final : public cPeptideIndexMetadata {
 public:
  static constexpr const char* kHeader = "QEL v1.0 - SeqIndex metadata";

  cSeqIndexMetadata() : cPeptideIndexMetadata(kHeader) {}
};

// One block of the sequential file in memory: the entries with their cached masses, and their
// mass order when the cache holds the whole index.
using cSeqIndexBlock = cPeptideBlock;

// Whether a peptide of [M+H]+ peptideMass (Da) lies in the precursor window of a query of
// [M+H]+ queryMass: |queryMass - peptideMass| <= tolerance, inclusive, the difference taken in
// double. The tolerance is in daltons, or with ppm in parts per million of the larger of the
// two masses, converted in single precision.
inline bool InPrecursorWindow(float queryMass, double peptideMass, float tolerance, bool ppm) {
  if (ppm) {
    const float larger =
        queryMass > static_cast<float>(peptideMass) ? queryMass : static_cast<float>(peptideMass);
    tolerance = tolerance * larger * 1e-6f;
  }
  return std::fabs(static_cast<double>(queryMass) - peptideMass) <= static_cast<double>(tolerance);
}

// The precursor window of one query: InPrecursorWindow, and a quick test in single precision
// against a band that holds every mass the rule accepts, so a scan rejects most peptides by
// reading 4 bytes and comparing once, or finds the few it keeps through a block's mass order.
class cPrecursorWindow {
 public:
  cPrecursorWindow(float queryMass, float tolerance, bool ppm);
  bool Contains(double peptideMass) const {
    return InPrecursorWindow(mQueryMass, peptideMass, mTolerance, mPpm);
  }
  // The quick test alone, on a mass rounded to float: false only for masses the window
  // excludes.
  bool MayContain(float roughMass) const { return mBand.MayContain(roughMass); }
  const cRoughMassBand& Band() const { return mBand; }
  // Writes the positions i < count whose roughMasses[i] may lie in the window to positions
  // (room for count) and returns how many: a scan's inner loop over every mass.
  std::uint32_t Candidates(const float* roughMasses, std::uint32_t count,
                           std::uint32_t* positions) const {
    return mBand.Candidates(roughMasses, count, positions);
  }

 private:
  float mQueryMass;
  float mTolerance;
  bool mPpm;
  cRoughMassBand mBand;  // half width infinite: no quick test
};

class cSeqIndexPartialkNNQuerySearcher;
class cSeqIndexPartialRangeQuerySearcher;

// The sequential file index.
//
// Calling order: construct the metadata and the index; SetParameters and SetResidues (metadata);
// when building: Create, Close, Open, SetQueryDistance, InsertFromSource, Close; Open (and
// SetQueryDistance, unless done before); any number of concurrent queries (at most 128 at a
// time: one pool slot each); Close.
//
// Queries: every stored peptide is a candidate; its [M+H]+ mp is compared with the query's
// precursor [M+H]+ mq (the last float of the spectrum payload) within the tolerance
// `precursorMassTolerance` of LP: with `precursorUnits` 0 in ppm, the tolerance in daltons being
// tol x max(mq, mp as float) x 1e-6 in single precision; otherwise in daltons. A candidate is
// measured when |mq - mp| <= tol (inclusive, the difference in double), and no other: a
// k-nearest-neighbour query answers the k nearest peptides of the window, a range query those of
// the window within the radius. Each query returns the number of distances it computed, and adds
// that number to the metadata's distance-computation counter.
class cSeqIndex : public cPeptideBlockIndex {
 public:
  static constexpr std::uint32_t kPoolSize = 128;
  static constexpr const char* kExtensions = "mseq, mseqmeta, mseqch1";

  // allocator: the block cache's (null: the global default).
  explicit cSeqIndex(iAllocator* allocator = nullptr);

  // Create, Open (which checks every block: damaged blocks, blocks not filled in order, a
  // peptide outside the metadata's residues), Close and Insert: cPeptideBlockIndex.

  std::uint32_t Reserved() const { return 0; }

  // Replaces the pool's clones by clones of the distance (the caller keeps it). False, with a
  // message, when the distance does not accept the metadata's objects. Call after Create or
  // Open (the metadata describes the objects), before the first query and InsertFromSource,
  // while no query runs.
  [[nodiscard]] bool SetQueryDistance(const iDistance& distance);

  // Inserts the objects of the source, ids from firstId up (the source may set its own), count
  // of them (0: all). Prints a dot before every thousandth object, then
  // "CENTROIDS(<radius>): <inserted>". Returns 0, or -1 when an object was refused.
  int InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count, std::int32_t firstId);

  using cSimilarityIndex::kNNQuery;
  using cSimilarityIndex::RangeQuery;
  // The k nearest peptides, ascending by distance, ties in the order the bounded heap gives
  // them (a later peptide never displaces an equal one). With fewer than k measured, the
  // missing positions at the front repeat the nearest one; an empty index or k = 0 gives an
  // empty list. The flag is not read. Every query of an index that is not open answers
  // nothing.
  std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k, cResultList* result,
                         const bool* flag) override;
  // Every peptide of the window within radius (inclusive), ascending by distance, equal
  // distances in stored order. The flag is not read.
  std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result, const bool* flag,
                           double radius) override;
  // The k nearest peptides of each of `count` queries, in one pass over the blocks: each block
  // is taken once for all of them, and each query is scanned as kNNQuery scans it, so results[q]
  // and computed[q] (its distance count) are what kNNQuery(queries[q], k, results[q]) gives.
  void kNNQueries(const cDescriptorObject* const* queries, std::uint32_t count, std::uint32_t k,
                  cResultList* const* results, std::uint32_t* computed);
  // The k farthest peptides, farthest first. Returns 0.
  std::uint32_t kFarthestQuery(const cDescriptorObject* query, std::uint32_t k,
                               cResultList* result);

  // The scans behind the queries, over the peptides of the window in the blocks
  // [firstBlock, endBlock): into a max-heap of limit k (farthest: a min-heap), or appending to a
  // list. Return the number of distances computed. The flags are not read.
  std::uint32_t kNNSearchBlocks(const cDescriptorObject* query, std::uint32_t k, cResultHeap* heap,
                                const bool* flag, std::uint32_t firstBlock, std::uint32_t endBlock,
                                bool farthest);
  std::uint32_t RangeSearchBlocks(const cDescriptorObject* query, cResultList* result,
                                  std::uint32_t firstBlock, std::uint32_t endBlock,
                                  const bool* flag, double radius);

  // One query split over ranges of blocks on TBB workers. The answers equal those of kNNQuery
  // and RangeQuery (same items, same order) whatever the thread count and the split.
  // threads: the expected parallelism, which sets the grain (-1: 4).
  std::uint32_t ParallelkNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                 cResultList* result, int threads);
  std::uint32_t ParallelRangeQuery(const cDescriptorObject* query, cResultList* result, int threads,
                                   double radius);

  // The search entry of one query: the metadata's distance-computation counter set to 0, then
  // queryType 0 a range query and 1 a kNN query, each serial or (parallel non-zero) split over
  // the blocks on `threads` workers; any other type does nothing. Returns what the query
  // returns.
  std::uint32_t Search(const cDescriptorObject* query, cResultList* result, int queryType,
                       std::uint32_t k, int parallel, float radius, int threads);

  // Prints the content of the index (chunks, block parameters, every block and, with
  // withEntries, the ids of its entries) to standard output.
  void Print(bool withEntries);

  cSeqIndexMetadata* SeqMetadata() const { return static_cast<cSeqIndexMetadata*>(Metadata()); }
  // Lower-bound statistics of the last kNN scan (all 0 while lower-bound pruning is off).
  std::uint32_t FalseDismissals() const { return mFalseDismissals.load(); }
  std::uint32_t BoundViolations() const { return mBoundViolations.load(); }
  double LargestBoundGap() const { return mLargestBoundGap.load(); }

 protected:
  // Collect the lower-bound statistics while pruning (off after construction).
  bool mCollectBoundStatistics = false;

 private:
  friend class cSeqIndexPartialkNNQuerySearcher;
  friend class cSeqIndexPartialRangeQuerySearcher;

  // A result item with the position of its peptide in the index: the range results' tie rule
  // (stored order), and the items that entered a heap, which the parallel kNN replays in stored
  // order.
  using cPositionedItem = FlatIndex::cPositionedItem;

  struct cScan;
  struct ckNNQueryScan;
  // One block of a kNN scan for one query; the caller holds the block.
  void ScanBlockkNN(cScan& scan, const cSeqIndexBlock& block, std::uint32_t b, bool farthest,
                    ckNNQueryScan& state);
  // Counts the query's distances in the metadata and stores its lower-bound statistics.
  void FinishkNN(cScan& scan, const ckNNQueryScan& state);
  // The k of the scan is the heap's limit.
  std::uint32_t ScankNN(const cDescriptorObject& query, cResultHeap& heap,
                        std::uint32_t firstBlock, std::uint32_t endBlock, bool farthest,
                        std::vector<cPositionedItem>* entered);
  std::uint32_t ScanRange(const cDescriptorObject& query, std::uint32_t firstBlock,
                          std::uint32_t endBlock, double radius,
                          std::vector<cPositionedItem>& hits);
  // The k nearest (farthest: the k farthest) of the whole index into result.
  std::uint32_t HeapQuery(const cDescriptorObject& query, std::uint32_t k, cResultList& result,
                          bool farthest);
  cDistancePool mPool{kPoolSize};
  // A d-cache of earlier queries: never attached in this system, so every step using it is
  // skipped. Not thread-safe: only for an index queried by one thread.
  cDistanceCache* mDistanceCache = nullptr;  // not owned
  std::atomic<std::uint32_t> mFalseDismissals{0};
  std::atomic<std::uint32_t> mBoundViolations{0};
  std::atomic<double> mLargestBoundGap{0.0};
};

// Body of tbb::parallel_reduce over block ids for ParallelkNNQuery: each range is scanned into
// a heap of its own and what entered it is kept with its position; join gathers them.
class cSeqIndexPartialkNNQuerySearcher {
 public:
  cSeqIndexPartialkNNQuerySearcher(cSeqIndex* index, const cDescriptorObject* query,
                                   std::uint32_t k);
  template <typename Split>
  cSeqIndexPartialkNNQuerySearcher(cSeqIndexPartialkNNQuerySearcher& other, Split)
      : mK(other.mK), mIndex(other.mIndex), mQuery(other.mQuery) {}

  template <typename Range>
  void operator()(const Range& range) {
    Search(range.begin(), range.end());
  }
  void join(cSeqIndexPartialkNNQuerySearcher& other);

  // The k nearest of everything searched, as the serial scan keeps them.
  void Finish(cResultHeap& heap);
  std::uint32_t Computed() const { return mComputed; }

 private:
  void Search(std::uint32_t firstBlock, std::uint32_t endBlock);

  std::uint32_t mK;
  cSeqIndex* mIndex;                // not owned
  const cDescriptorObject* mQuery;  // not owned
  std::vector<cSeqIndex::cPositionedItem> mEntered;
  std::uint32_t mComputed = 0;
};

// Body of tbb::parallel_reduce over block ids for ParallelRangeQuery.
class cSeqIndexPartialRangeQuerySearcher {
 public:
  cSeqIndexPartialRangeQuerySearcher(cSeqIndex* index, const cDescriptorObject* query,
                                     double radius);
  template <typename Split>
  cSeqIndexPartialRangeQuerySearcher(cSeqIndexPartialRangeQuerySearcher& other, Split)
      : mRadius(other.mRadius), mIndex(other.mIndex), mQuery(other.mQuery) {}

  template <typename Range>
  void operator()(const Range& range) {
    Search(range.begin(), range.end());
  }
  void join(cSeqIndexPartialRangeQuerySearcher& other);

  // Every hit in ascending distance, equal distances in stored order.
  void Finish(cResultList& result);
  std::uint32_t Computed() const { return mComputed; }

 private:
  void Search(std::uint32_t firstBlock, std::uint32_t endBlock);

  double mRadius;
  cSeqIndex* mIndex;                // not owned
  const cDescriptorObject* mQuery;  // not owned
  std::vector<cSeqIndex::cPositionedItem> mHits;
  std::uint32_t mComputed = 0;
};

}  // namespace QEL::Index::SeqIndex
