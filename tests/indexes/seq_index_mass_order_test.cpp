// The scans find a precursor window through each block's mass order (bisection) instead of
// testing every mass; they must measure exactly what the plain rule measures, in stored order:
// the same results item for item (ties included) and the same distance counts as a brute-force
// scan, for narrow windows (the mass order) and wide ones (every mass tested), queries exactly
// at stored masses and a few float steps around either edge of the window, equal masses, the
// first-k rule across blocks, and blocks filled in memory as well as loaded from the files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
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

// 7 entries per block (every window through the mass order), 409 (wide windows test every
// mass) and 3276 (one block holds nearly all: the first-k rule and the window in one block).
INSTANTIATE_TEST_SUITE_P(BlockSizes, SeqIndexMassOrder, testing::Values(148u, 8192u, 65536u));

}  // namespace
