// Parallel bulk insertion: placements that never split, conflicts per target leaf, the final
// insertions, and the tree they build.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT


TEST(PMTreeBulk, CompactMovesTheWaitingSlotsToTheFront) {
  cPMTreeInsertConfig config;
  cPMTreeBulkInsertionBatch batch(&config, 4, 6);
  EXPECT_EQ(batch.Compact(), 0u);
  batch.mTargets = {-1, -1, -1, -1, -1, 7};
  EXPECT_EQ(batch.Compact(), 1u);
  EXPECT_EQ(batch.mOrder[0], 5u);
  batch.mTargets = {3, 3, 3, 3, 3, 3};
  EXPECT_EQ(batch.Compact(), 6u);
  batch.mTargets = {-1, 2, -1, 4, -1, 6};
  std::iota(batch.mOrder.begin(), batch.mOrder.end(), 0u);
  EXPECT_EQ(batch.Compact(), 3u);
  for (std::uint32_t p = 0; p < 3; ++p) {
    EXPECT_NE(batch.mTargets[batch.mOrder[p]], -1) << "position " << p;
  }
}

// Fewer objects than slots: no pass runs, the final loop inserts them in slot order, which is
// the serial insertion.
TEST(PMTreeBulk, ASmallSourceIsInsertedInOrder) {
  const std::vector<cDescriptorObject> objects = MakeObjects(400, 8);
  cTreeFixture serial;
  serial.Build(objects);
  serial.Tree().Close();
  cBuildOptions options;
  options.mBulk = true;
  cTreeFixture bulk;
  bulk.Build(objects, options);
  EXPECT_EQ(bulk.Metadata().mObjectCount, 400u);
  bulk.Tree().Close();
  auto a = TreeFiles(serial);
  auto b = TreeFiles(bulk);
  EXPECT_TRUE(a == b);
}

// Several passes from an empty tree (the first fills the root leaf and defers everything else
// to it): a sound tree holding every object once, answering exactly.
TEST(PMTreeBulk, PassesBuildASoundTree) {
  const std::vector<cDescriptorObject> objects = MakeObjects(2200, 12, 400);
  for (const std::int32_t policy : {0, 1, 2}) {
    for (const std::int32_t threads : {-1, 3}) {
      SCOPED_TRACE("policy " + std::to_string(policy) + ", threads " + std::to_string(threads));
      cBuildOptions options;
      options.mBulk = true;
      options.mThreads = threads;
      options.mLeafSelection = policy;
      options.mLeafCapacity = 10;
      options.mScale = 256.0;
      cTreeFixture fixture;
      fixture.Build(objects, options);
      EXPECT_EQ(fixture.Metadata().mObjectCount, objects.size());
      const cSubtree all = cTreeChecker(fixture.Tree(), 256.0).Check();
      EXPECT_EQ(Ids(all.mObjects), Ids(objects));
      for (const cDescriptorObject& query : MakeQueries(objects)) {
        cResultList result;
        fixture.Tree().RangeQuery(&query, &result, 0.05);
        EXPECT_EQ(Pairs(result), BruteForceRange(objects, query, 0.05, 256.0));
        fixture.Tree().kNNQuery(&query, 7, &result);
        const std::vector<double> expected = BruteForcekNNDistances(objects, query, 7, 256.0);
        for (std::size_t i = 0; i < 7; ++i) {
          EXPECT_EQ(result[i].mDistance, expected[i]);
        }
      }
    }
  }
}

TEST(PMTreeBulk, TheFirstPassSetsTheDefaultThreadCount) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  cPMTreeBulkInsertionBatch batch(&fixture.Config(), -1, 50);
  cVectorSource source(MakeObjects(120));
  cQuiet quiet;
  EXPECT_TRUE(fixture.Tree().ParallelInsertFromSource(&source, &batch, 0));
  EXPECT_EQ(batch.mThreads, 4);
  EXPECT_EQ(fixture.Metadata().mObjectCount, 120u);
}

TEST(PMTreeBulk, AnUnknownPolicyPlacesNothing) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  fixture.Config().mLeafSelection = 7;
  cPMTreeBulkInsertionBatch batch(&fixture.Config(), 1, 4);
  const std::vector<cDescriptorObject> objects = MakeObjects(4);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    batch.mObjects[i] = objects[i];
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fixture.Tree().BulkInsertBatch(&batch));
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind("cPMTreeParallelBulkInsertion: NO construction policy selected !\n", 0),
            0u)
      << text;
  EXPECT_TRUE(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects.empty());
}

// Placements on many threads at once, through one tree: leaves locked one writer at a time,
// covering radii raised atomically under shared node locks. Every object ends in a leaf or
// waits in the batch, and the tree stays sound.
TEST(PMTreeBulkConcurrency, PlacementsFromManyThreads) {
  cBuildOptions options;
  options.mLeafCapacity = 16;
  options.mCacheBytes = 40 * (16 * 28 + 12);  // a small cache: misses and evictions meanwhile
  cTreeFixture fixture;
  fixture.CreateEmpty(options);
  fixture.Fill(MakeObjects(600, 2, 300));
  ASSERT_GE(fixture.Metadata().mHeight, 2u);
  const std::vector<cDescriptorObject> more = MakeObjects(800, 31, 300);
  cPMTreeBulkInsertionBatch batch(&fixture.Config(), 1, static_cast<std::uint32_t>(more.size()));
  for (std::size_t i = 0; i < more.size(); ++i) {
    batch.mObjects[i] = more[i];
    batch.mObjects[i].SetId(static_cast<std::int32_t>(10000 + i));
  }
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { fixture.Tree().ParallelBulkInsertion(&batch, t * 100, t * 100 + 100); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::multiset<std::int32_t> stored = Ids(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects);
  for (std::uint32_t slot = 0; slot < batch.mCount; ++slot) {
    if (batch.mObjects[slot].Id() != -1) {
      EXPECT_NE(batch.mTargets[slot], -1) << "a waiting object waits for a leaf";
      stored.insert(batch.mObjects[slot].Id());
    }
  }
  std::multiset<std::int32_t> expected = Ids(MakeObjects(600, 2, 300));
  for (std::size_t i = 0; i < more.size(); ++i) {
    expected.insert(static_cast<std::int32_t>(10000 + i));
  }
  EXPECT_EQ(stored, expected);
}

}  // namespace
