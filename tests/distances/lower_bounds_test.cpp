#include "distances/lower_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "distance_test_util.h"
#include "support/temp_dir.h"

namespace {

using distance_test::StdoutOf;
using QEL::Index::cDomainSpecificLB;
using QEL::Index::cDomainSpecificLBImpl;
using QEL::Index::cDS2LBMapping;
using QEL::Index::cPivotBoundArguments;
using QEL::Index::FindDS2LBMapping;
using QEL::Index::LoadDS2LBMapping;

// The pivot distances of one query and one candidate.
struct cPivots {
  std::vector<double> x;       // candidate to pivots
  std::vector<double> y;       // query to pivots
  std::vector<double> matrix;  // pivot to pivot, row-major
  std::uint32_t budget = 10;

  cPivotBoundArguments Arguments() const {
    cPivotBoundArguments a;
    a.objectDistances = x.data();
    a.queryDistances = y.data();
    a.pivotCount = static_cast<std::uint32_t>(x.size());
    a.pivotMatrix = matrix.data();
    a.matrixOrder = a.pivotCount;
    a.pairBudget = budget;
    return a;
  }
};

// The exponent is process-wide: every test leaves it at its start value 2.
class DomainSpecificLB : public testing::Test {
 protected:
  void TearDown() override {
    cDomainSpecificLBImpl restore;
    restore.SetLowerBound(-2, 2.0);
  }
  // The value of bound id with the exponent e.
  static double Bound(std::int32_t id, double e, const cPivots& pivots, double radius = 1e9) {
    cDomainSpecificLBImpl bound;
    bound.SetLowerBound(id, e);
    return bound.ComputeLowerBound(pivots.Arguments(), radius);
  }
};

TEST_F(DomainSpecificLB, NothingSelectedBoundsNothing) {
  const cDomainSpecificLBImpl bound;
  EXPECT_EQ(bound.GetId(), 0);
  EXPECT_FALSE(bound.HasFunction());
  EXPECT_EQ(bound.ComputeLowerBound(cPivots{{3, 1}, {1, 4}, {0, 2, 2, 0}}.Arguments(), 1.0), 0.0);
  cDomainSpecificLB base;
  EXPECT_EQ(base.SelectLowerBound(-2), -1);
}

TEST_F(DomainSpecificLB, TriangleBoundStopsAboveTheRadius) {
  const cPivots pivots{{3, 1}, {1, 4}, {0, 2, 2, 0}};
  cDomainSpecificLBImpl bound;
  EXPECT_EQ(bound.SelectLowerBound(-2), 0);
  EXPECT_EQ(bound.GetId(), 0);  // selecting does not store the id
  // With the start exponent 2: terms 2^2 and 3^2.
  EXPECT_EQ(bound.ComputeLowerBound(pivots.Arguments(), 3.0), 4.0);
  EXPECT_EQ(bound.ComputeLowerBound(pivots.Arguments(), 10.0), 9.0);
  bound.SetLowerBound(-2, 1.0);
  EXPECT_EQ(bound.GetId(), -2);
  for (const double radius : {3.0, 5.0, 100.0}) {
    EXPECT_EQ(bound.ComputeLowerBound(pivots.Arguments(), radius), 3.0);
  }
  EXPECT_EQ(bound.ComputeLowerBound(cPivots{}.Arguments(), 0.0), 0.0);  // no pivots
}

TEST_F(DomainSpecificLB, FormulasOnHandComputedPivots) {
  // x = (3, 1), y = (1, 4), M_01 = M_10 = 2.
  const cPivots pivots{{3, 1}, {1, 4}, {0, 2, 2, 0}};
  struct {
    std::int32_t id;
    double exponent;
    double bound;
  } rows[] = {
      // |y_i x_j - y_j x_i| / M_ij: 11 / 2; the pairs i = j are 0 / 0 and passed over.
      {-3, 1.0, 5.5},
      // (y_i - x_i) - (y_j - x_j) with differences -2 and 3: the pairs give 0, -5, 5, 0.
      {18904, 1.0, 5.0},
      {18904, 2.0, 25.0},
      // y_i |y_i - x_i|: 2 and 12.
      {381190, 1.0, 12.0},
      // |(y_j - x_j) 2 M_ij|: 0, 12, 8, 0.
      {238776, 1.0, 12.0},
      // (x_i - x_i y_i) y_i: 0 and -12; squared 144; a negative base to a fractional power is
      // not a number and is passed over.
      {399370, 1.0, 0.0},
      {399370, 2.0, 144.0},
      {399370, 1.5, 0.0},
      // (y_i - x_i)^2: 4 and 9, squared again by the exponent.
      {18678, 2.0, 81.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.id << " ^" << row.exponent);
    EXPECT_DOUBLE_EQ(Bound(row.id, row.exponent, pivots), row.bound);
  }
}

TEST_F(DomainSpecificLB, PairFormulasKeepToThePairBudget) {
  // Term (0, j) of y_i - y_j - (x_i - x_j) is j: with the budget 10 the pairs (0, 0) to (0, 10)
  // are taken, so the bound is 10, not 11.
  cPivots pivots;
  pivots.x.assign(12, 0.0);
  for (int j = 0; j < 12; ++j) {
    pivots.y.push_back(-j);
  }
  pivots.matrix.assign(144, 1.0);
  EXPECT_EQ(Bound(12228, 1.0, pivots), 10.0);
  pivots.budget = 20;
  EXPECT_EQ(Bound(12228, 1.0, pivots), 11.0);
}

TEST_F(DomainSpecificLB, SetLowerBoundSpecialAndUnknownIds) {
  const cPivots pivots{{3, 1}, {1, 4}, {0, 2, 2, 0}};
  cDomainSpecificLBImpl bound;
  bound.SetLowerBound(cDomainSpecificLBImpl::kConstantBoundId, 1.0);
  EXPECT_EQ(bound.ComputeLowerBound(pivots.Arguments(), 0.0), 500.0);
  bound.SetLowerBound(-2, 1.0);
  EXPECT_EQ(bound.SelectLowerBound(5), -1);
  EXPECT_EQ(StdoutOf([&] { bound.SetLowerBound(5, 2.0); }),
            "Not recognized lower bound identifier!!!\n");
  EXPECT_EQ(bound.GetId(), 5);
  EXPECT_EQ(QEL::Index::GetLowerBoundExponent(), 2.0);
  // The previous function stays, with the new exponent.
  EXPECT_EQ(bound.ComputeLowerBound(pivots.Arguments(), 100.0), 9.0);
}

// Euclidean distance of two points divided by `norm`.
double Euclidean(const std::vector<double>& a, const std::vector<double>& b, double norm) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(sum) / norm;
}

// Random query, candidate and pivots in a cube of the given side, with all their distances
// under the Euclidean distance divided by norm: a metric, and a Ptolemaic one.
struct cSpace {
  cPivots pivots;
  double distance = 0.0;  // of query and candidate
};
cSpace RandomSpace(std::mt19937& random, int dimension, int pivotCount, double side, double norm) {
  std::uniform_real_distribution<double> coordinate(0.0, side);
  const auto point = [&] {
    std::vector<double> p(static_cast<std::size_t>(dimension));
    for (double& c : p) c = coordinate(random);
    return p;
  };
  const auto query = point(), object = point();
  std::vector<std::vector<double>> pivots;
  for (int i = 0; i < pivotCount; ++i) pivots.push_back(point());
  cSpace space;
  space.distance = Euclidean(query, object, norm);
  for (const auto& p : pivots) {
    space.pivots.x.push_back(Euclidean(object, p, norm));
    space.pivots.y.push_back(Euclidean(query, p, norm));
    for (const auto& other : pivots) space.pivots.matrix.push_back(Euclidean(p, other, norm));
  }
  return space;
}

TEST_F(DomainSpecificLB, BoundsStayBelowTheDistancesTheyBound) {
  // Every formula that bounds a known distance, on 3000 random spaces each: the triangle bound
  // any metric, the Ptolemaic ones a Ptolemaic metric (Euclidean), and the products of a pivot
  // difference |y - x| (at most d) with factors of at most 1 any metric of distances up to 1
  // (Euclidean in the unit cube divided by the root of the dimension). Raised to an exponent
  // e >= 1 a bound of d becomes one of d^e, and of d itself when d <= 1. The pivot distances are
  // computed in doubles: 1e-9 relative covers their rounding.
  constexpr double kRounding = 1e-9;
  std::mt19937 random(41);
  std::uniform_int_distribution<int> dimensions(1, 6), pivots(1, 12);
  const auto check = [&](std::int32_t id, double e, const cSpace& space, double bounded) {
    const double radius = std::uniform_real_distribution<double>(0.0, 2.0)(random);
    const cPivotBoundArguments arguments = space.pivots.Arguments();
    cDomainSpecificLBImpl bound;
    bound.SetLowerBound(id, e);
    EXPECT_LE(bound.ComputeLowerBound(arguments, 1e300), bounded * (1.0 + kRounding) + 1e-15)
        << "id " << id << " exponent " << e;
    // Stopping early above the radius returns one of the terms, no larger than the whole.
    EXPECT_LE(bound.ComputeLowerBound(arguments, radius), bounded * (1.0 + kRounding) + 1e-15)
        << "id " << id << " exponent " << e << " radius " << radius;
  };
  const std::int32_t metric[] = {-2};
  const std::int32_t ptolemaic[] = {-3};
  const std::int32_t upToOne[] = {381190, 245184, 245060, 239458, 238374, 238350, 238314,
                                  238150, 238126, 238006, 237970, 237958, 237934, 235440,
                                  230640, 227062, 227056, 227050, 227044, 227038, 18678};
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const int dimension = dimensions(random);
    const int count = pivots(random);
    const cSpace wide = RandomSpace(random, dimension, count, 100.0, 1.0);
    for (const double e : {1.0, 2.0, 3.0}) {
      for (const std::int32_t id : metric) check(id, e, wide, std::pow(wide.distance, e));
      for (const std::int32_t id : ptolemaic) check(id, e, wide, std::pow(wide.distance, e));
    }
    const cSpace unit = RandomSpace(random, dimension, count, 1.0, std::sqrt(dimension));
    for (const double e : {1.0, 2.0, 3.0}) {
      for (const std::int32_t id : upToOne) check(id, e, unit, unit.distance);
    }
    // (y^2 - x) y is at most (y - x) y: a bound only while no negative term is raised.
    check(383782, 1.0, unit, unit.distance);
  }
}

std::string WriteMapping(const test_support::cTempDir& dir, const std::string& text) {
  const std::string path = dir / "mapping.txt";
  test_support::WriteText(path, text);
  return path;
}

TEST(DS2LBMapping, ReadsTermsWithTheirParametersAndTexts) {
  test_support::cTempDir dir;
  cDS2LBMapping mapping;
  ASSERT_TRUE(LoadDS2LBMapping(mapping, WriteMapping(dir, "7[lp=2.5];12[pow=2][expr=x+y]\n").c_str()));
  ASSERT_EQ(mapping.size(), 2u);
  const auto& line = mapping[0];
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[0].id, 7);
  EXPECT_EQ(line[0].parameter, 2.5);
  EXPECT_FALSE(line[0].expr.has_value());
  EXPECT_EQ(line[1].id, 12);
  EXPECT_EQ(line[1].parameter, 2.0);
  EXPECT_EQ(line[1].expr, "x+y]");  // the bracket stays in a stored text
  EXPECT_FALSE(line[1].mapping.has_value());
  EXPECT_TRUE(line[2].IsTerminator());
  ASSERT_EQ(mapping[1].size(), 1u);
  EXPECT_TRUE(mapping[1][0].IsTerminator());

  EXPECT_EQ(FindDS2LBMapping(mapping, 7, 2.5), &mapping[0]);
  EXPECT_EQ(FindDS2LBMapping(mapping, 7, 1.0), nullptr);
  EXPECT_EQ(FindDS2LBMapping(mapping, 12, 2.0), nullptr);  // only first terms are keys
}

TEST(DS2LBMapping, SyntaxCornersOfTheFile) {
  test_support::cTempDir dir;
  cDS2LBMapping mapping;
  const std::string text =
      "# a comment\n"
      "\n"
      "   \n"
      ";;\n"                                            // separators only
      // Blanks around terms and parts; the later parameter wins; "lp " is another key.
      " ; 3 [lp=1] [pow=4][mapping=m1][ lp =7][size=9];\n"
      ";5[expr=a=b][lp=]\n"                             // a leading ';', an empty value
      "x9;8[lp=0]\r\n";
  ASSERT_TRUE(LoadDS2LBMapping(mapping, WriteMapping(dir, text).c_str()));
  ASSERT_EQ(mapping.size(), 4u);
  ASSERT_EQ(mapping[0].size(), 2u);
  EXPECT_EQ(mapping[0][0].id, 3);
  EXPECT_EQ(mapping[0][0].parameter, 4.0);
  EXPECT_EQ(mapping[0][0].mapping, "m1]");
  ASSERT_EQ(mapping[1].size(), 2u);
  EXPECT_EQ(mapping[1][0].id, 5);
  EXPECT_EQ(mapping[1][0].expr, "a");
  EXPECT_EQ(mapping[1][0].parameter, 0.0);
  ASSERT_EQ(mapping[2].size(), 3u);
  EXPECT_EQ(mapping[2][0].id, 0);  // no digits
  EXPECT_EQ(mapping[2][1].id, 8);
  // A parameter of 0 in the file matches every parameter.
  EXPECT_EQ(FindDS2LBMapping(mapping, 5, 123.0), &mapping[1]);
  EXPECT_EQ(FindDS2LBMapping(mapping, 3, 4.0), &mapping[0]);
  EXPECT_EQ(FindDS2LBMapping(mapping, 3, 1.0), nullptr);
}

TEST(DS2LBMapping, LongFilesAreReadWhole) {
  // More than nine lines of more than nine terms each.
  test_support::cTempDir dir;
  std::string text;
  for (int line = 1; line <= 14; ++line) {
    for (int term = 0; term < 12; ++term) {
      text += std::to_string(line * 100 + term) + "[lp=1];";
    }
    text += "\n";
  }
  cDS2LBMapping mapping;
  ASSERT_TRUE(LoadDS2LBMapping(mapping, WriteMapping(dir, text).c_str()));
  ASSERT_EQ(mapping.size(), 15u);
  EXPECT_EQ(mapping[13].size(), 13u);
  EXPECT_EQ(FindDS2LBMapping(mapping, 1400, 1.0), &mapping[13]);
}

TEST(DS2LBMapping, MissingFileLeavesAnEmptyMapping) {
  test_support::cTempDir dir;
  cDS2LBMapping mapping = {{QEL::Index::cDS2LBMappingItem{7, 1.0, {}, {}}}};
  const std::string path = dir / "missing.txt";
  bool loaded = true;
  const std::string printed =
      StdoutOf([&] { loaded = LoadDS2LBMapping(mapping, path.c_str()); });
  EXPECT_FALSE(loaded);
  EXPECT_NE(printed.find("Error while reading DS2LBMapping - could not open file '" + path + "'\n"),
            std::string::npos);
  EXPECT_TRUE(mapping.empty());
  EXPECT_EQ(FindDS2LBMapping(mapping, 7, 1.0), nullptr);
}

}  // namespace
