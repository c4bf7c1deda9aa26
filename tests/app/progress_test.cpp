#include "app/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
// thread reaches, whatever the order. (Plain threads: ThreadSanitizer cannot see the hand-offs
// inside the uninstrumented TBB library and would report its loops.)
TEST(ProgressConcurrency, ConcurrentStepsLoseNoStep) {
  constexpr int kThreads = 8;
  constexpr int kStepsPerThread = 2500;
  constexpr int kTotal = kThreads * kStepsPerThread;
  float expected = 0.0f;
  for (int i = 0; i < kTotal; ++i) {
    expected += 1.0f / static_cast<float>(kTotal);
  }
  float value = 0.0f;
  cProgress progress(value, kTotal);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kStepsPerThread; ++i) {
        progress.Step();
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(progress.Get(), expected);
}

}  // namespace
