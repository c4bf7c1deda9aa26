// The parallel single-query searches and the dispatcher against the sequential searches.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT

// Trees of height 0, 1, 2 and more.
struct cShape {
  const char* mName;
  std::size_t mObjects;
  std::uint32_t mLeafCapacity;
};
// Four objects fit in one leaf of 6, so the root stays a leaf, while nine overflow it and force a
// split. The 400 objects need at least 67 such leaves, and the 700 at least 24 leaves of 30.
const cShape kShapes[] = {{"root leaf", 4, 6}, {"one inner level", 9, 6}, {"deep", 400, 6},
                          {"wide", 700, 30}};

// Both sides of each comparison search one tree, built anew for every test and shape, so a
// difference in the answers comes from the search and not from the build.
class PMTreeParallelQuery : public ::testing::TestWithParam<cShape> {
 protected:
  void SetUp() override {
    mObjects = MakeObjects(GetParam().mObjects, 23);
    mQueries = MakeQueries(mObjects);
    cBuildOptions options;
    options.mLeafCapacity = GetParam().mLeafCapacity;
    mFixture.Build(mObjects, options);
  }

  // The count a search returns is what it added to the metadata counter.
  template <typename Call>
  std::uint32_t Counted(Call call) {
    // The counter is cumulative here: the sequential search that ran just before has already added
    // to it, so only the difference belongs to this call.
    const std::uint64_t before = mFixture.Metadata().DistanceComputations();
    const std::uint32_t computed = call();
    EXPECT_EQ(mFixture.Metadata().DistanceComputations() - before, computed);
    return computed;
  }

  cTreeFixture mFixture;
  std::vector<cDescriptorObject> mObjects;
  std::vector<cDescriptorObject> mQueries;
};

TEST_P(PMTreeParallelQuery, kNNEqualsTheSequentialSearch) {
  // The last k exceeds the number of objects by 2, so the result list can never fill up. For the
  // shape with 4 objects, k = 10 does the same.
  for (const std::uint32_t k : {1u, 3u, 10u, static_cast<std::uint32_t>(mObjects.size()) + 2}) {
    for (const cDescriptorObject& query : mQueries) {
      SCOPED_TRACE("k " + std::to_string(k) + ", query " + std::to_string(query.Id()));
      cResultList serial;
      mFixture.Tree().kNNQuery(&query, k, &serial);
      cResultList parallel;
      // A new context for every search, because the kNN search writes its pruning radius back into
      // mRadius.
      cPMTreeQueryContext context;
      context.mK = k;
      context.mQuery = &query;
      context.mResult = &parallel;
      Counted([&] { return mFixture.Tree().ParallelkNNQuery(context); });
      ExpectSameNeighbours(parallel, serial);
      // With fewer than k objects there is no k-th neighbour, and parallel[k - 1] would lie past
      // the end of the list.
      if (k <= mObjects.size()) {
        EXPECT_EQ(context.mRadius, parallel[k - 1].mDistance) << "the final pruning radius";
      }
    }
  }
  // Whatever the searches borrowed from the pools has been handed back by now.
  EXPECT_EQ(mFixture.Tree().PoolManager().LentCount(), 0);
}

TEST_P(PMTreeParallelQuery, RangeEqualsTheSequentialSearch) {
  for (const double radius : {0.0, 0.1, 0.3, 1.0}) {
    for (const cDescriptorObject& query : mQueries) {
      SCOPED_TRACE("radius " + std::to_string(radius) + ", query " + std::to_string(query.Id()));
      cResultList serial;
      mFixture.Tree().RangeQuery(&query, &serial, radius);
      cResultList parallel;
      cPMTreeQueryContext context;
      context.mRadius = radius;
      context.mQuery = &query;
      context.mResult = &parallel;
      Counted([&] { return mFixture.Tree().ParallelRangeQuery(context); });
      EXPECT_EQ(Pairs(parallel), Pairs(serial));
      EXPECT_EQ(context.mRadius, radius) << "the caller's radius is kept";
    }
  }
}

// Above 1000 the level-synchronous search runs with the radius reduced by 1000 (exactly 1000
// is an ordinary radius); with no index modifier its stored-space hits are the range query's.
TEST_P(PMTreeParallelQuery, LevelSynchronousRangeFindsTheSameObjects) {
  // 0.015625 and 1.0 survive adding and subtracting 1000 exactly. 0.15 and 0.6 come back off by
  // less than 1e-13, so the lists agree as long as no object's distance falls in that gap. Radius
  // 0 is left out because the sum would be exactly 1000.
  for (const double radius : {0.015625, 0.15, 0.6, 1.0}) {
    for (const cDescriptorObject& query : mQueries) {
      SCOPED_TRACE("radius " + std::to_string(radius) + ", query " + std::to_string(query.Id()));
      cResultList serial;
      mFixture.Tree().RangeQuery(&query, &serial, radius);
      cResultList level;
      cPMTreeQueryContext context;
      context.mRadius = 1000.0 + radius;
      context.mQuery = &query;
      context.mResult = &level;
      Counted([&] { return mFixture.Tree().ParallelRangeQuery(context); });
      EXPECT_EQ(Pairs(level), Pairs(serial));
      // The reduction by 1000 must stay inside the search: the context still holds the sum
      // afterwards.
      EXPECT_EQ(context.mRadius, 1000.0 + radius);
      for (const cResultItem& item : level) {
        EXPECT_EQ(item.mObject.size(), 16u) << "a hit carries its object";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PMTreeParallelQuery, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<cShape>& info) {
                           std::string name = info.param.mName;
                           for (char& c : name) {
                             // GoogleTest accepts no spaces in parameter names, so "root leaf"
                             // becomes "root_leaf".
                             c = c == ' ' ? '_' : c;
                           }
                           return name;
                         });

TEST(PMTreeCollectSubtrees, StartSubtreesAreTheLevelOneNodes) {
  cTreeFixture fixture;
  const std::vector<cDescriptorObject> objects = MakeObjects(300, 3);
  fixture.Build(objects);
  // At this height there are inner levels between the root and level 1, so the collection has to
  // descend through them.
  ASSERT_GE(fixture.Metadata().mHeight, 3u);
  std::vector<std::int32_t> nodes;
  std::vector<double> distances;
  const std::uint32_t all = fixture.Tree().CollectSubtrees(1, nodes, distances, nullptr, 0.0);
  EXPECT_EQ(all, nodes.size());
  for (const std::int32_t id : nodes) {
    // Scoped to one iteration, so each node's lock is released before the next block is fetched.
    cScopedLock lock;
    EXPECT_EQ(fixture.mInnerCache->GetBlock(lock, &fixture.Tree(), id, true)->Level(), 1);
  }
  // With a query only the balls that meet the query ball; DBL_MAX takes every one.
  std::uint32_t computed = 0;
  EXPECT_EQ(fixture.Tree().CollectSubtrees(1, nodes, distances, &objects[0], DBL_MAX, &computed),
            all);
  EXPECT_GT(computed, 0u);
  const std::uint32_t some = fixture.Tree().CollectSubtrees(1, nodes, distances, &objects[0], 0.0);
  // The query is a stored object, so with radius 0 the balls that contain it must remain, at least
  // one, while balls farther away drop out.
  EXPECT_LT(some, all);
  EXPECT_GE(some, 1u);
}

// The dispatcher zeroes the counter, then runs what the type and flag ask for.
TEST(PMTreeSearch, DispatchesByTypeAndFlag) {
  cTreeFixture fixture;
  const std::vector<cDescriptorObject> objects = MakeObjects(200, 6);
  fixture.Build(objects);
  const cDescriptorObject& query = objects[10];
  cPMTreeQueryContext context;
  context.mK = 4;
  context.mRadius = 0.2;
  for (const std::int32_t parallel : {0, 1}) {
    SCOPED_TRACE("parallel " + std::to_string(parallel));
    cResultList result;
    // No difference is needed as in Counted: the dispatcher starts from zero, so the counter
    // equals the returned count.
    const std::uint32_t knn = fixture.Tree().Search(&query, &result, context, 1, parallel);
    EXPECT_EQ(fixture.Metadata().DistanceComputations(), knn);
    EXPECT_EQ(result.Count(), 4u);
    context.mRadius = 0.2;  // a parallel kNN leaves its pruning radius there
    // The list still holds the four kNN hits, and the range search has to replace them for the
    // comparison with brute force to hold.
    const std::uint32_t range = fixture.Tree().Search(&query, &result, context, 0, parallel);
    EXPECT_EQ(fixture.Metadata().DistanceComputations(), range);
    EXPECT_EQ(Pairs(result), BruteForceRange(objects, query, 0.2, 64.0));
    // Another type leaves the list as it is and only zeroes the counter.
    EXPECT_EQ(fixture.Tree().Search(&query, &result, context, 2, parallel), 0u);
    EXPECT_EQ(fixture.Metadata().DistanceComputations(), 0u);
    EXPECT_EQ(Pairs(result), BruteForceRange(objects, query, 0.2, 64.0));
  }
}

}  // namespace
