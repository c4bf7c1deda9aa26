#include "app/progress.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace {

TEST(Progress, StepsAddUpToOne) {
  float value = 0.75f;
  cProgress progress(value, 4);
  EXPECT_EQ(value, 0.0f);  // the constructor resets the job's value
  for (int i = 0; i < 4; ++i) {
    progress.Step();
  }
  EXPECT_EQ(progress.Get(), 1.0f);
  progress.Set(1);
  EXPECT_EQ(value, 0.25f);
  progress.Add(2);
  EXPECT_EQ(value, 0.75f);
  progress.Reset();
  EXPECT_EQ(value, 0.0f);
}

TEST(Progress, NothingToDoKeepsTheValueFinite) {
  float value = 0.0f;
  cProgress progress(value, 0);
  progress.Step();
  progress.Set(3);
  EXPECT_EQ(value, 0.0f);
}

// Workers step concurrently; every step adds the same 1/total, so the sum is the one a single
// thread reaches, whatever the order.
TEST(ProgressConcurrency, ParallelStepsLoseNoStep) {
  constexpr int kTotal = 20000;
  float expected = 0.0f;
  for (int i = 0; i < kTotal; ++i) {
    expected += 1.0f / static_cast<float>(kTotal);
  }
  float value = 0.0f;
  cProgress progress(value, kTotal);
  tbb::parallel_for(tbb::blocked_range<int>(0, kTotal, 1), [&](const tbb::blocked_range<int>& r) {
    for (int i = r.begin(); i != r.end(); ++i) {
      progress.Step();
    }
  });
  EXPECT_EQ(progress.Get(), expected);
}

}  // namespace
