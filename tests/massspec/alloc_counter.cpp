/*
 * Replaces the global operator new and delete so that each request through new adds one to a
 * shared counter. Nothing resets it, so callers compare two readings.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free in every form, so sanitizer builds see matching calls.
namespace {

std::atomic<std::size_t> gAllocations{0};

void* Allocate(std::size_t size) {
  // Counts before malloc runs, so failed requests count too; relaxed order suffices for a bare
  // tally.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would mistake for exhaustion.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

std::size_t test_alloc::Count() { return gAllocations.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Delegates, so an array request counts once and throws alike on failure.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
