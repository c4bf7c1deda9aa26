#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/lockable.h"

namespace QEL {

// Memory interface of the library. A failed allocation ends the process with a one-line message
// (exit code 1): no caller has a sensible way on without the memory.
class iAllocator : public cLockableObject {
 public:
  virtual ~iAllocator() = default;
  virtual void* Alloc(std::size_t size) = 0;
  virtual void Free(void* block) = 0;
};

// The heap: malloc and free. Thread safe through malloc; its lock is never taken.
class cDefaultAllocator final : public iAllocator {
 public:
  void* Alloc(std::size_t size) override;
  void Free(void* block) override;
};

// Bump allocator over chunks of at least 1 MiB. Free does nothing; everything comes back when
// the allocator is destroyed. Allocations are aligned to alignof(std::max_align_t), and the
// chunk table grows as needed. Alloc is serialised by the allocator's lock.
class cCumulativeAllocator final : public iAllocator {
 public:
  static constexpr std::size_t kChunkSize = 1048576;

  cCumulativeAllocator() = default;
  cCumulativeAllocator(const cCumulativeAllocator&) = delete;
  cCumulativeAllocator& operator=(const cCumulativeAllocator&) = delete;
  ~cCumulativeAllocator() override;

  void* Alloc(std::size_t size) override;
  void Free(void*) override {}

  std::size_t ChunkCount() const { return mChunks.size(); }
  std::size_t CurrentCapacity() const { return mCapacity; }

 private:
  std::vector<void*> mChunks;  // guarded by the lock
  std::size_t mCapacity = 0;   // of the current (last) chunk
  std::size_t mUsed = 0;       // bytes handed out from the current chunk
};

// Allocation that never returns null: ends the process with a one-line message instead.
void* CheckedMalloc(std::size_t size);

}  // namespace QEL
