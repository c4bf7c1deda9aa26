/*
 * Measures how far two result lists differ by comparing their items pairwise, which costs up to
 * |a| times |b| steps.
 */
#include "foundation/results.h"

#include <algorithm>

namespace QEL::Index {

double CompareResultLists(const cResultList& a, const cResultList& b, bool byDistance) {
  const std::size_t larger = std::max(a.Count(), b.Count());
  if (larger == 0) {
    return 0.0;
  }
  std::size_t matches = 0;
  for (const cResultItem& x : a) {
    for (const cResultItem& y : b) {
      const bool same = byDistance ? std::fabs(x.mDistance - y.mDistance) < 1e-6
                                   : x.mObjectId == y.mObjectId;
      if (same) {
        ++matches;
        // One match per item of a keeps the result between 0 and 1.
        break;
      }
    }
  }
  return 1.0 - static_cast<double>(matches) / static_cast<double>(larger);
}

}  // namespace QEL::Index
