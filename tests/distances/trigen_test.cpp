#include "distances/trigen.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "distance_test_util.h"
#include "point_distance.h"

namespace {

using distance_test::StdoutOf;
using point_test::cPointDistance;
using point_test::Point;
using point_test::RandomPoints;
using QEL::Index::cDescriptorObject;
using QEL::Index::TriGen::cFractionalPowerModifier;
using QEL::Index::TriGen::cModifiedDistance;
using QEL::Index::TriGen::cSPModifier;
using QEL::Index::TriGen::cTriGen;

// One TriGen run's outputs.
struct cOutcome {
  cSPModifier* result = nullptr;
  double tolerance = 0.0;
  std::uint32_t baseIndex = 99;
  double idim = 0.0;
  double bof = 0.0;
  std::string printed;
};

// A TriGen context over points of the plane with one fractional-power base.
class TriGenTest : public testing::Test {
 protected:
  void Make(std::vector<cDescriptorObject> points, std::uint32_t sampleSize,
            std::uint32_t triplets, bool squared, std::int32_t mode = cTriGen::kTriGen,
            double anomalous = 0.0) {
    mPoints = std::move(points);
    mDistance = cPointDistance(squared);
    mBases = {&mBase};
    mConstructionOutput = StdoutOf([&] {
      mTriGen = std::make_unique<cTriGen>(mode, mPoints, sampleSize, triplets, 2, anomalous, 0,
                                          &mDistance, mBases, stdout);
    });
  }

  cOutcome Run(double tolerance, bool verbose = false,
               std::unique_ptr<cModifiedDistance>* out = nullptr) {
    cOutcome outcome;
    outcome.tolerance = tolerance;
    outcome.printed = StdoutOf([&] {
      outcome.result = mTriGen->Run(out, &outcome.tolerance, &outcome.baseIndex, &outcome.idim,
                                    &outcome.bof, 0, 0, 2, verbose);
    });
    return outcome;
  }

  std::vector<cDescriptorObject> mPoints;
  cPointDistance mDistance;
  cFractionalPowerModifier mBase{0.0};
  std::vector<cSPModifier*> mBases;
  // A normalising range of 10, beyond every distance of these tests: the distribution
  // modifier divides by it and cuts nothing at 1.
  void WidenRange() {
    QEL::Index::cDistanceHistogram wide;
    wide.Init(1, 10.0);
    mTriGen->GetDistanceMatrix().mDDModifier.Build(wide, 0);
  }

  std::unique_ptr<cTriGen> mTriGen;
  std::string mConstructionOutput;
};

// n points on a circle of radius 0.5, evenly spaced: every triangle of them has room to spare.
std::vector<cDescriptorObject> Polygon(int n) {
  std::vector<cDescriptorObject> points;
  for (int i = 0; i < n; ++i) {
    const double angle = 2.0 * M_PI * i / n;
    points.push_back(Point(i, 0.5 * std::cos(angle), 0.5 * std::sin(angle)));
  }
  return points;
}

TEST_F(TriGenTest, MetricSampleIsSearchedDownwardToAConvexWeight) {
  // Three neighbours of the 12-gon bound the convexity: 2 s^p = (2 s cos 15 deg)^p at
  // p = 1.052, so the weight found lies just above -0.052.
  Make(Polygon(12), 12, 100, /*squared=*/false);
  const cOutcome outcome = Run(0.0);
  ASSERT_EQ(outcome.result, &mBase);
  EXPECT_EQ(outcome.baseIndex, 0u);
  // The most negative weight found without violation: convex, and its error is 0.
  EXPECT_LT(mBase.mWeight, 0.0);
  EXPECT_GT(mBase.mWeight, -0.06);
  EXPECT_EQ(outcome.tolerance, 0.0);
  mTriGen->SelectBase(&mBase);
  EXPECT_EQ(mTriGen->ComputeTError(0), 0.0);
  // One step further down (the bisection's failing side) violates.
  const double found = mBase.mWeight;
  mBase.mWeight = found * 2.0 - 0.5;
  mTriGen->SelectBase(&mBase);
  EXPECT_GT(mTriGen->ComputeTError(0), 0.0);
  // The efficiency line is printed for every accepted base, verbose or not.
  EXPECT_EQ(outcome.printed.rfind("eff=", 0), 0u);
  EXPECT_NE(outcome.printed.find(" resultEff=1.7977e+308\n"), std::string::npos);
  EXPECT_GT(outcome.idim, 0.0);
  EXPECT_LT(outcome.idim, DBL_MAX);
  EXPECT_LT(outcome.bof, DBL_MAX);
}

TEST_F(TriGenTest, SquaredDistancesAreSearchedUpwardToAConcaveWeight) {
  Make(RandomPoints(60, 4), 60, 300, /*squared=*/true);
  mTriGen->SelectBase(&mBase);
  ASSERT_GT(mTriGen->ComputeTError(0), 0.0);  // squares violate the triangle inequality
  const cOutcome outcome = Run(0.0, /*verbose=*/true);
  ASSERT_EQ(outcome.result, &mBase);
  // The square root (weight 1) is a metric, so the concave weight needed lies in (0, 1].
  EXPECT_GT(mBase.mWeight, 0.0);
  EXPECT_LE(mBase.mWeight, 1.0);
  EXPECT_EQ(outcome.tolerance, 0.0);
  EXPECT_EQ(outcome.printed.rfind("\nTriGen started, 1 bases are going to be tried, 300 sampled "
                                  "triplets, Tolerance: 0.000000, efficiency: IDim\nGen Mode: "
                                  "TriGen",
                                  0),
            0u);
  EXPECT_NE(outcome.printed.find("\n   trying Fractional Power Modifier...  IDim: "),
            std::string::npos);

  // A tolerance lets some violations through: the weight needed is smaller.
  const double strict = mBase.mWeight;
  const cOutcome tolerant = Run(0.05);
  ASSERT_NE(tolerant.result, nullptr);
  EXPECT_LT(mBase.mWeight, strict);
  EXPECT_LE(tolerant.tolerance, 0.05);
}

TEST_F(TriGenTest, TheWinnerComesAsAModifiedDistance) {
  Make(RandomPoints(30, 6), 30, 100, /*squared=*/true);
  std::unique_ptr<cModifiedDistance> modified;
  const cOutcome outcome = Run(0.0, false, &modified);
  ASSERT_NE(outcome.result, nullptr);
  ASSERT_NE(modified, nullptr);
  // base(DD(d(a, b))): the values TriGen's matrix works with.
  const cSPModifier& dd = mTriGen->GetDDModifier();
  for (const auto& [a, b] : {std::pair{0, 1}, std::pair{5, 17}}) {
    const double raw = mDistance.Compute(mPoints[a], mPoints[b]);
    EXPECT_DOUBLE_EQ(modified->Compute(mPoints[a], mPoints[b]), mBase.Modify(dd.Modify(raw)));
  }
}

TEST_F(TriGenTest, SamplesAreFixedBySeeds) {
  Make(RandomPoints(40, 7), 25, 60, false, cTriGen::kTriQuadGen, 0.25);
  std::vector<std::int32_t> sample;
  for (std::uint32_t i = 0; i < 25; ++i) {
    sample.push_back(mTriGen->GetSample(i)->Id());
  }
  // Distinct objects of the source.
  EXPECT_EQ(std::set<std::int32_t>(sample.begin(), sample.end()).size(), 25u);
  const std::vector<cTriGen::cTriplet> triplets = mTriGen->GetTriplets();
  const std::vector<cTriGen::cQuadruple> quadruples = mTriGen->GetQuadruples();
  ASSERT_EQ(triplets.size(), 60u);
  ASSERT_EQ(quadruples.size(), 60u);
  const cOutcome first = Run(0.0);

  mBase.mWeight = 0.0;
  Make(RandomPoints(40, 7), 25, 60, false, cTriGen::kTriQuadGen, 0.25);
  for (std::uint32_t i = 0; i < 25; ++i) {
    EXPECT_EQ(mTriGen->GetSample(i)->Id(), sample[i]);
  }
  for (std::size_t t = 0; t < 60; ++t) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(mTriGen->GetTriplets()[t].index[k], triplets[t].index[k]);
    }
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(mTriGen->GetQuadruples()[t].index[k], quadruples[t].index[k]);
    }
  }
  const cOutcome second = Run(0.0);
  EXPECT_EQ(second.printed, first.printed);
  EXPECT_EQ(second.idim, first.idim);
}

TEST_F(TriGenTest, AnomalousTripletsComeFirstBuiltOnTheClosestPairs) {
  Make(RandomPoints(30, 8), 30, 40, false, cTriGen::kTriGen, 0.25);
  const auto& triplets = mTriGen->GetTriplets();
  ASSERT_EQ(triplets.size(), 40u);
  auto& matrix = mTriGen->GetDistanceMatrix();
  // Triplet 0 holds the closest pair of the sample.
  double closest = DBL_MAX;
  for (std::uint32_t i = 0; i < 30; ++i) {
    for (std::uint32_t j = i + 1; j < 30; ++j) {
      closest = std::min(closest, matrix.GetDistance(i, j));
    }
  }
  EXPECT_EQ(matrix.GetDistance(triplets[0].index[0], triplets[0].index[1]), closest);
  // The first (int)(40 x 0.25) are anomalous: ascending pair distance, e < f.
  for (std::size_t t = 0; t < 10; ++t) {
    SCOPED_TRACE(t);
    EXPECT_LT(triplets[t].index[0], triplets[t].index[1]);
    if (t > 0) {
      EXPECT_GE(matrix.GetDistance(triplets[t].index[0], triplets[t].index[1]),
                matrix.GetDistance(triplets[t - 1].index[0], triplets[t - 1].index[1]));
    }
  }
  // The rest are random triplets at positive distances.
  for (std::size_t t = 10; t < 40; ++t) {
    EXPECT_GT(matrix.GetDistance(triplets[t].index[0], triplets[t].index[1]), 0.0);
  }
}

TEST_F(TriGenTest, TripletsWithAZeroDistanceAreNotCounted) {
  // The closest pair is a duplicate point: the one anomalous triplet has a zero side.
  std::vector<cDescriptorObject> points = {Point(0, 0, 0), Point(1, 0, 0), Point(2, 5, 0),
                                           Point(3, 0, 7)};
  Make(std::move(points), 4, 1, false, cTriGen::kTriGen, 1.0);
  mTriGen->SelectBase(&mBase);
  EXPECT_EQ(mTriGen->ComputeTError(0), DBL_MAX);
}

TEST_F(TriGenTest, EmptySampleFindsNothing) {
  Make({}, 0, 100, false);
  EXPECT_TRUE(mTriGen->GetTriplets().empty());
  const cOutcome outcome = Run(0.05);
  EXPECT_EQ(outcome.result, nullptr);
  EXPECT_EQ(outcome.idim, DBL_MAX);
  EXPECT_EQ(outcome.bof, DBL_MAX);
  EXPECT_EQ(outcome.tolerance, 0.05);
  EXPECT_EQ(outcome.baseIndex, 99u);
  EXPECT_EQ(outcome.printed, "");
  // The upward search never passed: the base keeps the weight after its last doubling.
  EXPECT_EQ(mBase.mWeight, std::ldexp(1.0, 24));
}

TEST_F(TriGenTest, ImpossibleTripletsEndWithAWarningInsteadOfDrawingForever) {
  // Regression: two objects cannot give three at positive distances; the sampler drew forever.
  Make(RandomPoints(2, 1), 5, 3, false);
  EXPECT_NE(mConstructionOutput.find("\nTriGen warning: sample size reduced to 2 (which is the "
                                     "size of source dataset)"),
            std::string::npos);
  EXPECT_NE(mConstructionOutput.find("TriGen warning: only 0 of 3 random triplets could be "
                                     "sampled"),
            std::string::npos);
  EXPECT_EQ(mTriGen->GetSampleSize(), 2u);
  EXPECT_EQ(Run(0.0).result, nullptr);
}

TEST_F(TriGenTest, QuadGenOnEuclideanPointsNeedsNoConcaveWeight) {
  // Euclidean distances satisfy the Ptolemaic inequality.
  Make(RandomPoints(30, 2), 30, 200, false, cTriGen::kQuadGen);
  EXPECT_TRUE(mTriGen->GetTriplets().empty());
  // No distance is cut at 1, which could break the inequality.
  WidenRange();
  mTriGen->SelectBase(&mBase);
  EXPECT_EQ(mTriGen->ComputeQError(0.0), 0.0);
  const cOutcome outcome = Run(0.0);
  ASSERT_NE(outcome.result, nullptr);
  EXPECT_LE(mBase.mWeight, 0.0);
}

TEST_F(TriGenTest, NearestDistancesAndBallOverlap) {
  // Points on a line at 0, 1, 3 and 7: the two nearest distances of each, by position.
  Make({Point(0, 0, 0), Point(1, 1, 0), Point(2, 3, 0), Point(3, 7, 0)}, 4, 4, false);
  const std::map<std::int32_t, std::pair<double, double>> expected = {
      {0, {1.0, 3.0}}, {1, {1.0, 2.0}}, {2, {2.0, 3.0}}, {3, {4.0, 6.0}}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::int32_t id = mTriGen->GetSample(i)->Id();
    SCOPED_TRACE(id);
    EXPECT_EQ(mTriGen->GetNearest(i)[0], expected.at(id).first);
    EXPECT_EQ(mTriGen->GetNearest(i)[1], expected.at(id).second);
  }
  // Balls of the second-nearest radius overlap for every pair of these points; of the nearest
  // radius, for four of the six pairs.
  WidenRange();
  cFractionalPowerModifier identity(0.0);
  mTriGen->SelectBase(&identity);
  double perRank[2] = {};
  const double bof = mTriGen->ComputeBOF(50, identity, 2, perRank);
  EXPECT_DOUBLE_EQ(bof, (perRank[0] + perRank[1]) / 2.0);
  EXPECT_EQ(perRank[1], 1.0);
  EXPECT_GT(perRank[0], 0.4);
  EXPECT_LT(perRank[0], 0.9);
}

}  // namespace
