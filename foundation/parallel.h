#pragma once

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace QEL {

// Loops of cheap items (a spectrum's or a protein's bookkeeping, a few microseconds each) run
// on every core from this many items on.
inline constexpr std::size_t kParallelItems = 2048;

// Loops over index blocks (a few KB to a few MB each, read and checked) run on every core from
// this many blocks of blockSize bytes on: a MiB of them is worth a task.
inline std::size_t ParallelBlocks(std::size_t blockSize) {
  return std::max<std::size_t>(2, (std::size_t{1} << 20) / std::max<std::size_t>(1, blockSize));
}

// Calls body(i) for every i in [0, count), each index once: on every core when there are at
// least parallelFrom of them, otherwise in order on the calling thread (a small loop costs less
// than handing it to the scheduler's workers, and keeps the scheduler out of small runs). The
// body must be safe to run for different indexes at once.
template <typename Body>
void ForEachIndex(std::size_t count, std::size_t parallelFrom, const Body& body) {
  if (count < parallelFrom || count < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
    }
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                    [&body](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        body(i);
                      }
                    });
}

}  // namespace QEL
