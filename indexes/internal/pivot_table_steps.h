#pragma once

// What the pivot table's storage and queries share.

#include <cstdint>

namespace QEL::Index::PivotTable {

// The pivot indexes 0 .. n-1 by ascending value (the exchange rule of SortIndexesByDistance).
void PermutationOf(const double* values, std::uint32_t n, std::uint32_t* out);

}  // namespace QEL::Index::PivotTable
