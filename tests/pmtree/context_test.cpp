/*
 * Checks the pool that lends contexts to threads: they go out through Acquire and come back
 * through Release or a scoped lease, while distances, modifiers and the selection are set on the
 * pool and read back from its contexts. The tests cover lending order, growth past the starting
 * size, replaced settings, mapping by level, exit on missing input and concurrent use. Each test
 * builds its own pool.
 */
#include "pmtree/pmtree_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "distances/sp_modifier.h"
#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT
using QEL::Index::TriGen::cFractionalPowerModifier;

// The list owns its elements through unique pointers, which cannot be copied out of a braced list,
// so callers give plain weights and get the modifiers in the same order.
cModifierList Weights(std::initializer_list<double> weights) {
  cModifierList list;
  for (const double weight : weights) {
    list.push_back(std::make_unique<cFractionalPowerModifier>(weight));
  }
  return list;
}

TEST(PMTreePool, ContextsGoOutInCyclicOrder) {
  cPMTreePoolManager pool;
  EXPECT_EQ(pool.Acquire()->mIndex, 0);
  cPMTreeContext* second = pool.Acquire();
  EXPECT_EQ(second->mIndex, 1);
  cPMTreeContext* first = &pool.Context(0);
  EXPECT_EQ(pool.Acquire()->mIndex, 2);
  pool.Release(first);
  // The search starts at the cursor: context 0 comes back only after the cursor wraps.
  EXPECT_EQ(pool.Acquire()->mIndex, 3);
  // With 1, 2 and 3 out, this lends 4 to 127, so the next request wraps to the released context 0
  // and all 128 are lent.
  for (int i = 4; i < 128; ++i) {
    EXPECT_EQ(pool.Acquire()->mIndex, i);
  }
  EXPECT_EQ(pool.Acquire()->mIndex, 0);
  EXPECT_EQ(pool.LentCount(), 128);
}

// A 129th request (nested parallel steps) gets a new context with the same clones instead of
// an invalid slot or a wait that a waiting thread may never end.
TEST(PMTreePool, AllLentMakesAnotherContextWithTheSameClones) {
  cPMTreePoolManager pool(2);
  const cPointDistance distance;
  pool.SetIndexDistances(&distance);
  const cFractionalPowerModifier index(0.5);
  pool.SetModifiers(&index, Weights({1.0, 2.0}));
  pool.SelectModifier(1);
  cPMTreeContext* a = pool.Acquire();
  cPMTreeContext* b = pool.Acquire();
  cPMTreeContext* c = pool.Acquire();
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  // The pool started with two contexts, so the third request raises the count to 3. The checks
  // below read settings made before that context existed.
  EXPECT_EQ(pool.Count(), 3);
  ASSERT_NE(c->mDistance, nullptr);
  EXPECT_NE(c->mDistance.get(), a->mDistance.get());
  ASSERT_NE(c->mModifier, nullptr);
  EXPECT_EQ(c->mModifier->mWeight, 0.5);
  EXPECT_EQ(c->mSelectedModifier, 1);
  ASSERT_NE(c->SelectedModifier(), nullptr);
  EXPECT_EQ(c->SelectedModifier()->mWeight, 2.0);
  pool.Release(c);
  EXPECT_EQ(pool.LentCount(), 2);
}

TEST(PMTreePool, SelectionAndReplacement) {
  cPMTreePoolManager pool(3);
  const cFractionalPowerModifier index(0.0);
  pool.SetModifiers(&index, Weights({1.0, 2.0}));
  // Two modifiers allow the selections 0 and 1; a value just outside either end leaves the
  // selection at 0.
  for (const int outside : {2, -1}) {
    pool.SelectModifier(outside);
    EXPECT_EQ(pool.Context(0).mSelectedModifier, 0);
  }
  pool.SelectModifier(1);
  EXPECT_EQ(pool.Context(2).mSelectedModifier, 1);
  // A second hand-over replaces each context's modifiers; the selection stays.
  pool.SetModifiers(&index, Weights({3.0, 4.0, 5.0}));
  EXPECT_EQ(pool.Context(0).mModifiers.size(), 3u);
  // The selection is an index, so 1 now picks 4.0 out of 3.0, 4.0 and 5.0.
  EXPECT_EQ(pool.Context(0).SelectedModifier()->mWeight, 4.0);
  const cPointDistance distance;
  pool.SetIndexDistances(&distance);
  iDistance* before = pool.Context(1).mDistance.get();
  // This replaces the clone, so the old pointer may only be compared afterwards, not dereferenced.
  pool.SetIndexDistances(&distance);
  EXPECT_NE(pool.Context(1).mDistance.get(), before);
}

TEST(PMTreePool, LevelMapping) {
  cPMTreePoolManager pool(1);
  cPMTreeContext& context = pool.Context(0);
  EXPECT_EQ(context.MapLevel(0.25, 0), 0.25) << "no modifiers: no mapping";
  // A stored 0.5 is the square root of 0.25, so undoing this modifier and applying the identity
  // gives 0.25.
  const cFractionalPowerModifier index(1.0);  // sqrt
  pool.SetModifiers(&index, Weights({0.0}));    // the identity
  // Levels 0 and 1 compare in the selected modifier's space, higher levels as stored.
  EXPECT_DOUBLE_EQ(context.MapLevel(0.5, 0), 0.25);
  EXPECT_DOUBLE_EQ(context.MapLevel(0.5, 1), 0.25);
  EXPECT_EQ(context.MapLevel(0.5, 2), 0.5);
}

TEST(PMTreePoolDeathTest, MissingDistanceOrModifiersEndTheProcess) {
  // The block runs in a child process and the pattern is matched against its stderr, hence the
  // redirection first.
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cPMTreePoolManager pool(1);
        pool.SetIndexDistances(nullptr);
      },
      ::testing::ExitedWithCode(1), "^error - cPMTreePoolManager::SetIndexDistances\n$");
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cPMTreePoolManager pool(1);
        const cFractionalPowerModifier index(0.0);
        pool.SetModifiers(&index, cModifierList());
      },
      ::testing::ExitedWithCode(1), "^error - cPMTreePoolManager::SetModifiers\n$");
}

TEST(PMTreePoolConcurrency, EveryThreadHoldsItsOwnContext) {
  cPMTreePoolManager pool(8);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Two leases per thread can put 16 contexts out of a pool of 8, so the final count only
        // has a lower bound.
        cPMTreePoolManager::cLease first(pool);
        cPMTreePoolManager::cLease second(pool);
        if (first.Get() == second.Get()) {
          failures.fetch_add(1);
        }
        first->mSplit = !first->mSplit;  // the context is this thread's alone
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.LentCount(), 0);
  EXPECT_GE(pool.Count(), 8);
}

}  // namespace
