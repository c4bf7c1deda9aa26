#pragma once

#include <cstddef>

// Counts the heap allocations of the test executable (operator new, all its plain forms), so
// tests can show that a hot path allocates nothing once warm.
namespace test_alloc {
std::size_t Count();
}  // namespace test_alloc
