// The pivot table in the index harness: blocks of a few entries with a cache of a few blocks
// (every query crosses blocks and evicts), the builder's block size filled by batch loading,
// no pivots at all (nothing can be pruned), and entries with permutations pruned by the
// triangle and Ptolemaic bounds together.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index_harness.h"
#include "indexes/pivot_table.h"
#include "pivot_table_test_util.h"

namespace {

using QEL::cString;
using QEL::Index::PivotTable::cPivotTable;
using QEL::Index::PivotTable::cPivotTableMetadata;

enum class eLoad { kOneByOne, kBatches };

template <std::uint32_t kPivots, std::uint32_t kBlockEntries, std::uint32_t kCacheBlocks,
          std::uint32_t kStorageMode, std::uint32_t kLowerBoundMode, eLoad kLoad>
class cPivotTableAdapter {
 public:
  static constexpr index_harness::eScanRule kRule = index_harness::eScanRule::kEveryObject;
  // Within a block objects are visited by bound: among equal distances another object than the
  // scan's may stay.
  static constexpr bool kExactTies = false;
  static constexpr bool kPrunes = kPivots > 0;
  static constexpr bool kReturnsCount = false;
  static constexpr bool kParallelSearch = true;

  cPivotTableAdapter(const std::string& directory, const index_harness::cPeptideDatabase& database)
      : mDirectory(directory), mDatabase(database) {}

  void Build(const std::vector<QEL::Index::cDescriptorObject>& objects,
             const QEL::Index::iDistance& distance) {
    mTable = std::make_unique<cPivotTable>();
    mMetadata = std::make_unique<cPivotTableMetadata>();
    const std::uint32_t entrySize = pivot_test::EntrySize(kPivots, kStorageMode);
    mBlockSize = 8 + kBlockEntries * entrySize;
    ASSERT_TRUE(mMetadata->Set(mBlockSize, {20, 3}, distance,
                               pivot_test::PivotsOf(mDatabase.Peptides(), kPivots).data(), kPivots,
                               1.0, kStorageMode));
    mMetadata->Bounds().mLowerBoundMode = kLowerBoundMode;
    mMetadata->Bounds().mPairSelection = kStorageMode == 0 ? 0 : 2;
    mMetadata->SetResidues(mDatabase.Residues().c_str(), mDatabase.Residues().size());
    mMetadata->ComputePivotDistanceMatrix();
    pivot_test::CreateTable(*mTable, *mMetadata, mDirectory);
    Reopen();
    pivot_test::VectorSource source(objects);
    testing::internal::CaptureStdout();
    if (kLoad == eLoad::kOneByOne) {
      EXPECT_EQ(mTable->InsertFromSource(&source, 0, 0), 0);
    } else {
      std::vector<QEL::Index::cDescriptorObject> batch(97);
      std::vector<std::vector<double>> distances(97);
      EXPECT_EQ(mTable->BulkLoad(&source, batch, distances, 97, 4, 0), 0);
    }
    testing::internal::GetCapturedStdout();
    Reopen();
  }

  void Reopen() {
    mTable->Close();
    ASSERT_TRUE(mTable->Open(cString(pivot_test::NavigationPath(mDirectory)),
                             std::uint64_t{kCacheBlocks} * mBlockSize, mMetadata.get(),
                             /*readOnly=*/false, /*preload=*/true));
  }

  QEL::Index::cSimilarityIndex& Index() { return *mTable; }
  QEL::Index::cSimilarityIndexMetadata& Metadata() { return *mMetadata; }

  std::uint32_t ParallelkNN(const QEL::Index::cDescriptorObject* query, std::uint32_t k,
                            QEL::Index::cResultList* result, int threads) {
    return mTable->ParallelkNNQuery(query, k, result, threads);
  }
  std::uint32_t ParallelRange(const QEL::Index::cDescriptorObject* query,
                              QEL::Index::cResultList* result, int threads, double radius) {
    return mTable->ParallelRangeQuery(query, result, threads, radius);
  }
  std::uint32_t Search(const QEL::Index::cDescriptorObject* query, QEL::Index::cResultList* result,
                       int queryType, std::uint32_t k, int parallel, float radius, int threads) {
    return mTable->Search(query, result, queryType, k, parallel, radius, threads);
  }

 private:
  std::string mDirectory;
  const index_harness::cPeptideDatabase& mDatabase;
  std::uint32_t mBlockSize = 0;
  std::unique_ptr<cPivotTableMetadata> mMetadata;  // declared first: outlives the table
  std::unique_ptr<cPivotTable> mTable;
};

// 4 pivots, 4 entries per block (301 peptides: 76 blocks), 3 cache slots.
using cSmallBlocks = cPivotTableAdapter<4, 4, 3, 0, 0, eLoad::kOneByOne>;
// 3 pivots in blocks of the builder's 4999 entries, loaded in batches of 97.
using cBuilderBlocks = cPivotTableAdapter<3, 4999, 4, 0, 0, eLoad::kBatches>;
// No pivot: every bound is 0 and every object is measured.
using cNoPivots = cPivotTableAdapter<0, 16, 2, 0, 0, eLoad::kOneByOne>;
// 5 pivots stored with distances and permutation; triangle and Ptolemaic bounds.
using cPtolemaic = cPivotTableAdapter<5, 7, 5, 2, 2, eLoad::kOneByOne>;

using PivotTableKinds = ::testing::Types<cSmallBlocks, cBuilderBlocks, cNoPivots, cPtolemaic>;
// Batch loading runs a TBB loop, which ThreadSanitizer cannot follow: kept out of its suite.
using PivotTableConcurrencyKinds = ::testing::Types<cSmallBlocks, cNoPivots, cPtolemaic>;

}  // namespace

namespace index_harness {
INSTANTIATE_TYPED_TEST_SUITE_P(PivotTable, IndexHarness, PivotTableKinds);
INSTANTIATE_TYPED_TEST_SUITE_P(PivotTableConcurrency, IndexHarnessConcurrency,
                               PivotTableConcurrencyKinds);
}  // namespace index_harness
