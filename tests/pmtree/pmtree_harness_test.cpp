// The PM-tree in the index harness: small nodes and caches (deep trees, misses and evictions on
// every query), each leaf-selection policy, serial and bulk builds.

#include <cstdint>
#include <memory>
#include <string>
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
