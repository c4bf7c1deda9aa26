#pragma once

#include "foundation/allocator.h"

// Process-wide state of the library: the allocators, the worker-thread count and the TBB
// scheduler limit. Start runs on the main thread before any parallel work, Terminate after it.
namespace QEL {

// thread count: the number of worker threads; -1 (and any other value below 1) selects the
// scheduler's automatic count. verbose prints "QEL started..." and a blank line. Installs the
// failure handlers (fatal.h), so an allocation failure anywhere ends with one line.
void Start(int threadCount, bool verbose);

// Releases what Start created. verbose prints two blank lines and "...QEL terminated". A second
// call (or a call without Start) is harmless.
void Terminate(bool verbose);

// Changes the scheduler limit when the count differs from the stored one.
void SetThreadCount(int threadCount);

// The count given to Start or SetThreadCount (-1 before Start).
int ThreadCount();

// The number of threads parallel loops really get: the stored count when it is at least 1,
// otherwise the scheduler's automatic count.
int EffectiveThreadCount();

// The threads the machine runs at once (the scheduler's automatic count, which honours the
// process's CPU affinity); parallel loops never get more.
int AvailableThreadCount();

// The global allocators; null before Start and after Terminate.
cDefaultAllocator* DefaultAllocator();
cCumulativeAllocator* CumulativeAllocator();

}  // namespace QEL
