/*
 * Lends out clones of one distance, so that a clone is used by a single borrower between Acquire
 * and Release. The flags, the free count and the cursor change together under one mutex, and a
 * thread-local note of the last slot released lets AcquireThreadSlot try that one first.
 * SetPrototype has to run before a slot's distance is used, since slots start without one.
 */
#include "foundation/distance_pool.h"

#include <cassert>

namespace QEL::Index {

cDistancePool::cDistancePool(std::uint32_t size)
    : mSlots(size), mFree(size, true), mFreeCount(size) {
  assert(size > 0);
  for (std::uint32_t i = 0; i < size; ++i) {
    mSlots[i].mIndex = i;
  }
}

void cDistancePool::SetPrototype(const iDistance& distance) {
  std::lock_guard<std::mutex> lock(mMutex);
  assert(mFreeCount == mSlots.size());
  for (cDistancePoolSlot& slot : mSlots) {
    slot.mDistance = distance.Clone();
  }
}

void cDistancePool::SetMaxDistance(double x) {
  // Written as a negation so that NaN is refused along with values up to 1.0.
  if (!(x > 1.0)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  for (cDistancePoolSlot& slot : mSlots) {
    if (slot.mDistance != nullptr) {
      slot.mDistance->mMaxDistance = x;
    }
  }
}

namespace {

// The slot each thread released last, and to which pool (only compared, never followed).
struct cReleasedSlot {
  const cDistancePool* mPool = nullptr;
  std::uint32_t mIndex = 0;
};
thread_local cReleasedSlot tLastReleased;

}  // namespace

cDistancePoolSlot* cDistancePool::AcquireThreadSlot() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const cReleasedSlot last = tLastReleased;
    // The note can outlive its pool, and a smaller pool may later sit at the same address, so the
    // index is checked before it is used.
    if (last.mPool == this && last.mIndex < mSlots.size() && mFree[last.mIndex]) {
      mFree[last.mIndex] = false;
      --mFreeCount;
      return &mSlots[last.mIndex];
    }
  }
  // The lock above has ended by now; Acquire takes the same non-recursive mutex and would
  // otherwise deadlock.
  return Acquire();
}

cDistancePoolSlot* cDistancePool::Acquire() {
  std::unique_lock<std::mutex> lock(mMutex);
  mReleased.wait(lock, [this] { return mFreeCount > 0; });
  const auto size = static_cast<std::uint32_t>(mSlots.size());
  for (std::uint32_t step = 0; step < size; ++step) {
    // With 4 slots and the cursor at 3, the order is 3, 0, 1, 2; if slot 0 is taken, the cursor
    // moves to 1.
    const std::uint32_t i = (mCursor + step) % size;
    if (mFree[i]) {
      mFree[i] = false;
      --mFreeCount;
      mCursor = (i + 1) % size;
      return &mSlots[i];
    }
  }
  assert(false && "free count and flags disagree");
  return nullptr;
}

void cDistancePool::Release(cDistancePoolSlot* slot) {
  assert(slot != nullptr && slot->mIndex < mSlots.size() && &mSlots[slot->mIndex] == slot);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    assert(!mFree[slot->mIndex]);
    mFree[slot->mIndex] = true;
    ++mFreeCount;
  }
  tLastReleased = {this, slot->mIndex};
  mReleased.notify_one();
}

std::uint32_t cDistancePool::FreeCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFreeCount;
}

}  // namespace QEL::Index
