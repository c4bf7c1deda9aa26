#pragma once

#include <cstdint>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/distance.h"

namespace QEL::Index {

// The d-cache: remembers distances computed during earlier queries and turns them into bounds
// for later queries without computing the distance.
//
// The most recent query objects serve as dynamic pivots. SetQuery computes the new query's
// distance d_qi to every cached pivot once; the distance of an object o to the query is then
// bounded by |d_qi - d_io| <= d(q, o) <= d_qi + d_io through the stored pair distances d_io.
// Pairs live in an open-addressed table of T + 11 entries that never grows; a pair is looked up
// in a window of consecutive positions from its hashed one.
//
// Object ids are compared as unsigned 32-bit values. Not thread-safe: one cache per thread, or
// its owner locks around every call.
class cDistanceCache {
 public:
  // Switches the constructor fixes; the defaults are what every index uses.
  struct cOptions {
    std::int32_t mProbeWindow = 1;    // table positions examined per pair, 0 to 12
    bool mRandomHash = false;         // universal hash in place of lo * hi mod T
    double mReferenceDistance = 0.0;  // of the replacement rule
    bool mReplacementRule = true;     // evict the entry whose distance is nearer the reference
    bool mStrictRotation = false;     // replace the pivot slots strictly in turn
  };

  // `distance` compares new queries with the pivots (not owned, outlives the cache);
  // tableSize T >= 1 hashed positions; pivotCount B pivot slots (0 disables the bounds).
  cDistanceCache(iDistance* distance, std::int32_t tableSize, std::uint32_t pivotCount,
                 const cOptions& options);
  cDistanceCache(iDistance* distance, std::int32_t tableSize, std::uint32_t pivotCount)
      : cDistanceCache(distance, tableSize, pivotCount, cOptions()) {}
  // Prints "\nd-cache destructor".
  ~cDistanceCache();
  cDistanceCache(const cDistanceCache&) = delete;
  cDistanceCache& operator=(const cDistanceCache&) = delete;

  // Empties the table and the pivot distances and zeroes every counter; the pivot copies stay.
  void Clear();
  // Makes `query` the current query: it takes a pivot slot, and its distances to the pivots
  // filled before are computed.
  void SetQuery(const cDescriptorObject& query);
  // The largest |d_qi - d_io| over the pivots, scanning them until the bound exceeds `radius`;
  // 0 when no stored pair gives one.
  double GetLowerBound(std::uint32_t objectId, double radius);
  // The smallest d_qi + d_io over the pivots; DBL_MAX when no stored pair gives one.
  double GetUpperBound(std::uint32_t objectId) const;
  // Stores a computed distance of the pair (the indexes pass the current query id and the
  // object id), evicting an entry of the window when needed.
  void Insert(std::uint32_t id1, std::uint32_t id2, double distance);
  // Prints the request, miss, empty-entry, insertion and timing counters.
  void PrintStatistics() const;

  std::uint32_t LowerBoundRequests() const { return mLowerBoundRequests; }
  std::uint32_t Misses() const { return mMisses; }
  std::uint32_t Insertions() const { return mInsertions; }
  std::uint32_t PivotComputations() const { return mPivotComputations; }
  std::uint32_t QueriesStarted() const { return mQueriesStarted; }
  std::int32_t CurrentQueryId() const { return mCurrentQueryId; }
  std::uint32_t CurrentQuerySlot() const { return mCurrentQuerySlot; }
  // Stored entries among the first T table positions.
  std::uint32_t StoredPairs() const;

 private:
  struct cEntry {
    std::uint32_t mLo;
    std::uint32_t mHi;
    double mDistance;  // DBL_MAX: empty
  };

  std::uint32_t Hash(std::uint32_t lo, std::uint32_t hi) const;
  // The stored distance of the pair, or DBL_MAX.
  double Lookup(std::uint32_t id1, std::uint32_t id2) const;
  std::uint32_t FilledPivots() const;
  bool InvolvesKnownPivot(const cEntry& entry) const;

  std::vector<cDescriptorObject> mPivots;
  iDistance* mDistance;  // not owned
  std::int32_t mTableSize;
  std::uint64_t mHashMultiplier = 0;
  std::uint64_t mHashAddend = 0;
  std::vector<double> mPivotDistances;    // d_qi; DBL_MAX: unknown, or the query's own slot
  std::vector<std::uint32_t> mPivotUsage;  // stored pairs involving the pivot's object
  std::uint32_t mQueriesStarted = 0;
  std::uint32_t mPivotCount;
  std::int32_t mCurrentQueryId = -1;
  std::uint32_t mCurrentQuerySlot = 0;
  std::vector<cEntry> mTable;  // T + 11 entries: the spare ones keep a window inside
  std::uint32_t mLowerBoundRequests = 0;
  std::uint32_t mMisses = 0;
  std::uint32_t mInsertions = 0;
  std::int32_t mLowerBoundMilliseconds = 0;
  double mUseless = 0.0;  // printed statistics that nothing updates
  double mUseful = 0.0;
  std::uint32_t mPivotComputations = 0;
  cOptions mOptions;
};

}  // namespace QEL::Index
