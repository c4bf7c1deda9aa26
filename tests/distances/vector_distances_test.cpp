/*
 * Checks distances over flat int, float and double vectors, chosen by number, together with the
 * contract they share. A prototype receives its parameters from a byte record but stays
 * uninitialised and compatible with nothing; its clone does the computing, and LoadedClone
 * supplies such a clone in one step. Expected values are small hand sums, and extreme ints show
 * that differences are formed in a wider type. Short payloads and truncated records are fatal,
 * whereas the Ormund distance throws when its parameters are accessed.
 */
#include "distances/vector_distances.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "distance_test_util.h"
#include "distances/dtw_distance.h"

namespace {

using namespace distance_test;
using QEL::Index::cDescriptorMetadata;

// The type number written into the parameter records, which a clone compares with the type in the
// metadata.
constexpr std::uint32_t kType = 7;

TEST(LpDistance, HandComputedValues) {
  struct Row {
    double p;
    std::vector<int> a, b;
    double expected;
  };
  const std::vector<Row> rows = {
      {2.0, {0, 0, 0}, {3, 4, 0}, 5.0},
      {1.0, {0, 0, 0}, {3, 4, 0}, 7.0},
      // The integer part of the exponent picks L1 and L2.
      {1.5, {0, 0, 0}, {3, 4, 0}, 7.0},
      {2.7, {0, 0, 0}, {3, 4, 0}, 5.0},
      {3.0, {0, 0, 0}, {3, 4, 0}, std::cbrt(91.0)},
      {0.5, {0, 0, 0}, {3, 4, 0}, std::pow(std::sqrt(3.0) + 2.0, 2.0)},
      // Differences are taken in double: no int overflow.
      {1.0, {INT_MAX, 0, 0}, {INT_MIN, 0, 0}, 4294967295.0},
  };
  // For p = 3 the sum is 27 + 64 = 91 before the cube root. For p = 0.5 it is sqrt(3) + 2, raised
  // to 1 / 0.5 = 2.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "p " << row.p);
    auto lp = LoadedClone(0, Record(row.p, kType, 3));
    EXPECT_DOUBLE_EQ(lp->Compute(Object(1, row.a), Object(2, row.b)), row.expected);
  }
}

TEST(LpDistance, FloatAndDoubleElementsAndDivisor) {
  auto lpDouble = LoadedClone(1, Record(2.0, kType, 2));
  EXPECT_DOUBLE_EQ(lpDouble->Compute(Object<double>(1, {0.5, 1.0}), Object<double>(2, {3.5, 5.0})),
                   5.0);
  auto lpFloat = LoadedClone(2, Record(1.0, kType, 2));
  // The clone divides its result by mMaxDistance: the differences 1 and 3 add up to 4, and 4 / 4 =
  // 1.
  lpFloat->mMaxDistance = 4.0;
  EXPECT_DOUBLE_EQ(lpFloat->Compute(Object<float>(1, {0.25f, 1.0f}), Object<float>(2, {1.25f, 4.0f})),
                   1.0);
}

TEST(LpDistance, ShortPayloadIsFatal) {
  auto lp = LoadedClone(0, Record(2.0, kType, 3));
  // Two ints hold 8 bytes while dimension 3 needs 12, and the message names the object that is too
  // short.
  EXPECT_FATAL(lp->Compute(Object<int>(5, {1, 2}), Object<int>(6, {1, 2, 3})),
               "cLpDistance: object 5 holds 8 payload bytes, 12 are needed\\.");
}

TEST(LpDistance, ParameterRecordRoundTripsItsBytes) {
  auto lp = LoadedClone(0, Record(2.0, kType, 3));
  EXPECT_EQ(lp->GetParametersSize(), 16u);
  cByteArray saved;
  lp->SaveParameters(&saved);
  // Little-endian layout: the double 2.0 has only its top byte 0x40 set, followed by the type 7
  // and the dimension 3 as four bytes each, 16 bytes in total.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0x40, 7, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(saved.Data(), saved.Data() + saved.Size()), expected);

  cByteArray truncated;
  truncated.WriteDouble(2.0);
  // Rewinds the buffer so that loading starts at the first byte. The exponent is then read, and
  // the missing type must be noticed.
  truncated.ResetCursor();
  auto prototype = QEL::Index::ConstructGenericDistance(0);
  EXPECT_FATAL(prototype->LoadParameters(&truncated),
               "cLpDistance: the parameter record ends before its last field\\.");
}

TEST(DistanceInterface, PrototypesAreIncompatibleAndClonesCheckTypeAndSize) {
  auto prototype = QEL::Index::ConstructGenericDistance(0);
  cByteArray record = Record(2.0, kType, 10);
  record.ResetCursor();
  prototype->LoadParameters(&record);
  // Loading parameters does not initialise a prototype; only the clone made further down counts as
  // initialised.
  EXPECT_FALSE(prototype->IsInitialized());
  // Ten ints take 40 bytes and the object id another 4, so 44 is the exact fit and 43 is one byte
  // short.
  const cDescriptorMetadata fits{44, kType};
  EXPECT_FALSE(prototype->IsCompatible(&fits));

  auto clone = prototype->Clone();
  EXPECT_TRUE(clone->IsInitialized());
  EXPECT_TRUE(clone->IsCompatible(&fits));
  const cDescriptorMetadata shortByOne{43, kType};
  const cDescriptorMetadata otherType{44, kType + 1};
  const cDescriptorMetadata belowId{3, kType};  // size - 4 must not wrap around
  EXPECT_FALSE(clone->IsCompatible(&shortByOne));
  EXPECT_FALSE(clone->IsCompatible(&otherType));
  EXPECT_FALSE(clone->IsCompatible(&belowId));
}

TEST(DistanceInterface, ClonesTakeTheDivisorOnlyAboveOne) {
  struct Row {
    int id;
    double divisor;
    double expected;
  };
  // A divisor of 0.5 is ignored and the clone keeps 1.0. Ids 100, 12, 1000 and 2001 keep 1.0 even
  // when offered 250.
  const Row rows[] = {
      {0, 0.5, 1.0}, {0, 250.0, 250.0}, {200, 250.0, 250.0}, {3, 250.0, 250.0},
      {5, 3.0, 3.0}, {11, 2.0, 2.0},    {100, 250.0, 1.0},   {12, 250.0, 1.0},
      {1000, 250.0, 1.0}, {2001, 250.0, 1.0}, {1500, 250.0, 250.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "id " << row.id << " divisor " << row.divisor);
    std::unique_ptr<iDistance> prototype;
    // Captures whatever construction prints and drops it, keeping it out of the test output.
    StdoutOf([&] { prototype = QEL::Index::ConstructGenericDistance(row.id); });
    prototype->mMaxDistance = row.divisor;
    prototype->mEarlyTermination = true;
    auto clone = prototype->Clone();
    EXPECT_DOUBLE_EQ(clone->mMaxDistance, row.expected);
    // Only the time-warping distance keeps the early-termination switch.
    EXPECT_EQ(clone->mEarlyTermination, row.id == 100);
  }
}

TEST(JaccardDistance, SetsEndAtTheTerminatorOrTheDimension) {
  struct Row {
    const char* name;
    std::vector<int> a, b;
    double coefficient;
  };
  const double nan = std::nan("");
  // The coefficient is the common values over the union: {1, 2, 3} and {2, 3, 4} share 2 of 4,
  // giving 0.5. In the nine-value row the dimension 8 cuts off the final 9, so nothing is shared.
  const std::vector<Row> rows = {
      {"overlap", {1, 2, 3, -1}, {2, 3, 4, -1}, 0.5},
      {"empty B", {5, -1}, {-1}, 0.0},
      {"empty A", {-1}, {1, -1}, nan},
      {"disjoint", {1, 2, -1}, {3, 4, -1}, 0.0},
      {"equal", {4, 5, -1}, {5, 4, -1}, 1.0},
      // Repeated values of A count once: they made the distance -1.
      {"repeated in A", {1, 1, -1}, {1, -1}, 1.0},
      {"bounded by the dimension", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, -1}, 0.0},
      {"ends with the payload", {1, 2}, {2}, 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The record's first field is the value that ends a set, here -1, and its last is the most
    // values read. Number 1000 gives the coefficient and 1002 gives one minus it.
    auto coefficients = LoadedClone(1000, Record(-1.0, kType, 8));
    auto distance = LoadedClone(1002, Record(-1.0, kType, 8));
    const double c = coefficients->Compute(Object(1, row.a), Object(2, row.b));
    const double d = distance->Compute(Object(1, row.a), Object(2, row.b));
    // An empty A yields NaN, which equals nothing, not even itself, so it needs its own branch;
    // one minus NaN is NaN too.
    if (std::isnan(row.coefficient)) {
      EXPECT_TRUE(std::isnan(c));
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_DOUBLE_EQ(c, row.coefficient);
      EXPECT_DOUBLE_EQ(d, 1.0 - row.coefficient);
      EXPECT_GE(d, 0.0);
    }
  }
}

TEST(JaccardDistance, FloatSetsCompareAsDouble) {
  auto distance = LoadedClone(1003, Record(-1.0, kType, 4));
  EXPECT_DOUBLE_EQ(
      distance->Compute(Object<float>(1, {0.5f, 1.5f, -1.0f}), Object<float>(2, {1.5f, -1.0f})),
      0.5);
  // Here 0 ends a set, so A is just {2.5}. B has no terminator and ends with its payload.
  auto coefficients = LoadedClone(1001, Record(0.0, kType, 4));
  EXPECT_DOUBLE_EQ(coefficients->Compute(Object<float>(1, {2.5f, 0.0f}), Object<float>(2, {2.5f})),
                   1.0);
}

TEST(JeffreyDivergence, HandComputedValues) {
  // This record has no leading double, only the type and then the dimension, which makes the 8
  // bytes checked at the end.
  cByteArray record;
  record.WriteUInt32(kType);
  record.WriteUInt32(2);
  auto jeffrey = LoadedClone(200, record);
  EXPECT_DOUBLE_EQ(jeffrey->Compute(Object<float>(1, {1, 0}), Object<float>(2, {1, 0})), 0.0);
  // Each component is compared with the mean of the pair, here 0.5, so each side contributes 1 *
  // ln(1 / 0.5) = ln 2.
  EXPECT_DOUBLE_EQ(jeffrey->Compute(Object<float>(1, {1, 0}), Object<float>(2, {0, 1})),
                   2.0 * std::log(2.0));
  // Components that are zero on both sides must add nothing, where a plain 0 / 0 would turn the
  // sum into NaN.
  EXPECT_DOUBLE_EQ(jeffrey->Compute(Object<float>(1, {0, 0}), Object<float>(2, {0, 0})), 0.0);
  // The mean of -1 and 3 is 1, and the logarithm of -1 / 1 is NaN, which is passed on to the
  // caller.
  EXPECT_TRUE(std::isnan(jeffrey->Compute(Object<float>(1, {-1, 0}), Object<float>(2, {3, 0}))));
  auto jeffreyInt = LoadedClone(201, record);
  // The vectors are not normalised first: with mean 1 each side adds 2 * ln 2.
  EXPECT_DOUBLE_EQ(jeffreyInt->Compute(Object<int>(1, {2, 0}), Object<int>(2, {0, 2})),
                   4.0 * std::log(2.0));
  EXPECT_EQ(jeffreyInt->GetParametersSize(), 8u);
}

TEST(OrmundDistance, EuclideanOnWidenedDifferences) {
  // The constructor takes the dimension before the type, the reverse of their order in a parameter
  // record.
  QEL::Index::cOrmundDistance<int> prototype(3, kType);
  auto ormund = prototype.Clone();
  EXPECT_DOUBLE_EQ(ormund->Compute(Object<int>(1, {0, 0, 0}), Object<int>(2, {3, 4, 0})), 5.0);
  EXPECT_DOUBLE_EQ(ormund->Compute(Object<int>(1, {INT_MAX, 0, 0}), Object<int>(2, {INT_MIN, 0, 0})),
                   4294967295.0);
  // Three ints could not fit into 4 bytes, yet the clone accepts this metadata, so the size plays
  // no part in its answer.
  const cDescriptorMetadata anySize{4, kType};
  EXPECT_TRUE(ormund->IsCompatible(&anySize));
  EXPECT_FALSE(prototype.IsCompatible(&anySize));
}

TEST(OrmundDistance, ParameterOperationsThrow) {
  auto ormund = QEL::Index::ConstructGenericDistance(1500);
  cByteArray buffer;
  // One operation per pass, because the first throw would otherwise skip the rest. ADD_FAILURE is
  // reached only when nothing was thrown.
  for (int operation = 0; operation < 3; ++operation) {
    SCOPED_TRACE(operation);
    try {
      if (operation == 0) (void)ormund->GetParametersSize();
      if (operation == 1) ormund->LoadParameters(&buffer);
      if (operation == 2) ormund->SaveParameters(&buffer);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "not implemented");
    }
  }
}

}  // namespace
