// The search entries of the flat indexes that answer one query in parallel.

#include "indexes/pivot_table.h"
#include "indexes/seq_index.h"

namespace QEL::Index {
namespace {

// Shared by both indexes, which offer the same four query methods. Type 0 is a range query that
// ignores k, type 1 a kNN query that ignores radius, and threads matters only when parallel is
// nonzero.
template <typename Index>
std::uint32_t DispatchSearch(Index& index, cSimilarityIndexMetadata& metadata,
                             const cDescriptorObject* query, cResultList* result, int queryType,
                             std::uint32_t k, int parallel, float radius, int threads) {
  // Reset first, since the scans add to this counter and it would otherwise mix in earlier
  // queries.
  metadata.ResetDistanceComputations();
  switch (queryType) {
    case 0:
      return parallel != 0 ? index.ParallelRangeQuery(query, result, threads, radius)
                           : index.RangeQuery(query, result, static_cast<double>(radius));
    case 1:
      return parallel != 0 ? index.ParallelkNNQuery(query, k, result, threads)
                           : index.kNNQuery(query, k, result);
    // An unknown type computes nothing and leaves the result list as it was, so items of an
    // earlier query stay in it.
    default:
      return 0;
  }
}

}  // namespace

// The metadata is passed in because each index reaches its own through a differently named
// accessor.
std::uint32_t SeqIndex::cSeqIndex::Search(const cDescriptorObject* query, cResultList* result,
                                          int queryType, std::uint32_t k, int parallel,
                                          float radius, int threads) {
  return DispatchSearch(*this, *SeqMetadata(), query, result, queryType, k, parallel, radius,
                        threads);
}

std::uint32_t PivotTable::cPivotTable::Search(const cDescriptorObject* query,
                                              cResultList* result, int queryType,
                                              std::uint32_t k, int parallel, float radius,
                                              int threads) {
  return DispatchSearch(*this, *TableMetadata(), query, result, queryType, k, parallel, radius,
                        threads);
}

}  // namespace QEL::Index
