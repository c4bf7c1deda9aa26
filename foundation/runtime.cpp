/*
 * Keeps one process-wide state holding the two global allocators, the requested thread count and
 * the oneTBB limit. Start fills it, SetThreadCount swaps the limit, Terminate empties it, and the
 * remaining functions read from it. Nothing here takes a lock, so changes must not overlap with
 * other calls.
 */
#include "foundation/runtime.h"

#include <cstdio>
#include <memory>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "foundation/fatal.h"

namespace QEL {
namespace {

struct Runtime {
  std::unique_ptr<cDefaultAllocator> defaultAllocator;
  std::unique_ptr<cCumulativeAllocator> cumulativeAllocator;
  std::unique_ptr<tbb::global_control> scheduler;
  int threadCount = -1;
};

// Built on the first call, so code running during static initialisation can use it too.
Runtime& State() {
  static Runtime runtime;
  return runtime;
}

// oneTBB aborts on a limit of 0, so every count below 1 means "automatic": no limit at all.
std::unique_ptr<tbb::global_control> MakeScheduler(int threadCount) {
  if (threadCount < 1) {
    return nullptr;
  }
  return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                               static_cast<std::size_t>(threadCount));
}

}  // namespace

void Start(int threadCount, bool verbose) {
  InstallFailureHandlers();
  Runtime& state = State();
  state.defaultAllocator = std::make_unique<cDefaultAllocator>();
  state.cumulativeAllocator = std::make_unique<cCumulativeAllocator>();
  state.threadCount = threadCount;
  state.scheduler = MakeScheduler(threadCount);
  if (verbose) {
    std::puts("QEL started...\n");
    std::fflush(stdout);
  }
}

void Terminate(bool verbose) {
  Runtime& state = State();
  state.scheduler.reset();
  state.defaultAllocator.reset();
  state.cumulativeAllocator.reset();
  state.threadCount = -1;
  if (verbose) {
    std::fputs("\n\n...QEL terminated\n", stdout);
    std::fflush(stdout);
  }
}

void SetThreadCount(int threadCount) {
  Runtime& state = State();
  // Raw values are compared, so going from -1 to 0 passes here yet still leaves no limit.
  if (threadCount == state.threadCount) {
    return;
  }
  // Dropped before the new one is made: oneTBB applies the smallest of all live limits, so an old
  // 4 would hold back a new 8 while both exist.
  state.scheduler.reset();
  state.threadCount = threadCount;
  state.scheduler = MakeScheduler(threadCount);
}

int ThreadCount() { return State().threadCount; }

int EffectiveThreadCount() {
  const int count = State().threadCount;
  return count >= 1 ? count : AvailableThreadCount();
}

int AvailableThreadCount() { return tbb::info::default_concurrency(); }

cDefaultAllocator* DefaultAllocator() { return State().defaultAllocator.get(); }

cCumulativeAllocator* CumulativeAllocator() { return State().cumulativeAllocator.get(); }

}  // namespace QEL
