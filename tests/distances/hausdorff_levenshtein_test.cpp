/*
 * Checks the Hausdorff distances on polygons (points of 2 ints) and clouds (points of 6 floats),
 * their k-median variants, and the Levenshtein distance. Hand-worked values cover the edge cases,
 * and random inputs are compared with slow reference versions, NaiveDirected and
 * TextbookLevenshtein. Distances are computed on clones, because a newly constructed object is not
 * ready for use. Several tests keep one clone for inputs of growing size to check that its work
 * memory grows as well.
 */
#include "distances/hausdorff_distance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "distance_test_util.h"
#include "distances/levenshtein_distance.h"

namespace {

using namespace distance_test;
using QEL::Index::cHausdorffCloudL2;
using QEL::Index::cHausdorffPolygonL2;
using QEL::Index::ckMedianHausdorffCloudL2;
using QEL::Index::ckMedianHausdorffPolygonL2;

using Points = std::vector<std::vector<double>>;

TEST(HausdorffDistance, PolygonValues) {
  struct Row {
    const char* name;
    std::vector<int> a, b;
    double expected;
  };
  // Values are read in pairs, and a first coordinate of -1 ends the list, so {0, 0, 3, 4, -1, 77}
  // is the points (0, 0) and (3, 4). A lone value makes no point and counts as an empty set. Two
  // empty sets are at distance 0, while one empty set against points gives DBL_MAX. In the last
  // row the difference is 2147483647 + 2147483648 = 4294967295, which does not fit a 32-bit int.
  const std::vector<Row> rows = {
      {"one side", {0, 0, 3, 4, -1, 77}, {0, 0}, 5.0},
      {"symmetric", {0, 0}, {0, 0, 3, 4, -1, 77}, 5.0},
      {"equal", {1, 1, 2, 2}, {2, 2, 1, 1}, 0.0},
      {"both empty", {-1, 5}, {-1, 0, 4, 4}, 0.0},
      {"empty against points", {-1, 0, 1, 1}, {1, 1}, DBL_MAX},
      {"shorter than a point", {3}, {1, 1}, DBL_MAX},
      {"widened differences", {INT32_MAX, 0}, {INT32_MIN, 0}, 4294967295.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto hausdorff = cHausdorffPolygonL2().Clone();
    EXPECT_DOUBLE_EQ(hausdorff->Compute(Object(1, row.a), Object(2, row.b)), row.expected);
  }
  // Normalizing divides by the diagonal of a square with the given side: 5 / 14.142 is about
  // 0.354.
  auto normalized = cHausdorffPolygonL2(10.0, true).Clone();
  EXPECT_DOUBLE_EQ(normalized->Compute(Object<int>(1, {0, 0, 3, 4}), Object<int>(2, {0, 0})),
                   5.0 / (10.0 * 1.4142135623730951));
}

TEST(HausdorffDistance, CloudValues) {
  // The points differ by 1 in the first coordinate and by 4 in the last. Without L2 the roots are
  // summed and squared, (1 + 2)^2 = 9; with L2 the result is the root of 1 + 16.
  const auto a = Object<float>(1, {1, 0, 0, 0, 0, 0});
  const auto b = Object<float>(2, {0, 0, 0, 0, 0, 4});
  EXPECT_DOUBLE_EQ(cHausdorffCloudL2(0, false, false).Clone()->Compute(a, b), 9.0);
  EXPECT_DOUBLE_EQ(cHausdorffCloudL2().Clone()->Compute(a, b), std::sqrt(17.0));
  // B's second point coincides with A's only point: its nearest distance is 0.
  const auto two = Object<float>(3, {9, 9, 9, 9, 9, 9, 1, 0, 0, 0, 0, 0});
  auto cloud = cHausdorffCloudL2().Clone();
  // The direction from the single point gives 0, so the result comes from the far point, with
  // differences of 8 once and 9 five times.
  EXPECT_DOUBLE_EQ(cloud->Compute(two, a), std::sqrt(64.0 + 5 * 81.0));
  // The list ends at a first coordinate of -1.
  const auto terminated = Object<float>(4, {1, 0, 0, 0, 0, 0, -1, 5, 5, 5, 5, 5});
  EXPECT_EQ(cloud->Compute(terminated, a), 0.0);
}

TEST(HausdorffDistance, KMedianWithRankZeroTakesTheLargerSmallestNearest) {
  // Nearest distances from A: 0 (point 0,0), 5 (point 3,4); from B: 0. Rank 0 of each: 0 and 0.
  auto kMedian = ckMedianHausdorffPolygonL2(0).Clone();
  // The plain distance would be 5 here. Rank 0 takes the smallest nearest distance of each side,
  // so the far point (3, 4) has no effect.
  EXPECT_EQ(kMedian->Compute(Object<int>(1, {0, 0, 3, 4}), Object<int>(2, {0, 0})), 0.0);
  // From A: 1 and 5; from B: 1. Rank 0 gives 1, rank 1 gives 5, larger ranks the largest.
  const auto a = Object<int>(1, {1, 0, 3, 4});
  const auto b = Object<int>(2, {0, 0});
  EXPECT_EQ(ckMedianHausdorffPolygonL2(0).Clone()->Compute(a, b), 1.0);
  // The side with one point has no rank 1 and falls back to its only value, 1. The other side
  // gives 5, and the larger of the two is returned.
  EXPECT_EQ(ckMedianHausdorffPolygonL2(1).Clone()->Compute(a, b), 5.0);
  EXPECT_EQ(ckMedianHausdorffPolygonL2(9).Clone()->Compute(a, b), 5.0);
}

// The naive directed pass: every nearest-point distance, sorted; rank k (clamped).
double NaiveDirected(const Points& p, const Points& q, std::size_t k, bool l2) {
  if (p.empty()) return 0.0;
  std::vector<double> nearest;
  for (const auto& u : p) {
    double best = DBL_MAX;
    for (const auto& v : q) {
      double sum = 0.0;
      for (std::size_t c = 0; c < u.size(); ++c) {
        // Points of 2 coordinates use the Euclidean form whatever the flag says; the flag matters
        // for clouds only.
        const double d = l2 || u.size() == 2 ? (u[c] - v[c]) * (u[c] - v[c])
                                             : std::sqrt(std::fabs(u[c] - v[c]));
        sum += d;
      }
      best = std::min(best, l2 || u.size() == 2 ? std::sqrt(sum) : sum * sum);
    }
    nearest.push_back(best);
  }
  std::sort(nearest.begin(), nearest.end());
  // Ranks past the end give the largest value, so passing the set's size as k yields the plain
  // directed Hausdorff distance.
  return nearest[std::min(k, nearest.size() - 1)];
}

// Writes the points without an end marker, so no point may start with -1. The whole-number
// coordinates used here convert exactly to int and float.
template <typename T>
cDescriptorObject Encode(const Points& points) {
  std::vector<T> values;
  for (const auto& p : points)
    for (double c : p) values.push_back(static_cast<T>(c));
  return Object(1, values);
}

TEST(HausdorffDistance, AgreesWithTheNaiveLoopOnRandomPointSets) {
  std::mt19937 random(7);
  // No coordinate is negative, so a random point cannot be taken for the end of the list.
  std::uniform_int_distribution<int> coordinate(0, 20);
  std::uniform_int_distribution<int> size(1, 12);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t dim = trial % 2 == 0 ? 2 : 6;
    // The flag is false when trial % 4 is 1. Those trials are odd and so use clouds, where the
    // flag has an effect.
    const bool l2 = trial % 4 != 1;
    Points a(size(random), std::vector<double>(dim)), b(size(random), std::vector<double>(dim));
    for (auto* set : {&a, &b})
      for (auto& p : *set)
        for (double& c : p) c = coordinate(random);
    // Ranks 0 to 4 against sets of 1 to 12 points, so the rank is sometimes beyond the end and
    // gets clamped.
    const std::uint32_t k = trial % 5;
    const double plain = std::max(NaiveDirected(a, b, a.size(), l2), NaiveDirected(b, a, b.size(), l2));
    const double median = std::max(NaiveDirected(a, b, k, l2), NaiveDirected(b, a, k, l2));
    if (dim == 2) {
      const auto x = Encode<int>(a), y = Encode<int>(b);
      EXPECT_DOUBLE_EQ(cHausdorffPolygonL2().Clone()->Compute(x, y), plain);
      EXPECT_DOUBLE_EQ(ckMedianHausdorffPolygonL2(k).Clone()->Compute(x, y), median);
    } else {
      const auto x = Encode<float>(a), y = Encode<float>(b);
      EXPECT_DOUBLE_EQ(cHausdorffCloudL2(0, false, l2).Clone()->Compute(x, y), plain);
      EXPECT_DOUBLE_EQ(ckMedianHausdorffCloudL2(k, 0, false, l2).Clone()->Compute(x, y), median);
    }
  }
}

TEST(HausdorffDistance, KMedianWorkBufferGrowsWithTheInput) {
  // The first object is small; later objects have many more points.
  auto kMedian = ckMedianHausdorffPolygonL2(3).Clone();
  EXPECT_EQ(kMedian->Compute(Object<int>(1, {0, 0}), Object<int>(2, {0, 0})), 0.0);
  std::vector<int> many;
  for (int i = 0; i < 500; ++i) {
    many.push_back(i);
    many.push_back(0);
  }
  // Both sides hold the same 500 points, so each nearest distance is 0. The same clone handled a
  // single point before, so a buffer kept at its first size would be overrun.
  EXPECT_EQ(kMedian->Compute(Object(1, many), Object(2, many)), 0.0);
}

TEST(HausdorffDistance, CompatibilityAndCloneState) {
  const QEL::Index::cDescriptorMetadata polygon{100, 0}, cloud{100, 4};
  // A new object refuses even the metadata of its own kind; the clone on the next line accepts it.
  EXPECT_FALSE(cHausdorffPolygonL2().IsCompatible(&polygon));
  EXPECT_TRUE(cHausdorffPolygonL2().Clone()->IsCompatible(&polygon));
  EXPECT_FALSE(cHausdorffPolygonL2().Clone()->IsCompatible(&cloud));
  EXPECT_TRUE(cHausdorffCloudL2().Clone()->IsCompatible(&cloud));
  // The four arguments differ from one another in type or value, and the getters below show that
  // each one reached the clone in its own place.
  auto clone = ckMedianHausdorffCloudL2(2, 3.5, true, false).Clone();
  const auto& copy = dynamic_cast<const ckMedianHausdorffCloudL2&>(*clone);
  EXPECT_EQ(copy.K(), 2u);
  EXPECT_EQ(copy.Side(), 3.5);
  EXPECT_TRUE(copy.Normalize());
  EXPECT_FALSE(copy.L2());
  EXPECT_EQ(clone->GetParametersSize(), 26u);
}

TEST(Levenshtein, HandComputedValues) {
  struct Row {
    std::string a, b;
    double expected;
  };
  // The last row has a zero byte after "ab". The length is passed explicitly to keep the bytes
  // behind it, and the expected 0 shows that the comparison stops at the zero byte.
  const std::vector<Row> rows = {
      {"book", "back", 2}, {"", "abc", 3}, {"abc", "", 3},       {"same", "same", 0},
      {"", "", 0},         {"kitten", "sitting", 3}, {std::string("ab\0zz", 5), "ab", 0},
  };
  auto levenshtein = QEL::Index::ConstructGenericDistance(5)->Clone();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a + " / " + row.b);
    EXPECT_EQ(levenshtein->Compute(Text(1, row.a), Text(2, row.b)), row.expected);
  }
  // The edit count is divided by this maximum, 2 / 4 = 0.5. It is set before cloning, so the check
  // also shows that the clone takes it over.
  levenshtein->mMaxDistance = 4.0;
  EXPECT_EQ(levenshtein->Clone()->Compute(Text(1, "book"), Text(2, "back")), 0.5);
}

// Cell d[i][j] is the least number of edits that turn the first i characters of a into the first j
// of b. The whole matrix is kept, for clarity rather than speed.
std::size_t TextbookLevenshtein(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty string, i characters take i deletions; the next line does the same for
  // insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
  return d[a.size()][b.size()];
}

TEST(Levenshtein, AgreesWithTheTextbookMatrixOnRandomStrings) {
  std::mt19937 random(11);
  // With just four letters, matches are frequent and the cheapest path is seldom plain
  // substitution.
  std::uniform_int_distribution<int> letter('a', 'd');
  auto levenshtein = QEL::Index::ConstructGenericDistance(5)->Clone();
  for (int trial = 0; trial < 300; ++trial) {
    // Lengths grow over the trials, so the rows must grow too.
    std::uniform_int_distribution<int> length(0, 2 + trial / 3);
    // At the last trial the length can reach 2 + 299 / 3 = 101. Empty strings can occur in any
    // trial.
    std::string a(length(random), 'a'), b(length(random), 'a');
    for (char& c : a) c = static_cast<char>(letter(random));
    for (char& c : b) c = static_cast<char>(letter(random));
    SCOPED_TRACE(a + " / " + b);
    EXPECT_EQ(levenshtein->Compute(Text(1, a), Text(2, b)), TextbookLevenshtein(a, b));
  }
}

}  // namespace
