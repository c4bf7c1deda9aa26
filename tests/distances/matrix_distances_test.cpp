/*
 * Checks four distances on payloads small enough to work out by hand: a quadratic form over a
 * float matrix, a lookup by object id, a signature quadratic form and a weighted multi-group sum.
 * The matrix-backed tests give the matrix to a prototype through SetMatrix, clone it and compute
 * on the clone, while the multi-distance tests start from a clone loaded from a parameter record.
 * Object ids matter as much as payloads, since the lookup indexes by them and the quadratic form
 * returns zero for equal ids. Payloads, headers or ids that do not fit must end in a fatal error
 * whose text is matched as a pattern.
 */
#include "distances/matrix_distances.h"

#include <cmath>

#include <gtest/gtest.h>

#include "distance_test_util.h"
#include "distances/multi_distance.h"

namespace {

using namespace distance_test;
using QEL::Index::cDistanceFromDistanceMatrix;
using QEL::Index::cPelmorMultiDistance;
using QEL::Index::cQuadraticFormDistance;
using QEL::Index::cSignatureQuadraticForm;

std::vector<float> Identity(std::uint32_t n) {
  // The count is widened before the multiplication. For n of 0 the matrix is empty and the loop
  // below does not run.
  std::vector<float> matrix(static_cast<std::size_t>(n) * n, 0.0f);
  for (std::uint32_t i = 0; i < n; ++i) matrix[i * n + i] = 1.0f;
  return matrix;
}

TEST(QuadraticFormDistance, IdentityMatrixGivesTheEuclideanDistance) {
  for (const std::uint32_t n : {0u, 3u, 601u}) {
    SCOPED_TRACE(n);
    const std::vector<float> matrix = Identity(n);
    cQuadraticFormDistance<float> prototype;
    prototype.SetMatrix(matrix.data(), n);
    auto qfd = prototype.Clone();
    std::vector<float> a(n, 0.0f), b(n, 0.0f);
    double expected = 0.0;
    if (n > 0) {
      a[0] = 3.0f;
      // For n of 3 the difference vector is (3, 0, -4), so the form is 9 + 16 = 25 and its root is
      // 5.
      b[n - 1] = n == 1 ? 3.0f : 4.0f;
      expected = 5.0;
    }
    EXPECT_NEAR(qfd->Compute(Object(1, a), Object(2, b)), expected, 1e-6);
  }
}

TEST(QuadraticFormDistance, SameIdIsZeroAndTheCloneKeepsTheFlag) {
  const std::vector<float> matrix = Identity(2);
  cQuadraticFormDistance<float> prototype;
  // Cloning before SetMatrix is allowed, but the clone then reports itself as uninitialised.
  EXPECT_FALSE(prototype.Clone()->IsInitialized());
  prototype.SetMatrix(matrix.data(), 2);
  auto qfd = prototype.Clone();
  EXPECT_TRUE(qfd->IsInitialized());
  // The payloads differ, so computing the form would give sqrt(162); the exact zero can only come
  // from the equal ids.
  EXPECT_EQ(qfd->Compute(Object<float>(4, {0, 0}), Object<float>(4, {9, 9})), 0.0);
  // A matrix that is not positive semi-definite can make the form negative.
  const std::vector<float> negative = {-1, 0, 0, -1};
  prototype.SetMatrix(negative.data(), 2);
  // The difference (-1, 0) makes the form -1, and its root must surface as NaN instead of being
  // clamped to zero.
  EXPECT_TRUE(std::isnan(prototype.Clone()->Compute(Object<float>(1, {0, 0}), Object<float>(2, {1, 0}))));
}

TEST(DistanceFromDistanceMatrix, ReadsTheUpperTriangleByObjectId) {
  // Row-major 3 x 3; the lower triangle and the diagonal are never read.
  const std::vector<unsigned short> matrix = {9, 1, 2,  //
                                              7, 9, 3,  //
                                              8, 6, 9};
  cDistanceFromDistanceMatrix<unsigned short> prototype;
  prototype.SetMatrix(matrix.data(), 3);
  auto lookup = prototype.Clone();
  // The smaller id picks the row whatever the argument order: ids 2 and 0 read cell 0 * 3 + 2,
  // which holds 2, and not the 8 below the diagonal. The payloads are empty because only ids are
  // used.
  EXPECT_EQ(lookup->Compute(Text(2, ""), Text(0, "")), 2.0);
  EXPECT_EQ(lookup->Compute(Text(1, ""), Text(2, "")), 3.0);
  // Equal ids give zero although the diagonal cell holds 9.
  EXPECT_EQ(lookup->Compute(Text(1, ""), Text(1, "")), 0.0);
  // Nine cells of two bytes plus 4 further bytes make 22.
  EXPECT_EQ(prototype.GetParametersSize(), 4u + 9u * 2u);
  EXPECT_FATAL(lookup->Compute(Text(3, ""), Text(0, "")),
               "cDistanceFromDistanceMatrix: object id 3 lies outside the 3 x 3 matrix\\.");

  const std::vector<double> doubles = {0, 0.25, 0, 0};
  cDistanceFromDistanceMatrix<double> doubleMatrix;
  doubleMatrix.SetMatrix(doubles.data(), 2);
  EXPECT_EQ(doubleMatrix.Clone()->Compute(Text(1, ""), Text(0, "")), 0.25);
}

// Signature payload: n, d, then n records of weight and d coordinates.
cDescriptorObject Signature(std::int32_t id, float d, const std::vector<std::vector<float>>& features) {
  // d is written as given and not compared with the feature lengths, so a caller wanting a
  // consistent payload must supply 1 + d floats per feature.
  std::vector<float> values = {static_cast<float>(features.size()), d};
  for (const auto& feature : features) values.insert(values.end(), feature.begin(), feature.end());
  return Object(id, values);
}

TEST(SignatureQuadraticForm, HandComputedValues) {
  const auto a = Signature(1, 1, {{1, 0}});
  const auto b = Signature(2, 1, {{1, 1}});
  cSignatureQuadraticForm gaussian;
  EXPECT_TRUE(gaussian.IsInitialized());
  // Each signature has one feature of weight 1, so both self terms are 1. The features lie 1
  // apart, which makes the cross term exp(-1), subtracted twice before the root.
  EXPECT_DOUBLE_EQ(gaussian.Compute(a, b), std::sqrt(2.0 - 2.0 * std::exp(-1.0)));
  cSignatureQuadraticForm inverse(1.0, 1);
  EXPECT_DOUBLE_EQ(inverse.Compute(a, b), 1.0);  // 1 + 1 - 2 / (1 + 1)
  const auto mixed = Signature(3, 2, {{2, 0, 1}, {1, 4, 4}, {0.5, -1, 2}});
  EXPECT_EQ(gaussian.Compute(mixed, mixed), 0.0);
  // The clone must carry the constructor arguments along; a default-constructed form would give
  // about 1.124 here.
  auto clone = inverse.Clone();
  EXPECT_DOUBLE_EQ(clone->Compute(a, b), 1.0);
}

TEST(SignatureQuadraticForm, HeadersMustAgreeWithThePayload) {
  cSignatureQuadraticForm sqfd;
  const auto a = Signature(1, 1, {{1, 0}});
  EXPECT_FATAL(sqfd.Compute(a, Signature(2, 2, {{1, 0, 0}})),
               "cSignatureQuadraticForm: signature dimensions differ \\(1 and 2\\)\\.");
  // The header announces 3 features of dimension 1, which needs 2 + 3 * (1 + 1) = 8 floats or 32
  // bytes, while the payload has 4 floats.
  EXPECT_FATAL(sqfd.Compute(a, Object<float>(9, {3, 1, 1, 0})),
               "cSignatureQuadraticForm: object 9 holds 16 payload bytes, 32 are needed\\.");
  EXPECT_FATAL(sqfd.Compute(Object<float>(8, {-1, 1}), a),
               "cSignatureQuadraticForm: object 8 has an invalid signature header");
}

TEST(PelmorMultiDistance, WeightedGroupSums) {
  auto multi = LoadedClone(2001, Record(0.0, 5, 282));
  // Largest is reached through the concrete type, so the clone has to be cast back from the
  // interface.
  auto* pelmor = dynamic_cast<cPelmorMultiDistance<int, double>*>(multi.get());
  ASSERT_NE(pelmor, nullptr);
  std::vector<int> a(282, 7), b(282, 7);
  EXPECT_EQ(multi->Compute(Object(1, a), Object(2, b)), 0.0);
  // A fresh clone starts at -1, so even a zero result raises the largest value.
  EXPECT_EQ(pelmor->Largest(), 0.0);
  // One difference in group 0 (|d|), group 2 (d squared) and group 4 (|d|).
  b[0] += 3;
  b[128] -= 2;
  b[281] += 5;
  // The three terms are 0.0025, 0.02 and 0.1, together 0.1225.
  const double expected = 3.0 / 3000 * 2.5 + 4.0 / 300 * 1.5 + 5.0 / 25 * 0.5;
  EXPECT_DOUBLE_EQ(multi->Compute(Object(1, a), Object(2, b)), expected);
  EXPECT_EQ(multi->Compute(Object(1, a), Object(2, a)), 0.0);
  EXPECT_DOUBLE_EQ(pelmor->Largest(), expected);  // never lowered

  // A record with dimension 283 still loads and clones; the failure comes only at Compute.
  auto tooWide = LoadedClone(2001, Record(0.0, 5, 283));
  EXPECT_FATAL(tooWide->Compute(Object(1, a), Object(2, b)), "\\[ ERROR \\] cMultiDistance - Compute");
}

TEST(PelmorMultiDistance, CloneCopiesTheRecordAndResetsTheLargest) {
  auto multi = LoadedClone(2001, Record(0.75, 5, 200));
  std::vector<int> a(200, 0), b(200, 1);
  // The result is dropped: the call is there to move the source's largest value off its start, so
  // that the check on the clone means something.
  multi->Compute(Object(1, a), Object(2, b));
  auto clone = multi->Clone();
  using Pelmor = cPelmorMultiDistance<int, double>;
  EXPECT_EQ(dynamic_cast<Pelmor&>(*clone).Largest(), -1.0);
  cByteArray saved;
  clone->SaveParameters(&saved);
  cByteArray expected = Record(0.75, 5, 200);
  EXPECT_EQ(std::vector<std::uint8_t>(saved.Data(), saved.Data() + saved.Size()),
            std::vector<std::uint8_t>(expected.Data(), expected.Data() + expected.Size()));
  // 199 ints take 796 bytes, one int short of the 200 in the record.
  EXPECT_FATAL(clone->Compute(Object(1, std::vector<int>(199, 0)), Object(2, b)),
               "cPelmorMultiDistance: object 1 holds 796 payload bytes, 800 are needed\\.");
}

}  // namespace
