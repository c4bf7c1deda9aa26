/*
 * Remembers distances between pairs of objects in a hash table and uses them to bound a new
 * distance without computing it. SetQuery comes first for each query: it makes the query a pivot
 * and computes its distance to the pivots already held. Insert stores pairs, and the two bound
 * methods combine a pivot's distance to the query with its stored distance to the object by the
 * triangle inequality, so the bounds hold only if the distance is a metric. DBL_MAX stands for an
 * unknown distance throughout.
 */
#include "distances/distance_cache.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "foundation/random.h"

namespace QEL::Index {

namespace {

constexpr std::uint64_t kPrime = 500000003;
// A home position is at most mTableSize - 1 and the window at most 12 entries, so the last probe
// falls on mTableSize + 10, the final element of the table.
constexpr std::int32_t kSpareEntries = 11;
constexpr std::uint32_t kEmptyId = 0xFFFFFFFFu;

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

cDistanceCache::cDistanceCache(iDistance* distance, std::int32_t tableSize,
                               std::uint32_t pivotCount, const cOptions& options)
    : mPivots(pivotCount),
      mDistance(distance),
      mTableSize(tableSize),
      mPivotDistances(pivotCount),
      mPivotUsage(pivotCount),
      mPivotCount(pivotCount),
      mTable(static_cast<std::size_t>(tableSize) + kSpareEntries),
      mOptions(options) {
  assert(distance != nullptr);
  assert(tableSize >= 1);
  // The spare entries behind the table keep every window inside it.
  mOptions.mProbeWindow = std::clamp(mOptions.mProbeWindow, 0, kSpareEntries + 1);
  cUniformRandomGenerator random(17);
  mHashMultiplier = static_cast<std::uint64_t>(random.GetNext() * kPrime);
  mHashAddend = static_cast<std::uint64_t>(random.GetNext() * kPrime);
  Clear();
}

cDistanceCache::~cDistanceCache() { std::fputs("\nd-cache destructor", stdout); }

// The old descriptors stay in mPivots, but with no queries started and their distances at DBL_MAX
// nothing consults them until SetQuery fills the slots again.
void cDistanceCache::Clear() {
  mLowerBoundRequests = 0;
  mMisses = 0;
  mInsertions = 0;
  mLowerBoundMilliseconds = 0;
  mPivotComputations = 0;
  mUseless = 0.0;
  mUseful = 0.0;
  mQueriesStarted = 0;
  mCurrentQueryId = -1;
  std::fill(mTable.begin(), mTable.end(), cEntry{kEmptyId, kEmptyId, DBL_MAX});
  std::fill(mPivotDistances.begin(), mPivotDistances.end(), DBL_MAX);
  std::fill(mPivotUsage.begin(), mPivotUsage.end(), 0u);
}

// Gives the pair's home position, below mTableSize. A pair containing id 0 has product 0 whatever
// the other id is, so all such pairs share one home and compete for one window.
std::uint32_t cDistanceCache::Hash(std::uint32_t lo, std::uint32_t hi) const {
  const std::uint32_t size = static_cast<std::uint32_t>(mTableSize);
  if (mOptions.mRandomHash) {
    // 64-bit unsigned arithmetic, wrapping like the rest of the hash.
    const std::uint64_t product = static_cast<std::uint64_t>(lo) * hi;
    return static_cast<std::uint32_t>(((product * mHashMultiplier + mHashAddend) % kPrime) %
                                      size);
  }
  return (lo * hi) % size;  // 32-bit unsigned arithmetic
}

std::uint32_t cDistanceCache::FilledPivots() const {
  return std::min(mPivotCount, mQueriesStarted);
}

// Orders the ids as Insert does, so the arguments may come either way round. DBL_MAX means the
// pair is not stored; a window of 0 finds nothing.
double cDistanceCache::Lookup(std::uint32_t id1, std::uint32_t id2) const {
  const std::uint32_t lo = std::min(id1, id2);
  const std::uint32_t hi = std::max(id1, id2);
  const std::uint32_t h = Hash(lo, hi);
  for (std::int32_t k = 0; k < mOptions.mProbeWindow; ++k) {
    const cEntry& entry = mTable[h + k];
    if (entry.mLo == lo && entry.mHi == hi && entry.mDistance != DBL_MAX) {
      return entry.mDistance;
    }
  }
  return DBL_MAX;
}

// The query takes over a pivot slot, so pairs inserted with its id can serve the queries after it.
// With 3 pivots, the first three queries cost 0, 1 and 2 distance computations and each later one
// costs 2.
void cDistanceCache::SetQuery(const cDescriptorObject& query) {
  const std::uint32_t n = mQueriesStarted;
  mCurrentQueryId = query.Id();
  if (mPivotCount == 0) {
    mQueriesStarted = n + 1;
    return;
  }
  std::uint32_t slot;
  if (n < mPivotCount || mOptions.mStrictRotation) {
    slot = n % mPivotCount;
  } else {
    // Keep the slot in turn unless its pivot serves fewer than a tenth of the stored pairs;
    // then replace the least used pivot.
    const std::uint32_t k = n % mPivotCount;
    std::uint64_t totalUsage = 0;
    for (const std::uint32_t usage : mPivotUsage) {
      totalUsage += usage;
    }
    // With a total of 100, a pivot used 9 times gives 90 < 100 and the slot in turn is taken; used
    // 10 times, the test fails and the slot with the lowest count is taken.
    if (static_cast<std::uint64_t>(mPivotUsage[k]) * 10 < totalUsage) {
      slot = k;
    } else {
      slot = static_cast<std::uint32_t>(
          std::min_element(mPivotUsage.begin(), mPivotUsage.end()) - mPivotUsage.begin());
    }
  }
  // Pairs of the displaced pivot remain in the table until overwritten, but they no longer count
  // for this slot.
  mPivotUsage[slot] = 0;
  mPivots[slot] = query;
  mCurrentQuerySlot = slot;
  // Uses n from before this query, so slots not yet filled are left out and keep DBL_MAX. The
  // query's own slot is set to DBL_MAX too, which makes the bounds skip it.
  const std::uint32_t filled = std::min(mPivotCount, n);
  for (std::uint32_t i = 0; i < filled; ++i) {
    if (i == slot) {
      mPivotDistances[i] = DBL_MAX;
    } else {
      mPivotDistances[i] = mDistance->Compute(query, mPivots[i]);
      ++mPivotComputations;
    }
  }
  mQueriesStarted = n + 1;
}

// For a pivot p, |d(q,p) - d(p,o)| cannot exceed d(q,o): with 0.9 and 0.3 the object is at least
// 0.6 away. The largest such value wins, and the loop ends once it passes radius, since that
// already rules the object out. Without a usable pivot the result is 0, which excludes nothing for
// a radius of 0 or more, and a miss is counted.
double cDistanceCache::GetLowerBound(std::uint32_t objectId, double radius) {
  ++mLowerBoundRequests;
  const std::int64_t start = NowMilliseconds();
  double bound = 0.0;
  bool found = false;
  for (std::uint32_t i = 0; i < mPivotCount && bound <= radius; ++i) {
    const double toQuery = mPivotDistances[i];
    if (toQuery == DBL_MAX) {
      continue;
    }
    const double toObject = Lookup(objectId, static_cast<std::uint32_t>(mPivots[i].Id()));
    if (toObject != DBL_MAX) {
      bound = std::max(bound, std::fabs(toQuery - toObject));
      found = true;
    }
  }
  if (!found) {
    ++mMisses;
  }
  mLowerBoundMilliseconds += static_cast<std::int32_t>(NowMilliseconds() - start);
  return bound;
}

// Takes the smallest d(q,p) + d(p,o) over the usable pivots: 0.9 and 0.3 give 1.2. DBL_MAX is
// returned when no pivot has a stored pair with the object. Unlike the lower bound, it touches no
// counters.
double cDistanceCache::GetUpperBound(std::uint32_t objectId) const {
  double bound = DBL_MAX;
  for (std::uint32_t i = 0; i < mPivotCount; ++i) {
    const double toQuery = mPivotDistances[i];
    if (toQuery == DBL_MAX) {
      continue;
    }
    const double toObject = Lookup(objectId, static_cast<std::uint32_t>(mPivots[i].Id()));
    if (toObject != DBL_MAX) {
      bound = std::min(bound, toQuery + toObject);
    }
  }
  return bound;
}

// Tells Insert whether an entry can still help the current query. The query's own slot has no
// known distance and is skipped, so a pair is not protected merely for containing the current
// query.
bool cDistanceCache::InvolvesKnownPivot(const cEntry& entry) const {
  const std::uint32_t filled = FilledPivots();
  for (std::uint32_t i = 0; i < filled; ++i) {
    if (mPivotDistances[i] == DBL_MAX) {
      continue;
    }
    const std::uint32_t id = static_cast<std::uint32_t>(mPivots[i].Id());
    if (entry.mLo == id || entry.mHi == id) {
      return true;
    }
  }
  return false;
}

// Counts every call, including those that find the pair already stored or decline to store it. A
// distance of DBL_MAX must not be passed, as the entry would read as empty.
void cDistanceCache::Insert(std::uint32_t id1, std::uint32_t id2, double distance) {
  ++mInsertions;
  const std::uint32_t lo = std::min(id1, id2);
  const std::uint32_t hi = std::max(id1, id2);
  const std::uint32_t h = Hash(lo, hi);

  // Victim search over the window: an empty entry, or one that no pivot with a known distance
  // can use, is taken at once; the others are protected.
  std::int64_t victim = -1;
  std::int64_t replacement = -1;
  double bestGain = 0.0;
  const double gap = std::fabs(mOptions.mReferenceDistance - distance);
  for (std::int32_t k = 0; k < mOptions.mProbeWindow; ++k) {
    const cEntry& entry = mTable[h + k];
    if (entry.mLo == lo && entry.mHi == hi && entry.mDistance == distance) {
      return;  // already stored
    }
    if (entry.mDistance == DBL_MAX || mQueriesStarted == 0 || mPivotCount == 0 ||
        !InvolvesKnownPivot(entry)) {
      victim = h + k;
      break;
    }
    // Replacement rule: the protected entry whose distance lies nearest the reference gives
    // way, and only to a pair lying farther from it.
    const double other = std::fabs(mOptions.mReferenceDistance - entry.mDistance);
    // With reference 1.0 and a new distance 0.2, gap is 0.8. Protected entries at 0.9 and 0.5 give
    // gains of 0.7 and 0.3, so the one at 0.9 is chosen.
    if (gap > other && (replacement < 0 || gap - other > bestGain)) {
      replacement = h + k;
      bestGain = gap - other;
    }
  }
  if (victim < 0) {
    if (mOptions.mReplacementRule) {
      if (replacement < 0) {
        return;  // not stored
      }
      victim = replacement;
    } else {
      // Without the replacement rule, the home entry is overwritten even though it is protected.
      victim = h;
    }
  }

  cEntry& entry = mTable[victim];
  // The usage counts must be adjusted while entry still holds the old pair, because the assignment
  // at the end destroys the ids the decrement compares.
  const bool wasStored = entry.mDistance != DBL_MAX;
  const std::uint32_t filled = FilledPivots();
  for (std::uint32_t i = 0; i < filled; ++i) {
    const std::uint32_t id = static_cast<std::uint32_t>(mPivots[i].Id());
    if (id == id1 || id == id2) {
      ++mPivotUsage[i];
    }
    // Usage counts never wrap: a pivot slot taken over since the pair was stored restarted at 0.
    if (wasStored && (id == entry.mLo || id == entry.mHi) && mPivotUsage[i] > 0) {
      --mPivotUsage[i];
    }
  }
  entry = cEntry{lo, hi, distance};
}

// Covers the first mTableSize positions and not the spare entries, so the subtraction in
// PrintStatistics cannot go below zero.
std::uint32_t cDistanceCache::StoredPairs() const {
  std::uint32_t stored = 0;
  for (std::int32_t i = 0; i < mTableSize; ++i) {
    stored += mTable[i].mDistance != DBL_MAX;
  }
  return stored;
}

void cDistanceCache::PrintStatistics() const {
  const std::uint32_t empty = static_cast<std::uint32_t>(mTableSize) - StoredPairs();
  std::printf("\ndotaz:%i nenal:%i nal:%i neobs:%i uloz:%i LBT:%i",
              static_cast<int>(mLowerBoundRequests), static_cast<int>(mMisses),
              static_cast<int>(mLowerBoundRequests - mMisses), static_cast<int>(empty),
              static_cast<int>(mInsertions), static_cast<int>(mLowerBoundMilliseconds));
  std::printf("\n RT:%i, useless:%f, useful:%f", static_cast<int>(mQueriesStarted), mUseless,
              mUseful);
}

}  // namespace QEL::Index
