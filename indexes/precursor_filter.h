#pragma once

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
#include "indexes/peptide_blocks.h"

class cModificationTable;
class cQuerySet;
class cQuerySpectrum;
class spectrometrySettings;
struct cPeptideScore;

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
// Blocks and metadata record as in peptide_blocks.h, 100000-byte blocks from the builder (4999
// entries each): position p is entry p % 4999 of block p / 4999 (with the metadata's capacity in
// place of 4999 for other block sizes). After the sort the masses are
// non-decreasing with the position, and each position keeps the id it was stored with: the id
// of a stored peptide (0, 1, ... from the FASTA source) is its rank by [M+H]+.
//
// Locks, in this order: the index lock, the block cache's lock, a block's lock, the cache's
// transfer buffer, the multifile. Open, Close, the insertions and the sort hold the index lock
// exclusively; the searches hold it shared and one block at a time, shared.
namespace QEL::Index::PrecursorFilter {

// The metadata record of the filter: the record of the flat peptide indexes with the header
// "QEL v1.0 - PrecursorFilter metadata", 60 bytes in all with an empty list.
class cPrecursorFilterMetadata final : public cPeptideIndexMetadata {
 public:
  static constexpr const char* kHeader = "QEL v1.0 - PrecursorFilter metadata";
  // The block size the builder gives every filter: 4999 entries a block.
  static constexpr std::uint32_t kBlockSize = 100000;

  cPrecursorFilterMetadata() : cPeptideIndexMetadata(kHeader, /*scattersResidues=*/true) {}

  using cPeptideIndexMetadata::SetParameters;
  // The distance identifier is accepted and not used (the filter computes its distances
  // through the variant scoring with the caller's distance).
  [[nodiscard]] bool SetParameters(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                                   int distanceId) {
    (void)distanceId;
    return SetParameters(blockSize, descriptor);
  }
};

// One block of the filter in memory: the entries with their cached masses.
using cPrecursorFilterBlock = cPeptideBlock;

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
class cPrecursorFilter : public cPeptideBlockIndex {
 public:
  static constexpr std::uint32_t kPoolSize = 128;
  static constexpr const char* kExtensions = "mPT, mPTmeta, mPT1";
  // Records of one sort chunk: the sort keeps n / kSortChunkRecords + 1 chunks.
  static constexpr std::size_t kSortChunkRecords = 1000000;

  // allocator: the block cache's (null: the global default).
  explicit cPrecursorFilter(iAllocator* allocator = nullptr);

  // Create, Open, Close and Insert: cPeptideBlockIndex. Besides its checks, Open refuses
  // peptides out of mass order (a filter never sorted, or sorted under other fixed
  // modifications) and entries without an object (id -1); Insert refuses objects with id -1.
  // An insertion lighter than the last stored peptide leaves the filter unsorted until
  // SortByPrecursorMass, and a search of an unsorted filter ends the run with a message.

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
  // k = 0. Returns 0; the metadata's counter is not changed. Both forms answer alike (the flag
  // is not read).
  using cSimilarityIndex::kNNQuery;
  std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k, cResultList* result,
                         const bool* flag) override;

  // Stores objects[0 .. count - 1] in order, each as Insert does; the distance arrays and the
  // thread count are not used (the filter computes no distance while it is built). False, from
  // the first refused object on, when an object is refused.
  [[nodiscard]] virtual bool BulkInsert(const std::vector<cDescriptorObject>& objects,
                                        std::vector<std::vector<double>>& distances,
                                        std::uint32_t count, int threads);
  // Inserts the objects of the source, ids from firstId up (the source may set its own), count
  // of them (0: all). Prints a dot before every thousandth object. Returns 0, or -1 when an
  // object was refused.
  int InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count, std::int32_t firstId);
  // Pulls the source in batches of batchSize objects into objects (the caller's array of at
  // least batchSize) and stores each batch with BulkInsert, total objects (0: all). The same
  // entries, in the same order with the same ids, as InsertFromSource. Returns 0, or -1 when an
  // object was refused, the batch size is 0 or the array is smaller.
  int BulkLoad(iDescriptorObjectSource* source, std::vector<cDescriptorObject>& objects,
               std::vector<std::vector<double>>& distances, std::uint32_t batchSize, int threads,
               std::uint32_t total);
  void ReservedNoOp() {}

  // Entries stored, as counted when the filter opened and by every insertion since.
  std::uint64_t GetEntryCount() const { return EntryCount(); }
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
  // changed. Any number of calls run at once, each with its own distance. scored (may be null)
  // receives the score of every peptide scored, in position order (the list is emptied first).
  int SearchWithModifications(const cQuerySpectrum& query, std::uint32_t k, cResultList* result,
                              const cQuerySet& querySet,
                              const QEL::cArray<cModificationTable>& combinations,
                              iDistance& distance, const spectrometrySettings& settings,
                              std::vector<cPeptideScore>* scored = nullptr);

  // The pool the search application fills with clones of its mode-8 distance (SetPrototype)
  // and from which each query worker takes its distance; the filter itself only uses it in
  // kNNQuery.
  cDistancePool& DistancePool() { return mPool; }

  cPrecursorFilterMetadata* FilterMetadata() const {
    return static_cast<cPrecursorFilterMetadata*>(Metadata());
  }

 protected:
  // The mass order: the last mass of every block, and whether the masses ascend.
  // Entries without an object (id -1) are refused: a search must never hand one out.
  bool ReadsMasses() const override { return true; }
  void StartVerify() override;
  bool VerifyBlock(std::uint32_t id, const cBlockFacts& facts) override;
  bool Accepts(const cDescriptorObject& object) const override;
  void Inserted(const cPeptideBlock& block) override;

 private:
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

  cDistancePool mPool{kPoolSize};
  // Guarded by the index lock: the last mass of every block (the window search bisects them
  // before it reads one block), and whether the masses are in order.
  std::vector<double> mBlockLastMass;
  bool mSorted = true;
};

}  // namespace QEL::Index::PrecursorFilter
