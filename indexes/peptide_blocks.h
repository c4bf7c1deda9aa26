#pragma once

#include <array>
#include <atomic>
#include <cmath>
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

// A quick test of peptide masses rounded to float: |mass - mCenter| <= mHalfWidth, in single
// precision (an infinite half width lets every mass through, a NaN centre none). The precursor
// windows of the searches build it wide enough to hold every mass their exact rule accepts.
struct cRoughMassBand {
  float mCenter = 0.0f;     // Da
  float mHalfWidth = 0.0f;  // Da

  bool MayContain(float roughMass) const { return std::fabs(roughMass - mCenter) <= mHalfWidth; }
  // The masses it rejects below and above. Float subtraction rounds monotonically, so over
  // ascending masses the first is true on a prefix and the second on a suffix. (Both tests are
  // evaluated, without a branch.)
  bool Below(float roughMass) const { return (roughMass < mCenter) & !MayContain(roughMass); }
  bool Above(float roughMass) const { return (roughMass > mCenter) & !MayContain(roughMass); }

  // Writes the positions i in [first, count) whose roughMasses[i] may lie in the band to
  // positions (room for count - first) and returns how many. Groups of eight masses are tested
  // together first (a loop the compiler turns into vector compares); almost every group of a
  // realistic window holds none.
  std::uint32_t Candidates(const float* roughMasses, std::uint32_t count, std::uint32_t* positions,
                           std::uint32_t first = 0) const {
    constexpr std::uint32_t kGroup = 8;
    // Ask for every cache line of the block at once rather than one miss after the other.
    for (std::uint32_t p = first; p < count; p += 16) {
      __builtin_prefetch(roughMasses + p);
    }
    std::uint32_t n = 0;
    std::uint32_t i = first;
    for (; i + kGroup <= count; i += kGroup) {
      int any = 0;
      for (std::uint32_t j = 0; j < kGroup; ++j) {
        any |= std::fabs(roughMasses[i + j] - mCenter) <= mHalfWidth ? 1 : 0;
      }
      if (any != 0) {
        for (std::uint32_t j = i; j < i + kGroup; ++j) {
          positions[n] = j;
          n += MayContain(roughMasses[j]) ? 1 : 0;
        }
      }
    }
    for (; i < count; ++i) {
      positions[n] = i;
      n += MayContain(roughMasses[i]) ? 1 : 0;
    }
    return n;
  }
};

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

  // Whether blocks order their entries by mass when they are loaded (not persistent); set by
  // the index when it opens, while no block is in use.
  bool OrdersBlocksByMass() const { return mOrdersBlocksByMass; }
  void SetOrdersBlocksByMass(bool order) { mOrdersBlocksByMass = order; }

  // Whether the stored peptides lie anywhere in the residues rather than in residue order (the
  // precursor filter orders them by mass): loads then ask for the residues ahead.
  bool ScattersResidues() const { return mScattersResidues; }

 protected:
  // header: the index kind's; first data chunk 1.
  explicit cPeptideIndexMetadata(const char* header, bool scattersResidues = false);

 private:
  std::int32_t mCurrentInsertBlock = -1;
  const char* mResidues = nullptr;  // not owned
  std::uint64_t mResidueCount = 0;
  bool mOrdersBlocksByMass = false;
  bool mScattersResidues;
};

// One block of a flat peptide index in memory. Besides the stored entries it keeps each
// peptide's [M+H]+, computed from the metadata's residues once when the entry is added or
// loaded (and its float rounding, for quick window tests), so the searches read the mass they
// filter on instead of summing residues per query. Entries are kept as parallel arrays so a scan
// walks the masses linearly.
//
// A block loaded while its metadata OrdersBlocksByMass also keeps its positions ordered by
// rough mass, so that Candidates finds the entries of a narrow band by a search of a few cache
// lines instead of testing every mass; it still lists them in stored order. Any change of the
// entries drops the order (the block is then tested mass by mass).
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
  // Makes room for the entries a block is about to hold, so filling it rarely reallocates: when
  // capped, at most kReservedEntries at once, as a huge block size must not cost its memory up
  // front; a load, which knows its count, takes exactly that (a cached block is no larger than
  // its entries).
  static constexpr std::uint32_t kReservedEntries = 4096;
  void Reserve(std::uint32_t entries, bool capped = true);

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

  // Writes the positions i in [first, Count()) whose rough mass the band may contain to
  // positions (room for Count() - first), ascending, and returns how many: through the mass
  // order when the block has one and the band holds few of its entries, else by testing every
  // mass. The same positions either way.
  std::uint32_t Candidates(const cRoughMassBand& band, std::uint32_t first,
                           std::uint32_t* positions) const;

 private:
  // How many entries ahead a load asks for the residues its masses will read.
  static constexpr std::uint32_t kResidueLookahead = 16;
  // Bands holding up to this many entries of a block (or a 16th of them) take the mass order.
  static constexpr std::uint32_t kMaxOrderedCandidates = 32;
  // Masses between two fine fences of the mass order (16 floats: one cache line), and the
  // number of top fences, kept in the block itself.
  static constexpr std::size_t kFenceStep = 16;
  static constexpr std::size_t kTopFences = 16;
  // Runs between two top fences up to this long are counted without the fine fences.
  static constexpr std::size_t kDirectRun = 64;

  const cPeptideIndexMetadata& PeptideMetadata() const;
  void Append(std::int32_t id, const std::uint8_t* payload);
  // Orders the positions by rough mass (ties by position), leaving out NaN masses, which no
  // band holds.
  void OrderByMass();
  // The place in the mass order of the first mass the band does not reject as below it.
  std::size_t FirstNotBelow(const cRoughMassBand& band) const;

  // The mass order, which a search reads of every block: first, so it shares the cache lines
  // of the block's lock. Valid while mMassOrdered. mMassIndex holds the mOrderedCount rough
  // masses ascending, then every kFenceStep-th of them (the fine fences); mTopFences every
  // mTopStep-th (mTopStep a multiple of kFenceStep, at most kTopFences of them), so a search
  // reads the top fences, at most a run of fine fences and one or two lines of masses.
  // mOrder[j] is the position of ordered mass j.
  std::vector<float> mMassIndex;
  std::uint32_t mOrderedCount = 0;
  std::uint32_t mTopStep = 0;
  std::uint32_t mTopCount = 0;
  bool mMassOrdered = false;
  std::array<float, kTopFences> mTopFences{};
  std::vector<std::uint32_t> mOrder;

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
  // block is read once to check it, apart from the cache and on every core: a damaged block,
  // blocks not filled in order, a peptide outside the metadata's residues (an index of another
  // database), or what the index kind refuses, print one line and fail the open. With block
  // checksums (an index its build record vouches for) the checksums stand for the entries:
  // only what the index kind needs of each block is read (the last mass), or just the last
  // block when it needs nothing.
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

  // What the open learns of one stored block. Entry indexes are -1 when no entry is meant; the
  // masses are [M+H]+ (NaN when not taken).
  struct cBlockFacts {
    enum class eState { kRead, kReadFailed, kDamaged };
    eState mState = eState::kRead;
    std::uint32_t mCount = 0;
    double mLastMass;
    // With every entry checked:
    std::int64_t mForeignEntry = -1;     // the first outside the residues
    std::int64_t mNoIdEntry = -1;        // the first with id -1
    std::int64_t mDescendingEntry = -1;  // the first lighter than the one before it
    double mFirstMass;
  };

  // Hooks of the index kind, called under the index writer lock. Open: ReadsMasses says whether
  // the checks need the entries' masses; StartVerify comes before the first block, VerifyBlock
  // for every block in id order once the shared checks passed (false, after printing one line,
  // fails the open). Insert: Accepts before anything is stored, then Inserted with the block
  // that took the object, still held exclusively, the new entry its last.
  virtual bool ReadsMasses() const { return false; }
  virtual void StartVerify() {}
  virtual bool VerifyBlock(std::uint32_t id, const cBlockFacts& facts);
  virtual bool Accepts(const cDescriptorObject& object) const;
  virtual void Inserted(const cPeptideBlock& block);

  // Whether the blocks can be read: open, and registered with the cache.
  bool CacheRegistered() const { return mCacheRegistered; }
  // Called by the index kind's constructor: loaded blocks keep their mass order
  // (cPeptideBlock::Candidates) whenever the cache holds every block of the index. Ordering a
  // block costs far more than one scan of it saves; it pays off only over many queries.
  void OrderLoadedBlocksByMass() { mOrderLoadedBlocks = true; }

  mutable cBlockCache<cPeptideBlock> mCache;

 private:
  [[nodiscard]] bool VerifyBlocks();
  // Reads block id from the file (not through the cache) into buffer and takes its facts:
  // every entry's with everyEntry, else only its count and the last mass.
  cBlockFacts ReadFacts(std::uint32_t id, bool everyEntry, bool masses, cByteArray& buffer);

  const char* mFileKind;  // not owned: a literal
  bool mCacheRegistered = false;
  bool mOrderLoadedBlocks = false;
  std::atomic<std::uint64_t> mEntryCount{0};
};

}  // namespace QEL::Index
