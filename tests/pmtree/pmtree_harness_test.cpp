// The PM-tree in the index harness: small nodes and caches (deep trees, misses and evictions on
// every query), each leaf-selection policy, serial and bulk builds.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "indexes/index_harness.h"
#include "pmtree_test_util.h"

namespace {

using QEL::cString;
using QEL::Index::PMTree::cPMTree;
using QEL::Index::PMTree::cPMTreeBulkInsertionBatch;
using QEL::Index::PMTree::cPMTreeInsertConfig;
using QEL::Index::PMTree::cPMTreeMetadata;

template <std::uint32_t kLeafCapacity, std::uint32_t kCacheBlocks, std::int32_t kPolicy,
          bool kBulk>
class cPMTreeAdapter {
 public:
  static constexpr index_harness::eScanRule kRule = index_harness::eScanRule::kEveryObject;
  // The best-first search meets equal distances in another order than the scan.
  static constexpr bool kExactTies = false;
  static constexpr bool kPrunes = true;
  static constexpr bool kMeasuresRoutingObjects = true;
  // The parallel searches compute other distances than the serial one (own tests compare them).
  static constexpr bool kParallelSearch = false;
  using cDistance = index_harness::cHarnessMetricDistance;

  cPMTreeAdapter(const std::string& directory, const index_harness::cPeptideDatabase& database)
      : mDirectory(directory) {
    (void)database;
  }
  ~cPMTreeAdapter() {
    if (mTree) {
      mTree->Close();
    }
  }

  void Build(const std::vector<QEL::Index::cDescriptorObject>& objects,
             const QEL::Index::iDistance& distance) {
    mMetadata = std::make_unique<cPMTreeMetadata>();
    ASSERT_TRUE(mMetadata->Init(2, kLeafCapacity, -1, QEL::Index::cDescriptorMetadata{20, 3}, 0,
                                0, 1.0, nullptr));
    mMetadata->SetDistance(distance.Clone());
    mTree = std::make_unique<cPMTree>(mInnerCache.get(), mLeafCache.get());
    mConfig.mLeafSelection = kPolicy;
    const std::string directories =
        mDirectory + "," + mDirectory + "," + mDirectory + "," + mDirectory;
    ASSERT_TRUE(mTree->Create(cString("harness"), cString(directories.c_str()),
                              cString(cPMTree::kExtensions), mMetadata.get()));
    Open(/*readOnly=*/false);
    pmtree_test::cVectorSource source(objects);
    pmtree_test::cQuiet quiet;
    if (kBulk) {
      cPMTreeBulkInsertionBatch batch(&mConfig, 3, 64);
      mTree->ParallelInsertFromSource(&source, &batch, 0);
    } else {
      mTree->InsertFromSource(&source, &mConfig, 0, -1, 0);
    }
    Reopen();
  }

  void Reopen() {
    mTree->Close();
    Open(/*readOnly=*/true);
  }

  QEL::Index::cSimilarityIndex& Index() { return *mTree; }
  QEL::Index::cSimilarityIndexMetadata& Metadata() { return *mMetadata; }

 private:
  void Open(bool readOnly) {
    const std::string path = mDirectory + "/harness.navi";
    ASSERT_TRUE(mTree->Open(cString(path.c_str()),
                            std::uint64_t{kCacheBlocks} * mMetadata->BlockSize(), mMetadata.get(),
                            readOnly, /*preload=*/false));
  }

  std::string mDirectory;
  // Declared in this order: the caches outlive the tree, the metadata outlives it too.
  std::unique_ptr<QEL::Index::PMTree::cPMTreeInnerNodeCache> mInnerCache =
      QEL::Index::PMTree::MakeInnerNodeCache(nullptr);
  std::unique_ptr<QEL::Index::PMTree::cPMTreeLeafNodeCache> mLeafCache =
      QEL::Index::PMTree::MakeLeafNodeCache(nullptr);
  std::unique_ptr<cPMTreeMetadata> mMetadata;
  std::unique_ptr<cPMTree> mTree;
  cPMTreeInsertConfig mConfig;
};

// Leaves of 6 with a cache of 16 blocks (2 inner, 14 leaf slots); multi-way with room; wide
// nodes all cached; a bulk build.
using PMTreeKinds =
    ::testing::Types<cPMTreeAdapter<6, 16, 0, false>, cPMTreeAdapter<8, 24, 2, false>,
                     cPMTreeAdapter<40, 4096, 1, false>, cPMTreeAdapter<10, 64, 0, true>>;
// The concurrency suite runs under ThreadSanitizer, which cannot see inside TBB's loops: its
// trees are built without them (the bulk build's equality with serial answers is above).
using PMTreeSerialBuilds =
    ::testing::Types<cPMTreeAdapter<6, 16, 0, false>, cPMTreeAdapter<8, 24, 2, false>,
                     cPMTreeAdapter<40, 4096, 1, false>>;

}  // namespace

namespace index_harness {
INSTANTIATE_TYPED_TEST_SUITE_P(PMTree, IndexHarness, PMTreeKinds);
INSTANTIATE_TYPED_TEST_SUITE_P(PMTreeConcurrency, IndexHarnessConcurrency, PMTreeSerialBuilds);
}  // namespace index_harness

namespace {

using namespace pmtree_test;  // NOLINT

// Twins: two distinct objects at distance 0 from each other that a query tells apart, as two
// peptides can be under the parameterized Hausdorff distance. A stored object {u64 code, u64 y}
// stands at (code / 2, y), so the codes 2x and 2x + 1 are twins; between stored objects the
// distance is the L1 distance of the points / 64. A query {u64 x, u64 y, u64 0} (24 bytes) is
// as far from a stored object, plus kGap when the object's code is marked far. Far objects
// must never route (below a far routing object its twin would be nearer to a query than the
// bounds allow, and pruned): the test marks them once the tree stands. Powers of two keep every
// value exact.
class cTwinDistance final : public index_harness::cTestDistanceBase {
 public:
  static constexpr double kGap = 1.0 / 1024;
  static constexpr double kScale = 64.0;

  cTwinDistance() : mFar(std::make_shared<std::set<std::uint64_t>>()) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    double gap = 0.0;
    if (a.Size() != b.Size()) {
      const cDescriptorObject& stored = a.Size() == 16 ? a : b;
      gap = mFar->count(ReadUInt64(stored.Data())) != 0 ? kGap : 0.0;
    }
    const auto [ax, ay] = Point(a);
    const auto [bx, by] = Point(b);
    return (std::fabs(ax - bx) + std::fabs(ay - by)) / kScale + gap;
  }
  std::unique_ptr<QEL::Index::iDistance> Clone() const override {
    return std::unique_ptr<QEL::Index::iDistance>(new cTwinDistance(*this));
  }

  // Shared by every clone.
  void MarkFar(std::uint64_t code) { mFar->insert(code); }

  static cDescriptorObject Query(std::int32_t id, std::uint64_t x, std::uint64_t y) {
    QEL::cByteArray bytes;
    bytes.WriteUInt64(x);
    bytes.WriteUInt64(y);
    bytes.WriteUInt64(0);
    return cDescriptorObject(id, bytes.Data(), static_cast<std::uint32_t>(bytes.Size()));
  }

 private:
  cTwinDistance(const cTwinDistance& other) = default;
  static std::pair<double, double> Point(const cDescriptorObject& object) {
    const std::uint64_t first = ReadUInt64(object.Data());
    const auto y = static_cast<double>(ReadUInt64(object.Data() + 8));
    return {static_cast<double>(object.Size() == 16 ? first / 2 : first), y};
  }

  std::shared_ptr<std::set<std::uint64_t>> mFar;
};

// A routing object with its twin in its leaf, at stored distance 0.
struct cTwinPair {
  cDescriptorObject mRouting;
  cDescriptorObject mTwin;
};

// Walks the tree: the codes of all routing objects, and the pairs of a routing object of a
// level-1 node with a twin in its child leaf.
void FindRoutingObjects(cPMTree& tree, std::int32_t id, std::uint32_t level,
                        std::set<std::uint64_t>& routing, std::vector<cTwinPair>& pairs) {
  if (level == 0) {
    return;
  }
  std::vector<std::pair<std::int32_t, cDescriptorObject>> children;
  {
    cScopedLock lock;
    const cPMTreeInnerNode* node = tree.InnerNodeCache().GetBlock(lock, &tree, id, true);
    for (std::uint32_t i = 0; i < node->Count(); ++i) {
      routing.insert(ReadUInt64(node->At(i).mObject.Data()));
      children.emplace_back(node->At(i).mChildNodeId, node->At(i).mObject);
    }
  }
  for (const auto& [child, object] : children) {
    if (level > 1) {
      FindRoutingObjects(tree, child, level - 1, routing, pairs);
      continue;
    }
    cScopedLock lock;
    const cPMTreeLeafNode* leaf = tree.LeafNodeCache().GetBlock(lock, &tree, child, true);
    for (std::uint32_t i = 0; i < leaf->Count(); ++i) {
      const cPMTreeGroundEntry& entry = leaf->At(i);
      if (entry.mParentDistance == 0.0 && entry.mObject.Id() != object.Id()) {
        pairs.push_back({object, entry.mObject});
      }
    }
  }
}

struct cTwinShape {
  const char* mName;
  std::size_t mPoints;
  std::uint32_t mLeafCapacity;
  bool mBulk;
};

// Every search path (serial and parallel, kNN and range, level-synchronous) against brute force
// on a tree of twins: a routing object's twin in its leaf is measured, not given the routing
// object's distance. Before, the serial range search and the parallel searches took that
// distance for any entry at stored distance 0 from its parent: the twin came back at the wrong
// distance, and inside a radius equal to the routing object's distance that it lies beyond.
TEST(PMTreeTwins, EverySearchMeasuresAnEntryAtDistanceZeroFromItsParent) {
  const cTwinShape shapes[] = {{"deep", 150, 6, false}, {"wide", 300, 20, false},
                               {"bulk", 200, 8, true}};
  for (const cTwinShape& shape : shapes) {
    SCOPED_TRACE(shape.mName);
    // Distinct points, each as two twins (ids 2i and 2i + 1).
    std::vector<cDescriptorObject> objects;
    std::set<std::pair<std::uint64_t, std::uint64_t>> points;
    std::uint64_t state = 7;
    while (points.size() < shape.mPoints) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::uint64_t x = (state >> 33) % 120;
      const std::uint64_t y = (state >> 45) % 120;
      if (!points.emplace(x, y).second) {
        continue;
      }
      for (const std::uint64_t twin : {0u, 1u}) {
        objects.push_back(MakeObject(static_cast<std::int32_t>(objects.size()), 2 * x + twin, y));
      }
    }
    auto distance = std::make_shared<cTwinDistance>();
    cBuildOptions options;
    options.mLeafCapacity = shape.mLeafCapacity;
    options.mBulk = shape.mBulk;
    options.mThreads = shape.mBulk ? 3 : -1;
    options.mDistance = distance;
    cTreeFixture fixture;
    fixture.Build(objects, options);
    cPMTree& tree = fixture.Tree();
    const cPMTreeMetadata& metadata = fixture.Metadata();
    ASSERT_GE(metadata.mHeight, 2u);

    // The twin of a routing object is far from every query, unless it routes too; of two twins
    // that do not route, the odd one. Every clone of the distance (the tree's, the contexts')
    // shares the marks.
    std::set<std::uint64_t> routing;
    std::vector<cTwinPair> pairs;
    FindRoutingObjects(tree, static_cast<std::int32_t>(metadata.mRootNodeId), metadata.mHeight,
                       routing, pairs);
    std::vector<cTwinPair> shown;
    for (const cTwinPair& pair : pairs) {
      if (routing.count(ReadUInt64(pair.mTwin.Data())) == 0) {
        shown.push_back(pair);
      }
    }
    ASSERT_FALSE(shown.empty()) << "no routing object has a twin below it";
    for (const cDescriptorObject& object : objects) {
      const std::uint64_t code = ReadUInt64(object.Data());
      const std::uint64_t twin = code ^ 1;
      if (routing.count(code) == 0 && (routing.count(twin) != 0 || code % 2 == 1)) {
        distance->MarkFar(code);
      }
    }

    // Queries one step beside the routing objects that have a twin below them, and a few more.
    std::vector<cDescriptorObject> queries;
    for (const cTwinPair& pair : shown) {
      if (queries.size() == 6) {
        break;
      }
      const std::uint64_t x = ReadUInt64(pair.mRouting.Data()) / 2;
      const std::uint64_t y = ReadUInt64(pair.mRouting.Data() + 8);
      queries.push_back(
          cTwinDistance::Query(500000000 + static_cast<std::int32_t>(queries.size()), x, y + 1));
    }
    queries.push_back(cTwinDistance::Query(500000100, 60, 60));
    queries.push_back(cTwinDistance::Query(500000101, 0, 119));

    cTwinDistance& reference = *distance;  // the tree measures with clones of it
    for (const cDescriptorObject& query : queries) {
      SCOPED_TRACE("query " + std::to_string(query.Id()));
      std::vector<std::pair<double, std::int32_t>> all;
      for (const cDescriptorObject& object : objects) {
        all.emplace_back(reference.Compute(query, object), object.Id());
      }
      std::sort(all.begin(), all.end());
      const auto trueDistance = [&](std::int32_t id) {
        return reference.Compute(query, objects[static_cast<std::size_t>(id)]);
      };

      for (const std::uint32_t k : {1u, 2u, 5u, 20u}) {
        SCOPED_TRACE("k " + std::to_string(k));
        std::vector<double> expected;
        for (std::uint32_t i = 0; i < k; ++i) {
          expected.push_back(all[i].first);
        }
        cResultList serial;
        tree.kNNQuery(&query, k, &serial);
        cResultList parallel;
        cPMTreeQueryContext context;
        context.mK = k;
        context.mQuery = &query;
        context.mResult = &parallel;
        tree.ParallelkNNQuery(context);
        using cNamedList = std::pair<const char*, const cResultList*>;
        for (const auto& [name, list] : {cNamedList{"serial", &serial}, {"parallel", &parallel}}) {
          SCOPED_TRACE(name);
          std::vector<double> distances;
          for (const cResultItem& item : *list) {
            distances.push_back(item.mDistance);
            EXPECT_EQ(item.mDistance, trueDistance(item.mObjectId)) << "object " << item.mObjectId;
          }
          EXPECT_EQ(distances, expected);
        }
      }

      // Radii equal to the stored distances of the first objects (a routing object's among
      // them for the queries beside one), and a wider one.
      for (const double radius : {all[0].first, all[1].first, all[2].first, 0.25}) {
        SCOPED_TRACE("radius " + std::to_string(radius));
        std::vector<std::pair<double, std::int32_t>> expected;
        for (const auto& hit : all) {
          if (hit.first <= radius) {
            expected.push_back(hit);
          }
        }
        cResultList serial;
        tree.RangeQuery(&query, &serial, radius);
        EXPECT_EQ(Pairs(serial), expected) << "serial";
        for (const double offset : {0.0, 1000.0}) {
          SCOPED_TRACE(offset == 0.0 ? "parallel" : "level-synchronous");
          cResultList parallel;
          cPMTreeQueryContext context;
          context.mRadius = offset + radius;
          context.mQuery = &query;
          context.mResult = &parallel;
          tree.ParallelRangeQuery(context);
          EXPECT_EQ(Pairs(parallel), expected);
        }
      }
    }
  }
}

}  // namespace
