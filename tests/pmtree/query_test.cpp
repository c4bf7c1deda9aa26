// The sequential searches against brute force: kNN, range, k farthest, radius recomputation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "distances/sp_modifier.h"
#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT
using QEL::Index::TriGen::cFractionalPowerModifier;

// Runs a query; the count it returns equals the metadata counter's and the distance's own.
template <typename Call>
std::uint32_t CountedOn(cTreeFixture& fixture, Call call) {
  const std::uint64_t counter = fixture.Metadata().DistanceComputations();
  const std::uint64_t evaluations = fixture.Distance().Evaluations();
  const std::uint32_t computed = call();
  EXPECT_EQ(fixture.Metadata().DistanceComputations() - counter, computed);
  EXPECT_EQ(fixture.Distance().Evaluations() - evaluations, computed);
  return computed;
}

class PMTreeQuery : public ::testing::Test {
 protected:
  void Build(const cBuildOptions& options = cBuildOptions(), std::size_t count = 300) {
    mObjects = MakeObjects(count, 21);
    mQueries = MakeQueries(mObjects);
    mFixture.Build(mObjects, options);
  }

  template <typename Call>
  std::uint32_t Counted(Call call) {
    return CountedOn(mFixture, call);
  }

  cTreeFixture mFixture;
  std::vector<cDescriptorObject> mObjects;
  std::vector<cDescriptorObject> mQueries;
};

TEST_F(PMTreeQuery, kNNMatchesBruteForce) {
  for (const std::int32_t policy : {0, 2}) {
    SCOPED_TRACE("policy " + std::to_string(policy));
    cBuildOptions options;
    options.mLeafSelection = policy;
    mObjects = MakeObjects(300, 21);
    mQueries = MakeQueries(mObjects);
    cTreeFixture fixture;
    fixture.Build(mObjects, options);
    std::uint64_t computed = 0;
    std::uint64_t scanned = 0;
    for (const std::uint32_t k : {1u, 2u, 5u, 17u}) {
      for (const cDescriptorObject& query : mQueries) {
        SCOPED_TRACE("k " + std::to_string(k) + ", query " + std::to_string(query.Id()));
        cResultList result;
        computed += CountedOn(fixture, [&] { return fixture.Tree().kNNQuery(&query, k, &result); });
        scanned += mObjects.size();
        const std::vector<double> expected = BruteForcekNNDistances(mObjects, query, k, 64.0);
        ASSERT_EQ(result.Count(), k);
        std::set<std::int32_t> ids;
        for (std::uint32_t i = 0; i < k; ++i) {
          EXPECT_EQ(result[i].mDistance, expected[i]) << "position " << i;
          ids.insert(result[i].mObjectId);
          EXPECT_EQ(result[i].mObject.size(), 16u);
        }
        EXPECT_EQ(ids.size(), k) << "each object once";
      }
    }
    EXPECT_LT(computed, scanned) << "the tree prunes";
  }
}

TEST_F(PMTreeQuery, RangeMatchesBruteForce) {
  Build();
  for (const double radius : {0.0, 0.05, 0.2, 0.5, 1.0}) {
    for (const cDescriptorObject& query : mQueries) {
      SCOPED_TRACE("radius " + std::to_string(radius) + ", query " + std::to_string(query.Id()));
      cResultList result;
      result.Resize(5);
      result.SetCount(5);  // what a list held before is gone
      Counted([&] { return mFixture.Tree().RangeQuery(&query, &result, radius); });
      // Ascending by distance, equal distances by id.
      EXPECT_EQ(Pairs(result), BruteForceRange(mObjects, query, radius, 64.0));
    }
  }
}

TEST_F(PMTreeQuery, SmallAndEmptyTrees) {
  // Empty: nothing, and nothing computed (no item without an object).
  mFixture.Build({});
  cResultList result;
  const cDescriptorObject query = MakeObject(500000000, 3, 4);
  EXPECT_EQ(Counted([&] { return mFixture.Tree().kNNQuery(&query, 3, &result); }), 0u);
  EXPECT_EQ(result.Count(), 0u);
  EXPECT_EQ(Counted([&] { return mFixture.Tree().RangeQuery(&query, &result, 1.0); }), 0u);
  EXPECT_EQ(result.Count(), 0u);

  // Three objects, k = 5: the front positions repeat the nearest.
  mObjects = {MakeObject(0, 10, 10), MakeObject(1, 3, 4), MakeObject(2, 30, 30)};
  cTreeFixture small;
  small.Build(mObjects);
  small.Tree().kNNQuery(&query, 5, &result);
  std::vector<std::int32_t> ids;
  for (const cResultItem& item : result) {
    ids.push_back(item.mObjectId);
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 1, 1, 0, 2}));
  // k = 0 gives nothing.
  EXPECT_EQ(small.Tree().kNNQuery(&query, 0, &result), 0u);
  EXPECT_EQ(result.Count(), 0u);
}

// A query that is itself a routing object takes the distances to the entries of its child
// from their stored distances to parent; the count stays exact.
TEST_F(PMTreeQuery, QueryOfAStoredObjectUsesStoredDistances) {
  Build();
  std::vector<cDescriptorObject> routing = mFixture.Tree().GetInnerNodeObjects(
      static_cast<std::int32_t>(mFixture.Metadata().mRootNodeId));
  ASSERT_FALSE(routing.empty());
  cResultList result;
  const std::uint32_t computed =
      Counted([&] { return mFixture.Tree().kNNQuery(&routing[0], 4, &result); });
  EXPECT_GT(computed, 0u);
  EXPECT_EQ(result[0].mDistance, 0.0);
  EXPECT_EQ(result[0].mObjectId, routing[0].Id());
  // A query without id (-1) is no routing object: nothing is taken from the root's entries.
  cDescriptorObject anonymous = routing[0];
  anonymous.SetId(-1);
  mFixture.Tree().kNNQuery(&anonymous, 4, &result);
  EXPECT_EQ(result[0].mDistance, 0.0);
}

TEST_F(PMTreeQuery, ResultsSurviveReopen) {
  Build();
  std::vector<cResultList> before(mQueries.size() * 2);
  for (std::size_t q = 0; q < mQueries.size(); ++q) {
    mFixture.Tree().kNNQuery(&mQueries[q], 5, &before[2 * q]);
    mFixture.Tree().RangeQuery(&mQueries[q], &before[2 * q + 1], 0.3);
  }
  mFixture.Reopen();
  for (std::size_t q = 0; q < mQueries.size(); ++q) {
    cResultList knn;
    cResultList range;
    mFixture.Tree().kNNQuery(&mQueries[q], 5, &knn);
    mFixture.Tree().RangeQuery(&mQueries[q], &range, 0.3);
    EXPECT_EQ(Pairs(knn), Pairs(before[2 * q]));
    EXPECT_EQ(Pairs(range), Pairs(before[2 * q + 1]));
  }
}

// With an index modifier the tree stores modified distances (a concave power keeps the metric)
// and answers in the distance's own units.
TEST_F(PMTreeQuery, IndexModifierStoresModifiedDistancesAndAnswersInRawUnits) {
  mObjects = MakeObjects(250, 4);
  mQueries = MakeQueries(mObjects);
  mFixture.CreateEmpty();
  mFixture.Tree().Close();
  const cFractionalPowerModifier modifier(1.0);  // sqrt
  cModifierList list;
  // Levels 0 and 1 compare in the raw distance's space, which is a metric too.
  list.push_back(std::make_unique<cFractionalPowerModifier>(0.0));
  mFixture.Metadata().SetModifiers(&modifier, list);
  mFixture.Tree().mModifiersSet = true;
  mFixture.OpenWritable();
  mFixture.Fill(mObjects);
  mFixture.Reopen();
  for (const cDescriptorObject& query : mQueries) {
    cResultList result;
    mFixture.Tree().kNNQuery(&query, 5, &result);
    const std::vector<double> expected = BruteForcekNNDistances(mObjects, query, 5, 64.0);
    ASSERT_EQ(result.Count(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(result[i].mDistance, expected[i], 1e-12);
    }
    cResultList range;
    mFixture.Tree().RangeQuery(&query, &range, 0.1);
    EXPECT_EQ(range.Count(), BruteForceRange(mObjects, query, 0.1, 64.0).size());
  }
}

TEST_F(PMTreeQuery, kFarthestAndRadiusRecomputation) {
  Build(cBuildOptions(), 200);
  const cPMTreeMetadata& metadata = mFixture.Metadata();
  ASSERT_GE(metadata.mHeight, 2u);
  cPointDistance distance;
  for (const cDescriptorObject& query : mQueries) {
    cResultList result;
    mFixture.Tree().kFarthestQuery(query, 3, &result,
                                   static_cast<std::int32_t>(metadata.mRootNodeId),
                                   metadata.mHeight);
    std::vector<double> all;
    for (const cDescriptorObject& object : mObjects) {
      all.push_back(distance.Compute(query, object));
    }
    std::sort(all.rbegin(), all.rend());
    ASSERT_EQ(result.Count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(result[i].mDistance, all[i]) << "farthest first, position " << i;
    }
  }
  // Recomputed radii are the exact farthest distances and still cover their subtrees.
  mFixture.Reopen(/*readOnly=*/false);
  mFixture.Tree().RecomputeCoveringRadii(false);
  mFixture.Reopen();
  EXPECT_EQ(cTreeChecker(mFixture.Tree(), 64.0).Check().mObjects.size(), mObjects.size());
  for (const double radius : {0.1, 0.4}) {
    for (const cDescriptorObject& query : mQueries) {
      cResultList result;
      mFixture.Tree().RangeQuery(&query, &result, radius);
      EXPECT_EQ(Pairs(result), BruteForceRange(mObjects, query, radius, 64.0));
    }
  }
}

}  // namespace
