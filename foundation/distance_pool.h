#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/distance.h"

namespace QEL::Index {

// One place of a distance pool: the pool's own clone of the index distance.
struct cDistancePoolSlot {
  std::uint32_t mIndex = 0;
  std::unique_ptr<iDistance> mDistance;  // null until the first SetPrototype
};

// A fixed set of clones of an index's distance, one handed to each running query for its
// duration: a distance keeps per-call scratch state, so no two threads may share one.
//
// Acquire scans the slots circularly from a cursor that moves past each slot handed out, and
// waits while every slot is taken; Release frees a slot without moving the cursor. Both are
// serialised by the pool's mutex. SetPrototype and SetMaxDistance run while no slot is handed
// out (index set-up).
class cDistancePool {
 public:
  static constexpr std::uint32_t kDefaultSize = 128;

  explicit cDistancePool(std::uint32_t size = kDefaultSize);
  cDistancePool(const cDistancePool&) = delete;
  cDistancePool& operator=(const cDistancePool&) = delete;

  // Every slot gets a fresh clone of the distance (the previous clones are deleted); the caller
  // keeps the distance.
  void SetPrototype(const iDistance& distance);
  // Stores x as every clone's normaliser when x > 1.0; otherwise nothing changes.
  void SetMaxDistance(double x);

  // The next free slot; waits for a Release when every slot is handed out.
  cDistancePoolSlot* Acquire();
  // The slot the calling thread released last to this pool when it is free (the cursor does
  // not move), otherwise as Acquire. A clone's working buffers then stay in the cache of the
  // core that works with them instead of following the cursor from core to core.
  cDistancePoolSlot* AcquireThreadSlot();
  void Release(cDistancePoolSlot* slot);

  // A slot held for the lifetime of the lease.
  class cLease {
   public:
    cLease(cDistancePool& pool) : mPool(&pool), mSlot(pool.Acquire()) {}  // NOLINT
    // threadSlot: the slot by AcquireThreadSlot.
    cLease(cDistancePool& pool, bool threadSlot)
        : mPool(&pool), mSlot(threadSlot ? pool.AcquireThreadSlot() : pool.Acquire()) {}
    cLease(cLease&& other) noexcept : mPool(other.mPool), mSlot(other.mSlot) {
      other.mSlot = nullptr;
    }
    cLease(const cLease&) = delete;
    cLease& operator=(const cLease&) = delete;
    cLease& operator=(cLease&&) = delete;
    ~cLease() {
      if (mSlot != nullptr) {
        mPool->Release(mSlot);
      }
    }
    iDistance& Distance() const { return *mSlot->mDistance; }
    cDistancePoolSlot& Slot() const { return *mSlot; }

   private:
    cDistancePool* mPool;  // not owned
    cDistancePoolSlot* mSlot;
  };
  cLease Lease() { return cLease(*this); }

  std::uint32_t Size() const { return static_cast<std::uint32_t>(mSlots.size()); }
  // Slots not handed out.
  std::uint32_t FreeCount() const;

 private:
  std::vector<cDistancePoolSlot> mSlots;  // fixed at construction
  mutable std::mutex mMutex;
  std::condition_variable mReleased;
  std::vector<bool> mFree;    // guarded by mMutex
  std::uint32_t mFreeCount;   // guarded by mMutex
  std::uint32_t mCursor = 0;  // guarded by mMutex
};

}  // namespace QEL::Index
