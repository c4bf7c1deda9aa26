/*
 * Checks the dynamic time warping distance and its lower bounds in three ways: against values
 * worked out by hand, against a plain full-matrix computation, and against each other on random
 * pairs. Warping builds the distance under test from its options; a test then sets the divisor
 * mMaxDistance or the pruning fields mEarlyTermination and mThreshold on that object before
 * calling Compute or ComputeLowerBound. The random generators have fixed seeds, and the trial
 * number picks most of the options, so the number in a failure message leads back to the same kind
 * of case. The envelope tests use a payload three times as long as the series, which the helpers
 * below lay out.
 */
#include "distances/dtw_distance.h"

#include <cfloat>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "distance_test_util.h"

namespace {

using namespace distance_test;
using DTWf = QEL::Index::cDTW<float, double>;
using DTWi = QEL::Index::cDTW<int, double>;

std::unique_ptr<iDistance> Warping(std::int32_t groundType, std::int32_t window = 1 << 30,
                                   bool sentinel = false, bool envelope = false) {
  // Ground types 1 and 2 add absolute and squared differences; 10 and 20 are the same sums with a
  // root taken at the end. The default window of 1 << 30 is wider than any series here, so it sets
  // no limit.
  DTWf::cOptions options;
  options.mGroundDistanceType = groundType;
  options.mWindow = window;
  options.mSentinel = sentinel;
  options.mEnvelope = envelope;
  return DTWf(options).Clone();
}

TEST(DynamicTimeWarping, HandComputedValues) {
  struct Row {
    const char* name;
    std::int32_t groundType, window;
    bool sentinel;
    std::vector<float> a, b;
    double expected;
  };
  // For {0, 0} against {3, 4} the cheapest path is the diagonal: 9 + 16 = 25 squared, 5 after the
  // root, and 3 + 4 = 7 before the root of the absolute form. In the band-of-one row the detours
  // through a zero-cost cell still pay 1 at each end, so the result stays 2.
  const std::vector<Row> rows = {
      {"warps repeats", 1, 1 << 30, false, {1, 2, 3}, {1, 2, 2, 3}, 0.0},
      {"squared", 2, 1 << 30, false, {0, 0}, {3, 4}, 25.0},
      {"squared, rooted", 20, 1 << 30, false, {0, 0}, {3, 4}, 5.0},
      {"absolute, rooted", 10, 1 << 30, false, {0, 0}, {3, 4}, std::sqrt(7.0)},
      {"diagonal band only", 1, 0, false, {1, 2}, {2, 1}, 2.0},
      {"band of one", 1, 1, false, {1, 2}, {2, 1}, 2.0},
      {"sentinel ends the series", 1, 1 << 30, true, {5, 999999, 7}, {5}, 0.0},
      {"single values", 1, 1 << 30, false, {2}, {-3}, 5.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dtw = Warping(row.groundType, row.window, row.sentinel);
    EXPECT_DOUBLE_EQ(dtw->Compute(Object(1, row.a), Object(2, row.b)), row.expected);
  }
  DTWi::cOptions options;
  auto dtwInt = DTWi(options).Clone();
  // INT32_MAX - INT32_MIN is 4294967295, which overflows an int, so the difference has to be
  // formed in a wider type. The divisor of 2 then halves the result.
  dtwInt->mMaxDistance = 2.0;
  EXPECT_DOUBLE_EQ(dtwInt->Compute(Object<int>(1, {INT32_MAX}), Object<int>(2, {INT32_MIN})),
                   4294967295.0 / 2.0);
}

TEST(DynamicTimeWarping, NoPathInsideTheBandIsDblMax) {
  // Regression: these pairs returned a stale cell of the rows instead of "no path".
  struct Row {
    const char* name;
    std::int32_t window;
    std::vector<float> a, b;
  };
  // A path has to end in the cell of both last elements, which lies |n - m| off the diagonal.
  // Lengths 4 and 2 with window 1, or 1 and 2 with window 0, put that cell outside the band; an
  // empty series has no such cell at all.
  const std::vector<Row> rows = {
      {"empty A", 1 << 30, {}, {1, 2}},
      {"empty B", 1 << 30, {1, 2}, {}},
      {"empty B, even length A", 1 << 30, {1, 2, 3, 4}, {}},
      {"both empty", 1 << 30, {}, {}},
      {"A longer than the band allows", 1, {1, 2, 3, 4}, {1, 2}},
      {"B longer than the band allows", 0, {1}, {1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dtw = Warping(20, row.window);
    // With a divisor of 10 and a rooted ground type, the exact comparison with DBL_MAX below also
    // shows that the "no path" value is neither divided nor rooted.
    dtw->mMaxDistance = 10.0;
    double result = 0.0;
    const std::string printed =
        StdoutOf([&] { result = dtw->Compute(Object(1, row.a), Object(2, row.b)); });
    EXPECT_EQ(result, DBL_MAX);
    EXPECT_EQ(printed, "[DTW - Compute] Error: the result is DBL_MAX!!!\n");
  }
  // A marker in first place leaves an empty series. The result is DBL_MAX as well, but here
  // nothing may be printed.
  auto sentinel = Warping(1, 1 << 30, true);
  const std::string printed = StdoutOf([&] {
    EXPECT_EQ(sentinel->Compute(Object<float>(1, {999999, 1}), Object<float>(2, {1})), DBL_MAX);
  });
  EXPECT_EQ(printed, "");
}

TEST(DynamicTimeWarping, UnsupportedGroundTypeIsFatal) {
  // Built outside the death test, so constructing and cloning with an unknown ground type must
  // succeed; the process may end only in Compute.
  auto dtw = Warping(3);
  EXPECT_FATAL(dtw->Compute(Object<float>(1, {1}), Object<float>(2, {1})),
               "^\nGround distance for DTW is supported or implemented!!!\n\n$");
}

// Textbook DTW over the full (n + 1) x (m + 1) matrix with the band |i - j| <= w.
double TextbookDTW(const std::vector<float>& a, const std::vector<float>& b, int w, int groundType) {
  // Row 0 and column 0 stay infinite except for the corner, which forces every path to start at
  // both first elements. The result is infinite when the band admits no path, and the divisor
  // mMaxDistance is not applied, so callers compare it with a distance whose divisor is 1.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<double>> d(n + 1, std::vector<double>(m + 1, INFINITY));
  d[0][0] = 0.0;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      // A skipped cell keeps its infinity, so the minimum of a neighbouring cell can never come
      // from outside the band.
      if (std::abs(static_cast<long>(i) - static_cast<long>(j)) > w) continue;
      const double diff = static_cast<double>(a[i - 1]) - b[j - 1];
      const double g = groundType == 2 || groundType == 20 ? diff * diff : std::fabs(diff);
      d[i][j] = g + std::min({d[i - 1][j - 1], d[i - 1][j], d[i][j - 1]});
    }
  }
  return groundType >= 10 ? std::sqrt(d[n][m]) : d[n][m];
}

std::vector<float> RandomSeries(std::mt19937& random, std::size_t length) {
  // The values are multiples of 0.5 from -10 to 10. These and their squares are exact in binary
  // floating point, so sums over such short series carry no rounding before the root.
  std::uniform_int_distribution<int> value(-20, 20);
  std::vector<float> series(length);
  for (float& v : series) v = static_cast<float>(value(random)) * 0.5f;
  return series;
}

TEST(DynamicTimeWarping, AgreesWithTheTextbookMatrixInsideTheBand) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> length(1, 25);
  const int groundTypes[] = {1, 2, 10, 20};
  for (int trial = 0; trial < 400; ++trial) {
    // 7 windows and 4 ground types have no common factor, so all 28 pairings come up within 28
    // consecutive trials.
    const int w = trial % 7;
    const std::size_t n = length(random);
    std::uniform_int_distribution<int> offset(-w, w);
    const long m = static_cast<long>(n) + offset(random);
    // A short first series with a large negative offset gives no valid length, for example n = 2
    // and offset -5. It must be skipped before the conversion to an unsigned length, where a
    // negative number would become huge.
    if (m < 1) continue;
    const auto a = RandomSeries(random, n);
    const auto b = RandomSeries(random, m);
    const int groundType = groundTypes[trial % 4];
    SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n << " m " << m << " w " << w
                                    << " ground " << groundType);
    auto dtw = Warping(groundType, w);
    EXPECT_NEAR(dtw->Compute(Object(1, a), Object(2, b)), TextbookDTW(a, b, w, groundType), 1e-9);
  }
}

TEST(DynamicTimeWarping, EarlyAbandoningKeepsEveryResultWithinTheThreshold) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> length(1, 30);
  for (int trial = 0; trial < 300; ++trial) {
    const int groundType = trial % 2 == 0 ? 1 : 20;
    const int w = 2 + trial % 5;
    const std::size_t n = length(random);
    // The lengths differ by at most one and the window is at least 2, so a path always exists and
    // the exact value is finite.
    const std::size_t m = std::max<long>(1, static_cast<long>(n) + (trial % 3) - 1);
    const auto a = RandomSeries(random, n);
    const auto b = RandomSeries(random, m);
    const double exact = TextbookDTW(a, b, w, groundType);
    // The factors put the threshold at the distance, above it, or below it. An exact distance of 0
    // gives threshold 0 whatever the factor and so belongs to the first branch below.
    const double threshold = exact * (trial % 4 == 0 ? 1.0 : (trial % 4 == 1 ? 1.5 : 0.6));
    SCOPED_TRACE(testing::Message() << "trial " << trial << " exact " << exact << " t " << threshold);
    auto dtw = Warping(groundType, w);
    dtw->mEarlyTermination = true;
    dtw->mThreshold = threshold;
    const double result = dtw->Compute(Object(1, a), Object(2, b));
    if (threshold >= exact) {
      EXPECT_NEAR(result, exact, 1e-9);
    } else {
      // Below the distance, the result may be the distance itself or a mark of abandoning; a range
      // query only needs it to lie above the threshold.
      EXPECT_GT(result, threshold);
    }
  }
}

// Payload of the envelope layout: series, lower envelope, upper envelope.
cDescriptorObject WithEnvelope(const std::vector<float>& series, int w) {
  // Example with w = 1: the series {1, 5, 2} is followed by the lower envelope {1, 1, 2} and the
  // upper envelope {5, 5, 5}, nine floats in all.
  std::vector<float> values = series;
  for (int side = 0; side < 2; ++side) {
    for (std::size_t i = 0; i < series.size(); ++i) {
      float bound = series[i];
      // The test before the subtraction keeps the unsigned index from wrapping around near the
      // start of the series.
      for (std::size_t j = i >= static_cast<std::size_t>(w) ? i - w : 0;
           j < series.size() && j <= i + w; ++j) {
        bound = side == 0 ? std::min(bound, series[j]) : std::max(bound, series[j]);
      }
      values.push_back(bound);
    }
  }
  return Object(1, values);
}

TEST(DynamicTimeWarping, LowerBoundValues) {
  auto dtw = Warping(1);
  // Bound 13 takes the largest of four differences: first values |1 - 2|, last values |2 - 0|,
  // minima |1 - 0| and maxima |5 - 9| = 4.
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1, 5, 2}), Object<float>(2, {2, 9, 0}), 13), 4.0);
  // Bound 12 charges what one range sticks out of the other: (2 - 0) + (10 - 3) = 9.
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {0, 10}), Object<float>(2, {2, 3}), 12), 9.0);
  // Overlapping ranges with Y reaching lower: (10 - 5) + (1 - 0).
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1, 10}), Object<float>(2, {0, 5}), 12), 6.0);
  // Disjoint ranges: max(|6 - 2| + |8 - 2|, |1 - 6| + |2 - 6|).
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1, 2}), Object<float>(2, {6, 8}), 12), 10.0);
  // Disjoint ranges under bound 14, an unknown bound type and an empty series all give 0, a bound
  // that prunes nothing.
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1, 2}), Object<float>(2, {6, 8}), 14), 0.0);
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1}), Object<float>(2, {6}), 99), 0.0);
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {}), Object<float>(2, {6}), 13), 0.0);
  // The envelope bounds need the envelope layout.
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1, 2}), Object<float>(2, {1, 2}), 10), -1.0);
  // -1 says that the bound cannot be computed; it lies below every distance, so using it as a
  // bound would prune nothing either.
  EXPECT_EQ(dtw->ComputeLowerBound(Object<float>(1, {1, 2}), Object<float>(2, {1, 2}), 11), -1.0);

  // Ground type 20 charges the squared excess: the root of (2 - 0)^2 + (10 - 3)^2, which is
  // the distance itself here; bound 14 is the same value.
  auto rooted = Warping(20);
  const auto x = Object<float>(1, {0, 10}), y = Object<float>(2, {2, 3});
  EXPECT_DOUBLE_EQ(rooted->ComputeLowerBound(x, y, 12), std::sqrt(53.0));
  EXPECT_DOUBLE_EQ(rooted->ComputeLowerBound(x, y, 14), std::sqrt(53.0));

  // A = (1, 5) against B's envelope [0, 2], [0, 3]: excesses 0 and 2.
  const auto a = Object<float>(1, {1, 5, 1, 5, 1, 5});
  // Each object holds two values, then two lower and two upper bounds. Only the 5 leaves its
  // interval, by 5 - 3 = 2, which gives 2 as an absolute cost and 4 as a squared one.
  const auto b = Object<float>(2, {1, 2, 0, 0, 2, 3});
  const std::int32_t types[] = {1, 2, 10, 20};
  const double varik[] = {2.0, 4.0, std::sqrt(2.0), 2.0};
  // LB_Keogh is the root of the squared excess where that bounds the distance (1, 20), else
  // LB_Varik.
  const double keogh[] = {2.0, 4.0, std::sqrt(2.0), 2.0};
  // For type 10 the root of the squared excess would be 2, more than sqrt(2), the root of the
  // absolute excess. For type 2 a root can pass the squared distance when values are below 1,
  // hence the other formula there.
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(types[k]);
    auto envelope = Warping(types[k], 1 << 30, false, true);
    EXPECT_DOUBLE_EQ(envelope->ComputeLowerBound(a, b, 10), keogh[k]);
    EXPECT_DOUBLE_EQ(envelope->ComputeLowerBound(a, b, 11), varik[k]);
  }
  auto envelope = Warping(1, 1 << 30, false, true);
  // Nine floats mean three values against the two of a. These bounds pair each value with the
  // envelope at the same position, so unequal lengths give -1.
  EXPECT_EQ(envelope->ComputeLowerBound(a, Object<float>(2, {1, 2, 3, 0, 0, 0, 3, 3, 3}), 10), -1.0);
}

TEST(DynamicTimeWarping, LowerBoundsNeverExceedTheDistance) {
  std::mt19937 random(9);
  std::uniform_int_distribution<int> length(1, 20);
  for (int trial = 0; trial < 200; ++trial) {
    const int w = 1 + trial % 4;
    const std::size_t n = length(random);
    const auto a = RandomSeries(random, n);
    const auto b = RandomSeries(random, n);
    SCOPED_TRACE(trial);
    const double l1 = Warping(1, w)->Compute(Object(1, a), Object(2, b));
    const double l2 = Warping(20, w)->Compute(Object(1, a), Object(2, b));
    auto plain = Warping(1, w);
    EXPECT_LE(plain->ComputeLowerBound(Object(1, a), Object(2, b), 13), l1 + 1e-9);
    EXPECT_LE(plain->ComputeLowerBound(Object(1, a), Object(2, b), 12), l1 + 1e-9);
    // The envelopes must span the same w as the band of the distance. Narrower ones would miss
    // values that the path may reach, and the bound could then exceed the distance.
    const auto x = WithEnvelope(a, w), y = WithEnvelope(b, w);
    EXPECT_LE(Warping(20, w, false, true)->ComputeLowerBound(x, y, 10), l2 + 1e-9);
    EXPECT_LE(Warping(1, w, false, true)->ComputeLowerBound(x, y, 11), l1 + 1e-9);
    // Compute must read only the series part of the payload: the result equals the one for the
    // bare series.
    EXPECT_NEAR(Warping(1, w, false, true)->Compute(x, y), l1, 1e-9);
  }
}

TEST(DynamicTimeWarping, BoundsOfTheReportedCasesStayBelowTheDistance) {
  // Regression: these bounds exceeded the distance (ground types 2 and 20 below 1, ground type
  // 10 above 1, values behind the sentinel), so an index given them would prune true neighbours.
  struct Row {
    const char* name;
    std::int32_t groundType;
    bool sentinel, envelope;
    std::vector<float> a, b;
    std::uint32_t boundType;
    double distance, bound;
  };
  // In the first rows the plain difference 0.5 would exceed the squared distance 0.25, so the
  // bound has to charge the same cost as the distance. For ground type 10, three differences of 3
  // sum to 9, whose root is sqrt(9) = 3, while the distance adds them unsquared only once: its
  // payload is one value with its two envelopes, giving sqrt(3). In the last row the marker or the
  // 7 would widen the range of a series that is really just {5}.
  const std::vector<Row> rows = {
      {"MinMax, ground 2", 2, false, false, {0}, {0.5f}, 12, 0.25, 0.25},
      {"Kim, ground 2", 2, false, false, {0}, {0.5f}, 13, 0.25, 0.25},
      {"Kim, ground 20", 20, false, false, {0}, {0.25f}, 13, 0.25, 0.25},
      {"bound 14, ground 20", 20, false, false, {0}, {0.25f}, 14, 0.25, 0.25},
      {"Keogh, ground 10", 10, false, true, {3, 3, 3}, {0, 0, 0}, 10, std::sqrt(3.0),
       std::sqrt(3.0)},
      {"Keogh, ground 2", 2, false, true, {0, 0, 0}, {0.5f, 0.5f, 0.5f}, 10, 0.25, 0.25},
      {"MinMax behind the sentinel", 1, true, false, {5, 999999, 7}, {5}, 12, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dtw = Warping(row.groundType, 1 << 30, row.sentinel, row.envelope);
    const auto a = Object(1, row.a), b = Object(2, row.b);
    EXPECT_DOUBLE_EQ(dtw->Compute(a, b), row.distance);
    EXPECT_DOUBLE_EQ(dtw->ComputeLowerBound(a, b, row.boundType), row.bound);
  }
}

// A random series of one scale, so that values below 1 (where squares shrink) and above it
// (where roots shrink) both occur; with the sentinel, the marker and values behind it follow.
std::vector<float> ScaledSeries(std::mt19937& random, std::size_t length, double scale,
                                bool sentinel) {
  // The length counts only the values before the marker. Those behind it are up to a thousand
  // times larger, so a bound that reads them gets far too big; at the largest scale used here,
  // 300, they still stay below the marker's own value.
  std::uniform_real_distribution<double> value(-scale, scale);
  std::vector<float> series(length);
  for (float& v : series) v = static_cast<float>(value(random));
  if (sentinel) {
    series.push_back(999999.0f);
    for (int k = 0; k < 3; ++k) series.push_back(static_cast<float>(value(random) * 1000.0));
  }
  return series;
}

// The payload of the envelope layout for a series cut at its sentinel (cut values long):
// the envelopes of the band over the cut series, the values behind it taken as they are.
cDescriptorObject EnvelopeObject(std::int32_t id, const std::vector<float>& series,
                                 std::size_t cut, int w) {
  // Each third has the length of the whole series, marker and tail included, so the thirds stay
  // equally long. The window stops at the cut; otherwise the marker would widen the envelopes near
  // the end and hide a bound that is too high.
  std::vector<float> values = series;
  for (int side = 0; side < 2; ++side) {
    for (std::size_t i = 0; i < series.size(); ++i) {
      float bound = series[i];
      if (i < cut) {
        const std::size_t first = i >= static_cast<std::size_t>(w) ? i - w : 0;
        for (std::size_t j = first; j < cut && j <= i + w; ++j) {
          bound = side == 0 ? std::min(bound, series[j]) : std::max(bound, series[j]);
        }
      }
      values.push_back(bound);
    }
  }
  return Object(id, values);
}

TEST(DynamicTimeWarping, EveryBoundStaysBelowTheDistanceForEveryGroundType) {
  // 4000 random pairs of every scale, band, sentinel and envelope choice. The bound and the
  // distance add the same non-negative per-pair costs, the bound a subset of them, in another
  // order; double rounding of at most 13 such sums stays below 1e-12 relative, while every fault
  // this guards against is a factor of 2 or more.
  constexpr double kRounding = 1e-12;
  std::mt19937 random(17);
  const std::int32_t groundTypes[] = {1, 2, 10, 20};
  const double scales[] = {0.02, 0.4, 1.0, 6.0, 300.0};
  const int windows[] = {0, 1, 2, 3, 1 << 30};
  const double divisors[] = {1.0, 1.0, 2.5};
  std::uniform_int_distribution<int> length(1, 12);
  int compared = 0;
  // Any 100 consecutive trials run through all 100 combinations of ground type, window and scale,
  // since the indices are taken as digits of the trial number. The envelope choice has period 3
  // and so shifts from one hundred to the next.
  for (int trial = 0; trial < 4000; ++trial) {
    const std::int32_t groundType = groundTypes[trial % 4];
    const bool envelope = trial % 3 == 0;
    const bool sentinel = trial % 5 == 1;
    const int w = windows[(trial / 4) % 5];
    const double scale = scales[(trial / 20) % 5];
    const std::size_t n = static_cast<std::size_t>(length(random));
    std::size_t m = n;
    // Envelope bounds need equal lengths. Otherwise the lengths may differ by at most the window,
    // capped at 3, so that a path exists; raising a length to 1 only brings it closer to n. The
    // check that the distance is finite relies on this.
    if (!envelope) {
      const int reach = std::min(w, 3);
      std::uniform_int_distribution<int> offset(-reach, reach);
      m = static_cast<std::size_t>(std::max(1, static_cast<int>(n) + offset(random)));
    }
    const auto x = ScaledSeries(random, n, scale, sentinel);
    const auto y = ScaledSeries(random, m, scale, sentinel);
    const auto a = envelope ? EnvelopeObject(1, x, n, w) : Object(1, x);
    const auto b = envelope ? EnvelopeObject(2, y, m, w) : Object(2, y);
    auto dtw = Warping(groundType, w, sentinel, envelope);
    // The divisor applies to the distance, so a bound left undivided would be too high: for a
    // single pair of values 5 apart, 5 against 5 / 2.5 = 2.
    dtw->mMaxDistance = divisors[trial % 3];
    const double distance = dtw->Compute(a, b);
    ASSERT_LT(distance, DBL_MAX) << "trial " << trial;
    // Without envelopes, types 10 and 11 give -1 and pass trivially; they are tested in earnest on
    // the envelope trials.
    for (std::uint32_t boundType = 10; boundType <= 14; ++boundType) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " ground " << groundType << " bound "
                                      << boundType << " w " << w << " scale " << scale
                                      << (sentinel ? " sentinel" : "")
                                      << (envelope ? " envelope" : ""));
      EXPECT_LE(dtw->ComputeLowerBound(a, b, boundType), distance * (1.0 + kRounding));
      ++compared;
    }
  }
  // Five bound types for each of 4000 trials; the count fails if a later change makes the loop
  // skip some.
  EXPECT_EQ(compared, 20000);
}

TEST(DynamicTimeWarping, EarlyAbandoningKeepsAPairExactlyAtTheThreshold) {
  // Regression: the squared threshold of ground types 10 and 20 rounded below the cost of a pair
  // at that very distance (3 against sqrt(3)^2 = 2.9999999999999996), and the divisor was left
  // out, so a range query at that radius lost the pair.
  struct Row {
    const char* name;
    std::int32_t groundType;
    double divisor;
    std::vector<float> a, b;
  };
  // With divisor 3 the cost 3 becomes distance 1, so the threshold 1 has to be compared on the
  // same scale as the cost. With ground type 20 and divisor 7 the distance is sqrt(1 + 4) / 7,
  // where both the root and the division round.
  const std::vector<Row> rows = {
      {"ground 20", 20, 1.0, {0, 0, 0}, {1, 1, 1}},
      {"ground 10", 10, 1.0, {0}, {3}},
      {"ground 1 with a divisor", 1, 3.0, {0}, {3}},
      {"ground 20 with a divisor", 20, 7.0, {0, 0}, {1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dtw = Warping(row.groundType);
    dtw->mMaxDistance = row.divisor;
    const auto a = Object(1, row.a), b = Object(2, row.b);
    const double distance = dtw->Compute(a, b);
    dtw->mEarlyTermination = true;
    dtw->mThreshold = distance;
    // Exact equality is intended: abandoning may cut work short but must not change a result that
    // is kept.
    EXPECT_EQ(dtw->Compute(a, b), distance);
  }

  // The same on random pairs, at the distance and just below it.
  std::mt19937 random(23);
  const std::int32_t groundTypes[] = {1, 2, 10, 20};
  std::uniform_int_distribution<int> length(1, 15);
  std::uniform_real_distribution<double> divisor(1.0, 9.0);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::int32_t groundType = groundTypes[trial % 4];
    const int w = 1 + trial % 4;
    const std::size_t n = static_cast<std::size_t>(length(random));
    const auto a = Object(1, ScaledSeries(random, n, trial % 2 == 0 ? 0.3 : 5.0, false));
    const auto b = Object(2, ScaledSeries(random, n, trial % 2 == 0 ? 0.3 : 5.0, false));
    SCOPED_TRACE(testing::Message() << "trial " << trial << " ground " << groundType);
    auto dtw = Warping(groundType, w);
    dtw->mMaxDistance = trial % 3 == 0 ? 1.0 : divisor(random);
    const double distance = dtw->Compute(a, b);
    dtw->mEarlyTermination = true;
    dtw->mThreshold = distance;
    EXPECT_EQ(dtw->Compute(a, b), distance);
    // One representable step below the distance, rounding may still let the pair through. Both
    // outcomes are accepted, but not a partial cost. A distance of 0 has no smaller threshold, so
    // it stays at 0 and the pair is kept.
    dtw->mThreshold = std::nextafter(distance, 0.0);
    const double below = dtw->Compute(a, b);
    EXPECT_TRUE(below == DBL_MAX || below == distance);
  }
}

TEST(DynamicTimeWarping, VarikWithAnUnknownGroundTypeIsFatal) {
  auto dtw = Warping(7, 1 << 30, false, true);
  // One value with the envelope [1, 1]: the excess is 0, yet the unknown ground type must still
  // end the process instead of yielding a bound of 0.
  const auto a = Object<float>(1, {1, 1, 1});
  EXPECT_FATAL(dtw->ComputeLowerBound(a, a, 11),
               "^\\[ERROR - ComputeLB_Varik\\] mGroundDistanceType has an undefined value 7\n$");
}

TEST(DynamicTimeWarping, CloneCopiesTheOptionsAndThePruningState) {
  DTWf::cOptions options;
  options.mWindow = 3;
  options.mGroundDistanceType = 20;
  options.mSentinel = true;
  options.mEnvelope = true;
  DTWf prototype(options);
  prototype.mEarlyTermination = true;
  prototype.mThreshold = 2.5;
  prototype.mMaxDistance = 7.0;
  auto clone = prototype.Clone();
  // The reference form of the cast throws if the clone has another type, so the option checks
  // below cannot run on a wrong object.
  const auto& copy = dynamic_cast<const DTWf&>(*clone);
  EXPECT_EQ(copy.Options().mWindow, 3);
  EXPECT_EQ(copy.Options().mGroundDistanceType, 20);
  EXPECT_TRUE(copy.Options().mSentinel);
  EXPECT_TRUE(copy.Options().mEnvelope);
  EXPECT_TRUE(clone->mEarlyTermination);
  EXPECT_EQ(clone->mThreshold, 2.5);
  // The divisor is the exception: a clone starts at 1.0 whatever the prototype holds, so it must
  // be set on the clone, as the tests above do.
  EXPECT_EQ(clone->mMaxDistance, 1.0);
  EXPECT_TRUE(clone->IsInitialized());
  EXPECT_TRUE(clone->IsCompatible(nullptr));
}

}  // namespace
