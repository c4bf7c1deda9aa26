/*
 * Exercises a fixed set of slots that hand out distance objects to threads. Acquire scans from a
 * shared cursor and waits while no slot is free, AcquireThreadSlot first tries the slot its own
 * thread released, and cLease ties acquiring and releasing to its lifetime. SetPrototype fills the
 * slots with clones, which a counting distance class tracks through a live-instance counter and a
 * flag for concurrent use.
 */
#include "foundation/distance_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

using QEL::cByteArray;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::cDistancePool;
using QEL::Index::cDistancePoolSlot;
using QEL::Index::iDistance;

// Counts its live instances; Compute fails loudly when two threads use one object at once.
class cCountingDistance : public iDistance {
 public:
  cCountingDistance() { ++sLive; }
  // std::atomic cannot be copied, so Clone needs this constructor. mBusy is left out and starts
  // false in the copy, while mGeneration carries over to show which prototype a clone came from.
  cCountingDistance(const cCountingDistance& other)
      : iDistance(other), mGeneration(other.mGeneration) {
    ++sLive;
  }
  ~cCountingDistance() override { --sLive; }

  double Compute(const cDescriptorObject&, const cDescriptorObject&) override {
    // exchange returns the previous value, so true means another thread is still inside Compute on
    // this object. The yield widens that window.
    if (mBusy.exchange(true)) sShared = true;
    std::this_thread::yield();
    mBusy = false;
    return mMaxDistance;
  }
  bool IsCompatible(const cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(cByteArray*) override {}
  void SaveParameters(cByteArray*) const override {}
  std::unique_ptr<iDistance> Clone() const override {
    return std::make_unique<cCountingDistance>(*this);
  }

  int mGeneration = 0;
  std::atomic<bool> mBusy{false};
  static inline std::atomic<int> sLive{0};
  static inline std::atomic<bool> sShared{false};
};

TEST(DistancePool, AcquireScansFromTheCursor) {
  cDistancePool pool;
  ASSERT_EQ(pool.Size(), 128u);
  cDistancePoolSlot* s0 = pool.Acquire();
  cDistancePoolSlot* s1 = pool.Acquire();
  cDistancePoolSlot* s2 = pool.Acquire();
  EXPECT_EQ(s0->mIndex, 0u);
  EXPECT_EQ(s1->mIndex, 1u);
  EXPECT_EQ(s2->mIndex, 2u);
  pool.Release(s1);
  // Slot 1 is free again, but the cursor stands at 3 after three calls, so slot 1 has to wait
  // until the scan wraps past 127.
  EXPECT_EQ(pool.Acquire()->mIndex, 3u) << "the search starts at the cursor";
  for (std::uint32_t i = 4; i < 128; ++i) EXPECT_EQ(pool.Acquire()->mIndex, i);
  EXPECT_EQ(pool.Acquire()->mIndex, 1u) << "slot 1 after the cursor wrapped";
  EXPECT_EQ(pool.FreeCount(), 0u);
}

TEST(DistancePool, AThreadGetsBackTheSlotItReleasedWhileItIsFree) {
  cDistancePool pool(4);
  cDistancePoolSlot* first = pool.Acquire();
  EXPECT_EQ(first->mIndex, 0u);
  pool.Release(first);
  EXPECT_EQ(pool.AcquireThreadSlot(), first);
  EXPECT_EQ(pool.Acquire()->mIndex, 1u) << "the cursor did not move";
  // This release records slot 0 for the main thread again. The cursor is now at 2, which is why
  // the other thread's Acquire gets slot 2 rather than slot 0.
  pool.Release(first);
  cDistancePoolSlot* taken = nullptr;
  std::thread other([&] { taken = pool.Acquire(); });
  other.join();
  EXPECT_EQ(taken->mIndex, 2u);
  cDistancePoolSlot* again = pool.AcquireThreadSlot();
  EXPECT_EQ(again, first) << "slot 0 is still free";
  pool.Release(taken);
  std::thread another([&] { taken = pool.AcquireThreadSlot(); });  // its thread released none
  another.join();
  EXPECT_EQ(taken->mIndex, 3u);
  EXPECT_EQ(pool.FreeCount(), 1u);
}

TEST(DistancePool, PrototypeClonesAndMaxDistance) {
  const int live = cCountingDistance::sLive;
  {
    cDistancePool pool(4);
    cCountingDistance prototype;
    prototype.mGeneration = 1;
    pool.SetPrototype(prototype);
    // One prototype plus one clone per slot, on top of what was alive before.
    EXPECT_EQ(cCountingDistance::sLive, live + 1 + 4);
    prototype.mGeneration = 2;
    pool.SetPrototype(prototype);
    EXPECT_EQ(cCountingDistance::sLive, live + 1 + 4) << "the first clones are deleted";

    // None of these values exceeds 1.0, and the clones must still read 1.0 afterwards.
    for (const double ignored : {1.0, 0.5, -3.0}) pool.SetMaxDistance(ignored);
    std::set<iDistance*> clones;
    std::vector<cDistancePool::cLease> leases;
    for (int i = 0; i < 4; ++i) {
      leases.emplace_back(pool);
      auto& distance = static_cast<cCountingDistance&>(leases.back().Distance());
      EXPECT_EQ(distance.mGeneration, 2);
      EXPECT_EQ(distance.mMaxDistance, 1.0);
      EXPECT_NE(&distance, &prototype);
      clones.insert(&distance);
    }
    EXPECT_EQ(clones.size(), 4u);
    leases.clear();
    EXPECT_EQ(pool.FreeCount(), 4u) << "leases give their slots back";

    pool.SetMaxDistance(250.0);
    for (int i = 0; i < 4; ++i) {
      leases.emplace_back(pool);
      EXPECT_EQ(leases.back().Distance().mMaxDistance, 250.0);
    }
  }
  // The pool's destructor has to delete its clones.
  EXPECT_EQ(cCountingDistance::sLive, live);
}

TEST(DistancePoolConcurrency, AcquireWaitsWhenEverySlotIsTaken) {
  cDistancePool pool;
  std::vector<cDistancePoolSlot*> held;
  for (int i = 0; i < 128; ++i) held.push_back(pool.Acquire());
  std::atomic<cDistancePoolSlot*> late{nullptr};
  std::thread waiter([&] { late = pool.Acquire(); });
  // The sleep gives the waiter time to reach the wait. A slow thread start cannot fail the check,
  // since late stays null until Acquire returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(late.load(), nullptr) << "the 129th Acquire must wait";
  // Slot 77 is then the one free slot, so the waiter must get exactly that.
  pool.Release(held[77]);
  waiter.join();
  EXPECT_EQ(late.load(), held[77]);
}

TEST(DistancePoolConcurrency, EveryQueryHoldsItsOwnClone) {
  cDistancePool pool(4);  // fewer slots than threads: queries wait for each other
  cCountingDistance prototype;
  pool.SetPrototype(prototype);
  cCountingDistance::sShared = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const cDescriptorObject a;
      for (int i = 0; i < 2000; ++i) {
        cDistancePool::cLease lease(pool);
        lease.Distance().Compute(a, a);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(cCountingDistance::sShared);
  EXPECT_EQ(pool.FreeCount(), 4u);
}

}  // namespace
