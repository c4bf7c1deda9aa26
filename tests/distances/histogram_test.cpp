/*
 * Checks distance histograms, the modifiers built from them and the matrix that caches pair
 * distances, mostly against values small enough to work out by hand. Histogram() and Uniform()
 * make a distribution with given bins and range, which is read directly, passed to
 * cDDModifier::Build, or used by cMatrixFixture to set up a matrix. In the matrix tests a raw
 * distance is normalised by the distribution modifier and then raised to a power by the base
 * modifier. The fixture's distance object counts its calls, so the tests can tell a stored
 * distance from a recomputed one.
 */
#include "distances/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "distance_test_util.h"
#include "foundation/random.h"
#include "point_distance.h"
#include "support/temp_dir.h"

namespace {

using distance_test::StdoutOf;
using point_test::cPointDistance;
using point_test::Point;
using point_test::RandomPoints;
using QEL::Index::cDescriptorObject;
using QEL::Index::cDistanceHistogram;
using QEL::Index::cDistanceMatrix;
using QEL::Index::TriGen::cDDModifier;
using QEL::Index::TriGen::cFractionalPowerModifier;

// Init comes first because it needs the size of bins, which the move then empties. The values are
// stored as given, not normalised, so a caller may pass shares that add up to 1 or plain counts.
cDistanceHistogram Histogram(std::vector<float> bins, double rangeMax) {
  cDistanceHistogram histogram;
  histogram.Init(static_cast<std::uint32_t>(bins.size()), rangeMax);
  histogram.mBins = std::move(bins);
  return histogram;
}

// Every bin holds the same share.
cDistanceHistogram Uniform(std::uint32_t binCount, double rangeMax) {
  return Histogram(std::vector<float>(binCount, 1.0f / binCount), rangeMax);
}

TEST(DistanceHistogram, QuantilesInterpolateInsideTheirBin) {
  // Two bins of width 1, each with share 0.5. For p = 0.75 the first bin uses up 0.5 and the
  // remaining 0.25 is half of the second bin, giving 1 + 0.5 = 1.5. A p above 1 ends at the range
  // maximum.
  const cDistanceHistogram h = Histogram({0.5f, 0.5f}, 2.0);
  struct {
    double p;
    double quantile;
  } rows[] = {{0.0, 0.0}, {0.25, 0.5}, {0.5, 1.0}, {0.75, 1.5}, {1.0, 2.0}, {1.5, 2.0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.p);
    EXPECT_DOUBLE_EQ(h.GetQuantile(row.p), row.quantile);
  }
  // Regression: an empty first bin divided the share 0 by 0.
  const cDistanceHistogram gap = Histogram({0.0f, 1.0f}, 2.0);
  EXPECT_EQ(gap.GetQuantile(0.0), 0.0);
  // The whole share lies in the second bin, so half of it is reached halfway between 1 and 2.
  EXPECT_DOUBLE_EQ(gap.GetQuantile(0.5), 1.5);
}

TEST(DistanceHistogram, MomentsAndIntrinsicDimensionality) {
  // Bins at 0 and 1: mean 0.5, variance 0.25, idim 0.25 / 0.5.
  const cDistanceHistogram h = Histogram({0.5f, 0.5f}, 2.0);
  EXPECT_DOUBLE_EQ(h.GetMean(), 0.5);
  EXPECT_DOUBLE_EQ(h.GetVariance(), 0.25);
  EXPECT_DOUBLE_EQ(h.GetIDim(), 0.5);
  // A histogram that was never initialised has no bins to average and reports 0.
  EXPECT_EQ(cDistanceHistogram().GetMean(), 0.0);

  // Counts rather than shares: divided by the total 8 they become 0.25 and 0.75, both exact in
  // float, so the comparison can be exact.
  cDistanceHistogram counts = Histogram({2.0f, 6.0f}, 1.0);
  counts.Normalize(8);
  EXPECT_EQ(counts.mBins, (std::vector<float>{0.25f, 0.75f}));
  counts.Normalize(0);  // nothing counted: no 0 / 0
  EXPECT_EQ(counts.mBins, (std::vector<float>{0.25f, 0.75f}));
  // Clear keeps the number of bins but zeroes them, and sets the range to -1, the same value the
  // BuildHistogram tests pass to Init.
  counts.Clear();
  EXPECT_EQ(counts.mRangeMax, -1.0);
  EXPECT_EQ(counts.mBins, (std::vector<float>{0.0f, 0.0f}));
}

TEST(DistanceHistogram, WritePlotWritesTheTableAndTheScript) {
  test_support::cTempDir dir;
  const cDistanceHistogram h = Histogram({0.5f, 0.5f}, 2.0);
  // Regression: the file names were built in 128 bytes, so a long path was cut short.
  const std::string path = dir / std::string(150, 'h');
  bool written = false;
  const std::string printed = StdoutOf([&] { written = h.WritePlot(path.c_str()); });
  EXPECT_TRUE(written);
  EXPECT_EQ(printed, "\nMax dist: 2.0000\tIdim: 0.50000\n");
  EXPECT_EQ(test_support::ReadText(path + ".dat"), "dist\tprop\n0.000\t0.50000\n1.000\t0.50000\n");
  EXPECT_EQ(test_support::ReadText(path + ".r"),
            "DDH <- read.table(\"" + path +
                ".dat\", header=T)\n plot(prop ~ dist, data=DDH, ylim =range(0, max(DDH$prop)), "
                "cex.main = 1.5, cex.axis = 1.5, cex.lab = 1.5, type=\"h\", lwd=4, lty=1, main = "
                "\"Distance distribution histogram\", xlab=\"distance (max = 2.0000)\", "
                "ylab=\"distance frequency/proportion\")");

  // Without a file name the table goes to standard output ahead of the summary, and the call still
  // succeeds.
  EXPECT_EQ(StdoutOf([&] { EXPECT_TRUE(h.WritePlot(nullptr)); }),
            "dist\tprop\n0.000\t0.50000\n1.000\t0.50000\n\nMax dist: 2.0000\tIdim: 0.50000\n");

  // The parent directories do not exist, so opening fails. The result is false, yet the summary
  // line is still printed after the error.
  const std::string missing = dir / "no/such/dir/plot";
  EXPECT_EQ(StdoutOf([&] { EXPECT_FALSE(h.WritePlot(missing.c_str())); }),
            "File " + missing + " has not been opened for writing\nMax dist: 2.0000\tIdim: 0.50000\n");
}

TEST(DDModifier, WithoutWeightFunctionItOnlyNormalises) {
  cDDModifier dd;
  EXPECT_EQ(dd.GetCount(), 500u);
  EXPECT_FALSE(dd.IsTableValid());
  // Weight function 0 leaves the shape of the distribution out: a distance is divided by the
  // range, 1 / 4 = 0.25, and one beyond the range gives 1.
  dd.Build(Uniform(10, 4.0), 0);
  EXPECT_TRUE(dd.IsTableValid());
  EXPECT_DOUBLE_EQ(dd.Modify(1.0), 0.25);
  EXPECT_DOUBLE_EQ(dd.Inverse(1.0), 0.25);
  EXPECT_EQ(dd.Modify(1.1 * 4.0), 1.0);
  EXPECT_STREQ(dd.GetName(), "Distance Distribution Modifier");
}

TEST(DDModifier, ConstantWeightMapsAUniformDistributionOntoItself) {
  cDDModifier dd;
  // With weight 1 the result follows the cumulative share, which for a uniform distribution over 0
  // to 2 is x / 2. The tolerance leaves room for the steps of the bins and the table.
  dd.Build(Uniform(1000, 2.0), 1);
  for (const double x : {0.0, 0.1, 0.5, 1.0, 1.5, 1.9}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(dd.Modify(x), x / 2.0, 0.005);
  }
  EXPECT_EQ(dd.Modify(2.0), 1.0);
  EXPECT_EQ(dd.Modify(7.0), 1.0);
  EXPECT_EQ(dd.GetDestination().back(), 1.0);
  EXPECT_TRUE(dd.IsIncreasing());

  // A clone computes the same and does not depend on its source.
  auto source = std::make_unique<cDDModifier>(dd);
  const auto clone = source->Clone();
  // The source is destroyed before the clone is used, so a clone still pointing into it could not
  // pass unnoticed under a memory checker.
  source.reset();
  for (const double x : {0.3, 1.2}) {
    EXPECT_EQ(clone->Modify(x), dd.Modify(x));
  }
}

TEST(DDModifier, SkewedDistributionSpreadsOverTheUnitInterval) {
  // Nine tenths of the distances in the first fifth of the range: the modifier stretches them.
  std::vector<float> bins(100, 0.1f / 80.0f);
  std::fill(bins.begin(), bins.begin() + 20, 0.9f / 20.0f);
  cDDModifier dd;
  // Bins are 0.1 wide, so the first 20 reach up to 2.0 and hold 0.9. At 6.0 another 40 of the 80
  // thin bins are added: 0.9 + 0.1 * 40 / 80 = 0.95.
  dd.Build(Histogram(bins, 10.0), 1);
  EXPECT_NEAR(dd.Modify(2.0), 0.9, 0.01);
  EXPECT_NEAR(dd.Modify(1.0), 0.45, 0.01);
  EXPECT_NEAR(dd.Modify(6.0), 0.95, 0.01);
  for (const int weightFunction : {2, 3}) {
    SCOPED_TRACE(weightFunction);
    cDDModifier weighted;
    weighted.Build(Histogram(bins, 10.0), weightFunction);
    EXPECT_TRUE(weighted.IsIncreasing());
    EXPECT_EQ(weighted.Modify(10.0), 1.0);
  }
}

TEST(DDModifier, ZeroRangeNeverDividesByZero) {
  // Regression: a sample whose distances are all 0 gave a range of 0 and NaN distances.
  for (const int weightFunction : {0, 1}) {
    SCOPED_TRACE(weightFunction);
    cDDModifier dd;
    // The whole share sits in the first bin of a range of width 0. Distance 0 must map to 0 and
    // anything larger counts as beyond the range, hence 1.
    dd.Build(Histogram({1.0f, 0.0f, 0.0f}, 0.0), weightFunction);
    EXPECT_EQ(dd.Modify(0.0), 0.0);
    EXPECT_EQ(dd.Modify(0.3), 1.0);
  }
}

TEST(DDModifier, UnknownWeightFunctionIsRefused) {
  cDDModifier dd;
  EXPECT_FATAL(dd.Build(Uniform(10, 1.0), 4),
               "^Unknown distance-distribution weight function 4 \\(0 to 3\\)\\.\n$");
}

TEST(DDModifier, WritePlotWritesTheSampleTable) {
  test_support::cTempDir dir;
  cDDModifier dd;
  dd.Build(Uniform(1000, 2.0), 1);
  const std::string path = dir / "dd";
  ASSERT_TRUE(dd.WritePlot(path.c_str()));
  const std::string table = test_support::ReadText(path + ".dat");
  // rfind with position 0 can match only at the start, so this is a prefix test. The second row is
  // at 2.0 / 500 = 0.004; its modified value is left unchecked.
  EXPECT_EQ(table.rfind("sourceDist\tdestDist\n0.000\t0.00000\n0.004\t", 0), 0u);
  // One header line and one line for each of the 500 table entries.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 501);
  const std::string script = test_support::ReadText(path + ".r");
  EXPECT_EQ(script.rfind("FUNC <- read.table(\"" + path + ".dat\", header=T)\n plot(destDist", 0),
            0u);
  EXPECT_NE(script.find("xlab=\"source distance (max = 2.0000)\""), std::string::npos);
}

// A matrix over a few points, its distribution modifier normalising by rangeMax.
struct cMatrixFixture {
  // The matrix keeps pointers to the points and to the other members. The points must therefore
  // not be resized after construction, and a copied fixture would still refer to the original's
  // members.
  explicit cMatrixFixture(std::vector<cDescriptorObject> objects, double offset = 0.0,
                          double rangeMax = 2.0)
      : points(std::move(objects)), distance(false, offset) {
    matrix.Init(static_cast<std::uint32_t>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i) {
      matrix.mSample[i] = &points[i];
    }
    matrix.mDistance = &distance;
    // One bin and weight function 0 make this step a plain division by rangeMax, capped at 1.
    matrix.mDDModifier.Build(Histogram({1.0f}, rangeMax), 0);
    matrix.mBase = &base;
  }
  std::vector<cDescriptorObject> points;
  cPointDistance distance;
  // Raises a normalised distance to the power 1 / (1 + weight): weight 1 is a square root, weight
  // 0 changes nothing. Tests change the weight here and the matrix sees it through its pointer.
  cFractionalPowerModifier base{1.0};
  cDistanceMatrix matrix;
};

TEST(DistanceMatrix, RawDistancesAreComputedOncePerPairInIndexOrder) {
  cMatrixFixture f({Point(0, 0, 0), Point(1, 3, 4), Point(2, 0, 1)});
  EXPECT_EQ(f.matrix.GetDistance(1, 0), 5.0);
  EXPECT_EQ(f.matrix.GetDistance(0, 1), 5.0);
  EXPECT_EQ(f.matrix.GetDistance(2, 0), 1.0);
  // Three reads but two computations, since (1, 0) and (0, 1) share one stored value.
  EXPECT_EQ(f.distance.Calls(), 2);
}

TEST(DistanceMatrix, ModifiedDistancesFollowTheBaseWeightWithoutNewRawDistances) {
  cMatrixFixture f({Point(0, 0, 0), Point(1, 1, 0)}, 0.0, 2.0);
  // sqrt(min(1, 1 / 2)) with weight 1.
  EXPECT_DOUBLE_EQ(f.matrix.GetModifiedDistance(0, 1), std::sqrt(0.5));
  f.base.mWeight = 3.0;
  EXPECT_DOUBLE_EQ(f.matrix.GetModifiedDistance(1, 0), std::sqrt(0.5));  // kept until reset
  f.matrix.ResetModified();
  // Weight 3 gives the exponent 1 / (1 + 3) = 0.25. The reset dropped the modified value but kept
  // the raw one, so the call count stays at 1.
  EXPECT_DOUBLE_EQ(f.matrix.GetModifiedDistance(1, 0), std::pow(0.5, 0.25));
  EXPECT_EQ(f.distance.Calls(), 1);
  EXPECT_EQ(f.matrix.GetDistance(0, 1), 1.0);
}

TEST(DistanceMatrix, TheDiagonalKeepsItsRawValue) {
  // Regression: the diagonal cell is shared by both views, so a modified read stored the
  // modified value over the raw one and kept it after the next weight change.
  cMatrixFixture f({Point(0, 0, 0)}, /*offset=*/0.5, /*rangeMax=*/2.0);
  // The offset gives the point a distance of 0.5 to itself; 0.5 / 2 = 0.25 is then put under the
  // root.
  EXPECT_DOUBLE_EQ(f.matrix.GetModifiedDistance(0, 0), std::sqrt(0.25));
  EXPECT_EQ(f.matrix.GetDistance(0, 0), 0.5);
  f.base.mWeight = 0.0;
  f.matrix.ResetModified();
  EXPECT_DOUBLE_EQ(f.matrix.GetModifiedDistance(0, 0), 0.25);
  EXPECT_EQ(f.distance.Calls(), 1);
}

TEST(DistanceMatrix, BuildHistogramDrawsTheSamePairsEveryTime) {
  cMatrixFixture f(RandomPoints(10, 5));
  cDistanceHistogram first;
  // The negative range asks BuildHistogram to find the range from the sampled distances itself.
  first.Init(100, -1.0);
  const std::string printed =
      StdoutOf([&] { f.matrix.BuildHistogram(first, 50, /*modified=*/false); });
  EXPECT_EQ(printed,
            "Building histogram \nGetting max distances: 0.\nReal building: 0.\nHistogram built.\n");

  // The range is 1.1 times the largest of the pairs drawn with seed 17 (index n - 1 never).
  QEL::cUniformRandomGenerator random(17);
  double largest = 0.0;
  for (int p = 0; p < 50; ++p) {
    // i and j are drawn in separate statements because the order of the two draws must match the
    // one inside BuildHistogram. The factor 9 is n - 1 for the 10 points.
    const auto i = static_cast<std::uint32_t>(random.GetNext() * 9);
    const auto j = static_cast<std::uint32_t>(random.GetNext() * 9);
    largest = std::max(largest, f.matrix.GetDistance(i, j));
  }
  EXPECT_DOUBLE_EQ(first.mRangeMax, 1.1 * largest);
  EXPECT_NEAR(std::accumulate(first.mBins.begin(), first.mBins.end(), 0.0), 1.0, 1e-6);

  cDistanceHistogram second;
  second.Init(100, -1.0);
  StdoutOf([&] { f.matrix.BuildHistogram(second, 50, false); });
  EXPECT_EQ(second.mRangeMax, first.mRangeMax);
  EXPECT_EQ(second.mBins, first.mBins);

  cDistanceHistogram modified;
  modified.Init(100, -1.0);
  // Modified distances end at 1, so the range is fixed at 1.0 and the pass that looks for the
  // maximum, with its output line, does not take place.
  EXPECT_EQ(StdoutOf([&] { f.matrix.BuildHistogram(modified, 50, true); }),
            "Building histogram \nReal building: 0.\nHistogram built.\n");
  EXPECT_EQ(modified.mRangeMax, 1.0);
}

TEST(DistanceMatrix, BuildHistogramOfDegenerateSamples) {
  // Regression: distances that are all 0 gave a range of 0 and a bin index of 0 / 0.
  cMatrixFixture same({Point(0, 1, 1), Point(1, 1, 1), Point(2, 1, 1)});
  cDistanceHistogram h;
  h.Init(10, -1.0);
  StdoutOf([&] { same.matrix.BuildHistogram(h, 20, false); });
  // 1.1 times a largest distance of 0 is still 0, and all sampled pairs are counted in the first
  // bin.
  EXPECT_EQ(h.mRangeMax, 0.0);
  EXPECT_EQ(h.mBins[0], 1.0f);

  // With no points there are no pairs to count, and the bins must stay 0 instead of being divided
  // by a count of 0.
  cMatrixFixture empty({});
  cDistanceHistogram none;
  none.Init(10, -1.0);
  StdoutOf([&] { empty.matrix.BuildHistogram(none, 20, false); });
  EXPECT_EQ(none.mBins, std::vector<float>(10, 0.0f));
}

// Not in a Concurrency suite: ThreadSanitizer cannot see the synchronisation inside the
// (uninstrumented) TBB scheduler and reports its task hand-offs.
TEST(DistanceMatrix, ComputeAllDistancesFillsEveryPairOnceInParallel) {
  cMatrixFixture f(RandomPoints(80, 9));
  // Makes two calls: one by the matrix, which stores the pair, and one directly on the same
  // counting object.
  EXPECT_EQ(f.matrix.GetDistance(3, 7), f.distance.Compute(f.points[3], f.points[7]));
  f.matrix.ComputeAllDistances();
  // Of the 80 * 79 / 2 = 3160 pairs one was already stored, so 3159 are added to the 2 earlier
  // calls. The diagonal is not computed.
  EXPECT_EQ(f.distance.Calls(), 2 + 80 * 79 / 2 - 1);
  // A separate object does the reference computations, so that they do not raise the count checked
  // at the end.
  cPointDistance direct;
  for (std::uint32_t i = 0; i < 80; ++i) {
    for (std::uint32_t j = 0; j < i; ++j) {
      ASSERT_EQ(f.matrix.GetDistance(i, j), direct.Compute(f.points[j], f.points[i]));
    }
  }
  EXPECT_EQ(f.distance.Calls(), 2 + 80 * 79 / 2 - 1);
}

}  // namespace
