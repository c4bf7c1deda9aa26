#pragma once

// Shared pieces of the PM-tree tests: a metric distance on peptide-like payloads, objects and
// sources, a tree fixture with small nodes (deep trees from a few hundred objects), a checker of
// the tree's invariants and brute-force answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/results.h"
#include "indexes/result_checks.h"
#include "pmtree/pmtree.h"
#include "support/temp_dir.h"

namespace pmtree_test {

using QEL::cByteArray;
using QEL::cScopedLock;
using QEL::cString;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultItem;
using QEL::Index::cResultList;
using QEL::Index::iDescriptorObjectSource;
using QEL::Index::iDistance;
using namespace QEL::Index::PMTree;  // NOLINT: the whole subsystem under test

inline std::uint64_t ReadUInt64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// A peptide-like object: id and the 16-byte payload {u64 begin, u64 end}.
inline cDescriptorObject MakeObject(std::int32_t id, std::uint64_t begin, std::uint64_t end) {
  cByteArray bytes;
  bytes.WriteUInt64(begin);
  bytes.WriteUInt64(end);
  return cDescriptorObject(id, bytes.Data(), static_cast<std::uint32_t>(bytes.Size()));
}

// A metric: the L1 distance of the payloads read as points (begin, end), divided by a scale and
// cut at 1 (min(1, d) keeps the triangle inequality). Integer points give many ties. Every clone
// counts its evaluations in one shared counter.
class cPointDistance final : public iDistance {
 public:
  explicit cPointDistance(double scale = 64.0)
      : mScale(scale), mCount(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    mCount->fetch_add(1, std::memory_order_relaxed);
    const double d = std::fabs(Coordinate(a, 0) - Coordinate(b, 0)) +
                     std::fabs(Coordinate(a, 8) - Coordinate(b, 8));
    return std::min(1.0, d / mScale);
  }
  bool IsCompatible(const cDescriptorMetadata* metadata) const override {
    return metadata != nullptr && metadata->mObjectPersistentSize == 20;
  }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(cByteArray* buffer) override { (void)buffer; }
  void SaveParameters(cByteArray* buffer) const override { (void)buffer; }
  std::unique_ptr<iDistance> Clone() const override {
    return std::unique_ptr<iDistance>(new cPointDistance(*this));
  }

  std::uint64_t Evaluations() const { return mCount->load(); }

 private:
  cPointDistance(const cPointDistance& other) = default;
  static double Coordinate(const cDescriptorObject& object, int offset) {
    return object.Size() >= static_cast<std::uint32_t>(offset + 8)
               ? static_cast<double>(ReadUInt64(object.Data() + offset))
               : 0.0;
  }

  double mScale;
  std::shared_ptr<std::atomic<std::uint64_t>> mCount;
};

// Hands out copies of the objects in order (ids as stored), then the end.
class cVectorSource : public iDescriptorObjectSource {
 public:
  explicit cVectorSource(std::vector<cDescriptorObject> objects) : mObjects(std::move(objects)) {}
  void GetNext(cDescriptorObject* object) override {
    if (mNext >= mObjects.size()) {
      object->SetId(-1);
      object->Resize(0);
      mEndOfSource = true;
      return;
    }
    *object = mObjects[mNext++];
  }

 private:
  std::vector<cDescriptorObject> mObjects;
  std::size_t mNext = 0;
};

// n objects at points of a small grid (repeats and equal distances occur), ids 0 .. n - 1.
inline std::vector<cDescriptorObject> MakeObjects(std::size_t n, std::uint32_t seed = 11,
                                                  std::uint32_t spread = 200) {
  std::vector<cDescriptorObject> objects;
  std::uint64_t state = seed;
  const auto next = [&state](std::uint32_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % below;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t begin = next(spread);
    objects.push_back(MakeObject(static_cast<std::int32_t>(i), begin, begin + next(spread / 4)));
  }
  return objects;
}

// Queries: some at stored points, some between them, one far away; ids far from the objects'.
inline std::vector<cDescriptorObject> MakeQueries(const std::vector<cDescriptorObject>& objects) {
  std::vector<cDescriptorObject> queries;
  for (std::size_t q = 0; q < 8 && !objects.empty(); ++q) {
    const cDescriptorObject& near = objects[(q * 37 + 3) % objects.size()];
    const std::uint64_t begin = ReadUInt64(near.Data()) + q % 3;
    queries.push_back(MakeObject(500000000 + static_cast<std::int32_t>(q), begin,
                                 ReadUInt64(near.Data() + 8) + q % 2));
  }
  queries.push_back(MakeObject(500000100, 5000, 5100));
  return queries;
}

// Prints nothing while it lives (the insertions print dots and a line).
class cQuiet {
 public:
  cQuiet() { testing::internal::CaptureStdout(); }
  ~cQuiet() { Text(); }
  const std::string& Text() {
    if (!mDone) {
      mText = testing::internal::GetCapturedStdout();
      mDone = true;
    }
    return mText;
  }

 private:
  bool mDone = false;
  std::string mText;
};

// How a fixture tree is built.
struct cBuildOptions {
  // nmtreeNodeSizeType 2: ground entries per leaf (the inner capacity follows: 28 x leaf / 40).
  std::uint32_t mLeafCapacity = 6;
  std::int32_t mLeafSelection = 0;
  std::int32_t mPromotion = 2;
  std::int32_t mReinsertionAttempts = 0;
  std::int32_t mThreads = -1;
  bool mBulk = false;
  std::uint64_t mCacheBytes = 1 << 20;
  double mScale = 64.0;
  // The tree's distance, cloned; the point distance of mScale when null.
  std::shared_ptr<const iDistance> mDistance;
};

// A tree in a temporary directory with its own node caches, filled from objects.
class cTreeFixture {
 public:
  cTreeFixture()
      : mInnerCache(MakeInnerNodeCache(nullptr)), mLeafCache(MakeLeafNodeCache(nullptr)) {}
  ~cTreeFixture() {
    if (mTree) {
      mTree->Close();
    }
    mTree.reset();
  }

  std::string NavigationPath() const { return mDirectory / (mName + ".navi"); }
  std::string DirectoryList() const {
    return mDirectory.Path() + "," + mDirectory.Path() + "," + mDirectory.Path() + "," +
           mDirectory.Path();
  }

  // Metadata (leaf capacity geometry, the point distance), tree created and opened writable.
  void CreateEmpty(const cBuildOptions& options = cBuildOptions()) {
    mOptions = options;
    mMetadata = std::make_unique<cPMTreeMetadata>();
    ASSERT_TRUE(mMetadata->Init(2, options.mLeafCapacity, -1, cDescriptorMetadata{20, 3}, 0, 0,
                                1.0, nullptr));
    mMetadata->SetDistance(options.mDistance != nullptr
                               ? options.mDistance->Clone()
                               : std::make_unique<cPointDistance>(options.mScale));
    mTree = std::make_unique<cPMTree>(mInnerCache.get(), mLeafCache.get());
    mConfig = cPMTreeInsertConfig();
    mConfig.mLeafSelection = options.mLeafSelection;
    mConfig.mPromotion = options.mPromotion;
    mConfig.mRIAttempts = options.mReinsertionAttempts;
    ASSERT_TRUE(mTree->Create(cString(mName.c_str()), cString(DirectoryList().c_str()),
                              cString(cPMTree::kExtensions), mMetadata.get()));
    OpenWritable();
  }
  void OpenWritable() {
    ASSERT_TRUE(mTree->Open(cString(NavigationPath().c_str()), mOptions.mCacheBytes,
                            mMetadata.get(), /*readOnly=*/false, /*preload=*/false));
  }
  void Reopen(bool readOnly = true) {
    mTree->Close();
    ASSERT_TRUE(mTree->Open(cString(NavigationPath().c_str()), mOptions.mCacheBytes,
                            mMetadata.get(), readOnly, /*preload=*/false));
  }

  // Creates, fills (serially or in bulk) and reopens read-only.
  void Build(const std::vector<cDescriptorObject>& objects,
             const cBuildOptions& options = cBuildOptions()) {
    CreateEmpty(options);
    Fill(objects);
    Reopen();
  }
  void Fill(const std::vector<cDescriptorObject>& objects) {
    cVectorSource source(objects);
    cQuiet quiet;
    if (mOptions.mBulk) {
      cPMTreeBulkInsertionBatch batch(&mConfig, mOptions.mThreads);
      mTree->ParallelInsertFromSource(&source, &batch, 0);
    } else {
      mTree->InsertFromSource(&source, &mConfig, 0, mOptions.mThreads, 0);
    }
  }

  cPMTree& Tree() { return *mTree; }
  cPMTreeMetadata& Metadata() { return *mMetadata; }
  cPMTreeInsertConfig& Config() { return mConfig; }
  // Trees built with the point distance (no mDistance given).
  cPointDistance& Distance() { return static_cast<cPointDistance&>(*mMetadata->Distance()); }
  const test_support::cTempDir& Directory() const { return mDirectory; }

  test_support::cTempDir mDirectory;
  std::string mName = "tree";
  // Declared before the tree: they outlive it.
  std::unique_ptr<cPMTreeInnerNodeCache> mInnerCache;
  std::unique_ptr<cPMTreeLeafNodeCache> mLeafCache;
  std::unique_ptr<cPMTreeMetadata> mMetadata;
  std::unique_ptr<cPMTree> mTree;
  cPMTreeInsertConfig mConfig;
  cBuildOptions mOptions;
};

// The subtree of one node as the checker sees it.
struct cSubtree {
  std::vector<cDescriptorObject> mObjects;  // the ground objects
  std::uint32_t mNodes = 0;
};

// Walks the tree and checks what every operation relies on: levels decrease by one, each node's
// entries are indexed in ascending distance to parent, stored distances to parent equal the
// distance to the parent routing object (kNoParent in the root), every object of a subtree lies
// within the covering radius of each routing entry above it, no node full, an inner root with at
// least two entries. Returns the ground objects.
class cTreeChecker {
 public:
  cTreeChecker(cPMTree& tree, double scale) : mTree(tree), mDistance(scale) {}

  cSubtree Check() {
    const cPMTreeMetadata& metadata = *mTree.TreeMetadata();
    return Visit(static_cast<std::int32_t>(metadata.mRootNodeId), metadata.mHeight, nullptr);
  }

 private:
  double Stored(const cDescriptorObject& a, const cDescriptorObject& b) {
    return mDistance.Compute(a, b);
  }

  cSubtree Visit(std::int32_t id, std::uint32_t level, const cDescriptorObject* routing) {
    const cPMTreeMetadata& metadata = *mTree.TreeMetadata();
    cSubtree subtree;
    subtree.mNodes = 1;
    cScopedLock lock;
    if (level == 0) {
      const cPMTreeLeafNode* leaf = mTree.LeafNodeCache().GetBlock(lock, &mTree, id, true);
      EXPECT_EQ(leaf->Level(), 0);
      EXPECT_LT(leaf->Count(), metadata.LeafNodeCapacity()) << "leaf " << id << " is full";
      CheckIndex(*leaf);
      for (std::uint32_t i = 0; i < leaf->Count(); ++i) {
        const cPMTreeGroundEntry& entry = leaf->At(i);
        CheckParentDistance(entry, routing);
        subtree.mObjects.push_back(entry.mObject);
      }
      return subtree;
    }
    const cPMTreeInnerNode* node = mTree.InnerNodeCache().GetBlock(lock, &mTree, id, true);
    EXPECT_EQ(node->Level(), static_cast<std::int32_t>(level));
    EXPECT_LT(node->Count(), metadata.InnerNodeCapacity()) << "node " << id << " is full";
    EXPECT_GE(node->Count(), routing == nullptr ? 2u : 1u) << "inner node " << id;
    CheckIndex(*node);
    for (std::uint32_t i = 0; i < node->Count(); ++i) {
      const cPMTreeRoutingEntry& entry = node->At(i);
      CheckParentDistance(entry, routing);
      cSubtree child = Visit(entry.mChildNodeId, level - 1, &entry.mObject);
      for (const cDescriptorObject& object : child.mObjects) {
        EXPECT_LE(Stored(entry.mObject, object), entry.Radius() + 1e-12)
            << "object " << object.Id() << " outside the ball of routing object "
            << entry.mObject.Id() << " (node " << id << ")";
      }
      subtree.mNodes += child.mNodes;
      subtree.mObjects.insert(subtree.mObjects.end(), child.mObjects.begin(),
                              child.mObjects.end());
    }
    return subtree;
  }

  template <typename Node>
  void CheckIndex(const Node& node) {
    for (std::uint32_t i = 1; i < node.Count(); ++i) {
      EXPECT_LE(node.Indexed(i - 1).mParentDistance, node.Indexed(i).mParentDistance)
          << "node " << node.NodeId() << " index position " << i;
    }
  }

  void CheckParentDistance(const cPMTreeEntry& entry, const cDescriptorObject* routing) {
    if (routing == nullptr) {
      EXPECT_EQ(entry.mParentDistance, kNoParent);
    } else {
      EXPECT_DOUBLE_EQ(entry.mParentDistance, Stored(entry.mObject, *routing))
          << "object " << entry.mObject.Id();
    }
  }

  cPMTree& mTree;
  cPointDistance mDistance;
};

// The k nearest objects by brute force (distances only: ties are the tree's to order), and the
// objects within radius sorted by (distance, id).
inline std::vector<double> BruteForcekNNDistances(const std::vector<cDescriptorObject>& objects,
                                                  const cDescriptorObject& query, std::uint32_t k,
                                                  double scale) {
  cPointDistance distance(scale);
  std::vector<double> all;
  for (const cDescriptorObject& object : objects) {
    all.push_back(distance.Compute(query, object));
  }
  std::sort(all.begin(), all.end());
  if (all.size() > k) {
    all.resize(k);
  }
  return all;
}

inline std::vector<std::pair<double, std::int32_t>> BruteForceRange(
    const std::vector<cDescriptorObject>& objects, const cDescriptorObject& query, double radius,
    double scale) {
  cPointDistance distance(scale);
  std::vector<std::pair<double, std::int32_t>> hits;
  for (const cDescriptorObject& object : objects) {
    const double d = distance.Compute(query, object);
    if (d <= radius) {
      hits.emplace_back(d, object.Id());
    }
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

inline std::vector<std::pair<double, std::int32_t>> Pairs(const cResultList& list) {
  std::vector<std::pair<double, std::int32_t>> pairs;
  for (const cResultItem& item : list) {
    pairs.emplace_back(item.mDistance, item.mObjectId);
  }
  return pairs;
}

// Equal distances position by position, and inside each run of equal distances that the list
// holds whole, the same ids: the freedom a search has among equal distances.
inline void ExpectSameNeighbours(const cResultList& actual, const cResultList& expected) {
  index_harness::ExpectSameResults(actual, expected, /*exactTies=*/false);
}

// The ids of the objects, each as often as it occurs.
inline std::multiset<std::int32_t> Ids(const std::vector<cDescriptorObject>& objects) {
  std::multiset<std::int32_t> ids;
  for (const cDescriptorObject& object : objects) {
    ids.insert(object.Id());
  }
  return ids;
}

// The bytes of the tree's chunk files, by extension (the navigation file names the temporary
// directory, so two trees never share it).
inline std::map<std::string, std::vector<std::uint8_t>> TreeFiles(const cTreeFixture& fixture) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const char* extension : {"hdr", "piv", "pm1"}) {
    files[extension] = test_support::ReadBytes(fixture.Directory() / (fixture.mName + "." +
                                                                      extension));
  }
  return files;
}

}  // namespace pmtree_test
