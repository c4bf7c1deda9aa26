/*
 * Computes distances that depend on a matrix: a quadratic form over payload differences, a lookup
 * by object id, and a kernel-based comparison of weighted feature sets. The first two borrow a
 * caller's matrix through SetMatrix, and their clones share the pointer. The third needs no stored
 * matrix: it parses each payload into a signature and combines three kernel sums. The quadratic
 * form writes to a scratch vector in Compute, so concurrent use takes one clone per thread.
 */
#include "distances/matrix_distances.h"

#include <cassert>
#include <cmath>

#include "distances/internal/payload.h"
#include "foundation/fatal.h"

namespace QEL::Index {

using internal::cValues;

namespace internal {

// Only the pointer is stored, so later changes to the caller's values show up in this object and
// its clones. Calling it again does not redirect clones made earlier. A null matrix is acceptable
// for count 0, since no entry is then read.
template <typename T>
void cMatrixDistanceBase<T>::SetMatrix(const T* matrix, std::uint32_t count) {
  assert(matrix != nullptr || count == 0);
  mMatrix = matrix;
  mCount = count;
  mInitialized = true;
}

}  // namespace internal

// --- cQuadraticFormDistance -----------------------------------------------------------------

template <typename T>
double cQuadraticFormDistance<T>::Compute(const cDescriptorObject& a,
                                          const cDescriptorObject& b) {
  // Tested before the payload checks, so two objects with equal ids need no valid payload.
  if (a.Id() == b.Id()) {
    return 0.0;
  }
  const std::size_t n = this->mCount;
  internal::RequirePayload("cQuadraticFormDistance", a, n * sizeof(T));
  internal::RequirePayload("cQuadraticFormDistance", b, n * sizeof(T));
  const cValues<T> x(a);
  const cValues<T> y(b);
  if (mWork.size() < n) {
    mWork.resize(n);
  }
  T* delta = mWork.data();
  for (std::size_t j = 0; j < n; ++j) {
    delta[j] = x[j] - y[j];
  }
  // r = sum_i d_i (A d)_i, each row product summed in single precision.
  T result = 0;
  // For d = (1, 2) and rows (2, 0) and (0, 1), the row products are 2 and 2, the result is 1 * 2 +
  // 2 * 2 = 6, and the distance is the root of 6.
  for (std::size_t i = 0; i < n; ++i) {
    const T* row = this->mMatrix + i * n;
    T w = 0;
    for (std::size_t j = 0; j < n; ++j) {
      w += delta[j] * row[j];
    }
    result += delta[i] * w;
  }
  return std::pow(static_cast<double>(result), 0.5);
}

// mWork is left empty in the clone, which grows its own on first use.
template <typename T>
std::unique_ptr<iDistance> cQuadraticFormDistance<T>::Clone() const {
  auto clone = std::make_unique<cQuadraticFormDistance>();
  this->CopyMatrixTo(*clone);
  clone->mInitialized = this->mInitialized;
  return clone;
}

// --- cDistanceFromDistanceMatrix ------------------------------------------------------------

template <typename T>
double cDistanceFromDistanceMatrix<T>::Compute(const cDescriptorObject& a,
                                               const cDescriptorObject& b) {
  // A negative id turns into a large unsigned value, -1 into 4294967295, and so fails the range
  // check below. Equal ids return 0 before that check, even outside the matrix.
  const std::uint32_t idA = static_cast<std::uint32_t>(a.Id());
  const std::uint32_t idB = static_cast<std::uint32_t>(b.Id());
  if (idA == idB) {
    return 0.0;
  }
  const std::uint32_t lo = idA < idB ? idA : idB;
  const std::uint32_t hi = idA < idB ? idB : idA;
  const std::uint32_t n = this->mCount;
  // Checking hi is enough because lo is smaller.
  if (hi >= n) {
    Fatal(Format("cDistanceFromDistanceMatrix: object id %u lies outside the %u x %u matrix.", hi,
                 n, n));
  }
  // Ids 5 and 2 in a matrix of order 10 read entry 2 * 10 + 5 = 25. The cast comes before the
  // product, which would wrap in 32 bits for an order such as 70000.
  return static_cast<double>(this->mMatrix[static_cast<std::size_t>(lo) * n + hi]);
}

template <typename T>
std::uint32_t cDistanceFromDistanceMatrix<T>::GetParametersSize() const {
  // Widened so that the product is formed in 64 bits. Order 100 with float entries gives 4 + 40000
  // = 40004.
  const std::uint64_t n = this->mCount;
  return static_cast<std::uint32_t>(4 + n * n * sizeof(T));
}

template <typename T>
std::unique_ptr<iDistance> cDistanceFromDistanceMatrix<T>::Clone() const {
  auto clone = std::make_unique<cDistanceFromDistanceMatrix>();
  this->CopyMatrixTo(*clone);
  clone->mInitialized = true;
  return clone;
}

// The member templates are defined in this source file, so other files can link only against the
// types listed here. A new element type needs a line for the base, which holds SetMatrix, and one
// for the distance.
template class internal::cMatrixDistanceBase<float>;
template class internal::cMatrixDistanceBase<unsigned short>;
template class internal::cMatrixDistanceBase<unsigned int>;
template class internal::cMatrixDistanceBase<double>;
template class cQuadraticFormDistance<float>;
template class cDistanceFromDistanceMatrix<unsigned short>;
template class cDistanceFromDistanceMatrix<unsigned int>;
template class cDistanceFromDistanceMatrix<float>;
template class cDistanceFromDistanceMatrix<double>;

// --- cSignatureQuadraticForm ----------------------------------------------------------------

namespace {

constexpr double kE = 2.718281828459045;

// A signature payload: n features of `dim` + 1 floats (weight, coordinates) behind the
// two-float header.
struct cSignature {
  std::size_t mCount = 0;
  std::size_t mDim = 0;
  cValues<float> mValues;  // the feature records

  // Records are mDim + 1 values apart: with two coordinates, feature 1 has its weight at index 3
  // and its coordinates at 4 and 5.
  double Weight(std::size_t i) const { return mValues[i * (mDim + 1)]; }
  float Coordinate(std::size_t i, std::size_t k) const { return mValues[i * (mDim + 1) + 1 + k]; }
  double WeightSum() const {
    double sum = 0.0;
    for (std::size_t i = 0; i < mCount; ++i) {
      sum += Weight(i);
    }
    return sum;
  }
};

// Reads the header of `object` and checks that its features are there. The dimension is read
// from the header unless `dim` is given, in which case the header must agree with it.
cSignature ReadSignature(const cDescriptorObject& object, const std::size_t* dim) {
  constexpr const char* kName = "cSignatureQuadraticForm";
  // The header has to be present before its two values are read; the full length can be checked
  // only once they are known.
  internal::RequirePayload(kName, object, 2 * sizeof(float));
  const cValues<float> all(object);
  cSignature signature;
  std::size_t ownDim = 0;
  if (!internal::FloatHeaderCount(all[0], all.Count(), signature.mCount) ||
      !internal::FloatHeaderCount(all[1], all.Count(), ownDim)) {
    Fatal(Format("%s: object %d has an invalid signature header (%g features of dimension %g).",
                 kName, object.Id(), all[0], all[1]));
  }
  // KernelSum runs over the dimension of its first signature for both, so a mismatch has to be
  // stopped here.
  if (dim != nullptr && ownDim != *dim) {
    Fatal(Format("%s: signature dimensions differ (%zu and %zu).", kName, *dim, ownDim));
  }
  signature.mDim = ownDim;
  // Three features of dimension 2 make 9 values, or 11 floats with the header.
  const std::size_t values = signature.mCount * (ownDim + 1);
  internal::RequirePayload(kName, object, (2 + values) * sizeof(float));
  signature.mValues = all.Slice(2, values);
  return signature;
}

// Sum over the feature pairs of s and t of w_i w_j k(s_i, t_j) / normalizer.
double KernelSum(const cSignature& s, const cSignature& t, double alpha, std::uint32_t kernel,
                 double normalizer) {
  double sum = 0.0;
  for (std::size_t i = 0; i < s.mCount; ++i) {
    for (std::size_t j = 0; j < t.mCount; ++j) {
      double q = 0.0;
      for (std::size_t k = 0; k < s.mDim; ++k) {
        const double d =
            static_cast<double>(s.Coordinate(i, k)) - static_cast<double>(t.Coordinate(j, k));
        q += d * d;
      }
      // In a self sum each feature also meets itself at q = 0, so the second kernel needs a
      // nonzero alpha to stay finite there.
      const double similarity = kernel != 0 ? 1.0 / (alpha + std::sqrt(q)) : std::pow(kE, -alpha * q);
      sum += s.Weight(i) * t.Weight(j) * similarity / normalizer;
    }
  }
  return sum;
}

}  // namespace

double cSignatureQuadraticForm::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  const cSignature x = ReadSignature(a, nullptr);
  const cSignature y = ReadSignature(b, &x.mDim);
  const double weightA = x.WeightSum();
  const double weightB = y.WeightSum();
  // Dividing by the weight sums makes weights relative, so scaling all weights of one signature
  // leaves the distance unchanged. With one feature each, q = 1, alpha 1 and the Gaussian kernel,
  // s is 1 + 1 - 2 * 0.3679 = 1.2642, and its root is about 1.124.
  const double s = KernelSum(x, x, mAlpha, mKernel, weightA * weightA) +
                   KernelSum(y, y, mAlpha, mKernel, weightB * weightB) -
                   2.0 * KernelSum(x, y, mAlpha, mKernel, weightA * weightB);
  // Rounding can leave a tiny or negative s for matching signatures, whose root would be noise or
  // NaN. A NaN s fails this test and is passed on to the caller.
  if (s < 1e-13) {
    return 0.0;
  }
  return std::sqrt(s) / mMaxDistance;
}

std::unique_ptr<iDistance> cSignatureQuadraticForm::Clone() const {
  auto clone = std::make_unique<cSignatureQuadraticForm>(mAlpha, mKernel);
  clone->mMaxDistance = internal::InheritedMaxDistance(mMaxDistance);
  return clone;
}

}  // namespace QEL::Index
