#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/array.h"
#include "foundation/block_cache.h"
#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/distance_pool.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "foundation/lib_string.h"
#include "foundation/results.h"

class cModificationTable;
class cQuerySet;
class cQuerySpectrum;
class spectrometrySettings;

// The precursor-mass filter: the index of program mode 8. Peptides are stored in fixed-size
// blocks of one data chunk like the other flat indexes; once the whole database is stored,
// SortByPrecursorMass rewrites the payloads so that the peptides come in ascending order of
// [M+H]+ by position, and a query finds its candidates by binary search over the positions
// instead of by metric filtering. The candidates of a spectrum's precursor window are scored
// with the modification-aware variant scoring.
//
// Files (in the index directory, named after the index; the extensions of the pivot table, the
// two kinds are told apart by their names only):
//   <name>.mPT      navigation file, lists the two chunks
//   <name>.mPTmeta  chunk 0: the metadata record, rewritten at every close of a writable filter
//   <name>.mPT1     chunk 1: block b at byte offset b x blockSize
//
// Block on disk, little-endian, exactly blockSize bytes (100000 from the builder):
//   0        int32   block id
//   4        uint32  entry count n (at most the capacity (blockSize - 8) / 20: 4999)
//   8        n x 20  entries: int32 object id, uint64 begin, uint64 end (inclusive), a peptide
//                    range of the residue buffer
//   8 + 20n  zeros up to blockSize
// Blocks are filled in id order, so only the last block may be partly filled; position p is
// entry p % capacity of block p / capacity. After the sort the masses are non-decreasing with
// the position, and each position keeps the id it was stored with: the id of a stored peptide
// (0, 1, ... from the FASTA source) is its rank by [M+H]+.
//
// Locks, in this order: the index lock, the block cache's lock, a block's lock, the cache's
// transfer buffer, the multifile. Open, Close, the insertions and the sort hold the index lock
// exclusively; the searches hold it shared and one block at a time, shared.
namespace QEL::Index::PrecursorFilter {

// The metadata record of the filter: the common record of cSimilarityIndexMetadata with the
// header "QEL v1.0 - PrecursorFilter metadata", followed by
//   int32 currentInsertBlock   id of the block that takes the next insertion; -1: a new block
// (60 bytes in all with an empty list). Stored objects are peptides: P = 20 (type 3).
//
// Not persistent: the residue buffer the stored ranges point into, set from the FASTA
// database before the filter opens. A stored range outside it refuses the open.
class cPrecursorFilterMetadata final : public cSimilarityIndexMetadata {
 public:
  static constexpr const char* kHeader = "QEL v1.0 - PrecursorFilter metadata";
  // int32 id and the 16-byte peptide payload.
  static constexpr std::uint32_t kEntrySize = 20;
  // The block size the builder gives every filter: 4999 entries a block.
  static constexpr std::uint32_t kBlockSize = 100000;

  cPrecursorFilterMetadata();

  void Serialize(cByteArray& buffer) const override;
  // Refuses a record whose objects are not peptides or whose currentInsertBlock is neither -1
  // nor the last block.
  [[nodiscard]] bool Deserialize(cByteArray& buffer) override;
  std::uint32_t GetPersistentSize() const override;
  // As the base, with currentInsertBlock := -1. Refuses objects other than 20-byte peptides
  // (the filter reads a peptide from every payload).
  [[nodiscard]] bool SetParameters(std::uint32_t blockSize,
                                   cDescriptorMetadata descriptor) override;
  // The same; the distance identifier is accepted and not used (the filter computes its
  // distances through the variant scoring with the caller's distance).
  [[nodiscard]] bool SetParameters(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                                   int distanceId);

  // (blockSize - 8) / P entries per block: 4999 at 100000 bytes.
  std::uint32_t GetBlockCapacity() const;

  std::int32_t CurrentInsertBlock() const { return mCurrentInsertBlock; }
  void SetCurrentInsertBlock(std::int32_t block) { mCurrentInsertBlock = block; }

  // The residues of the database the stored peptides refer to (not owned; they outlive the
  // filter) and their number. Set before Open and Insert.
  void SetResidues(const char* residues, std::uint64_t count) {
    mResidues = residues;
    mResidueCount = count;
  }
  const char* Residues() const { return mResidues; }
  std::uint64_t ResidueCount() const { return mResidueCount; }
  // Whether [begin, end] (end inclusive; end = begin - 1 is empty) lies inside the residues.
  bool HoldsRange(std::uint64_t begin, std::uint64_t end) const {
    return end < mResidueCount && begin <= end + 1;
  }

 private:
  std::int32_t mCurrentInsertBlock = -1;
  const char* mResidues = nullptr;  // not owned
  std::uint64_t mResidueCount = 0;
};

// One block of the filter in memory. Besides the stored entries it keeps each peptide's
// [M+H]+, computed from the metadata's residues when the entry is added or loaded, so the
// window search compares masses without summing residues. A loaded range outside the residues
// is kept with a NaN mass and flags the block (HoldsForeignRange); the filter refuses to open.
// The block's lock guards everything; the cache sets mBlockId and mMetadata.
class cPrecursorFilterBlock final : public cCacheBlock {
 public:
  void Clear();
  void Serialize(cByteArray& buffer) const;
  // False for a short block or a count above the capacity.
  [[nodiscard]] bool Deserialize(cByteArray& buffer);
  // Appends the object (its id and 16-byte payload) and marks the block dirty. The caller holds
  // the block exclusively and has checked the payload and its range.
  void AddEntry(const cDescriptorObject& object);
  // Replaces the peptide of entry i, its id unchanged, and marks the block dirty (the sort).
  void SetPeptide(std::uint32_t i, std::uint64_t begin, std::uint64_t end, double mass);
  // Makes room for a full block, so filling it never reallocates.
  void Reserve(std::uint32_t capacity);

  std::uint32_t Count() const { return static_cast<std::uint32_t>(mIds.size()); }
  std::int32_t EntryId(std::uint32_t i) const { return mIds[i]; }
  // The 16-byte payload {uint64 begin, uint64 end} of entry i.
  const std::uint8_t* EntryPayload(std::uint32_t i) const { return &mPayloads[16 * i]; }
  std::uint64_t EntryBegin(std::uint32_t i) const;
  std::uint64_t EntryEnd(std::uint32_t i) const;
  // [M+H]+ of entry i in daltons.
  double EntryMass(std::uint32_t i) const { return mMasses[i]; }
  const double* Masses() const { return mMasses.data(); }
  bool HoldsForeignRange() const { return mForeignRanges; }

 private:
  const cPrecursorFilterMetadata& FilterMetadata() const;
  void Append(std::int32_t id, const std::uint8_t* payload);

  std::vector<std::int32_t> mIds;
  std::vector<std::uint8_t> mPayloads;  // 16 bytes per entry
  std::vector<double> mMasses;
  bool mForeignRanges = false;
};

// A run of positions [mFirst, mEnd); empty when mFirst == mEnd.
struct cPositionRange {
  std::uint64_t mFirst = 0;
  std::uint64_t mEnd = 0;
  bool Empty() const { return mEnd <= mFirst; }
  std::uint64_t Count() const { return Empty() ? 0 : mEnd - mFirst; }
};

// The precursor-mass filter.
//
// Calling order: construct the metadata and the filter; SetParameters and SetResidues (the
// metadata); when building: Create, Close, Open (writable), InsertFromSource or BulkLoad,
// SortByPrecursorMass, Close; Open; fill DistancePool() with clones of the search distance;
// any number of concurrent SearchWithModifications calls; Close.
//
// Precursor window: a peptide of [M+H]+ mp (f64, Da) belongs to the window of a query of
// precursor [M+H]+ mq (f32, Da; for a modification-variant slot already lowered by its
// combination's deltas) when |mq - mp| <= t, inclusive, the difference in double, with
// t = `precursorMassTolerance` of LP in daltons or, when `precursorUnits` is 0, that many ppm of
// the larger of mq and mp (as float), computed in single precision. LP is read at every search.
class cPrecursorFilter : public cSimilarityIndex {
 public:
  static constexpr std::uint32_t kPoolSize = 128;
  static constexpr const char* kExtensions = "mPT, mPTmeta, mPT1";
  // Records of one sort chunk: the sort keeps n / kSortChunkRecords + 1 chunks.
  static constexpr std::size_t kSortChunkRecords = 1000000;

  // allocator: the block cache's (null: the global default).
  explicit cPrecursorFilter(iAllocator* allocator = nullptr);
  ~cPrecursorFilter() override;

  // Creates the files and writes the metadata; warns when the list gives no data chunk.
  [[nodiscard]] bool Create(const cString& name, const cString& directoryList,
                            const cString& extensionList, cIndexMetadata* metadata) override;
  // Opens the filter from its navigation file and registers it with its block cache of
  // max(1, cacheBytes / blockSize) slots (preload reads the first blocks). Every block is read
  // once: a damaged block, blocks not filled in order, an entry without an object (id -1), a
  // peptide outside the metadata's residues (a filter of another database) or peptides out of
  // mass order (a filter never sorted, or sorted under other fixed modifications) print one
  // line and fail the open.
  [[nodiscard]] bool Open(const cString& navigationPath, std::uint64_t cacheBytes,
                          cIndexMetadata* metadata, bool readOnly, bool preload);
  // Flushes the blocks and saves the metadata (unless read-only), then closes the files.
  void Close() override;

  std::uint32_t Reserved() const { return 0; }

  // No range query: both return 0 and leave the result list untouched.
  using cSimilarityIndex::RangeQuery;
  std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result,
                           double radius) override;
  std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result, const bool* flag,
                           double radius) override;
  // Not used by the search (program mode 8 calls SearchWithModifications): the at most k
  // peptides of the precursor window of a spectrum query nearest by a pooled clone of the
  // distance pool's distance, computed as (query, peptide) without modifications, ascending,
  // equal distances in position order. Empty without a spectrum query, a pool distance, or for
  // k = 0. Returns 0; the metadata's counter is not changed.
  std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                         cResultList* result) override;
  // Returns 0 and leaves the result list untouched.
  std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k, cResultList* result,
                         const bool* flag) override;

  // Appends the object to the current insertion block (a new block when it is full). False when
  // the filter is not open for writing, or the object is not a peptide payload of P - 4 bytes
  // with an id (not -1) whose range lies inside the metadata's residues. An insertion lighter
  // than the last stored peptide leaves the filter unsorted until SortByPrecursorMass.
  [[nodiscard]] bool Insert(const cDescriptorObject& object);
  // Stores objects[0 .. count - 1] in order, each as Insert does; the distance arrays and the
  // thread count are not used (the filter computes no distance while it is built). False, from
  // the first refused object on, when an object is refused.
  [[nodiscard]] virtual bool BulkInsert(const std::vector<cDescriptorObject>& objects,
                                        std::vector<std::vector<double>>& distances,
                                        std::uint32_t count, int threads);
  // Inserts the objects of the source, ids from firstId up (the source may set its own), count
  // of them (0: all). Prints a dot before every thousandth object. Returns 0, or -1 when an
  // object was refused.
  int InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count,
                       std::int32_t firstId);
  // Pulls the source in batches of batchSize objects into objects (the caller's array of at
  // least batchSize) and stores each batch with BulkInsert, total objects (0: all). The same
  // entries, in the same order with the same ids, as InsertFromSource. Returns 0, or -1 when an
  // object was refused, the batch size is 0 or the array is smaller.
  int BulkLoad(iDescriptorObjectSource* source, std::vector<cDescriptorObject>& objects,
               std::vector<std::vector<double>>& distances, std::uint32_t batchSize, int threads,
               std::uint32_t total);
  void ReservedNoOp() {}

  // Entries stored, as counted when the filter opened and by every insertion since.
  std::uint64_t GetEntryCount() const { return mEntryCount.load(std::memory_order_relaxed); }
  // Whether the masses are non-decreasing with the position.
  bool IsSorted() const;

  // Rewrites the stored payloads in ascending order of [M+H]+, every position keeping its id;
  // equal masses keep their stored order. Prints its progress:
  //   "\nAllocating memory:\n", "\r%.3f" per chunk (i / m), "\nSorting precursor masses:\n",
  //   "\r%.3f" per chunk, "\n", "\r%.3f" per block (b + 1) / B, "\n".
  // Holds every stored peptide in memory as a 24-byte record. Run by the builder after all
  // peptides are stored; false (nothing done) when the filter is not open for writing.
  [[nodiscard]] bool SortByPrecursorMass();

  // The positions whose peptides lie in the precursor window of the spectrum query (its last
  // float is the precursor [M+H]+): every position of the range is inside the window and the
  // positions just outside it are not. Empty for a query that is no spectrum.
  cPositionRange FindPrecursorWindow(const cDescriptorObject& query) const;
  cPositionRange FindPrecursorWindow(float queryMass) const;

  // The query of program mode 8. Scores every peptide of the spectrum's precursor window on
  // which its slot's combination (GetSlotCombination) can be placed with FindBestModifiedVariant
  // (distance: a mass-spectrometry distance the caller holds, normally a slot of
  // DistancePool(); querySet, combinations and settings: the search job's, handed to the
  // scoring) and writes the k nearest into the result list: ascending by distance, equal
  // distances in position order (the lighter peptide first), each item with the entry's id and
  // the peptide's 16-byte payload. The list holds nothing else. k = 0 scores nothing. Returns
  // the number of variant evaluations (saturating at INT32_MAX); the metadata's counter is not
  // changed. Any number of calls run at once, each with its own distance.
  int SearchWithModifications(const cQuerySpectrum& query, std::uint32_t k, cResultList* result,
                              const cQuerySet& querySet,
                              const QEL::cArray<cModificationTable>& combinations,
                              iDistance& distance, const spectrometrySettings& settings);

  // The pool the search application fills with clones of its mode-8 distance (SetPrototype)
  // and from which each query worker takes its distance; the filter itself only uses it in
  // kNNQuery.
  cDistancePool& DistancePool() { return mPool; }

  cPrecursorFilterMetadata* FilterMetadata() const {
    return static_cast<cPrecursorFilterMetadata*>(Metadata());
  }

 protected:
  // Unregisters from the block cache (writing dirty blocks), then saves the metadata unless
  // read-only and closes the files. The caller holds the index lock.
  void CloseFile();

 private:
  // One scored window entry on its way into the result list.
  struct cCandidate {
    double mKey;  // the distance, NaN as +infinity
    double mDistance;
    std::uint64_t mPosition;
    std::int32_t mId;
    std::uint8_t mPayload[16];
  };

  // Reads every block once: structure, ids, ranges, order; sets the entry count, the block
  // masses and the sorted flag. Under the index lock.
  [[nodiscard]] bool VerifyBlocks();
  // Under the index lock (either mode).
  cPositionRange FindWindowLocked(float queryMass) const;
  // The first position whose mass satisfies pred, pred being false for every lighter mass
  // and true for every heavier one; the entry count when none does.
  template <typename Predicate>
  std::uint64_t PartitionPoint(Predicate pred) const;
  double MassAt(std::uint64_t position) const;
  // Calls visit(block, entry, position) for every entry of the range, block by block, each
  // block held shared.
  template <typename Visit>
  void VisitRange(cPositionRange range, Visit visit) const;
  static void AddCandidate(std::vector<cCandidate>& candidates,
                           const cPrecursorFilterBlock& block, std::uint32_t i,
                           std::uint64_t position, double distance);
  static void FillResults(std::vector<cCandidate>& candidates, std::uint32_t k,
                          cResultList& result);

  mutable cBlockCache<cPrecursorFilterBlock> mCache;
  cDistancePool mPool{kPoolSize};
  bool mCacheRegistered = false;
  // Guarded by the index lock: the last mass of every block (the window search bisects them
  // before it reads one block), and whether the masses are in order.
  std::vector<double> mBlockLastMass;
  bool mSorted = true;
  std::atomic<std::uint64_t> mEntryCount{0};
};

}  // namespace QEL::Index::PrecursorFilter
