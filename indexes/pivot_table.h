#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "distances/sp_modifier.h"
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

// The pivot table: the flat pivot-based metric index of program mode 1. Every stored object
// keeps its distances to p fixed pivot objects; a query computes its own p pivot distances once
// and bounds the distance to each stored object from below with them (the triangle bound
// max_i |d(o, p_i) - d(q, p_i)|), computing the real distance only where the bound cannot
// exclude the object. The bounds hold for a metric distance: with one that violates the
// triangle inequality the table may miss objects a full scan would find.
//
// Files (in the index directory, all named after the index):
//   <name>.mPT      navigation file, lists the two chunks
//   <name>.mPTmeta  chunk 0: the metadata record (cPivotTableMetadata), rewritten at every close
//                   of a writable table
//   <name>.mPT1     chunk 1: block b at byte offset b x blockSize
//
// Block on disk, little-endian, exactly blockSize bytes:
//   0       int32   block id
//   4       uint32  entry count n (at most the capacity (blockSize - 8) / entry size)
//   8       n entries back to back, each
//             int32 object id, then P - 4 payload bytes      (P: the object persistent size)
//             p x f64 pivot distances, in pivot order      (storage modes 0 and 2)
//             p x uint32 pivot permutation                  (storage modes 1 and 2)
//   ...     zeros up to blockSize
// The entry size is P + 8p (mode 0), P + 4p (mode 1) or P + 12p (mode 2). Blocks are filled in
// id order, so only the last block may be partly filled (or empty after a batch insertion that
// filled its last block exactly); currentInsertBlock names it, or is -1 when it is full.
//
// Locks, in this order: the table's lock, the block cache's lock, a block's lock, the cache's
// transfer buffer, the multifile. Open, Close, Insert and BulkInsert hold the table's lock
// exclusively; queries and the statistics hold it shared. Every distance the table computes, to
// a pivot or to an object, adds 1 to the metadata's distance-computation counter (the pivot
// distance matrix excepted).
namespace QEL::Index::PivotTable {

// What an entry stores besides its object.
inline constexpr std::uint32_t kStoreDistances = 0;    // the p pivot distances
inline constexpr std::uint32_t kStorePermutation = 1;  // the pivot permutation
inline constexpr std::uint32_t kStoreBoth = 2;         // both

// The bounds a kNN scan prunes with. Nothing in the system changes them from their defaults
// (the triangle bound alone); they are set while no query runs.
struct cBoundSettings {
  // 0 pivot bound, 1 Ptolemaic bound, 2 both; any other value: no bound.
  std::uint32_t mLowerBoundMode = 0;
  // Pivot pairs the Ptolemaic bound visits: 0 every unordered pair; 1 and 2 walk the entry's
  // and the query's pivot permutations (storage modes 1 and 2).
  std::uint32_t mPairSelection = 0;
  // Pairs the Ptolemaic bound may visit (it stops once it has visited more).
  std::uint32_t mPairBudget = 10;
  // Applied to the distances inside the kNN bounds when set (not owned; outlives the table).
  const TriGen::cSPModifier* mModifier = nullptr;
  // 0 triangle bound, 1 the distance's own lower bound, 2 both; any other value: no bound.
  std::uint32_t mPivotBoundMode = 0;
};

// The metadata record of the pivot table: the common record of cSimilarityIndexMetadata with
// the header "QEL v1.0 - PivotTable metadata", followed by
//   int32   currentInsertBlock   -1: the next insertion takes a new block
//   uint32  p                    number of pivots
//   uint32  storage mode         0, 1 or 2
//   p x (int32 id, P - 4 payload bytes)   the pivots, copies of indexed objects
//   p x p f64                    pivot distance matrix, row-major (zero diagonal, symmetric)
// Persistent size: the base record + 12 + p x (P + 8p).
//
// Not persistent: the distance (made by Set from a distance id, so whoever opens a table calls
// Set first with the id it was built with), its normaliser, the bound settings, and the residue
// buffer that peptide payloads point into (SetResidues: stored peptides outside it refuse the
// open). Reading checks the record: a storage mode other than 0 to 2, a pivot list or matrix
// longer than the record, blocks too small for one entry, or a currentInsertBlock that is not
// the last block fail the open.
class cPivotTableMetadata final : public cSimilarityIndexMetadata {
 public:
  static constexpr const char* kHeader = "QEL v1.0 - PivotTable metadata";
  static constexpr std::uint32_t kPoolSize = 128;

  cPivotTableMetadata();
  ~cPivotTableMetadata() override;

  void Serialize(cByteArray& buffer) const override;
  [[nodiscard]] bool Deserialize(cByteArray& buffer) override;
  std::uint32_t GetPersistentSize() const override;

  // Sets the block size and the objects' description (block count 0, empty list), p pivots
  // (deep copies of pivots[0 .. p-1]; null: p placeholders of the object size, for a table that
  // is opened and reads its own), the storage mode, a new distance of the factory for distanceId
  // with maxDistance as its normaliser when above 1, a new distance pool of 128 slots (filled
  // when the table opens) and currentInsertBlock -1. False, changing nothing, when the block
  // cannot hold one entry, the storage mode is not 0 to 2, a pivot is not of the object size, or
  // the factory has no distance of that id. A second Set replaces what the first made.
  [[nodiscard]] bool Set(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                         std::int32_t distanceId, const cDescriptorObject* pivots, std::uint32_t p,
                         double maxDistance, std::uint32_t storageMode);
  // The same with a clone of the given distance in place of the factory's (any distance of the
  // library; the caller keeps its own).
  [[nodiscard]] bool Set(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                         const iDistance& distance, const cDescriptorObject* pivots,
                         std::uint32_t p, double maxDistance, std::uint32_t storageMode);

  // The pivot distance matrix under the metadata's distance (the prototype: call it on one
  // thread, before the table opens). Not counted in the distance-computation counter.
  void ComputePivotDistanceMatrix();

  // (blockSize - 8) / EntrySize(), at least 1 once Set or a load succeeded.
  std::uint32_t GetBlockCapacity() const;
  // Bytes of one stored entry: P + 8p, P + 4p or P + 12p by storage mode.
  std::uint32_t EntrySize() const;

  std::int32_t CurrentInsertBlock() const { return mCurrentInsertBlock; }
  void SetCurrentInsertBlock(std::int32_t block) { mCurrentInsertBlock = block; }
  std::uint32_t PivotCount() const { return mPivotCount; }
  std::uint32_t StorageMode() const { return mStorageMode; }
  bool StoresDistances() const { return mStorageMode != kStorePermutation; }
  bool StoresPermutation() const { return mStorageMode != kStoreDistances; }
  const std::vector<cDescriptorObject>& Pivots() const { return mPivots; }
  // d(pivot i, pivot j); 0 while the matrix has not been computed or read.
  double PivotDistance(std::uint32_t i, std::uint32_t j) const {
    return mMatrixOrder == 0 ? 0.0 : mPivotDistanceMatrix[std::size_t{i} * mMatrixOrder + j];
  }
  bool HasPivotDistanceMatrix() const { return mMatrixOrder != 0 || mPivotCount == 0; }

  // The distance made by Set: the prototype of the pool's clones. Initialise it (a
  // mass-spectrometry distance's Init) before the table opens.
  iDistance* Distance() const { return mDistance.get(); }
  cDistancePool* DistancePool() const { return mDistancePool.get(); }
  double MaxDistance() const { return mMaxDistance; }

  cBoundSettings& Bounds() { return mBounds; }
  const cBoundSettings& Bounds() const { return mBounds; }
  // Empty when the storage mode keeps what the bounds read; otherwise what is missing (the
  // table's Open refuses it: every query would silently become a full scan).
  std::string UnservedBound() const;

  // The residues of the database the stored peptide payloads refer to (not owned; they outlive
  // the table). Set before the table opens; without them payloads are not checked.
  void SetResidues(const char* residues, std::uint64_t count) {
    mResidues = residues;
    mResidueCount = count;
  }
  // Whether a payload may be stored: P - 4 bytes and, with residues set and 16-byte peptide
  // payloads, an inclusive range {begin, end} inside them (end = begin - 1 is empty).
  bool HoldsPayload(const std::uint8_t* payload, std::uint32_t size) const;

 private:
  bool SetWith(std::uint32_t blockSize, cDescriptorMetadata descriptor,
               std::unique_ptr<iDistance> distance, const cDescriptorObject* pivots,
               std::uint32_t p, double maxDistance, std::uint32_t storageMode);

  std::int32_t mCurrentInsertBlock = -1;
  std::uint32_t mPivotCount = 0;
  std::uint32_t mStorageMode = kStoreDistances;
  std::vector<cDescriptorObject> mPivots;
  std::vector<double> mPivotDistanceMatrix;  // mMatrixOrder x mMatrixOrder, row-major
  std::uint32_t mMatrixOrder = 0;            // 0: no matrix
  std::unique_ptr<iDistance> mDistance;
  double mMaxDistance = 1.0;
  std::unique_ptr<cDistancePool> mDistancePool;
  cBoundSettings mBounds;
  const char* mResidues = nullptr;  // not owned
  std::uint64_t mResidueCount = 0;
};

// One stored entry, viewed in the block that holds it (valid while the caller holds the block).
struct cPivotTableEntry {
  std::int32_t mObjectId = -1;
  const std::uint8_t* mPayload = nullptr;  // P - 4 bytes
  // p distances to the pivots in pivot order; null when the storage mode keeps none.
  const double* mDistances = nullptr;
  // p pivot indexes by ascending distance; null when the storage mode keeps none.
  const std::uint32_t* mPermutation = nullptr;
};

// One block of the pivot table in memory, its entries kept as parallel arrays (ids, payloads,
// distances, permutations) so that a scan walks them linearly. The block's lock guards it; the
// cache sets mBlockId and mMetadata.
class cPivotTableBlock final : public cCacheBlock {
 public:
  void Clear();
  void Serialize(cByteArray& buffer) const;
  // False for a short block, a count above the capacity or a permutation index outside the
  // pivots.
  [[nodiscard]] bool Deserialize(cByteArray& buffer);
  // Makes room for the entries a block is about to hold, so filling it rarely reallocates: at
  // most kReservedEntries at once, as a huge block size must not cost its memory up front.
  static constexpr std::uint32_t kReservedEntries = 4096;
  void Reserve(std::uint32_t entries);
  // Appends an entry and marks the block dirty: the object's id and payload (P - 4 bytes) and,
  // by the storage mode, its p pivot distances and the permutation they give. The caller holds
  // the block exclusively and has checked the payload.
  void AddEntry(const cDescriptorObject& object, const double* distances);

  std::uint32_t Count() const { return static_cast<std::uint32_t>(mIds.size()); }
  cPivotTableEntry Entry(std::uint32_t i) const;
  std::int32_t EntryId(std::uint32_t i) const { return mIds[i]; }
  const std::uint8_t* EntryPayload(std::uint32_t i) const {
    return mPayloads.data() + std::size_t{i} * mPayloadSize;
  }
  std::uint32_t PayloadSize() const { return mPayloadSize; }

 private:
  const cPivotTableMetadata& TableMetadata() const;
  void Shape();

  std::vector<std::int32_t> mIds;
  std::vector<std::uint8_t> mPayloads;       // mPayloadSize bytes per entry
  std::vector<double> mDistances;            // p per entry (modes 0 and 2)
  std::vector<std::uint32_t> mPermutations;  // p per entry (modes 1 and 2)
  std::uint32_t mPayloadSize = 0;
  std::uint32_t mPivots = 0;
  bool mWithDistances = false;
  bool mWithPermutation = false;
};

// The state of one query, computed once and read by every scan of it (the partial searchers of
// one query share it read-only).
struct cPivotTableQuery {
  const cDescriptorObject* mQuery = nullptr;  // not owned
  // The query's distances to the p pivots, in pivot order, and the largest of them (the
  // magnitude of the bounds' rounding, see PruningLimit).
  std::vector<double> mPivotDistances;
  double mPivotScale = 0.0;
  // The pivot indexes by ascending distance (storage modes 1 and 2 only).
  std::vector<std::uint32_t> mPermutation;
};

class cPivotTablePartialkNNQuerySearcher;
class cPivotTablePartialRangeQuerySearcher;

// The pivot table.
//
// Calling order: construct the metadata and the table; Set (metadata), SetResidues and, when
// building, ComputePivotDistanceMatrix; when building: Create, Close, Open, insertion, Close;
// Open; any number of concurrent queries; Close; delete the metadata and the table.
//
// Results: kNNQuery gives the k nearest objects ascending by distance. Within a block the
// objects are visited in ascending order of their bounds (equal bounds in stored order); an
// object whose distance equals the current k-th distance does not displace it, so among equal
// distances the one met first stays. With fewer than k objects found, the missing positions at
// the front repeat the nearest one; an empty table or k = 0 gives an empty list. RangeQuery
// gives every object within the radius (inclusive), ascending by distance, equal distances in
// stored order. Both return 0: their distance computations are counted only in the metadata's
// counter (p for the query's pivot distances plus one per object measured).
class cPivotTable : public cSimilarityIndex {
 public:
  static constexpr const char* kExtensions = "mPT, mPTmeta, mPT1";
  // Blocks of the builder's size hold at most this many entries; a scan announces bigger ones.
  static constexpr std::uint32_t kAnnouncedBlockEntries = 4999;
  // Entries whose stored pivot distances Open recomputes (p distances each).
  static constexpr std::uint32_t kCheckedEntries = 32;

  // allocator: the block cache's (null: the global default).
  explicit cPivotTable(iAllocator* allocator = nullptr);
  ~cPivotTable() override;

  // Creates the files and writes the metadata; warns when the list gives no data chunk.
  [[nodiscard]] bool Create(const cString& name, const cString& directoryList,
                            const cString& extensionList, cIndexMetadata* metadata) override;
  // Opens the table from its navigation file: reads the metadata (the stored pivot count,
  // pivots, matrix and storage mode replace what Set gave), fills the distance pool with clones
  // of the metadata's distance, and registers with the block cache of max(1, cacheBytes /
  // blockSize) slots (preload reads the first blocks). Every block is read once to check it: a
  // damaged block, blocks not filled in order, or a pivot or entry payload outside the
  // metadata's residues print one line and fail the open, as do bounds that read what the
  // storage mode does not keep (UnservedBound), and stored distances that the
  // metadata's distance does not give again: the pivot distance matrix, recomputed whole, and
  // the pivot distances of kCheckedEntries entries spread over the table (p(p-1)/2 +
  // 32p distances, not counted). Opening an open table closes it first.
  [[nodiscard]] bool Open(const cString& navigationPath, std::uint64_t cacheBytes,
                          cIndexMetadata* metadata, bool readOnly, bool preload);
  // Flushes the blocks and saves the metadata (unless read-only), then closes the files.
  void Close() override;

  std::uint32_t Reserved() const { return 0; }
  void ReservedNoOp() {}

  // The object's distances to the p pivots, in pivot order, each counted in the metadata.
  void ComputeObjectPivotDistances(const cDescriptorObject& object, std::vector<double>& distances);
  // The same for objects[i] into distances[i], i in [begin, end) in increasing order.
  void ComputeObjectPivotDistancesRange(const cDescriptorObject* objects,
                                        std::vector<double>* distances, std::uint32_t begin,
                                        std::uint32_t end);

  // Stores the object (its id unchanged) with its pivot distances in the current insertion
  // block (a new block when there is none). False when the table is not open for writing or the
  // payload may not be stored (cPivotTableMetadata::HoldsPayload).
  [[nodiscard]] bool Insert(const cDescriptorObject& object);
  // Stores objects[0 .. count-1] in order: their pivot distances are computed in parallel into
  // distanceArrays[i] (grain 1000, on the scheduler's threads; threads is not used), then the
  // entries are appended by the calling thread. A block filled up is followed at once by a new
  // one, which becomes the current insertion block. False, storing nothing, when the table is
  // not open for writing or an object may not be stored. Calls must not overlap each other or an
  // Insert.
  [[nodiscard]] bool BulkInsert(const cDescriptorObject* objects,
                                std::vector<double>* distanceArrays, std::uint32_t count,
                                std::uint32_t threads);
  // Inserts the objects of the source, ids from firstId up (the source may set its own), count
  // of them (0: all). Prints a dot before every thousandth object, then
  // "CENTROIDS(<radius>): <inserted>". Returns 0, or -1 when an object was refused or the table
  // is not open.
  int InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count, std::int32_t firstId);
  // Reads the source in batches of `batch` objects into the caller's work space (objects and
  // distanceArrays, each at least batch long) and stores each batch with BulkInsert, total
  // objects in all (0: all). Returns 0; -1 when the table is not open, the batch is below 1 or
  // above the work space, or an object was refused.
  int BulkLoad(iDescriptorObjectSource* source, std::vector<cDescriptorObject>& objects,
               std::vector<std::vector<double>>& distanceArrays, std::int32_t batch,
               std::uint32_t threads, std::uint32_t total);

  using cSimilarityIndex::kNNQuery;
  using cSimilarityIndex::RangeQuery;
  // The flags are not read. See the class comment for the results.
  std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k, cResultList* result,
                         const bool* flag) override;
  std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result, const bool* flag,
                           double radius) override;
  // kNNQuery with the modifier in place of the metadata's inside the bounds, for this call only.
  std::uint32_t kNNQueryWithModifier(const cDescriptorObject* query, std::uint32_t k,
                                     cResultList* result, const TriGen::cSPModifier* modifier);
  // The range bound takes no modifier: the same as RangeQuery.
  std::uint32_t RangeQueryWithModifier(const cDescriptorObject* query, cResultList* result,
                                       const TriGen::cSPModifier* modifier, double radius);

  // One query split over ranges of blocks on TBB workers (the grain is blocks / threads, -1
  // standing for 4, at least 1). With a metric distance and the triangle bound the answers equal
  // those of kNNQuery and RangeQuery (same items, same order) whatever the thread count and the
  // split; the kNN may measure more objects than the serial query. Return 0.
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

  // The query's pivot distances (and, in storage modes 1 and 2, its permutation), computed with
  // the given distance and counted.
  void PrepareQuery(const cDescriptorObject& query, iDistance& distance, cPivotTableQuery& state);
  // The scans behind the queries, over the blocks [firstBlock, endBlock), into a max-heap of
  // limit k (at least 1) or appending to a list. The caller holds the table's lock shared.
  void kNNSearchBlocks(const cPivotTableQuery& state, std::uint32_t k, cResultHeap& heap,
                       iDistance& distance, std::uint32_t firstBlock, std::uint32_t endBlock);
  void RangeSearchBlocks(const cPivotTableQuery& state, cResultList& result, iDistance& distance,
                         std::uint32_t firstBlock, std::uint32_t endBlock, double radius);

  // The bound of an entry by the metadata's pivot bound mode: the triangle bound, the
  // distance's own lower bound of (query, object) (object: the entry as a descriptor object,
  // needed in pivot bound modes 1 and 2 only), or the larger of both.
  double ComputeLowerBound(const cPivotTableQuery& state, const cPivotTableEntry& entry,
                           const cDescriptorObject* object, iDistance& distance, double radius,
                           const TriGen::cSPModifier* modifier) const;
  // max_i |e_i - q_i| over the first p pivots (with a modifier, of the modified distances),
  // returned as soon as a term exceeds the radius; 0 without stored distances or pivots.
  static double ComputePivotLowerBound(const cPivotTableEntry& entry, const cPivotTableQuery& state,
                                       std::uint32_t p, const TriGen::cSPModifier* modifier,
                                       double radius);
  // The largest |q_a e_b - q_b e_a| / d(p_a, p_b) over the pivot pairs the pair selection gives,
  // returned once it exceeds the radius or more than `budget` pairs were visited; 0 when the
  // storage mode lacks what the selection needs.
  static double ComputePtolemaicLowerBound(const cPivotTableEntry& entry,
                                           const cPivotTableQuery& state,
                                           const cPivotTableMetadata& metadata,
                                           std::uint32_t budget,
                                           const TriGen::cSPModifier* modifier, double radius);

  // Analysis of the stored pivot distances (not used by the search). They hold the table's
  // lock shared and may run beside queries (a table that is not open gives nothing);
  // distances are taken as normalised to [0, 1], the bin of d being floor(d x bins), distances
  // of 1 or more counted in the last bin and NaN in none.
  //
  // Index of the smallest distance, the first among equals; -1 when there is none.
  static std::int32_t GetNearestPivot(const std::vector<double>& queryPivotDistances);
  // (p + 1) rows of `bins` counters: row i for pivot i, row p for all pivots together.
  void ComputePivotHistograms(std::vector<std::uint32_t>& histograms, std::uint32_t bins);
  // For each pivot its partner (the least correlated other pivot, the last of equals), and
  // (p + 1) planes of bins x bins counters: plane i counts the pairs (bin of d_i, bin of
  // d_partner(i)) at (i x bins + row) x bins + column, plane p all pivots together. A pivot
  // whose distances are all equal correlates with none (0); with fewer than two entries every
  // correlation is 0. A table of one pivot makes it its own partner.
  void ComputePivotStatistics(std::vector<std::uint32_t>& histograms2D, std::uint32_t bins,
                              std::vector<std::uint32_t>& partners);
  // Estimates of the number of objects within radius of the query from the histograms, each
  // bin weighted by how much of it the ring [q - r, q + r] covers (binWidth: the width of a bin,
  // 1 / bins for the histograms above; rowStride: the counters of a row). The smallest ring
  // mass over the pivots (the largest finite double without pivots); the same over the
  // two-dimensional planes; and objectCount x P with P accumulated pivot by pivot as
  // P + (mass_i / objectCount) x (1 - P).
  static double EstimateRangeCardinality(const std::vector<double>& queryPivotDistances,
                                         const std::vector<std::uint32_t>& histograms,
                                         std::uint32_t rowStride, double radius, double binWidth);
  static double EstimateRangeCardinality2D(const std::vector<double>& queryPivotDistances,
                                           const std::vector<std::uint32_t>& histograms2D,
                                           std::uint32_t bins,
                                           const std::vector<std::uint32_t>& partners,
                                           double radius, double binWidth);
  static double EstimateRangeCardinalityCombined(const std::vector<double>& queryPivotDistances,
                                                 const std::vector<std::uint32_t>& histograms,
                                                 std::uint32_t rowStride, std::uint32_t objectCount,
                                                 double radius, double binWidth);
  // Whether some pivot among the first p gives |e_i - q_i| > radius (with a modifier, of the
  // modified distances); false without stored distances.
  static bool IsExcludedByPivots(const cPivotTableEntry& entry,
                                 const std::vector<double>& queryPivotDistances, std::uint32_t p,
                                 const TriGen::cSPModifier* modifier, double radius);
  // -1, 0 or 1 as *a is below, equal to or above *b (a qsort comparison).
  static int CompareDoubles(const double* a, const double* b);
  // Prints the content of the table to standard output: chunks, block parameters, every block
  // with, when asked, its entries (id, distances, permutation), then the first row and column
  // of the pivot distance matrix.
  void PrintContent(bool withEntries);

  cPivotTableMetadata* TableMetadata() const {
    return static_cast<cPivotTableMetadata*>(Metadata());
  }
  // Entries stored, as counted when the table opened and by every insertion since.
  std::uint64_t EntryCount() const { return mEntryCount.load(std::memory_order_relaxed); }

 private:
  friend class cPivotTablePartialkNNQuerySearcher;
  friend class cPivotTablePartialRangeQuerySearcher;

  // Where a kNN scan met an entry: its block, then its bound, then its place in the block; in
  // this order a serial scan visits the entries it measures.
  struct cVisit {
    std::uint32_t mBlock;
    double mBound;
    std::uint32_t mEntry;
  };
  struct cEntered {
    cVisit mVisit;
    cResultItem mItem;
  };

  void CloseFile();
  // Opens without block checksums: every block's count and peptides, then the pivot distances.
  [[nodiscard]] bool VerifyContent();
  // Opens with them (a table its build record vouches for): the entry count from the last
  // block alone.
  void CountVouchedEntries();
  // Recomputes the pivot distance matrix and the stored pivot distances of kCheckedEntries
  // entries spread over the table with the metadata's distance; a difference beyond rounding
  // prints one line ("... is damaged: ...") and gives false. Not counted.
  [[nodiscard]] bool VerifyPivotDistances();
  // The object's pivot distances with the given distance, counted.
  void PivotDistances(const cDescriptorObject& object, iDistance& distance,
                      std::vector<double>& distances);
  // The bound by the metadata's lower-bound mode (pivot bound, Ptolemaic bound, both).
  double EntryBound(const cPivotTableQuery& state, const cPivotTableEntry& entry,
                    const cDescriptorObject* object, iDistance& distance, double radius,
                    const TriGen::cSPModifier* modifier) const;
  // Under the table's lock, either mode: whether queries have anything to search (an index
  // that is not open answers nothing), and whether the object may be inserted.
  bool HoldsEntries() const;
  bool CanInsert(const cDescriptorObject& object) const;
  void ScankNN(const cPivotTableQuery& state, std::uint32_t k, cResultHeap& heap,
               iDistance& distance, std::uint32_t firstBlock, std::uint32_t endBlock,
               const TriGen::cSPModifier* modifier, std::vector<cEntered>* entered);
  // Range hits carry their stored position (block x capacity + entry).
  void ScanRange(const cPivotTableQuery& state, iDistance& distance, std::uint32_t firstBlock,
                 std::uint32_t endBlock, double radius,
                 std::vector<FlatIndex::cPositionedItem>& hits);
  std::uint32_t kNN(const cDescriptorObject& query, std::uint32_t k, cResultList& result,
                    const TriGen::cSPModifier* modifier);
  // The query state of a parallel search, when there is anything to search. Under the table's
  // lock.
  bool PrepareParallelQuery(const cDescriptorObject& query, cPivotTableQuery& state);
  // Calls visit(id, block) for every block in id order, each held shared while visited, until
  // visit returns false; false then. Under the table's lock, either mode.
  bool ForEachBlock(const std::function<bool(std::uint32_t, const cPivotTableBlock&)>& visit);

  cBlockCache<cPivotTableBlock> mCache;
  bool mCacheRegistered = false;
  std::vector<double> mInsertDistances;  // Insert's scratch, under the exclusive table lock
  std::atomic<std::uint64_t> mEntryCount{0};
};

// Body of the parallel loop of BulkInsert: the pivot distances of objects[i] into
// distanceArrays[i] for the i of each range.
class cPivotTableBulkInsertion {
 public:
  cPivotTableBulkInsertion(cPivotTable* table, const cDescriptorObject* objects,
                           std::uint32_t count, std::vector<double>* distanceArrays)
      : mTable(table), mObjects(objects), mCount(count), mDistanceArrays(distanceArrays) {}

  template <typename Range>
  void operator()(const Range& range) const {
    mTable->ComputeObjectPivotDistancesRange(mObjects, mDistanceArrays, range.begin(), range.end());
  }
  std::uint32_t Count() const { return mCount; }

 private:
  cPivotTable* mTable;                // not owned
  const cDescriptorObject* mObjects;  // not owned
  std::uint32_t mCount;
  std::vector<double>* mDistanceArrays;  // not owned
};

// Body of tbb::parallel_reduce over block ids for ParallelkNNQuery. Each range is scanned into
// a heap of its own, what enters it kept with where it was met; Finish offers everything kept to
// one heap in the serial scan's order, which reproduces the serial heap. The query state is
// shared read-only by all bodies; each range takes its own pooled distance.
class cPivotTablePartialkNNQuerySearcher {
 public:
  cPivotTablePartialkNNQuerySearcher(cPivotTable* table, const cPivotTableQuery* state,
                                     std::uint32_t k);
  template <typename Split>
  cPivotTablePartialkNNQuerySearcher(cPivotTablePartialkNNQuerySearcher& other, Split)
      : mK(other.mK), mTable(other.mTable), mState(other.mState) {}

  template <typename Range>
  void operator()(const Range& range) {
    Search(range.begin(), range.end());
  }
  void Search(std::uint32_t firstBlock, std::uint32_t endBlock);
  void join(cPivotTablePartialkNNQuerySearcher& other);

  // The k nearest of everything searched, as the serial scan keeps them.
  void Finish(cResultHeap& heap);

 private:
  std::uint32_t mK;
  cPivotTable* mTable;             // not owned
  const cPivotTableQuery* mState;  // not owned
  std::vector<cPivotTable::cEntered> mEntered;
};

// Body of tbb::parallel_reduce over block ids for ParallelRangeQuery.
class cPivotTablePartialRangeQuerySearcher {
 public:
  cPivotTablePartialRangeQuerySearcher(cPivotTable* table, const cPivotTableQuery* state,
                                       double radius);
  template <typename Split>
  cPivotTablePartialRangeQuerySearcher(cPivotTablePartialRangeQuerySearcher& other, Split)
      : mRadius(other.mRadius), mTable(other.mTable), mState(other.mState) {}

  template <typename Range>
  void operator()(const Range& range) {
    Search(range.begin(), range.end());
  }
  void Search(std::uint32_t firstBlock, std::uint32_t endBlock);
  void join(cPivotTablePartialRangeQuerySearcher& other);

  // Every hit in ascending distance, equal distances in stored order, appended to result.
  void Finish(cResultList& result);

 private:
  double mRadius;
  cPivotTable* mTable;             // not owned
  const cPivotTableQuery* mState;  // not owned
  std::vector<FlatIndex::cPositionedItem> mHits;
};

}  // namespace QEL::Index::PivotTable
