/*
 * Sorts positions instead of the values themselves, leaving the input untouched, in quadratic
 * time.
 */
#include "foundation/array.h"

namespace QEL {

void SortIndexesByDistance(const cArray<double>& values, cArray<unsigned int>& out) {
  const std::size_t n = values.Count();
  if (n == 0) {
    out.Clear();
    return;
  }
  out.Resize(n, /*keep=*/true);
  out.SetCount(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<unsigned int>(i);
  }
  // Ties can leave index order: values 2, 2, 1 give 2, 1, 0.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    for (std::size_t j = k + 1; j < n; ++j) {
      if (values[out[j]] < values[out[k]]) {
        std::swap(out[k], out[j]);
      }
    }
  }
}

}  // namespace QEL
