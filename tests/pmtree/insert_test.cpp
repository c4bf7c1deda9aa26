// Insertion, leaf choice and split: the tree's invariants after every policy, and the parallel
// steps choosing exactly what the sequential ones choose.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT


TEST(PMTreeInsert, FirstObjectGoesToTheRootLeafWithoutADistance) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  const std::uint64_t before = fixture.Distance().Evaluations();
  EXPECT_FALSE(fixture.Tree().Insert(MakeObject(3, 1, 2), &fixture.Config(), -1, 0, nullptr, true));
  EXPECT_EQ(fixture.Distance().Evaluations(), before);
  cScopedLock lock;
  const cPMTreeLeafNode* root = fixture.mLeafCache->GetBlock(lock, &fixture.Tree(), 0, true);
  ASSERT_EQ(root->Count(), 1u);
  EXPECT_EQ(root->At(0).mParentDistance, kNoParent);
  EXPECT_EQ(root->At(0).mObject.Id(), 3);
}

// The root leaf fills: a root at level 1 with two entries without parent and two leaves whose
// entries hold their distances to their promoted object.
TEST(PMTreeInsert, FirstSplitMakesARootWithTwoEntries) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  const std::vector<cDescriptorObject> objects = MakeObjects(6);
  bool split = false;
  for (const cDescriptorObject& object : objects) {
    split = fixture.Tree().Insert(object, &fixture.Config(), -1, 0, nullptr, true);
  }
  EXPECT_TRUE(split);
  EXPECT_EQ(fixture.Metadata().mHeight, 1u);
  EXPECT_EQ(fixture.Metadata().BlockCount(), 3u);
  EXPECT_EQ(fixture.Metadata().mRootNodeId, 2u);
  {
    cScopedLock lock;
    const cPMTreeInnerNode* root = fixture.mInnerCache->GetBlock(lock, &fixture.Tree(), 2, true);
    ASSERT_EQ(root->Count(), 2u);
    EXPECT_EQ(root->At(0).mParentDistance, kNoParent);
    EXPECT_EQ(root->At(1).mParentDistance, kNoParent);
    EXPECT_EQ(root->At(0).mChildNodeId, 0);
    EXPECT_EQ(root->At(1).mChildNodeId, 1);
  }
  EXPECT_EQ(Ids(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects), Ids(objects));
}

// Every policy keeps the tree sound: covering radii cover, stored distances are true, levels
// and indexes in order, every object once, the object count right, also after reopening.
TEST(PMTreeInsert, EveryPolicyKeepsTheInvariants) {
  struct cCase {
    const char* mName;
    std::int32_t mLeafSelection;
    std::int32_t mPromotion;
    std::int32_t mReinsertions;
    std::uint32_t mLeafCapacity;
  };
  const cCase cases[] = {
      {"single-way", 0, 2, 0, 6},
      {"multi-way", 1, 2, 0, 6},
      {"multi-way with room", 2, 2, 0, 6},
      {"sum of radii", 0, 3, 0, 6},
      {"first pair", 0, 9, 0, 6},
      {"reinsertion", 0, 2, 2, 6},
      {"multi-way reinsertion", 2, 3, 1, 8},
      {"wide nodes", 0, 2, 0, 40},
  };
  const std::vector<cDescriptorObject> objects = MakeObjects(400, 5);
  for (const cCase& c : cases) {
    SCOPED_TRACE(c.mName);
    cBuildOptions options;
    options.mLeafSelection = c.mLeafSelection;
    options.mPromotion = c.mPromotion;
    options.mReinsertionAttempts = c.mReinsertions;
    options.mLeafCapacity = c.mLeafCapacity;
    cTreeFixture fixture;
    fixture.Build(objects, options);
    EXPECT_EQ(fixture.Metadata().mObjectCount, objects.size());
    const cSubtree all = cTreeChecker(fixture.Tree(), 64.0).Check();
    EXPECT_EQ(all.mObjects.size(), objects.size());
    EXPECT_EQ(Ids(all.mObjects), Ids(objects));
    EXPECT_EQ(all.mNodes, fixture.Metadata().BlockCount());
    EXPECT_GE(fixture.Metadata().mHeight, c.mLeafCapacity < 10 ? 3u : 1u);
  }
}

// The parallel subtree choice, pair distances and promotion pick what the sequential ones pick:
// the same tree, byte for byte.
TEST(PMTreeInsert, ParallelStepsBuildTheSequentialTree) {
  const std::vector<cDescriptorObject> objects = MakeObjects(500, 9);
  for (const std::int32_t policy : {0, 1, 2}) {
    for (const std::int32_t promotion : {2, 3}) {
      SCOPED_TRACE("policy " + std::to_string(policy) + ", promotion " +
                   std::to_string(promotion));
      std::map<std::string, std::vector<std::uint8_t>> reference;
      for (const std::int32_t threads : {-1, 1, 2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        cBuildOptions options;
        options.mLeafSelection = policy;
        options.mPromotion = promotion;
        options.mThreads = threads;
        options.mLeafCapacity = 12;
        options.mReinsertionAttempts = 1;
        cTreeFixture fixture;
        fixture.Build(objects, options);
        fixture.Tree().Close();
        auto files = TreeFiles(fixture);
        if (reference.empty()) {
          reference = files;
        } else {
          EXPECT_TRUE(files == reference);
        }
      }
    }
  }
}

// Regression: a node whose entries tie on their distance to parent came back from its block
// with the tie reversed, so an insertion whose path node had been evicted meanwhile replaced
// the wrong routing entry and lost a subtree. The tree must not depend on the cache budget.
TEST(PMTreeInsert, TheTreeDoesNotDependOnTheCacheBudget) {
  const std::vector<cDescriptorObject> objects = MakeObjects(300, 17);
  std::map<std::string, std::vector<std::uint8_t>> reference;
  for (const std::uint64_t blocks : {7u, 15u, 16u, 40u, 5000u}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks");
    cBuildOptions options;
    options.mCacheBytes = blocks * 180;
    options.mReinsertionAttempts = 1;
    cTreeFixture fixture;
    fixture.Build(objects, options);
    EXPECT_EQ(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects.size(), objects.size());
    fixture.Tree().Close();
    auto files = TreeFiles(fixture);
    if (reference.empty()) {
      reference = files;
    } else {
      EXPECT_TRUE(files == reference);
    }
  }
}

TEST(PMTreeInsert, InsertFromSourcePrintsDotsAndTheCount) {
  cTreeFixture fixture;
  cBuildOptions options;
  options.mLeafCapacity = 60;
  fixture.CreateEmpty(options);
  cVectorSource source(MakeObjects(5000, 3, 4000));
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.Tree().InsertFromSource(&source, &fixture.Config(), 0, -1, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "..CENTROIDS(0.000000): 5000\n 0, 0, ");
  EXPECT_EQ(fixture.Metadata().mObjectCount, 5000u);

  // A count stops early; the ids come from first id on unless the source sets its own.
  cVectorSource more(MakeObjects(10));
  testing::internal::CaptureStdout();
  fixture.Tree().InsertFromSource(&more, &fixture.Config(), 3, -1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ".CENTROIDS(0.000000): 3\n 0, 0, ");
  EXPECT_EQ(fixture.Metadata().mObjectCount, 5003u);
}

TEST(PMTreeInsert, RefusedObjectsAndPoliciesStoreNothing) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  fixture.Fill(MakeObjects(20));
  const std::uint32_t blocks = fixture.Metadata().BlockCount();
  cPMTreeInsertConfig unknown = fixture.Config();
  unknown.mLeafSelection = 7;
  EXPECT_FALSE(fixture.Tree().Insert(MakeObject(100, 1, 1), &unknown, -1, 0, nullptr, true));
  cDescriptorObject shortObject(101, "abc", 3);
  EXPECT_FALSE(fixture.Tree().Insert(shortObject, &fixture.Config(), -1, 0, nullptr, true));
  EXPECT_EQ(fixture.Metadata().BlockCount(), blocks);
  EXPECT_EQ(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects.size(), 20u);
}

// Under an unknown leaf-selection policy ParallelInsertFromSource looped forever and
// InsertFromSource counted objects it never stored: every entry refuses the policy with one
// line before it reads the source.
TEST(PMTreeInsert, EntriesRefuseAnUnknownPolicy) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  cPMTreeInsertConfig unknown = fixture.Config();
  unknown.mLeafSelection = -1;
  const std::string line =
      "leafSelection -1 is not 0 (single-way), 1 (multi-way) or 2 (multi-way preferring leaves "
      "with room).\n";
  const auto entries = std::vector<std::pair<const char*, std::function<bool(cVectorSource&)>>>{
      {"InsertFromSource",
       [&](cVectorSource& source) {
         return fixture.Tree().InsertFromSource(&source, &unknown, 0, -1, 0) == -1;
       }},
      {"BatchInsert",
       [&](cVectorSource& source) {
         return fixture.Tree().BatchInsert(&source, &unknown, 0, -1, 0, 8) == -1;
       }},
      {"ParallelInsertFromSource",
       [&](cVectorSource& source) {
         cPMTreeBulkInsertionBatch batch(&unknown, 2, 4);
         return !fixture.Tree().ParallelInsertFromSource(&source, &batch, 0);
       }},
  };
  for (const auto& [name, insert] : entries) {
    SCOPED_TRACE(name);
    cVectorSource source(MakeObjects(30));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(insert(source));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    EXPECT_FALSE(source.mEndOfSource);
    EXPECT_EQ(fixture.Metadata().mObjectCount, 0u);
    EXPECT_TRUE(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects.empty());
  }
}

TEST(PMTreeInsertDeathTest, SourceObjectsOfAnotherSizeEndTheBuild) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cVectorSource source({MakeObject(0, 1, 2), cDescriptorObject(1, "abcdef", 6)});
        fixture.Tree().InsertFromSource(&source, &fixture.Config(), 0, -1, 0);
      },
      ::testing::ExitedWithCode(1), "Object 1 has 6 payload bytes; PM-tree '.*' stores objects of 16\\.");
}

// Pivot-permutation reuse needs inner pivots; without them BatchInsert inserts every object
// normally and builds the tree InsertFromSource builds.
TEST(PMTreeInsert, BatchInsertWithoutPivots) {
  const std::vector<cDescriptorObject> objects = MakeObjects(120);
  cTreeFixture serial;
  serial.Build(objects);
  serial.Tree().Close();
  cTreeFixture batched;
  batched.CreateEmpty();
  cVectorSource source(objects);
  testing::internal::CaptureStdout();
  EXPECT_EQ(batched.Tree().BatchInsert(&source, &batched.Config(), 0, -1, 0, 16), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ". 0, 0, ");
  EXPECT_EQ(batched.Metadata().mObjectCount, 120u);
  batched.Tree().Close();
  auto a = TreeFiles(serial);
  auto b = TreeFiles(batched);
  EXPECT_TRUE(a == b);
}

}  // namespace
