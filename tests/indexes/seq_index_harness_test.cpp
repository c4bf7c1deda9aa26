// The sequential file in the index harness, with blocks of a few entries and a cache of a few
// blocks (every query crosses blocks and evicts), and with large blocks all held in memory.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index_harness.h"
#include "indexes/seq_index.h"
#include "seq_index_test_util.h"

namespace {

using QEL::cString;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;

template <std::uint32_t kBlockSize, std::uint32_t kCacheBlocks>
class cSeqIndexAdapter {
 public:
  static constexpr index_harness::eScanRule kRule = index_harness::eScanRule::kPrecursorWindow;
  static constexpr bool kExactTies = true;
  static constexpr bool kPrunes = false;
  static constexpr bool kParallelSearch = true;

  cSeqIndexAdapter(const std::string& directory, const index_harness::cPeptideDatabase& database)
      : mDirectory(directory), mDatabase(database) {}

  void Build(const std::vector<QEL::Index::cDescriptorObject>& objects,
             const QEL::Index::iDistance& distance) {
    mIndex = std::make_unique<cSeqIndex>();
    mMetadata = std::make_unique<cSeqIndexMetadata>();
    seq_test::CreateIndex(*mIndex, *mMetadata, mDirectory, kBlockSize, mDatabase.Residues());
    Reopen();
    ASSERT_TRUE(mIndex->SetQueryDistance(distance));
    seq_test::VectorSource source(objects);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mIndex->InsertFromSource(&source, 0, 0), 0);
    testing::internal::GetCapturedStdout();
    Reopen();
  }

  void Reopen() {
    mIndex->Close();
    ASSERT_TRUE(
        mIndex->Open(cString(seq_test::NavigationPath(mDirectory)),
                     std::uint64_t{kCacheBlocks} * std::max(kBlockSize, cSeqIndex::kMinSlotBytes),
                     mMetadata.get(),
                     /*readOnly=*/false, /*preload=*/true));
  }

  QEL::Index::cSimilarityIndex& Index() { return *mIndex; }
  QEL::Index::cSimilarityIndexMetadata& Metadata() { return *mMetadata; }

  std::uint32_t ParallelkNN(const QEL::Index::cDescriptorObject* query, std::uint32_t k,
                            QEL::Index::cResultList* result, int threads) {
    return mIndex->ParallelkNNQuery(query, k, result, threads);
  }
  std::uint32_t ParallelRange(const QEL::Index::cDescriptorObject* query,
                              QEL::Index::cResultList* result, int threads, double radius) {
    return mIndex->ParallelRangeQuery(query, result, threads, radius);
  }
  std::uint32_t Search(const QEL::Index::cDescriptorObject* query, QEL::Index::cResultList* result,
                       int queryType, std::uint32_t k, int parallel, float radius, int threads) {
    return mIndex->Search(query, result, queryType, k, parallel, radius, threads);
  }

 private:
  std::string mDirectory;
  const index_harness::cPeptideDatabase& mDatabase;
  std::unique_ptr<cSeqIndexMetadata> mMetadata;  // declared first: outlives the index
  std::unique_ptr<cSeqIndex> mIndex;
};

// 4 entries per block (301 peptides: 76 blocks, the last holding 1), 3 cache slots; and 409
// entries per block, the whole index in the cache.
using SeqIndexKinds = ::testing::Types<cSeqIndexAdapter<8 + 4 * 20, 3>, cSeqIndexAdapter<8192, 64>>;

}  // namespace

namespace index_harness {
INSTANTIATE_TYPED_TEST_SUITE_P(SeqIndex, IndexHarness, SeqIndexKinds);
INSTANTIATE_TYPED_TEST_SUITE_P(SeqIndexConcurrency, IndexHarnessConcurrency, SeqIndexKinds);
}  // namespace index_harness
