/*
 * Checks the earth mover's distance both through cEarthMoversDistance on encoded descriptor
 * objects and through cTransportationSolver on plain feature arrays. Feature lists are packed into
 * payloads by Signature, and the results are compared with hand-worked rows, a closed form for one
 * dimension and an exhaustive search over small integral flows. The lower bound is tested apart,
 * first for exact values and then on random pairs, where it must not exceed the distance computed
 * for the same pair. The random generators have constant seeds. The last test runs clones of one
 * prototype in several threads and expects the results of the serial run.
 */
#include "distances/earth_movers_distance.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "distance_test_util.h"
#include "distances/emd_solver.h"

namespace {

using namespace distance_test;
using QEL::Index::cEarthMoversDistance;
using QEL::Index::cEmdFeature;
using QEL::Index::cEmdFlow;
using QEL::Index::cEmdSignature;
using QEL::Index::cTransportationSolver;

// One weighted point of a signature. Signature fills missing coordinates with 0 and ignores those
// past the seventh, so a test writes just the ones that matter.
struct Feature {
  float weight;
  std::vector<float> coordinates;  // up to 7, the rest 0
};

// EMD payload: n, d - 1 (7), then n records of the weight and 7 coordinates.
cDescriptorObject Signature(std::int32_t id, const std::vector<Feature>& features,
                            float dimensionField = 7) {
  // The dimension field is written as passed, while the records below keep 7 coordinates. A test
  // can thus send a wrong field, such as 6, in an otherwise well-formed payload of 2 + 8n floats.
  std::vector<float> values = {static_cast<float>(features.size()), dimensionField};
  for (const Feature& f : features) {
    values.push_back(f.weight);
    for (int k = 0; k < 7; ++k) {
      values.push_back(k < static_cast<int>(f.coordinates.size()) ? f.coordinates[k] : 0.0f);
    }
  }
  return Object(id, values);
}

// Each expected value is the cost of the cheapest flow divided by the weight moved. In "split" one
// unit goes from 0 to 4 and one from 10 to 4, so (4 + 6) / 2 = 5. In "crossing" the cheapest pairs
// are 0 with 1 and 10 with 9, not the pairs in list order, which gives (1 + 1) / 2 = 1.
TEST(EarthMoversDistance, HandComputedValues) {
  struct Row {
    const char* name;
    std::vector<Feature> a, b;
    double expected;
  };
  const std::vector<Row> rows = {
      {"one feature each", {{1, {0}}}, {{1, {3, 4}}}, 5.0},
      // A dummy supply row takes the extra weight at no cost; the cost is divided by 1.
      {"unequal weights", {{1, {0}}}, {{2, {3, 4}}}, 5.0},
      {"unequal weights, other side", {{2, {0}}}, {{1, {3, 4}}}, 5.0},
      {"split", {{1, {0}}, {1, {10}}}, {{2, {4}}}, 5.0},
      {"crossing", {{1, {0}}, {1, {10}}}, {{1, {9}}, {1, {1}}}, 1.0},
      {"identical", {{0.5f, {1, 2, 3, 4, 5, 6, 7}}, {1.5f, {7}}},
       {{1.5f, {7}}, {0.5f, {1, 2, 3, 4, 5, 6, 7}}}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cEarthMoversDistance emd;
    EXPECT_NEAR(emd.Compute(Signature(1, row.a), Signature(2, row.b)), row.expected, 1e-6);
  }
}

// The third argument bends the ground distance and the fourth is the Minkowski exponent. A plain
// distance of 16 stays 16 at 0, becomes its square root 4 at 1 and its square 256 at -1.
TEST(EarthMoversDistance, FractionalPowerOfTheGroundDistance) {
  cEmdFeature origin = {}, far = {};
  far.mCoordinates[0] = 16;
  EXPECT_EQ(QEL::Index::EmdGroundDistance(origin, far, 0.0, 2.0), 16.0f);
  EXPECT_EQ(QEL::Index::EmdGroundDistance(origin, far, 1.0, 2.0), 4.0f);
  EXPECT_EQ(QEL::Index::EmdGroundDistance(origin, far, -1.0, 2.0), 256.0f);
  // With a second difference of 16, exponent 1 adds the two to 32. The Euclidean result would be
  // about 22.6, so the check tells the exponents apart.
  far.mCoordinates[1] = 16;
  EXPECT_EQ(QEL::Index::EmdGroundDistance(origin, far, 0.0, 1.0), 32.0f);
  cEarthMoversDistance weighted(1.0, 2.0);
  EXPECT_NEAR(weighted.Compute(Signature(1, {{1, {0}}}), Signature(2, {{1, {16}}})), 4.0, 1e-6);
}

// Each bad payload must end the process with its own message. The checks cover both argument
// positions where the size limit is concerned, because either signature can be the oversized one.
TEST(EarthMoversDistance, BadSignaturesAreErrors) {
  cEarthMoversDistance emd;
  const auto good = Signature(1, {{1, {0}}});
  // The payload stores the dimension less one, and the message shows it with the one added back: 6
  // is reported as 7 and the expected 7 as 8.
  EXPECT_FATAL(emd.Compute(Signature(2, {{1, {0}}}, 6), good), "^wrong dim:7\\.000000 <> 8\\.000000\n$");
  EXPECT_FATAL(emd.ComputeLowerBound(Signature(2, {{1, {0}}}, 6), good, 0), "^wrong dim:7\\.000000");
  // One feature more than the limit of 120, the smallest size that must be refused.
  const std::vector<Feature> tooMany(121, Feature{1, {0}});
  // The solver reports on the error stream.
  EXPECT_EXIT(emd.Compute(Signature(2, tooMany), good), testing::ExitedWithCode(1),
              "^emd: Signature size is limited to 120\n$");
  EXPECT_EXIT(emd.Compute(good, Signature(2, tooMany)), testing::ExitedWithCode(1),
              "^emd: Signature size is limited to 120\n$");
  // Single weights of 0 are accepted elsewhere in these tests. It is the total of 0 that is
  // refused, since the cost is divided by the weight moved.
  EXPECT_EXIT(emd.Compute(good, Signature(2, {{0, {1}}, {0, {2}}})), testing::ExitedWithCode(1),
              "^emd: The total weight of a signature must be positive\n$");
  // The count claims 2 features, which need 2 + 2 * 8 = 18 floats or 72 bytes, but the payload has
  // 10 floats or 40 bytes.
  EXPECT_FATAL(emd.Compute(good, Object<float>(3, {2, 7, 1, 0, 0, 0, 0, 0, 0, 0})),
               "cEarthMoversDistance: object 3 holds 40 payload bytes, 72 are needed\\.");
  // A size worked out from a count of -2 would be negative and no payload would look too short for
  // it, so a negative count has a message of its own.
  EXPECT_FATAL(emd.Compute(good, Object<float>(3, {-2, 7})),
               "cEarthMoversDistance: object 3 has an invalid feature count -2\\.");
}

TEST(EarthMoversDistance, LowerBoundIsTheCentroidDistance) {
  // Equal totals; centroids (2, 0) and (1, 3).
  const auto a = Signature(1, {{1, {0}}, {1, {4}}});
  // The centroid is weighted: x = (1.5 * 0 + 0.5 * 4) / 2 = 1 and y = 3. An unweighted mean would
  // put x at 2 and the bound at 3 instead of the root of 10.
  const auto b = Signature(2, {{1.5f, {0, 3}}, {0.5f, {4, 3}}});
  EXPECT_NEAR(cEarthMoversDistance().ComputeLowerBound(a, b, 0), std::sqrt(1.0 + 9.0), 1e-12);
  // Weight -1 squares the ground distance. That function is still convex, so the bound survives
  // and becomes the square of the centroid distance, 10.
  EXPECT_NEAR(cEarthMoversDistance(-1.0).ComputeLowerBound(a, b, 0), 10.0, 1e-12);
  // A concave ground distance admits no centroid bound.
  EXPECT_EQ(cEarthMoversDistance(1.0).ComputeLowerBound(a, b, 0), 0.0);
  // Below exponent 1 the centroids are compared in L1.
  EXPECT_NEAR(cEarthMoversDistance(0.0, 0.5).ComputeLowerBound(a, b, 0), 4.0, 1e-12);
  // The third constructor argument scales the finished bound. A factor of 0.5 halves it, and 0
  // switches it off.
  EXPECT_NEAR(cEarthMoversDistance(0.0, 2.0, 0.5).ComputeLowerBound(a, b, 0), std::sqrt(10.0) / 2, 1e-12);
  EXPECT_EQ(cEarthMoversDistance(0.0, 2.0, 0.0).ComputeLowerBound(a, b, 0), 0.0);
  // Not even read when the bound is off.
  EXPECT_EQ(cEarthMoversDistance(0.0, 2.0, 0.0).ComputeLowerBound(Text(1, ""), Text(2, ""), 0), 0.0);
}

// Makes n features on a line, with whole weights from 1 to 9. The flag rounds the positions only.
std::vector<Feature> RandomLine(std::mt19937& random, int n, bool integral) {
  std::uniform_real_distribution<float> position(-50, 50);
  std::uniform_int_distribution<int> weight(1, 9);
  std::vector<Feature> features(n);
  for (Feature& f : features) {
    f.weight = static_cast<float>(weight(random));
    f.coordinates = {integral ? std::round(position(random)) : position(random)};
  }
  return features;
}

// One-dimensional EMD of equal total weights: the area between the two cumulative weight
// functions, divided by the total.
double ClosedForm1D(const std::vector<Feature>& a, const std::vector<Feature>& b) {
  // Weights of a count as positive and those of b as negative, so a running sum over the sorted
  // events is the difference of the two cumulative functions.
  std::vector<std::pair<double, double>> events;  // position, weight change of F_A - F_B
  double total = 0.0;
  for (const Feature& f : a) {
    events.push_back({f.coordinates[0], f.weight});
    total += f.weight;
  }
  for (const Feature& f : b) events.push_back({f.coordinates[0], -f.weight});
  // Events at the same position may come in any order, because the stretch between them has length
  // 0 and adds no area.
  std::sort(events.begin(), events.end());
  double area = 0.0, level = 0.0;
  for (std::size_t k = 0; k + 1 < events.size(); ++k) {
    level += events[k].second;
    // For {1 at 0, 1 at 10} against {2 at 4} the level is 1 from 0 to 4 and -1 from 4 to 10. The
    // area is 4 + 6 = 10, and divided by the total of 2 it gives 5, as in the "split" row above.
    area += std::fabs(level) * (events[k + 1].first - events[k].first);
  }
  return area / total;
}

TEST(EarthMoversDistance, MatchesTheClosedFormInOneDimension) {
  std::mt19937 random(21);
  for (int trial = 0; trial < 60; ++trial) {
    // Sizes run from 1 up to the limit of 120, which is reached at trial 17 (7 * 17 = 119).
    const int n = 1 + (trial * 7) % 120;
    auto a = RandomLine(random, n, false);
    auto b = RandomLine(random, 1 + (trial * 13) % 120, false);
    // Equal totals: move the difference onto one feature of the lighter side.
    double wa = 0, wb = 0;
    // The closed form holds for equal totals only. The weights are small whole numbers, so these
    // sums and the correction below are exact and the totals really become equal.
    for (const Feature& f : a) wa += f.weight;
    for (const Feature& f : b) wb += f.weight;
    (wa < wb ? a : b).back().weight += static_cast<float>(std::fabs(wa - wb));
    SCOPED_TRACE(testing::Message() << "trial " << trial << " sizes " << a.size() << ", " << b.size());
    cEarthMoversDistance emd(0.0, 1.0 + trial % 3);  // any exponent: one coordinate differs
    const double expected = ClosedForm1D(a, b);
    // The tolerance grows with the expected value, because weights and positions pass through
    // floats.
    EXPECT_NEAR(emd.Compute(Signature(1, a), Signature(2, b)), expected, 1e-4 * (1 + expected));
  }
}

// The optimum over every integral flow (integral weights have an integral optimum), with the
// lighter side padded by a dummy feature at zero cost.
double BruteForce(const std::vector<std::vector<double>>& cost, std::vector<int> supply,
                  std::vector<int> demand) {
  // Expects balanced totals, so the caller pads the lighter side first. The work grows very fast
  // with size and weights, which is why the caller stays at 3 features and weights up to 3.
  const std::size_t rows = supply.size(), columns = demand.size();
  double best = INFINITY;
  // Visits the cells row by row, tries each amount a cell can carry and recurses with the cost so
  // far. The lambda changes supply and demand in place.
  std::function<void(std::size_t, double)> fill = [&](std::size_t cell, double sum) {
    if (cell == rows * columns) {
      // Each row has been emptied by now, so it is enough to check that the demand is met.
      if (std::all_of(demand.begin(), demand.end(), [](int d) { return d == 0; })) best = std::min(best, sum);
      return;
    }
    const std::size_t i = cell / columns, j = cell % columns;
    const int most = std::min(supply[i], demand[j]);
    const int least = j + 1 == columns ? supply[i] : 0;  // a row must ship all it has
    // In the last column, least can exceed most. With 3 units left in the row and a demand of 2
    // the loop does not run, and the dead branch ends here.
    for (int f = least; f <= most; ++f) {
      supply[i] -= f;
      demand[j] -= f;
      fill(cell + 1, sum + f * cost[i][j]);
      // Undo the shipment, so that the next amount starts from the same supply and demand.
      supply[i] += f;
      demand[j] += f;
    }
  };
  fill(0, 0.0);
  return best;
}

TEST(EarthMoversDistance, SolverMatchesBruteForceOnSmallInstances) {
  std::mt19937 random(33);
  std::uniform_int_distribution<int> size(1, 3), weight(1, 3), coordinate(0, 6);
  // One solver serves all trials, so state left over from an earlier, larger instance would show
  // up as a wrong result.
  cTransportationSolver solver;
  for (int trial = 0; trial < 300; ++trial) {
    const int n1 = size(random), n2 = size(random);
    std::vector<cEmdFeature> f1(n1), f2(n2);
    std::vector<float> w1(n1), w2(n2);
    std::vector<int> supply(n1), demand(n2);
    for (int i = 0; i < n1; ++i) {
      for (float& c : f1[i].mCoordinates) c = static_cast<float>(coordinate(random));
      // The weight is kept twice, as an int for the exhaustive search and as a float for the
      // solver.
      w1[i] = static_cast<float>(supply[i] = weight(random));
    }
    for (int j = 0; j < n2; ++j) {
      for (float& c : f2[j].mCoordinates) c = static_cast<float>(coordinate(random));
      w2[j] = static_cast<float>(demand[j] = weight(random));
    }
    const double exponent = trial % 2 == 0 ? 2.0 : 1.0;
    std::vector<std::vector<double>> cost(n1, std::vector<double>(n2));
    for (int i = 0; i < n1; ++i)
      for (int j = 0; j < n2; ++j) cost[i][j] = QEL::Index::EmdGroundDistance(f1[i], f2[j], 0.0, exponent);
    // Totals from before the padding. The smaller one is the weight that really moves and is used
    // again in the checks below.
    const int s = std::accumulate(supply.begin(), supply.end(), 0);
    const int d = std::accumulate(demand.begin(), demand.end(), 0);
    if (s < d) {
      supply.push_back(d - s);
      cost.push_back(std::vector<double>(n2, 0.0));
    } else if (d < s) {
      demand.push_back(s - d);
      for (auto& row : cost) row.push_back(0.0);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << " " << n1 << " x " << n2);
    cEmdFlow flow[2 * 120];
    // If the solver left the count unset, the loop below would not run and the shipped weight of 0
    // would fail the last check.
    std::int32_t flows = -1;
    const float result = solver.emd(cEmdSignature{n1, f1.data(), w1.data()},
                                    cEmdSignature{n2, f2.data(), w2.data()}, flow, &flows, 0.0, exponent);
    // The search returns a total cost, while the solver returns the cost per unit moved, hence the
    // division.
    EXPECT_NEAR(result, BruteForce(cost, supply, demand) / std::min(s, d), 1e-4);
    // The flows between real features carry the smaller total weight.
    double shipped = 0.0;
    for (int k = 0; k < flows; ++k) {
      // Indexes below n1 and n2 show that flows to or from a dummy feature are not reported.
      EXPECT_LT(flow[k].mFrom, n1);
      EXPECT_LT(flow[k].mTo, n2);
      shipped += flow[k].mAmount;
    }
    EXPECT_NEAR(shipped, std::min(s, d), 1e-4);
  }
}

TEST(EarthMoversDistance, LowerBoundOfUnequalTotals) {
  // Regression: the centroids of signatures of unequal totals were compared as if every weight
  // moved, so {1 at 0} against {1 at 0, 1 at 10} gave 5 for a distance of 0.
  struct Row {
    const char* name;
    std::vector<Feature> a, b;
    double distance, bound;
  };
  // The expected bounds are distances from the lighter side's feature to the box around the
  // heavier side's features, since it is open which of the heavier weights move. A feature at 20
  // against 0 to 10 leaves 10, and (-3, 14) against the box from (0, 0) to (5, 10) leaves (3, 4),
  // so 5.
  const std::vector<Row> rows = {
      {"lighter one inside the heavier one's box", {{1, {0}}}, {{1, {0}}, {1, {10}}}, 0.0, 0.0},
      {"the other way round", {{1, {0}}, {1, {10}}}, {{1, {0}}}, 0.0, 0.0},
      {"outside the box", {{1, {20}}}, {{1, {0}}, {1, {10}}}, 10.0, 10.0},
      // The box corner (0, 10) is nearer than any feature: (5, 10) at the root of 80.
      {"outside in two coordinates", {{1, {-3, 14}}}, {{2, {0, 0}}, {1, {5, 10}}}, std::sqrt(80.0),
       5.0},
      // A feature of weight 0 takes no flow and widens no box.
      {"weightless feature", {{1, {20}}}, {{1, {0}}, {1, {10}}, {0, {30}}}, 10.0, 10.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cEarthMoversDistance emd;
    const auto a = Signature(1, row.a), b = Signature(2, row.b);
    EXPECT_NEAR(emd.Compute(a, b), row.distance, 1e-5);
    EXPECT_NEAR(emd.ComputeLowerBound(a, b, 0), row.bound, 1e-12);
  }
}

// Weights in multiples of 1/8, so that totals are exact in float and equal totals are equal.
std::vector<Feature> RandomSignature(std::mt19937& random, int n, int eighths, double scale) {
  std::uniform_real_distribution<double> position(-scale, scale);
  std::vector<Feature> features(static_cast<std::size_t>(n));
  std::uniform_int_distribution<int> share(0, eighths);
  int left = eighths;
  for (std::size_t i = 0; i < features.size(); ++i) {
    // A feature takes at least one eighth while some are left, and the last one takes the
    // remainder, so the sum is exact. With 8 eighths, n = 2 and a share of 5, the weights are 5 /
    // 2 + 1 = 3 and 5 eighths. When the supply runs out early, later features get weight 0.
    const int w = i + 1 == features.size() ? left : std::min(left, share(random) / n + 1);
    left -= w;
    features[i].weight = static_cast<float>(w) / 8.0f;
    for (int k = 0; k < 7; ++k) {
      features[i].coordinates.push_back(static_cast<float>(position(random)));
    }
  }
  return features;
}

TEST(EarthMoversDistance, EveryLowerBoundStaysBelowTheDistance) {
  // 3000 random pairs over the ground distances (Minkowski exponent, fractional power), equal
  // and unequal totals and coordinates of every scale. The distance goes through f32 costs and
  // an f32 result (2^-24 relative each), the bound through doubles: 1e-6 relative covers that.
  constexpr double kRounding = 1e-6;
  std::mt19937 random(31);
  const double exponents[] = {1.0, 2.0, 3.0, 0.5};
  const double weights[] = {0.0, -1.0, -0.5, 1.0};
  const double scales[] = {0.05, 1.0, 40.0};
  std::uniform_int_distribution<int> count(1, 8);
  std::uniform_int_distribution<int> eighths(8, 40);
  for (int trial = 0; trial < 3000; ++trial) {
    // The three indexes turn at different speeds, so the 4 exponents, 4 weights and 3 scales meet
    // in all 48 combinations.
    const double exponent = exponents[trial % 4];
    const double weight = weights[(trial / 4) % 4];
    const double scale = scales[(trial / 16) % 3];
    const int totalA = eighths(random);
    // Even trials force equal totals; odd ones draw the second total on its own.
    const int totalB = trial % 2 == 0 ? totalA : eighths(random);
    const int n1 = std::min(count(random), totalA), n2 = std::min(count(random), totalB);
    const auto a = Signature(1, RandomSignature(random, n1, totalA, scale));
    const auto b = Signature(2, RandomSignature(random, n2, totalB, scale));
    SCOPED_TRACE(testing::Message() << "trial " << trial << " p " << exponent << " w " << weight
                                    << " scale " << scale << " totals " << totalA << "/"
                                    << totalB);
    cEarthMoversDistance emd(weight, exponent);
    const double distance = emd.Compute(a, b);
    // The small absolute term keeps the check meaningful when the distance is near 0 and the
    // relative slack vanishes.
    EXPECT_LE(emd.ComputeLowerBound(a, b, 0), distance * (1.0 + kRounding) + 1e-12);
  }
}

TEST(EarthMoversDistance, CentroidBoundNeverExceedsTheDistance) {
  std::mt19937 random(8);
  cEarthMoversDistance emd;
  for (int trial = 0; trial < 50; ++trial) {
    std::uniform_real_distribution<float> value(0, 10);
    // All weights start at 1, so the totals equal the sizes. With 5 and 3 features the last
    // feature of b is raised by 2 to a weight of 3.
    std::vector<Feature> a(1 + trial % 20), b(1 + trial % 17);
    for (auto* side : {&a, &b})
      for (Feature& f : *side) f = {1.0f, {value(random), value(random), value(random)}};
    // Equal totals: the bound holds for balanced signatures.
    const float surplus = static_cast<float>(a.size()) - static_cast<float>(b.size());
    (surplus > 0 ? b : a).back().weight += std::fabs(surplus);
    const auto x = Signature(1, a), y = Signature(2, b);
    SCOPED_TRACE(trial);
    EXPECT_LE(emd.ComputeLowerBound(x, y, 0), emd.Compute(x, y) + 1e-4);
  }
}

TEST(EarthMoversDistanceConcurrency, ClonesComputeInParallel) {
  std::mt19937 random(4);
  std::vector<cDescriptorObject> signatures;
  for (int k = 0; k < 8; ++k) signatures.push_back(Signature(k, RandomLine(random, 40, true)));
  cEarthMoversDistance prototype;
  std::vector<double> serial;
  for (std::size_t i = 0; i < signatures.size(); ++i)
    for (std::size_t j = 0; j < signatures.size(); ++j)
      serial.push_back(prototype.Compute(signatures[i], signatures[j]));

  // Sized before the threads start, so the outer vector does not move while they append to their
  // own entries.
  std::vector<std::vector<double>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. Each thread clones for
    // itself, so Clone too runs concurrently on the shared prototype.
    threads.emplace_back([&, t] {
      auto emd = prototype.Clone();
      for (std::size_t i = 0; i < signatures.size(); ++i)
        for (std::size_t j = 0; j < signatures.size(); ++j)
          results[t].push_back(emd->Compute(signatures[i], signatures[j]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Exact equality is intended: the same inputs in the same order must give identical doubles in
  // every thread.
  for (const auto& result : results) EXPECT_EQ(result, serial);
}

}  // namespace
