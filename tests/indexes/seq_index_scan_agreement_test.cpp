// The scans find a precursor window through each block's mass order (bisection) instead of
// testing every mass; they must measure exactly what the plain rule measures, in stored order:
// the same results item for item (ties included) and the same distance counts as a brute-force
// scan, for narrow windows (the mass order) and wide ones (every mass tested), queries exactly
// at stored masses and a few float steps around either edge of the window, equal masses, the
// first-k rule across blocks, and blocks filled in memory as well as loaded from the files.
// kNN queries answered in batches (one pass over the blocks for several queries) must give
// each query what it gets alone, also from many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index_harness.h"
#include "indexes/seq_index.h"
#include "seq_index_test_util.h"

namespace {

using index_harness::cPeptideDatabase;
using index_harness::cReference;
using QEL::cString;
using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;
using QEL::Index::SeqIndex::InPrecursorWindow;

struct cWindow {
  const char* mName;
  int mUnits;  // 0: ppm, 1: Da
  float mTolerance;
};

const cWindow kWindows[] = {
    {"10 ppm", 0, 10.0f}, {"200 ppm", 0, 200.0f}, {"0.02 Da", 1, 0.02f},
    {"0.5 Da", 1, 0.5f},  {"25 Da", 1, 25.0f},
};

// Queries at the masses of a few stored peptides, and some float steps around the masses at
// which each of them enters and leaves the window. Counts the edge queries that hold their
// peptide and those that miss it, so the edges are known to be crossed.
std::vector<cDescriptorObject> EdgeQueries(const cPeptideDatabase& database, const cWindow& window,
                                           int& inside, int& outside) {
  std::vector<cDescriptorObject> queries;
  const std::size_t n = database.Peptides().size();
  const double t = window.mTolerance;
  for (std::size_t p = 0; p < 8; ++p) {
    const double mass = database.Mass((p * 241 + 17) % n);
    // The query masses that put the peptide right at the lower and the upper edge.
    const double edges[] = {window.mUnits == 0 ? mass / (1.0 - t * 1e-6) : mass + t,
                            window.mUnits == 0 ? mass * (1.0 - t * 1e-6) : mass - t};
    std::vector<float> precursors = {static_cast<float>(mass)};
    for (const double edge : edges) {
      float q = static_cast<float>(edge);
      for (int step = 0; step < 3; ++step) {
        q = std::nextafter(q, 0.0f);
      }
      for (int step = 0; step < 7; ++step, q = std::nextafter(q, 1e9f)) {
        precursors.push_back(q);
        (InPrecursorWindow(q, mass, window.mTolerance, window.mUnits == 0) ? inside : outside)++;
      }
    }
    for (const float precursor : precursors) {
      queries.push_back(index_harness::MakeSpectrum(
          500000000 + static_cast<std::int32_t>(queries.size()),
          {110.0f + static_cast<float>(p), 240.5f, 377.25f}, precursor));
    }
  }
  return queries;
}

class SeqIndexMassOrder : public testing::TestWithParam<std::uint32_t> {
 protected:
  SeqIndexMassOrder() : mScope(mDatabase.Residues()) {}

  void Build() {
    seq_test::CreateIndex(mIndex, mMetadata, mDir.Path(), GetParam(), mDatabase.Residues());
    Open();
    ASSERT_TRUE(mIndex.SetQueryDistance(mDistance));
    seq_test::VectorSource source(mDatabase.Peptides());
    testing::internal::CaptureStdout();
    EXPECT_EQ(mIndex.InsertFromSource(&source, 0, 0), 0);
    testing::internal::GetCapturedStdout();
  }
  void Open() {
    ASSERT_TRUE(mIndex.Open(cString(seq_test::NavigationPath(mDir.Path())), 64 << 20, &mMetadata,
                            /*readOnly=*/false, /*preload=*/true));
  }

  // Every window, query, k and radius against the brute-force scan.
  void ExpectScansMatchTheRule() {
    const std::size_t n = mDatabase.Peptides().size();
    const auto rule = index_harness::eScanRule::kPrecursorWindow;
    int inside = 0;
    int outside = 0;
    for (const cWindow& window : kWindows) {
      SCOPED_TRACE(window.mName);
      mScope.SetWindow(window.mUnits, window.mTolerance);
      for (const cDescriptorObject& query : EdgeQueries(mDatabase, window, inside, outside)) {
        for (const std::uint32_t k : {1u, 20u, 60u}) {
          SCOPED_TRACE("query " + std::to_string(query.Id()) + ", k " + std::to_string(k));
          cResultList result;
          const std::uint32_t computed = mIndex.kNNQuery(&query, k, &result);
          const cReference reference =
              index_harness::BruteForcekNN(mDatabase, query, k, mReferenceDistance, rule, n);
          ASSERT_EQ(computed, reference.mComputed);
          index_harness::ExpectIdentical(result, reference.mList);
        }
        for (const double radius : {0.5}) {
          SCOPED_TRACE("query " + std::to_string(query.Id()) + ", radius " +
                       std::to_string(radius));
          cResultList result;
          const std::uint32_t computed = mIndex.RangeQuery(&query, &result, radius);
          const cReference reference = index_harness::BruteForceRange(
              mDatabase, query, radius, mReferenceDistance, rule, n);
          ASSERT_EQ(computed, reference.mComputed);
          index_harness::ExpectIdentical(result, reference.mList);
        }
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
  }

  // The queries of a window with their single answers and counts.
  struct cSingle {
    std::vector<cDescriptorObject> mQueries;
    std::vector<cResultList> mResults;
    std::vector<std::uint32_t> mComputed;
  };
  cSingle AnswerOneByOne(const cWindow& window, std::uint32_t k) {
    int inside = 0;
    int outside = 0;
    cSingle single;
    single.mQueries = EdgeQueries(mDatabase, window, inside, outside);
    single.mResults.resize(single.mQueries.size());
    for (std::size_t q = 0; q < single.mQueries.size(); ++q) {
      single.mComputed.push_back(mIndex.kNNQuery(&single.mQueries[q], k, &single.mResults[q]));
    }
    return single;
  }
  // Queries [first, first + count) of `single` as one batch; checks each against its single
  // answer and returns the counts' sum.
  std::uint64_t ExpectBatchMatches(const cSingle& single, std::size_t first, std::size_t count,
                                   std::uint32_t k) {
    std::vector<const cDescriptorObject*> queries;
    std::vector<cResultList> results(count);
    std::vector<cResultList*> pointers;
    std::vector<std::uint32_t> computed(count, 12345);
    for (std::size_t j = 0; j < count; ++j) {
      queries.push_back(&single.mQueries[first + j]);
      pointers.push_back(&results[j]);
    }
    mIndex.kNNQueries(queries.data(), static_cast<std::uint32_t>(count), k, pointers.data(),
                      computed.data());
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < count; ++j) {
      EXPECT_EQ(computed[j], single.mComputed[first + j]) << "query " << first + j;
      index_harness::ExpectIdentical(results[j], single.mResults[first + j]);
      sum += computed[j];
    }
    return sum;
  }

  // Peptides of 6 to 17 residues, one in eight repeating an earlier one (equal masses).
  cPeptideDatabase mDatabase{1500, 29};
  index_harness::cSearchScope mScope;
  test_support::cTempDir mDir;
  cSeqIndexMetadata mMetadata;
  cSeqIndex mIndex;
  index_harness::cHarnessDistance mDistance;
  index_harness::cHarnessDistance mReferenceDistance;
};

TEST_P(SeqIndexMassOrder, ScansMeasureWhatThePlainRuleMeasures) {
  Build();
  {
    SCOPED_TRACE("blocks filled in memory (the last one partly)");
    ExpectScansMatchTheRule();
  }
  mIndex.Close();
  Open();
  SCOPED_TRACE("blocks loaded from the files");
  ExpectScansMatchTheRule();
}

TEST_P(SeqIndexMassOrder, BatchesAnswerEachQueryAsItsOwnScan) {
  Build();
  mIndex.Close();
  Open();
  for (const cWindow& window : {kWindows[0], kWindows[3]}) {
    SCOPED_TRACE(window.mName);
    mScope.SetWindow(window.mUnits, window.mTolerance);
    for (const std::uint32_t k : {0u, 1u, 20u}) {
      SCOPED_TRACE("k " + std::to_string(k));
      const cSingle single = AnswerOneByOne(window, k);
      const std::uint64_t before = mMetadata.DistanceComputations();
      std::uint64_t sum = 0;
      const std::size_t sizes[] = {1, 3, 8, 13};
      for (std::size_t first = 0, turn = 0; first < single.mQueries.size(); ++turn) {
        const std::size_t count = std::min(sizes[turn % 4], single.mQueries.size() - first);
        sum += ExpectBatchMatches(single, first, count, k);
        first += count;
      }
      EXPECT_EQ(mMetadata.DistanceComputations() - before, sum);
    }
  }
  // A closed index answers nothing.
  mIndex.Close();
  const cSingle none = AnswerOneByOne(kWindows[0], 5);
  EXPECT_EQ(ExpectBatchMatches(none, 0, 4, 5), 0u);
}

// 7 entries per block (every window through the mass order), 409 (wide windows test every
// mass) and 3276 (one block holds nearly all: the first-k rule and the window in one block).
INSTANTIATE_TEST_SUITE_P(BlockSizes, SeqIndexMassOrder, testing::Values(148u, 8192u, 65536u));

// Batches from many threads at once (as the query phase runs them) against the single answers.
// Run under ThreadSanitizer.
class SeqIndexBatchConcurrency : public SeqIndexMassOrder {};

TEST_P(SeqIndexBatchConcurrency, BatchesFromManyThreadsMatchSingleQueries) {
  Build();
  mIndex.Close();
  Open();
  mScope.SetWindow(kWindows[1].mUnits, kWindows[1].mTolerance);
  const cSingle single = AnswerOneByOne(kWindows[1], 20);
  const std::uint64_t before = mMetadata.DistanceComputations();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> sum{0};
  constexpr std::size_t kBatch = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::size_t first = next.fetch_add(kBatch); first < single.mQueries.size();
           first = next.fetch_add(kBatch)) {
        sum += ExpectBatchMatches(single, first,
                                  std::min(kBatch, single.mQueries.size() - first), 20);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::uint64_t expected = 0;
  for (const std::uint32_t computed : single.mComputed) {
    expected += computed;
  }
  EXPECT_EQ(sum.load(), expected);
  EXPECT_EQ(mMetadata.DistanceComputations() - before, expected);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SeqIndexBatchConcurrency, testing::Values(148u, 65536u));

}  // namespace
