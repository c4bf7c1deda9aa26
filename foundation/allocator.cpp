/*
 * Provides heap allocation that ends the process on failure, and a bump allocator that carves
 * blocks from chunks and frees them together in its destructor.
 */
#include "foundation/allocator.h"

#include <cstdlib>

#include "foundation/fatal.h"

namespace QEL {

void* CheckedMalloc(std::size_t size) {
  // malloc(0) may return null, which would be mistaken for exhaustion.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    Fatal(Format("Out of memory: allocation of %zu bytes failed.", size));
  }
  return block;
}

void* cDefaultAllocator::Alloc(std::size_t size) { return CheckedMalloc(size); }

void cDefaultAllocator::Free(void* block) { std::free(block); }

cCumulativeAllocator::~cCumulativeAllocator() {
  cScopedLock lock(Mutex(), /*write=*/true);
  for (void* chunk : mChunks) {
    std::free(chunk);
  }
}

void* cCumulativeAllocator::Alloc(std::size_t size) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  // Rounds up to the alignment: with 16, 20 becomes 32. A wrapped sum comes out smaller than size.
  const std::size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
  if (rounded < size) {
    Fatal(Format("Out of memory: allocation of %zu bytes failed.", size));
  }
  cScopedLock lock(Mutex(), /*write=*/true);
  // The first request always opens a chunk: the initial capacity is 0.
  if (mChunks.empty() || rounded > mCapacity - mUsed) {
    // An oversized request gets a chunk of exactly its size; the previous chunk's remainder stays
    // unused.
    mCapacity = rounded > kChunkSize ? rounded : kChunkSize;
    mChunks.push_back(CheckedMalloc(mCapacity));
    mUsed = 0;
  }
  void* block = static_cast<char*>(mChunks.back()) + mUsed;
  mUsed += rounded;
  return block;
}

}  // namespace QEL
