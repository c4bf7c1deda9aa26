#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "distances/internal/distance_bases.h"
#include "foundation/distance.h"

// Distances driven by a matrix (a quadratic form, a precomputed distance matrix) and the
// signature quadratic form distance.
namespace QEL::Index {

namespace internal {

// A distance driven by an n x n row-major matrix that SetMatrix supplies. The matrix is shared
// with every clone and must outlive them; SetMatrix makes the object initialised. Compatible
// with every index; the record operations write and read nothing.
template <typename T>
class cMatrixDistanceBase : public iDistance {
 public:
  void SetMatrix(const T* matrix, std::uint32_t count);

  bool IsCompatible(const cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return mInitialized; }
  void LoadParameters(cByteArray*) override {}
  void SaveParameters(cByteArray*) const override {}

  std::uint32_t Count() const { return mCount; }

 protected:
  // A clone shares the matrix.
  void CopyMatrixTo(cMatrixDistanceBase& clone) const {
    clone.mMatrix = mMatrix;
    clone.mCount = mCount;
  }

  const T* mMatrix = nullptr;  // not owned; n x n, shared by the clones
  std::uint32_t mCount = 0;
  bool mInitialized = false;
};

}  // namespace internal

// Quadratic form distance sqrt(d^T A d) with d = a - b, all in single precision, not divided
// by mMaxDistance. n = 0 gives 0, and a matrix that is not positive semi-definite can give NaN.
// Objects with the same id are at distance 0 whatever their payloads. Instantiated for
// T = float.
template <typename T>
class cQuadraticFormDistance final : public internal::cMatrixDistanceBase<T> {
 public:
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  std::uint32_t GetParametersSize() const override { return 0; }
  // Shares the matrix and keeps the initialised state of this object.
  std::unique_ptr<iDistance> Clone() const override;

 private:
  std::vector<T> mWork;  // d, grown to n on first use
};

// The distance read from a precomputed n x n matrix: the object ids (as unsigned) select the
// entry, equal ids give 0, otherwise the entry at row min(id), column max(id) (only the upper
// triangle is read). Not divided by mMaxDistance. An id outside the matrix ends the process
// with a one-line message. Instantiated for T = unsigned short, unsigned int, float, double.
template <typename T>
class cDistanceFromDistanceMatrix final : public internal::cMatrixDistanceBase<T> {
 public:
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // The size of the matrix with its order (4 + n n sizeof(T)), although the record operations
  // write and read nothing.
  std::uint32_t GetParametersSize() const override;
  std::unique_ptr<iDistance> Clone() const override;
};

// Signature quadratic form distance, divided by mMaxDistance.
//
// Payload (f32, little-endian): n (feature count, truncated), d (coordinates per feature,
// truncated), then n features of d + 1 values: the weight followed by the d coordinates. Both
// signatures must have the same d. The similarity of two features at squared coordinate
// distance q is e^(-mAlpha q) for mKernel 0 (Gaussian) and 1 / (mAlpha + sqrt q) otherwise.
// Weight sums of 0 give NaN.
class cSignatureQuadraticForm final : public internal::cParameterlessDistance {
 public:
  explicit cSignatureQuadraticForm(double alpha = 1.0, std::uint32_t kernel = 0)
      : mAlpha(alpha), mKernel(kernel) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  bool IsCompatible(const cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return mInitialized; }
  std::unique_ptr<iDistance> Clone() const override;

  double Alpha() const { return mAlpha; }
  std::uint32_t Kernel() const { return mKernel; }

 private:
  bool mInitialized = true;
  double mAlpha = 1.0;
  std::uint32_t mKernel = 0;
};

}  // namespace QEL::Index
