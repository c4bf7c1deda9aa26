#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/block_cache.h"
#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "foundation/lib_string.h"

// The storage the flat peptide indexes share (the sequential file, the precursor-mass filter):
// peptides in fixed-size blocks of one data chunk, filled in id order, read and written through
// a block cache, checked against the protein database when the index opens.
//
// Block on disk, little-endian, exactly blockSize bytes:
//   0        int32   block id
//   4        uint32  entry count n (at most the capacity (blockSize - 8) / 20)
//   8        n x 20  entries: int32 object id, uint64 begin, uint64 end (inclusive), a peptide
//                    range of the residue buffer
//   8 + 20n  zeros up to blockSize
// Only the last block may be partly filled; currentInsertBlock (in the metadata) names it, or
// is -1 when it is full. Position p is entry p % capacity of block p / capacity.
//
// Locks, in this order: the index lock, the block cache's lock, a block's lock, the cache's
// transfer buffer, the multifile. Open, Close and Insert hold the index lock exclusively.
namespace QEL::Index {

// The metadata record of a flat peptide index: the common record of cSimilarityIndexMetadata
// with the header of the index kind, followed by
//   int32 currentInsertBlock   id of the block that takes the next insertion; -1: a new block
// Stored objects are peptides: P = 20 (descriptor type 3).
//
// Not persistent: the residue buffer the stored ranges point into, set from the FASTA
// database before the index opens. A stored range outside it refuses the open.
class cPeptideIndexMetadata : public cSimilarityIndexMetadata {
 public:
  // int32 id and the 16-byte peptide payload.
  static constexpr std::uint32_t kEntrySize = 20;

  void Serialize(cByteArray& buffer) const override;
  // Refuses a record of another kind, whose objects are not peptides or whose
  // currentInsertBlock is neither -1 nor the last block.
  [[nodiscard]] bool Deserialize(cByteArray& buffer) override;
  std::uint32_t GetPersistentSize() const override;
  // As the base, with currentInsertBlock := -1. Refuses objects other than 20-byte peptides
  // (the indexes read a peptide from every payload).
  [[nodiscard]] bool SetParameters(std::uint32_t blockSize,
                                   cDescriptorMetadata descriptor) override;

  // (blockSize - 8) / P entries per block.
  std::uint32_t GetBlockCapacity() const;

  std::int32_t CurrentInsertBlock() const { return mCurrentInsertBlock; }
  void SetCurrentInsertBlock(std::int32_t block) { mCurrentInsertBlock = block; }

  // The residues of the database the stored peptides refer to (not owned; they outlive the
  // index) and their number. Set before Open and Insert.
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

 protected:
  // header: the index kind's; first data chunk 1.
  explicit cPeptideIndexMetadata(const char* header);

 private:
  std::int32_t mCurrentInsertBlock = -1;
  const char* mResidues = nullptr;  // not owned
  std::uint64_t mResidueCount = 0;
};

// One block of a flat peptide index in memory. Besides the stored entries it keeps each
// peptide's [M+H]+, computed from the metadata's residues once when the entry is added or
// loaded (and its float rounding, for quick window tests), so the searches read the mass they
// filter on instead of summing residues per query. Entries are kept as parallel arrays so a scan
// walks the masses linearly.
//
// A loaded range outside the metadata's residues is kept with NaN masses and flags the block
// (HoldsForeignRange); the index refuses to open then. The block's lock guards everything;
// the cache sets mBlockId and mMetadata (a cPeptideIndexMetadata).
class cPeptideBlock final : public cCacheBlock {
 public:
  void Clear();
  void Serialize(cByteArray& buffer) const;
  // False for a short block or a count above the capacity.
  [[nodiscard]] bool Deserialize(cByteArray& buffer);
  // Appends the object (its id and 16-byte payload) and marks the block dirty. The caller holds
  // the block exclusively and has checked the payload and its range.
  void AddEntry(const cDescriptorObject& object);
  // Replaces the peptide of entry i, its id unchanged, and marks the block dirty. The caller
  // holds the block exclusively; mass is the range's [M+H]+.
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
  // The masses rounded to float, for the scans' quick window test (half the bytes to read).
  const float* RoughMasses() const { return mRoughMasses.data(); }
  bool HoldsForeignRange() const { return mForeignRanges; }

 private:
  const cPeptideIndexMetadata& PeptideMetadata() const;
  void Append(std::int32_t id, const std::uint8_t* payload);

  std::vector<std::int32_t> mIds;
  std::vector<std::uint8_t> mPayloads;  // 16 bytes per entry
  std::vector<double> mMasses;
  std::vector<float> mRoughMasses;
  bool mForeignRanges = false;
};

// The storage side of a flat peptide index: its block cache, opening with the check of every
// block, insertion in block order, closing.
class cPeptideBlockIndex : public cSimilarityIndex {
 public:
  // Cache slots are counted as blocks of at least this many bytes.
  static constexpr std::uint32_t kMinSlotBytes = 256;

  ~cPeptideBlockIndex() override;

  // Creates the files and writes the metadata; warns when the list gives no data chunk.
  [[nodiscard]] bool Create(const cString& name, const cString& directoryList,
                            const cString& extensionList, cIndexMetadata* metadata) override;
  // Opens the index from its navigation file and registers it with its block cache of
  // max(1, cacheBytes / max(blockSize, 256)) slots (preload reads the first blocks). Every
  // block is read once to check it: a damaged block, blocks not filled in order, a peptide
  // outside the metadata's residues (an index of another database), or what the index kind
  // refuses, print one line and fail the open.
  [[nodiscard]] bool Open(const cString& navigationPath, std::uint64_t cacheBytes,
                          cIndexMetadata* metadata, bool readOnly, bool preload);
  // Flushes the blocks and saves the metadata (unless read-only), then closes the files.
  void Close() override;

  // Appends the object to the current insertion block (a new block when it is full). False when
  // the index is not open for writing, or the object is not a peptide payload of P - 4 bytes
  // whose range lies inside the metadata's residues, or the index kind refuses it. Ids are
  // stored unchanged.
  [[nodiscard]] bool Insert(const cDescriptorObject& object);

  // Entries stored, as counted when the index opened and by every insertion since.
  std::uint64_t EntryCount() const { return mEntryCount.load(std::memory_order_relaxed); }
  cPeptideIndexMetadata* PeptideMetadata() const {
    return static_cast<cPeptideIndexMetadata*>(Metadata());
  }

 protected:
  // allocator: the block cache's (null: the global default); fileKind names the index kind in
  // the warning of Create.
  cPeptideBlockIndex(iAllocator* allocator, const char* fileKind);

  // Unregisters from the block cache (writing dirty blocks), then saves the metadata unless
  // read-only and closes the files. The caller holds the index lock.
  void CloseFile();

  // Hooks of the index kind, called under the index writer lock. Open: StartVerify before the
  // first block, VerifyBlock for every block in id order once the shared checks passed (false,
  // after printing one line, fails the open). Insert: Accepts before anything is stored, then
  // Inserted with the block that took the object, still held exclusively, the new entry its
  // last.
  virtual void StartVerify() {}
  virtual bool VerifyBlock(std::uint32_t id, const cPeptideBlock& block);
  virtual bool Accepts(const cDescriptorObject& object) const;
  virtual void Inserted(const cPeptideBlock& block);

  // Whether the blocks can be read: open, and registered with the cache.
  bool CacheRegistered() const { return mCacheRegistered; }

  mutable cBlockCache<cPeptideBlock> mCache;

 private:
  [[nodiscard]] bool VerifyBlocks();

  const char* mFileKind;  // not owned: a literal
  bool mCacheRegistered = false;
  std::atomic<std::uint64_t> mEntryCount{0};
};

}  // namespace QEL::Index
