#include "distances/distance_cache.h"

#include <cfloat>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "distance_test_util.h"

namespace {

using namespace distance_test;
using QEL::Index::cDistanceCache;

// Objects are points on a line: the payload is one double; counts its computations.
class cLineDistance final : public iDistance {
 public:
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    ++mComputations;
    double x, y;
    std::memcpy(&x, a.Data(), 8);
    std::memcpy(&y, b.Data(), 8);
    return std::fabs(x - y);
  }
  bool IsCompatible(const QEL::Index::cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(cByteArray*) override {}
  void SaveParameters(cByteArray*) const override {}
  std::unique_ptr<iDistance> Clone() const override { return std::make_unique<cLineDistance>(); }

  int mComputations = 0;
};

cDescriptorObject Point(std::int32_t id, double x) { return Object<double>(id, {x}); }

// The cache prints a line when it is destroyed; keep it out of the test output.
struct Cache {
  template <typename... TArgs>
  explicit Cache(TArgs&&... args) : mCache(std::forward<TArgs>(args)...) {}
  ~Cache() {
    StdoutOf([&] { mCache.reset(); });
  }
  cDistanceCache* operator->() { return mCache.get(); }
  std::unique_ptr<cDistanceCache> mCache;
};

TEST(DistanceCache, FirstQueriesFillTheSlotsInTurn) {
  cLineDistance line;
  Cache cache(std::make_unique<cDistanceCache>(&line, 101, 4));
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const int before = line.mComputations;
    cache->SetQuery(Point(10 + n, n));
    EXPECT_EQ(cache->CurrentQuerySlot(), static_cast<std::uint32_t>(n));
    EXPECT_EQ(cache->CurrentQueryId(), 10 + n);
    EXPECT_EQ(line.mComputations - before, n);
  }
  EXPECT_EQ(cache->PivotComputations(), 6u);
  EXPECT_EQ(cache->QueriesStarted(), 4u);
}

TEST(DistanceCache, BoundsComeFromStoredPairsThroughThePivots) {
  cLineDistance line;
  Cache cache(std::make_unique<cDistanceCache>(&line, 101, 4));
  cache->SetQuery(Point(7, 0.0));   // becomes pivot 0
  cache->SetQuery(Point(9, 0.25));  // at distance 0.25 from pivot 7
  cache->Insert(7, 3, 0.5);
  EXPECT_DOUBLE_EQ(cache->GetUpperBound(3), 0.75);
  EXPECT_DOUBLE_EQ(cache->GetLowerBound(3, 1.0), 0.25);
  EXPECT_EQ(cache->Misses(), 0u);
  // Object 4 has no stored pair: no bound.
  EXPECT_EQ(cache->GetLowerBound(4, 1.0), 0.0);
  EXPECT_EQ(cache->GetUpperBound(4), DBL_MAX);
  EXPECT_EQ(cache->LowerBoundRequests(), 2u);
  EXPECT_EQ(cache->Misses(), 1u);
}

TEST(DistanceCache, EmptyCacheCountsAMiss) {
  cLineDistance line;
  Cache cache(std::make_unique<cDistanceCache>(&line, 11, 3));
  EXPECT_EQ(cache->GetLowerBound(5, 2.0), 0.0);
  EXPECT_EQ(cache->Misses(), 1u);
  // No pivot slots at all: nothing to compute, no bounds, no crash.
  Cache none(std::make_unique<cDistanceCache>(&line, 11, 0));
  none->SetQuery(Point(1, 0.0));
  none->Insert(1, 2, 0.5);
  EXPECT_EQ(none->GetLowerBound(2, 1.0), 0.0);
  EXPECT_EQ(none->GetUpperBound(2), DBL_MAX);
  EXPECT_EQ(none->CurrentQueryId(), 1);
  EXPECT_EQ(line.mComputations, 0);
}

TEST(DistanceCache, InsertingTheSamePairTwiceChangesNothing) {
  cLineDistance line;
  Cache cache(std::make_unique<cDistanceCache>(&line, 101, 2));
  cache->SetQuery(Point(1, 0.0));
  cache->SetQuery(Point(2, 1.0));
  cache->Insert(1, 5, 0.5);
  cache->Insert(5, 1, 0.5);
  EXPECT_EQ(cache->Insertions(), 2u);
  EXPECT_EQ(cache->StoredPairs(), 1u);
  EXPECT_DOUBLE_EQ(cache->GetUpperBound(5), 1.5);
}

TEST(DistanceCache, ProtectedEntriesYieldOnlyByTheReplacementRule) {
  // Table of one position: pairs (1, 5) and (1, 6) collide (1 * 5 mod 1 = 1 * 6 mod 1).
  struct Row {
    const char* name;
    bool replacementRule;
    double reference;
    double second;        // distance of (1, 6)
    double boundOfFive;   // upper bound of object 5 afterwards
  };
  const Row rows[] = {
      // |0 - 2| > |0 - 1|: the new pair lies farther from the reference and replaces.
      {"replacement, farther", true, 0.0, 2.0, DBL_MAX},
      // |0 - 0.5| < |0 - 1|: not stored.
      {"replacement, nearer", true, 0.0, 0.5, 1.0 + 1.0},
      {"plain rule overwrites", false, 0.0, 0.5, DBL_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cLineDistance line;
    cDistanceCache::cOptions options;
    options.mReplacementRule = row.replacementRule;
    options.mReferenceDistance = row.reference;
    Cache cache(std::make_unique<cDistanceCache>(&line, 1, 2, options));
    cache->SetQuery(Point(1, 0.0));
    cache->SetQuery(Point(2, 1.0));  // pivot 1 known at distance 1
    cache->Insert(1, 5, 1.0);        // protected: involves pivot 1
    cache->Insert(1, 6, row.second);
    EXPECT_EQ(cache->GetUpperBound(5), row.boundOfFive);
  }
}

TEST(DistanceCache, FullSlotsReplaceTheLeastUsedPivot) {
  cLineDistance line;
  Cache cache(std::make_unique<cDistanceCache>(&line, 1009, 3));
  cache->SetQuery(Point(100, 0.0));
  cache->SetQuery(Point(101, 1.0));
  cache->SetQuery(Point(102, 2.0));
  // Pivot 100 (slot 0) serves no pair, so it is replaced in turn; the next turn (slot 1) goes
  // to the least used pivot instead when slot 1's pivot serves at least a tenth of all pairs.
  for (std::uint32_t object = 0; object < 10; ++object) cache->Insert(101, object, 1.0);
  cache->Insert(102, 50, 1.0);
  cache->SetQuery(Point(103, 3.0));
  EXPECT_EQ(cache->CurrentQuerySlot(), 0u);  // usage 0 * 10 < 11: slot in turn
  cache->SetQuery(Point(104, 4.0));
  // Slot 1 (pivot 101) serves 10 of 11 pairs; the least used slot 0 (just reset) is taken.
  EXPECT_EQ(cache->CurrentQuerySlot(), 0u);

  cDistanceCache::cOptions strict;
  strict.mStrictRotation = true;
  Cache rotating(std::make_unique<cDistanceCache>(&line, 1009, 3, strict));
  for (int n = 0; n < 5; ++n) rotating->SetQuery(Point(n, n));
  EXPECT_EQ(rotating->CurrentQuerySlot(), 1u);
}

TEST(DistanceCache, ClearAndStatisticsOutput) {
  cLineDistance line;
  auto cache = std::make_unique<cDistanceCache>(&line, 5, 2);
  cache->SetQuery(Point(1, 0.0));
  cache->SetQuery(Point(2, 1.0));
  cache->Insert(1, 3, 0.5);
  cache->GetLowerBound(3, 5.0);
  cache->GetLowerBound(4, 5.0);
  // The lookup time is in whole milliseconds.
  EXPECT_THAT(StdoutOf([&] { cache->PrintStatistics(); }),
              testing::MatchesRegex("\ndotaz:2 nenal:1 nal:1 neobs:4 uloz:1 LBT:[0-9]+"
                                    "\n RT:2, useless:0\\.000000, useful:0\\.000000"));
  cache->Clear();
  EXPECT_EQ(cache->StoredPairs(), 0u);
  EXPECT_EQ(cache->QueriesStarted(), 0u);
  EXPECT_EQ(cache->CurrentQueryId(), -1);
  EXPECT_EQ(cache->GetUpperBound(3), DBL_MAX);
  EXPECT_EQ(StdoutOf([&] { cache.reset(); }), "\nd-cache destructor");
}

TEST(DistanceCache, RandomHashKeepsPairsFindable) {
  cLineDistance line;
  cDistanceCache::cOptions options;
  options.mRandomHash = true;
  options.mProbeWindow = 4;
  Cache cache(std::make_unique<cDistanceCache>(&line, 997, 2, options));
  cache->SetQuery(Point(1, 0.0));
  cache->SetQuery(Point(2, 0.0));  // pivot 1 at distance 0 from the query
  for (std::uint32_t object = 10; object < 20; ++object) cache->Insert(1, object, object * 0.5);
  for (std::uint32_t object = 10; object < 20; ++object) {
    EXPECT_DOUBLE_EQ(cache->GetUpperBound(object), object * 0.5);
  }
}

}  // namespace
