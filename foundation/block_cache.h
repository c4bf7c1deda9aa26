#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/block_checksums.h"
#include "foundation/byte_array.h"
#include "foundation/fatal.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "foundation/lockable.h"
#include "foundation/multifile.h"
#include "foundation/parallel.h"

namespace QEL::Index {

// Base of every block type a cBlockCache holds (the flat indexes' blocks, the PM-tree's nodes).
//
// A block type derives from it and provides:
//   void Clear();                         empties the entry lists, keeping their storage
//   void Serialize(cByteArray&) const;    appends the block's on-disk form (at most the block
//                                         size of its metadata)
//   [[nodiscard]] bool Deserialize(cByteArray&);
//                                         reads the block at the cursor, mBlockId included;
//                                         false when the bytes are damaged (an entry count above
//                                         the capacity, a short block)
// and is default-constructible unless the cache is given a factory.
//
// mBlockId, mMetadata and mAllocator belong to the cache: they are written only while it holds
// its own lock and the block's lock exclusively (Deserialize sets mBlockId during a load).
// The index marks a block dirty while it holds the block; only the cache clears the flag.
class cCacheBlock : public cLockableObject {
 public:
  cCacheBlock() = default;
  cCacheBlock(const cCacheBlock&) = delete;
  cCacheBlock& operator=(const cCacheBlock&) = delete;

  // Atomic because the PM-tree raises a covering radius under a shared node lock.
  void MarkDirty() { mDirty.store(true, std::memory_order_relaxed); }
  bool IsDirty() const { return mDirty.load(std::memory_order_relaxed); }
  // -1: the slot holds no block.
  std::int32_t BlockId() const { return mBlockId; }
  const cIndexMetadata* Metadata() const { return mMetadata; }
  iAllocator* Allocator() const { return mAllocator; }

 protected:
  ~cCacheBlock() = default;

  std::int32_t mBlockId = -1;
  const cIndexMetadata* mMetadata = nullptr;  // not owned: the owning index's metadata
  iAllocator* mAllocator = nullptr;           // not owned: the cache's

 private:
  template <typename>
  friend class cBlockCache;
  std::atomic<bool> mDirty{false};
};

// One place of the cache. The lookup reads the first cache line only (owner and block id),
// which changes only when the slot is refilled; the stamp, written by hits, has a line of its
// own, and the block's lock and contents lie elsewhere.
template <typename Block>
struct cBlockCacheSlot {
  std::uint32_t mIndex = 0;                 // position in the cache
  std::int32_t mBlockId = -1;               // the block's id, as its mBlockId: -1 empty
  const cLockableObject* mOwner = nullptr;  // not owned: the index the block belongs to
  std::unique_ptr<Block> mBlock;            // never moves while the cache has slots
  bool mOutsideWindow = false;              // the block sits outside its probe window
  alignas(64) std::atomic<std::uint64_t> mStamp{0};  // clock value of the last access
};

// A reader/writer lock for locks taken by many threads for reading and rarely for writing:
// a reader takes one of kShards spin locks, each on a cache line of its own (the shard of its
// thread, so threads reading at once do not pass one line around), a writer takes every shard
// in order. Guards are RAII; a reader never waits for another reader.
class cShardedRwLock {
 public:
  static constexpr std::size_t kShards = 32;

  class cGuard {
   public:
    cGuard(const cShardedRwLock& lock, bool write) : mLock(&lock) {
      if (write) {
        mLock->LockAll();
        mState = kWriter;
      } else {
        mShard = ThreadShard();
        mLock->mShards[mShard].mMutex.lock_shared();
        mState = kReader;
      }
    }
    ~cGuard() { Release(); }
    cGuard(const cGuard&) = delete;
    cGuard& operator=(const cGuard&) = delete;

    // Reader to writer. Other writers may run in between: the caller looks again at what it
    // read.
    void UpgradeToWriter() {
      assert(mState == kReader);
      Release();
      mLock->LockAll();
      mState = kWriter;
    }
    void Release() {
      if (mState == kReader) {
        mLock->mShards[mShard].mMutex.unlock_shared();
      } else if (mState == kWriter) {
        mLock->UnlockAll();
      }
      mState = kNone;
    }

   private:
    enum eState { kNone, kReader, kWriter };
    const cShardedRwLock* mLock;  // not owned
    std::size_t mShard = 0;
    eState mState = kNone;
  };

 private:
  struct alignas(64) cShard {
    tbb::spin_rw_mutex mMutex;
  };

  // Threads are dealt shards in turn as they first take such a lock.
  static std::size_t ThreadShard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }
  void LockAll() const {
    for (cShard& shard : mShards) {
      shard.mMutex.lock();
    }
  }
  void UnlockAll() const {
    for (auto it = mShards.rbegin(); it != mShards.rend(); ++it) {
      it->mMutex.unlock();
    }
  }

  mutable std::array<cShard, kShards> mShards;
};

// A cache of fixed-size blocks shared by the indexes registered with it (its owners), each
// bringing its multifile, metadata and block hash. Indexes never touch their data chunks
// directly: they ask for (owner, block id) and get the block back in memory, locked.
//
// Placement: n slots, fixed by the first owner. A slot and its block are made when a block first
// goes there and given back when a flush or an owner's leaving empties it, so the memory follows
// the blocks cached, whatever n the budget allows; a place without a slot behaves as an empty
// slot in every rule below. Block b lives in the probe window of its home
// slot b mod n: the slots h, h+1, ... up to (h + w) mod n exclusive, taken modulo n, with
// w = max(16, floor((ln n)^2)) (n as a float, the square in double). When w is a multiple of n
// the window is the home slot alone. A miss takes, for a new block, the first empty slot of the
// window, for an existing block the last empty one, and otherwise the least recently used slot
// (smallest stamp, the first from h on ties). A dirty victim is first written to its own
// owner's file. Blocks on disk are exactly the owner's block size, the unused tail zeroed.
//
// Locks, in this order: the index's lock, the cache lock, a block's lock, the transfer buffer's
// lock, the multifile's. Hits run under the shared cache lock (a cShardedRwLock: readers of
// different threads touch different cache lines); a miss upgrades it and does its file I/O under
// the exclusive lock. The cache never waits for a block's lock while it holds
// its own: it try-locks, and when that fails it either waits for the block after releasing the
// cache lock (a hit; polling, so a waiting writer never holds readers back), or takes the next
// victim of the window. A block another thread holds is
// never refilled. When every slot of the window is held, the block goes to the best slot
// outside it, and when every slot of the cache is held, to a new slot; such blocks are still
// found (a map of the blocks outside their windows, looked up after the window), so no block
// is ever cached twice and no request waits on a holder that is itself waiting for the cache.
// A lookup reads at most the probe window and one map entry, however many blocks sit outside.
//
// Stamps order the accesses for the LRU rule. A miss takes the clock's next value; a hit takes
// the next of a run of kStampRun values its thread reserved from the clock, so hits on many
// threads do not all advance one shared counter. One thread's stamps always grow (a miss
// ends the thread's run), so its accesses are ranked exactly; accesses of different threads
// within one run of each other may be ranked in either order.
//
// Register, Unregister, Flush and Preload run while no other thread uses blocks of the owners
// involved (setup and close are single-threaded); they wait for any block still held.
// I/O failures end the process with a one-line message: the index cannot go on without the
// block, and a lost write must never end in success.
template <typename Block>
class cBlockCache {
  static_assert(std::is_base_of_v<cCacheBlock, Block>, "cache blocks derive from cCacheBlock");

 public:
  using BlockFactory = std::function<std::unique_ptr<Block>()>;
  using Slot = cBlockCacheSlot<Block>;

  // A view of one slot, for statistics and tests.
  struct cSlotView {
    const cLockableObject* mOwner;
    std::int32_t mBlockId;
    std::uint64_t mStamp;
    bool mDirty;
  };

  static constexpr std::size_t kTransferReserve = 1 << 20;
  // Clock values a thread reserves at once for the stamps of its hits.
  static constexpr std::uint64_t kStampRun = 256;

  // factory makes the slots' blocks (the PM-tree's nodes take their capacity); without one they
  // are default-constructed.
  explicit cBlockCache(iAllocator* allocator, BlockFactory factory = {})
      : mAllocator(allocator), mFactory(std::move(factory)) {
    assert(mFactory || std::is_default_constructible_v<Block>);
    mTransfer.Reserve(kTransferReserve);
  }
  cBlockCache(const cBlockCache&) = delete;
  cBlockCache& operator=(const cBlockCache&) = delete;
  ~cBlockCache() {
    while (!mOwners.empty()) {
      Unregister(mOwners.back().mKey);
    }
  }

  static std::uint32_t WindowFor(std::uint32_t slots) {
    const double logarithm = std::log(static_cast<double>(static_cast<float>(slots)));
    return std::max<std::uint32_t>(16, static_cast<std::uint32_t>(logarithm * logarithm));
  }
  // Slots of the probe window of a cache of n slots.
  static std::uint32_t ProbeLengthFor(std::uint32_t slots) {
    const std::uint32_t length = WindowFor(slots) % slots;
    return length == 0 ? 1 : length;
  }

  // Registers the index with its own multifile, metadata, block hash and block checksums.
  bool Register(cIndex& owner, std::uint32_t slots, bool readOnly, bool preload) {
    return Register(&owner, &owner.Multifile(), owner.Metadata(), &owner.BlockHash(), slots,
                    readOnly, preload, owner.BlockChecksums());
  }
  // An owner already registered changes nothing. The first owner sizes the cache: max(1, slots)
  // places (no slot is made yet), the window, the clock at 0. preload reads the owners' first
  // blocks. With checksums (they outlive the registration), every block read from the owner's
  // file is compared with its checksum first, and a difference ends the process as a damaged
  // block. Always true.
  bool Register(const cLockableObject* owner, cMultifile* multifile, cIndexMetadata* metadata,
                const cBlockMultifileHash* hash, std::uint32_t slots, bool readOnly, bool preload,
                const cBlockChecksums* checksums = nullptr) {
    assert(owner != nullptr && multifile != nullptr && metadata != nullptr && hash != nullptr);
    cShardedRwLock::cGuard cacheLock(mLock, /*write=*/true);
    if (FindOwner(owner) != nullptr) {
      return true;
    }
    mOwners.push_back({owner, multifile, metadata, hash, checksums});
    if (mOwners.size() == 1) {
      mReadOnly = readOnly;
      mHomeSlots = std::max<std::uint32_t>(1, slots);
      mWindow = WindowFor(mHomeSlots);
      mProbeLength = ProbeLengthFor(mHomeSlots);
      mSlots.clear();
      mOutside.clear();
      mClock.store(0, std::memory_order_relaxed);
      mRunKey.store(NewRunKey(), std::memory_order_relaxed);  // runs of the old clock are void
      mMisses.store(0, std::memory_order_relaxed);
    }
    if (preload) {
      PreloadLocked();
    }
    return true;
  }

  // Writes every dirty block back (all owners' alike) and empties them, empties every slot of
  // the leaving owner, clean ones too (a later index at the same address must not find them),
  // and removes the owner. The last owner leaving frees the slots.
  void Unregister(const cLockableObject* owner) {
    for (unsigned attempt = 0;; ++attempt) {
      Backoff(attempt);
      cShardedRwLock::cGuard cacheLock(mLock, /*write=*/true);
      if (!FlushLocked(/*empty=*/true, owner)) {
        continue;  // a block is still held: let its holder finish
      }
      const auto it = std::find_if(mOwners.begin(), mOwners.end(),
                                   [owner](const cOwner& o) { return o.mKey == owner; });
      if (it != mOwners.end()) {
        mOwners.erase(it);
      }
      if (mOwners.empty()) {
        mSlots.clear();
        mOutside.clear();
        mHomeSlots = 0;
        mWindow = 0;
        mProbeLength = 0;
      }
      return;
    }
  }

  // Writes every dirty block back; with empty set the written blocks leave their slots.
  void Flush(bool empty) {
    for (unsigned attempt = 0;; ++attempt) {
      Backoff(attempt);
      cShardedRwLock::cGuard cacheLock(mLock, /*write=*/true);
      if (FlushLocked(empty, nullptr)) {
        return;
      }
    }
  }

  // Reads the owners' first blocks into empty slots of their windows: each owner gets up to
  // n / owners of its blocks 0, 1, ..., never beyond its block count. With one owner block i
  // goes to slot i. Blocks already cached are left alone.
  void Preload() {
    cShardedRwLock::cGuard cacheLock(mLock, /*write=*/true);
    PreloadLocked();
  }

  // The owner's block with that id, locked through `lock` (shared or exclusive); id -1 asks for
  // a new block, whose id is the owner's block count, the count growing by one. The block stays
  // the caller's until it releases the lock, which it does before it asks this cache for
  // another block, unless no other thread uses the cache. A new block comes back empty and clean.
  Block* GetBlock(cScopedLock& lock, const cLockableObject* owner, std::int32_t id, bool shared) {
    bool newBlock = false;
    bool counted = false;
    for (unsigned attempt = 0;; ++attempt) {
      Backoff(attempt);
      cShardedRwLock::cGuard cacheLock(mLock, /*write=*/false);
      const cOwner* record = FindOwner(owner);
      assert(record != nullptr && mHomeSlots > 0);
      if (attempt == 0) {
        if (id == -1) {
          id = TakeNewId(*record);
          newBlock = true;
        } else {
          CheckId(*record, id);
        }
      }

      if (!newBlock) {
        bool retry = false;
        if (Block* block = LockCached(cacheLock, lock, owner, id, shared, retry)) {
          return block;
        }
        if (retry) {
          continue;
        }
      }

      // Miss or new block. The upgrade may let other threads in first: look again.
      cacheLock.UpgradeToWriter();
      if (!counted) {
        mMisses.fetch_add(1, std::memory_order_relaxed);
        counted = true;
      }
      record = FindOwner(owner);
      if (!newBlock) {
        bool retry = false;
        if (Block* block = LockCached(cacheLock, lock, owner, id, shared, retry)) {
          return block;
        }
        if (retry) {
          continue;
        }
      }
      Slot& victim = TakeVictim(lock, *record, id, newBlock);
      Refill(victim, *record, id, newBlock);
      if (shared) {
        lock.downgrade_to_reader();
      }
      return victim.mBlock.get();
    }
  }

  // Home slots n (0 while no owner is registered), the window w and the probe length.
  std::uint32_t SlotCount() const { return mHomeSlots; }
  std::uint32_t Window() const { return mWindow; }
  std::uint32_t ProbeLength() const { return mProbeLength; }
  std::uint64_t Clock() const { return mClock.load(std::memory_order_relaxed); }
  std::uint64_t Misses() const { return mMisses.load(std::memory_order_relaxed); }
  bool ReadOnly() const { return mReadOnly; }
  // Every slot by position, up to the last slot made: home slots first (a place without a slot
  // shows as empty), then the slots added when the cache was full of held blocks.
  std::vector<cSlotView> Slots() const {
    cShardedRwLock::cGuard cacheLock(mLock, /*write=*/false);
    std::vector<cSlotView> views;
    views.reserve(mSlots.size());
    for (const auto& slot : mSlots) {
      if (!slot) {
        views.push_back({nullptr, -1, 0, false});
        continue;
      }
      views.push_back({slot->mOwner, slot->mBlockId,
                       slot->mStamp.load(std::memory_order_relaxed), slot->mBlock->IsDirty()});
    }
    return views;
  }
  // Slots made so far (each holds a block's memory).
  std::size_t MadeSlotCount() const {
    cShardedRwLock::cGuard cacheLock(mLock, /*write=*/false);
    return static_cast<std::size_t>(
        std::count_if(mSlots.begin(), mSlots.end(), [](const auto& slot) { return slot != nullptr; }));
  }

 private:
  struct cBlockKey {
    const cLockableObject* mOwner;
    std::int32_t mId;
    bool operator==(const cBlockKey& other) const {
      return mOwner == other.mOwner && mId == other.mId;
    }
  };
  struct cBlockKeyHash {
    std::size_t operator()(const cBlockKey& key) const {
      return std::hash<const void*>()(key.mOwner) ^
             (std::hash<std::int32_t>()(key.mId) * 0x9E3779B97F4A7C15ull);
    }
  };

  struct cOwner {
    const cLockableObject* mKey;
    cMultifile* mMultifile;            // not owned
    cIndexMetadata* mMetadata;         // not owned
    const cBlockMultifileHash* mHash;  // not owned
    const cBlockChecksums* mChecksums; // not owned; null: blocks are not compared
  };

  // One slot's ranking as a victim: empty slots first (in the order the rule gives), then by
  // stamp, ties to the slot met first from the home slot.
  struct cCandidate {
    std::uint32_t mSlot;
    bool mOccupied;
    std::uint64_t mRank;
    std::uint32_t mOrder;
    bool operator<(const cCandidate& other) const {
      if (mOccupied != other.mOccupied) {
        return !mOccupied;
      }
      if (mRank != other.mRank) {
        return mRank < other.mRank;
      }
      return mOrder < other.mOrder;
    }
  };

  static void Backoff(unsigned attempt) {
    if (attempt == 0) {
      return;
    }
    if (attempt < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  std::unique_ptr<Block> MakeBlock() const {
    if (mFactory) {
      return mFactory();
    }
    if constexpr (std::is_default_constructible_v<Block>) {
      return std::make_unique<Block>();
    } else {
      return nullptr;
    }
  }

  std::unique_ptr<Slot> NewSlot(std::uint32_t position, const cLockableObject* owner,
                                const cIndexMetadata* metadata) {
    auto slot = std::make_unique<Slot>();
    slot->mIndex = position;
    slot->mOwner = owner;
    slot->mBlock = MakeBlock();
    assert(slot->mBlock != nullptr);
    slot->mBlock->mAllocator = mAllocator;
    slot->mBlock->mMetadata = metadata;
    slot->mBlock->mBlockId = -1;
    return slot;
  }

  // The slot at a position, or null while none was made there (an empty slot). Under the cache
  // lock, either mode.
  Slot* SlotAt(std::uint32_t position) const {
    return position < mSlots.size() ? mSlots[position].get() : nullptr;
  }
  // The slot at a home position, made (empty) when there is none yet. Under the exclusive lock.
  Slot& MakeSlotAt(std::uint32_t position, const cOwner& record) {
    assert(position < mHomeSlots);
    if (position >= mSlots.size()) {
      mSlots.resize(static_cast<std::size_t>(position) + 1);
    }
    if (!mSlots[position]) {
      mSlots[position] = NewSlot(position, record.mKey, record.mMetadata);
    }
    return *mSlots[position];
  }

  const cOwner* FindOwner(const cLockableObject* owner) const {
    for (const cOwner& record : mOwners) {
      if (record.mKey == owner) {
        return &record;
      }
    }
    return nullptr;
  }

  std::string OwnerName(const cOwner& record) const { return record.mMultifile->NavigationPath(); }

  // Whether the block just read into buffer is the one the owner's build wrote (always, without
  // checksums).
  static bool ReadAsWritten(const cOwner& record, std::int32_t id, const cByteArray& buffer) {
    return record.mChecksums == nullptr ||
           record.mChecksums->Matches(static_cast<std::uint32_t>(id), buffer.Data(),
                                      buffer.Size());
  }
  [[noreturn]] void Damaged(const cOwner& record, std::int32_t id) const {
    Fatal(Format("Block %d of index multifile '%s' is damaged!", id, OwnerName(record).c_str()));
  }

  std::int32_t TakeNewId(const cOwner& record) {
    const std::uint32_t id = record.mMetadata->TakeNewBlockId();
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      Fatal(Format("Index multifile '%s' cannot hold more blocks.", OwnerName(record).c_str()));
    }
    return static_cast<std::int32_t>(id);
  }

  // Ids come from the index's own records, which may be damaged: never read past the blocks.
  void CheckId(const cOwner& record, std::int32_t id) const {
    if (id < 0 || static_cast<std::uint32_t>(id) >= record.mMetadata->BlockCount()) {
      Fatal(Format("Block %d of index multifile '%s' does not exist (the index has %u blocks).", id,
                   OwnerName(record).c_str(), record.mMetadata->BlockCount()));
    }
  }

  std::uint32_t HomeSlot(std::int32_t id) const {
    return static_cast<std::uint32_t>(id) % mHomeSlots;
  }

  bool InWindow(std::uint32_t slot, std::int32_t id) const {
    return slot < mHomeSlots && (slot + mHomeSlots - HomeSlot(id)) % mHomeSlots < mProbeLength;
  }

  // Under the cache lock, either mode.
  Slot* Find(const cLockableObject* owner, std::int32_t id) const {
    const std::uint32_t home = HomeSlot(id);
    for (std::uint32_t p = 0; p < mProbeLength; ++p) {
      Slot* slot = SlotAt((home + p) % mHomeSlots);
      if (slot != nullptr && slot->mBlockId == id && slot->mOwner == owner) {
        return slot;
      }
    }
    if (!mOutside.empty()) {
      const auto found = mOutside.find({owner, id});
      if (found != mOutside.end()) {
        return found->second;
      }
    }
    return nullptr;
  }

  // The stamp of a hit, from the thread's run (see the class comment); any lock state.
  void Touch(Slot& slot) {
    const std::uint64_t key = mRunKey.load(std::memory_order_relaxed);
    cStampRun& run = ThreadRuns()[key % kRunsPerThread];
    if (run.mKey != key || run.mNext == run.mEnd) {
      run.mKey = key;
      run.mNext = mClock.fetch_add(kStampRun, std::memory_order_relaxed);
      run.mEnd = run.mNext + kStampRun;
    }
    slot.mStamp.store(run.mNext++, std::memory_order_relaxed);
  }
  // The stamp of a miss, from the clock itself; ends the thread's run, so its later hits rank
  // above. Under the exclusive cache lock.
  void TouchRefilled(Slot& slot) {
    slot.mStamp.store(mClock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    const std::uint64_t key = mRunKey.load(std::memory_order_relaxed);
    cStampRun& run = ThreadRuns()[key % kRunsPerThread];
    if (run.mKey == key) {
      run.mNext = run.mEnd;
    }
  }

  struct cStampRun {
    std::uint64_t mKey = 0;  // the cache clock it came from; 0: none
    std::uint64_t mNext = 0;
    std::uint64_t mEnd = 0;
  };
  static constexpr std::size_t kRunsPerThread = 8;
  // Per thread, for every cache: runs are told apart by key (a process-wide serial number of
  // a cache's clock), never by the cache's address, which a later cache may reuse.
  static std::array<cStampRun, kRunsPerThread>& ThreadRuns() {
    thread_local std::array<cStampRun, kRunsPerThread> runs;
    return runs;
  }
  static std::uint64_t NewRunKey() {
    static std::atomic<std::uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Under the cache lock, either mode: the cached block, locked into `lock`. When another thread
  // holds it, releases the cache lock and waits for it; should the slot have been refilled
  // meanwhile, sets retry and returns null. Null without retry when the block is not cached.
  Block* LockCached(cShardedRwLock::cGuard& cacheLock, cScopedLock& lock,
                    const cLockableObject* owner,
                    std::int32_t id, bool shared, bool& retry) {
    Slot* slot = Find(owner, id);
    if (slot == nullptr) {
      return nullptr;
    }
    if (TryLockBlock(lock, slot->mBlock->Mutex(), shared)) {
      Touch(*slot);
      return slot->mBlock.get();
    }
    cacheLock.Release();
    if (WaitForBlock(lock, *slot, owner, id, shared)) {
      return slot->mBlock.get();
    }
    retry = true;
    return nullptr;
  }

  // Waits for a held block without the cache lock, then checks that the slot still holds it.
  // It polls rather than queueing on the block's lock: a queued writer would hold back every
  // later reader, and a reader holding another block that this block's holder waits for would
  // then wait for ever.
  bool WaitForBlock(cScopedLock& lock, Slot& slot, const cLockableObject* owner, std::int32_t id,
                    bool shared) {
    for (unsigned attempt = 1; !TryLockBlock(lock, slot.mBlock->Mutex(), shared); ++attempt) {
      Backoff(attempt);
    }
    if (slot.mOwner == owner && slot.mBlock->mBlockId == id) {
      Touch(slot);
      return true;
    }
    lock.release();
    return false;
  }

  // Ranks the slots of `mCandidates` and returns the first one whose block try-locks
  // exclusively into `lock`, or null. A place without a slot gets one, which nobody holds.
  Slot* TryCandidates(cScopedLock& lock, const cOwner& record) {
    std::sort(mCandidates.begin(), mCandidates.end());
    for (const cCandidate& candidate : mCandidates) {
      Slot* slot = SlotAt(candidate.mSlot);
      if (slot == nullptr) {
        slot = &MakeSlotAt(candidate.mSlot, record);
      }
      if (TryLockBlock(lock, slot->mBlock->Mutex(), /*shared=*/false)) {
        return slot;
      }
    }
    return nullptr;
  }

  void AddCandidate(std::uint32_t slotIndex, std::uint32_t order, bool newBlock) {
    const Slot* slot = SlotAt(slotIndex);
    const bool occupied = slot != nullptr && slot->mBlockId != -1;
    // Empty slots: the first for a new block, the last for an existing one.
    std::uint64_t rank = newBlock ? order : std::numeric_limits<std::uint32_t>::max() - order;
    if (occupied) {
      rank = slot->mStamp.load(std::memory_order_relaxed);
    }
    mCandidates.push_back({slotIndex, occupied, rank, order});
  }

  // Under the exclusive cache lock: the slot to refill, its block locked exclusively.
  Slot& TakeVictim(cScopedLock& lock, const cOwner& record, std::int32_t id, bool newBlock) {
    const std::uint32_t home = HomeSlot(id);
    mCandidates.clear();
    for (std::uint32_t p = 0; p < mProbeLength; ++p) {
      AddCandidate((home + p) % mHomeSlots, p, newBlock);
    }
    if (Slot* slot = TryCandidates(lock, record)) {
      return *slot;
    }
    // Every slot of the window is held: the slots made elsewhere, and the place without a slot
    // that the empty-slot rule would take first (nobody holds it, so the others need not be
    // ranked).
    mCandidates.clear();
    const auto homeSlots = static_cast<std::uint32_t>(std::min<std::size_t>(mHomeSlots, mSlots.size()));
    for (std::uint32_t i = 0; i < homeSlots; ++i) {
      const std::uint32_t p = (i + mHomeSlots - home) % mHomeSlots;
      if (mSlots[i] && p >= mProbeLength) {
        AddCandidate(i, p, newBlock);
      }
    }
    for (std::uint32_t i = mHomeSlots; i < mSlots.size(); ++i) {
      AddCandidate(i, i, newBlock);
    }
    AddUnmadeCandidate(home, newBlock);
    if (Slot* slot = TryCandidates(lock, record)) {
      return *slot;
    }
    // Every slot of the cache is held: one more.
    assert(mSlots.size() >= mHomeSlots);
    mSlots.push_back(NewSlot(static_cast<std::uint32_t>(mSlots.size()), record.mKey,
                             record.mMetadata));
    Slot& slot = *mSlots.back();
    const bool locked = TryLockBlock(lock, slot.mBlock->Mutex(), /*shared=*/false);
    assert(locked);
    (void)locked;
    return slot;
  }

  // Outside the window of home, the place without a slot that comes first in the probe order
  // (a new block) or last (an existing one), as a candidate; none when every place has one. The
  // walk passes only places with slots, so it is bounded by the slots made.
  void AddUnmadeCandidate(std::uint32_t home, bool newBlock) {
    if (mHomeSlots <= mProbeLength) {
      return;
    }
    const std::uint32_t steps = mHomeSlots - mProbeLength;
    for (std::uint32_t step = 0; step < steps; ++step) {
      const std::uint32_t p = newBlock ? mProbeLength + step : mHomeSlots - 1 - step;
      const std::uint32_t position = (home + p) % mHomeSlots;
      if (SlotAt(position) == nullptr) {
        AddCandidate(position, p, newBlock);
        return;
      }
    }
  }

  // Enters the slot into the map of blocks outside their windows, under the owner and id it
  // holds, or takes it out; it must leave the map before it is given another block. Under the
  // exclusive cache lock.
  void SetOutsideWindow(Slot& slot, bool outside) {
    if (slot.mOutsideWindow == outside) {
      return;
    }
    slot.mOutsideWindow = outside;
    if (outside) {
      mOutside.emplace(cBlockKey{slot.mOwner, slot.mBlockId}, &slot);
    } else {
      mOutside.erase(cBlockKey{slot.mOwner, slot.mBlockId});
    }
  }

  // Under the exclusive cache lock, with the victim's block held exclusively.
  void Refill(Slot& slot, const cOwner& record, std::int32_t id, bool newBlock) {
    Block& block = *slot.mBlock;
    SetOutsideWindow(slot, false);
    {
      cScopedLock transfer(mTransfer.Mutex(), /*write=*/true);
      WriteBack(slot, /*empty=*/false);
      block.Clear();
      block.mMetadata = record.mMetadata;
      block.mAllocator = mAllocator;
      if (newBlock) {
        block.mBlockId = id;
      } else {
        LoadBlock(record, id, block);
      }
    }
    block.mDirty.store(false, std::memory_order_relaxed);
    slot.mOwner = record.mKey;
    slot.mBlockId = id;
    SetOutsideWindow(slot, !InWindow(slot.mIndex, id));
    TouchRefilled(slot);
  }

  // Reads block id of the owner into the block. The caller holds the block exclusively and the
  // transfer buffer.
  void LoadBlock(const cOwner& record, std::int32_t id, Block& block) {
    std::uint32_t chunk = 0;
    std::uint64_t offset = 0;
    record.mHash->GetLocation(static_cast<std::uint32_t>(id), chunk, offset);
    if (!record.mMultifile->ReadAt(chunk, offset, mTransfer, record.mMetadata->BlockSize())) {
      Fatal(Format("Reading block %d of index multifile '%s' failed!", id,
                   OwnerName(record).c_str()));
    }
    if (!ReadAsWritten(record, id, mTransfer) || !block.Deserialize(mTransfer) ||
        block.mBlockId != id) {
      Damaged(record, id);
    }
  }

  // A dirty block is written to its own owner's file, exactly one block of the owner's block
  // size, the tail zeroed; empty then frees the slot. The caller holds the block exclusively
  // and the transfer buffer.
  void WriteBack(Slot& slot, bool empty) {
    Block& block = *slot.mBlock;
    if (!block.IsDirty() || block.mBlockId == -1) {
      return;
    }
    const cOwner* record = FindOwner(slot.mOwner);
    assert(record != nullptr);
    const std::uint32_t blockSize = record->mMetadata->BlockSize();
    std::uint32_t chunk = 0;
    std::uint64_t offset = 0;
    record->mHash->GetLocation(static_cast<std::uint32_t>(block.mBlockId), chunk, offset);
    mTransfer.Clear();
    block.Serialize(mTransfer);
    if (mTransfer.Size() > blockSize) {
      Fatal(Format("Block %d of index multifile '%s' does not fit in %u bytes!", block.mBlockId,
                   OwnerName(*record).c_str(), blockSize));
    }
    mTransfer.WriteZeros(blockSize - mTransfer.Size());
    if (!record->mMultifile->WriteAt(chunk, offset, mTransfer, blockSize)) {
      Fatal(Format("Writing block %d of index multifile '%s' failed!", block.mBlockId,
                   OwnerName(*record).c_str()));
    }
    block.mDirty.store(false, std::memory_order_relaxed);
    if (empty) {
      MakeEmpty(slot);
    }
  }

  void MakeEmpty(Slot& slot) {
    SetOutsideWindow(slot, false);
    slot.mBlock->Clear();
    slot.mBlock->mBlockId = -1;
    slot.mBlockId = -1;
  }

  // Under the exclusive cache lock. False when a block that needs work is held by another
  // thread; what was done stays done, so the caller retries. A home slot whose block leaves is
  // given back (nobody uses the blocks of the owners involved meanwhile, see the class comment),
  // so the slots made never outnumber the blocks cached.
  bool FlushLocked(bool empty, const cLockableObject* leaving) {
    for (std::size_t position = 0; position < mSlots.size(); ++position) {
      std::unique_ptr<Slot>& pointer = mSlots[position];
      if (!pointer) {
        continue;
      }
      Slot& slot = *pointer;
      Block& block = *slot.mBlock;
      if (block.mBlockId == -1) {
        continue;
      }
      const bool write = block.IsDirty();
      const bool drop = leaving != nullptr && slot.mOwner == leaving;
      if (!write && !drop) {
        continue;
      }
      {
        cScopedLock blockLock;
        if (!TryLockBlock(blockLock, block.Mutex(), /*shared=*/false)) {
          return false;
        }
        {
          cScopedLock transfer(mTransfer.Mutex(), /*write=*/true);
          WriteBack(slot, empty);
        }
        if (drop && block.mBlockId != -1) {
          MakeEmpty(slot);
        }
      }
      // Only the leaving owner's slots when one leaves: other owners' threads may still be
      // waiting on theirs.
      if (block.mBlockId == -1 && position < mHomeSlots && (leaving == nullptr || drop)) {
        pointer.reset();
      }
    }
    return true;
  }

  // Block numbers are dealt out in turn (block 0 of every owner, then block 1, ...), each into
  // the first empty slot of its window, so owners sharing the home slots all find room. The
  // blocks are read and decoded on every core first (each into a block of its own), then
  // placed one by one in that order, as reading them one by one would place them.
  void PreloadLocked() {
    if (mOwners.empty() || mHomeSlots == 0) {
      return;
    }
    const std::uint32_t share = mHomeSlots / static_cast<std::uint32_t>(mOwners.size());
    std::uint32_t longest = 0;
    for (const cOwner& record : mOwners) {
      longest = std::max(longest, std::min(share, record.mMetadata->BlockCount()));
    }
    std::vector<cPreloadedBlock> blocks;
    for (std::uint32_t b = 0; b < longest; ++b) {
      const auto id = static_cast<std::int32_t>(b);
      for (const cOwner& record : mOwners) {
        if (b < std::min(share, record.mMetadata->BlockCount()) &&
            Find(record.mKey, id) == nullptr) {
          blocks.push_back({&record, id, MakeBlock(), ePreload::kRead});
        }
      }
    }
    // Counted in blocks of the first owner's size.
    const std::size_t parallelFrom = ParallelBlocks(mOwners.front().mMetadata->BlockSize());
    ForEachIndex(blocks.size(), parallelFrom, [this, &blocks](std::size_t i) {
      cByteArray buffer;
      ReadForPreload(blocks[i], buffer);
    });
    for (cPreloadedBlock& preloaded : blocks) {
      Slot* slot = FirstEmptyInWindow(preloaded.mId, *preloaded.mRecord);
      if (slot == nullptr) {
        continue;
      }
      cScopedLock blockLock;
      if (!TryLockBlock(blockLock, slot->mBlock->Mutex(), /*shared=*/false)) {
        continue;
      }
      if (preloaded.mOutcome == ePreload::kReadFailed) {
        Fatal(Format("Reading block %d of index multifile '%s' failed!", preloaded.mId,
                     OwnerName(*preloaded.mRecord).c_str()));
      }
      if (preloaded.mOutcome == ePreload::kDamaged) {
        Damaged(*preloaded.mRecord, preloaded.mId);
      }
      if (preloaded.mOutcome == ePreload::kOtherKind) {
        continue;  // the slot stays empty
      }
      // Nobody can reach the slot's block while the cache is locked exclusively: its place
      // takes the block read for it.
      blockLock.release();
      slot->mBlock = std::move(preloaded.mBlock);
      slot->mBlock->mDirty.store(false, std::memory_order_relaxed);
      slot->mOwner = preloaded.mRecord->mKey;
      slot->mBlockId = preloaded.mId;
      TouchRefilled(*slot);
    }
  }

  enum class ePreload { kRead, kOtherKind, kReadFailed, kDamaged };
  // A block read ahead of its placement: its owner, id, the block made for it and how its
  // reading went.
  struct cPreloadedBlock {
    const cOwner* mRecord;
    std::int32_t mId;
    std::unique_ptr<Block> mBlock;
    ePreload mOutcome;
  };

  Slot* FirstEmptyInWindow(std::int32_t id, const cOwner& record) {
    const std::uint32_t home = HomeSlot(id);
    for (std::uint32_t p = 0; p < mProbeLength; ++p) {
      const std::uint32_t position = (home + p) % mHomeSlots;
      Slot* slot = SlotAt(position);
      if (slot == nullptr) {
        return &MakeSlotAt(position, record);
      }
      if (slot->mBlockId == -1) {
        return slot;
      }
    }
    return nullptr;
  }

  // Reads and decodes the block through the caller's buffer; a block that does not read as
  // this cache's kind (the PM-tree's two caches share one numbering) is kOtherKind. Runs on any
  // thread while the exclusive cache lock is held: the multifile reads under its own lock.
  void ReadForPreload(cPreloadedBlock& preloaded, cByteArray& buffer) const {
    const cOwner& record = *preloaded.mRecord;
    std::uint32_t chunk = 0;
    std::uint64_t offset = 0;
    record.mHash->GetLocation(static_cast<std::uint32_t>(preloaded.mId), chunk, offset);
    if (!record.mMultifile->ReadAt(chunk, offset, buffer, record.mMetadata->BlockSize())) {
      preloaded.mOutcome = ePreload::kReadFailed;
      return;
    }
    if (!ReadAsWritten(record, preloaded.mId, buffer)) {
      preloaded.mOutcome = ePreload::kDamaged;
      return;
    }
    Block& block = *preloaded.mBlock;
    block.Clear();
    block.mMetadata = record.mMetadata;
    block.mAllocator = mAllocator;
    if (!block.Deserialize(buffer) || block.mBlockId != preloaded.mId) {
      preloaded.mOutcome = ePreload::kOtherKind;
    }
  }

  cShardedRwLock mLock;    // the cache lock
  iAllocator* mAllocator;  // not owned; handed to every block
  BlockFactory mFactory;
  std::vector<cOwner> mOwners;                // guarded by the cache lock
  // By position, guarded by the cache lock: null (or past the end) where no slot was made yet or
  // where a flush gave it back; positions from n on are made only when every home position
  // holds a slot.
  std::vector<std::unique_ptr<Slot>> mSlots;
  std::uint32_t mHomeSlots = 0;               // n
  std::uint32_t mWindow = 0;                  // w
  std::uint32_t mProbeLength = 0;             // w mod n, or 1
  // The slots holding a block outside its probe window, by owner and block id.
  std::unordered_map<cBlockKey, Slot*, cBlockKeyHash> mOutside;
  bool mReadOnly = false;                     // as the first owner registered; not used
  std::vector<cCandidate> mCandidates;        // scratch of a miss, under the exclusive lock
  cByteArray mTransfer;                       // every block transfer; its lock serialises them
  std::atomic<std::uint64_t> mClock{0};
  // Changed with the clock, under the exclusive lock; atomic as WaitForBlock stamps without it.
  std::atomic<std::uint64_t> mRunKey{NewRunKey()};
  std::atomic<std::uint64_t> mMisses{0};
};

}  // namespace QEL::Index
