/*
 * Pins down which distance class ConstructGenericDistance makes for each numeric id and the state
 * the new object starts in. One table gives, for each id, the exact type, the initialized flag,
 * the text printed during construction and a check of the default parameters. A single loop builds
 * each object, compares it with its row and then clones it. A second test feeds ids outside the
 * table and expects a null pointer and no output.
 */
#include "distances/generic_distance_factory.h"

#include <functional>
#include <typeinfo>

#include <gtest/gtest.h>

#include "distance_test_util.h"
#include "distances/dtw_distance.h"
#include "distances/earth_movers_distance.h"
#include "distances/hausdorff_distance.h"
#include "distances/levenshtein_distance.h"
#include "distances/matrix_distances.h"
#include "distances/multi_distance.h"
#include "distances/vector_distances.h"

namespace {

using namespace distance_test;
using namespace QEL::Index;

// The cast is to a reference, so a wrong type throws std::bad_cast and fails the test instead of
// reading another class's members.
template <typename T>
const T& As(const iDistance& distance) {
  return dynamic_cast<const T&>(distance);
}

// The record a factory-made object saves: its unset parameters are all zero.
std::vector<std::uint8_t> SavedRecord(const iDistance& distance) {
  // The bytes are copied into a standard vector, which the test library can compare and print.
  cByteArray record;
  distance.SaveParameters(&record);
  return std::vector<std::uint8_t>(record.Data(), record.Data() + record.Size());
}

// Checks the size twice, as reported by the object and as the length of the saved record, since
// vectors of different length also compare unequal. Any parameter without a zero default shows up
// as a nonzero byte.
void ExpectZeroRecord(const iDistance& distance, std::size_t size) {
  EXPECT_EQ(distance.GetParametersSize(), size);
  EXPECT_EQ(SavedRecord(distance), std::vector<std::uint8_t>(size, 0));
}

// The element type is a parameter because ids 100 and 101 differ only in it and share these
// defaults.
template <typename T>
void ExpectDtwDefaults(const iDistance& distance) {
  const auto& options = As<cDTW<T, double>>(distance).Options();
  EXPECT_EQ(options.mWindow, 1 << 30);
  EXPECT_EQ(options.mGroundDistanceType, 1);
  EXPECT_FALSE(options.mSentinel);
  EXPECT_FALSE(options.mEnvelope);
}

// The table ties stored ids to classes, so a changed row means that the same number now builds
// something else.
TEST(GenericDistanceFactory, EveryIdMakesItsClassWithItsDefaults) {
  struct Row {
    int id;
    // Held by reference, since type_info objects cannot be copied. Those named by typeid live
    // until the program ends.
    const std::type_info& type;
    // The flag before cloning. It is true for ids 11, 12, 100 and 101 and false for the other
    // rows.
    bool initialized;
    std::string printed;
    // Receives the base class, so a check that needs members of the concrete class goes through
    // As.
    std::function<void(const iDistance&)> defaults;
  };
  const std::vector<Row> rows = {
      {0, typeid(cLpDistance<int, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {1, typeid(cLpDistance<double, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {2, typeid(cLpDistance<float, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {3, typeid(cHausdorffPolygonL2), false, "",
       [](auto& d) {
         const auto& h = As<cHausdorffPolygonL2>(d);
         EXPECT_EQ(h.K(), 0u);
         EXPECT_EQ(h.Side(), 0.0);
         EXPECT_FALSE(h.Normalize());
       }},
      {4, typeid(cHausdorffCloudL2), false, "",
       [](auto& d) {
         const auto& h = As<cHausdorffCloudL2>(d);
         EXPECT_EQ(h.K(), 0u);
         EXPECT_EQ(h.Side(), 0.0);
         EXPECT_FALSE(h.Normalize());
         EXPECT_TRUE(h.L2());
       }},
      {5, typeid(cLevenshtein), false, "", [](auto& d) { EXPECT_EQ(d.GetParametersSize(), 0u); }},
      {6, typeid(cDistanceFromDistanceMatrix<unsigned short>), false, "",
       [](auto& d) { EXPECT_EQ(As<cDistanceFromDistanceMatrix<unsigned short>>(d).Count(), 0u); }},
      {7, typeid(cDistanceFromDistanceMatrix<unsigned int>), false, "",
       [](auto& d) { EXPECT_EQ(As<cDistanceFromDistanceMatrix<unsigned int>>(d).Count(), 0u); }},
      {8, typeid(cDistanceFromDistanceMatrix<float>), false, "",
       [](auto& d) { EXPECT_EQ(As<cDistanceFromDistanceMatrix<float>>(d).Count(), 0u); }},
      {9, typeid(cDistanceFromDistanceMatrix<double>), false, "",
       [](auto& d) { EXPECT_EQ(d.GetParametersSize(), 4u); }},
      {10, typeid(cQuadraticFormDistance<float>), false, "",
       [](auto& d) { EXPECT_EQ(As<cQuadraticFormDistance<float>>(d).Count(), 0u); }},
      {11, typeid(cSignatureQuadraticForm), true, "",
       [](auto& d) {
         EXPECT_EQ(As<cSignatureQuadraticForm>(d).Alpha(), 1.0);
         EXPECT_EQ(As<cSignatureQuadraticForm>(d).Kernel(), 0u);
       }},
      {12, typeid(cEarthMoversDistance), true, "",
       [](auto& d) {
         const auto& emd = As<cEarthMoversDistance>(d);
         // These defaults mean a plain Euclidean ground distance and a lower bound that is used in
         // full, without scaling.
         EXPECT_EQ(emd.Weight(), 0.0);
         EXPECT_EQ(emd.Exponent(), 2.0);
         EXPECT_EQ(emd.LowerBoundWeight(), 1.0);
       }},
      {100, typeid(cDTW<float, double>), true, "[cDistanceFactory - ConstructDistance] eDTWfloat\n",
       [](auto& d) { ExpectDtwDefaults<float>(d); }},
      {101, typeid(cDTW<int, double>), true, "[cDistanceFactory - ConstructDistance] eDTWint\n",
       [](auto& d) { ExpectDtwDefaults<int>(d); }},
      {200, typeid(cJeffreyDivergence<float, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 8); }},
      {201, typeid(cJeffreyDivergence<int, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 8); }},
      {1000, typeid(cJaccardCoefficients<int, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {1001, typeid(cJaccardCoefficients<float, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {1002, typeid(cJaccardDistance<int, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {1003, typeid(cJaccardDistance<float, double>), false, "", [](auto& d) { ExpectZeroRecord(d, 16); }},
      {1500, typeid(cOrmundDistance<int>), false, "",
       [](auto& d) {
         EXPECT_EQ(As<cOrmundDistance<int>>(d).Dim(), 0u);
         EXPECT_EQ(As<cOrmundDistance<int>>(d).Type(), 0u);
       }},
      {2001, typeid(cPelmorMultiDistance<int, double>), false, "",
       [](auto& d) {
         const auto& multi = As<cPelmorMultiDistance<int, double>>(d);
         EXPECT_EQ(multi.Dim(), 282u);
         EXPECT_EQ(multi.Largest(), -1.0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "id " << row.id);
    std::unique_ptr<iDistance> distance;
    // The object is built inside the lambda so that its output is captured, and stored outside it
    // so that it outlives the call.
    EXPECT_EQ(StdoutOf([&] { distance = ConstructGenericDistance(row.id); }), row.printed);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(distance, nullptr);
    // Compares the dynamic type exactly. An object of a class derived from the expected one would
    // pass the cast in As but fail here.
    EXPECT_EQ(typeid(*distance), row.type);
    EXPECT_EQ(distance->IsInitialized(), row.initialized);
    EXPECT_EQ(distance->mMaxDistance, 1.0);
    EXPECT_FALSE(distance->mEarlyTermination);
    // Runs on the factory's own object, before the clone is made, so the defaults seen are those
    // set by construction.
    row.defaults(*distance);
    // Every clone is of the same class and computes.
    auto clone = distance->Clone();
    EXPECT_EQ(typeid(*clone), row.type);
    if (row.id != 10) {  // the quadratic form keeps the flag until it has a matrix
      // Cloning is what makes an object ready: most rows expect false on the original and true
      // here.
      EXPECT_TRUE(clone->IsInitialized());
    }
  }
}

TEST(GenericDistanceFactory, OtherIdsGiveNullSilently) {
  // 13 to 19 are the mass-spectrometry distances, made one layer up.
  const int ids[] = {13, 14, 15, 16, 17, 18, 19, 20, 99, 102, 199, 202, 999,
                     1004, 1499, 1501, 2000, 2002, -1, -1000, 1 << 30};
  for (const int id : ids) {
    SCOPED_TRACE(id);
    std::unique_ptr<iDistance> distance;
    // The empty string also rules out a message about the unknown id.
    EXPECT_EQ(StdoutOf([&] { distance = ConstructGenericDistance(id); }), "");
    EXPECT_EQ(distance, nullptr);
  }
}

}  // namespace
