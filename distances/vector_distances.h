#pragma once

#include <cstdint>
#include <memory>

#include "distances/internal/distance_bases.h"
#include "foundation/distance.h"

// Distances over fixed-length vectors and terminated sets. A payload is read as consecutive
// little-endian values of T; the object id is not used.
//
// The parameters live in the parameter record (LoadParameters); objects made by the factory are
// not initialised and only their clones compute. Compute ends the process with a one-line message
// when a payload holds fewer than the `mDim` values it needs.
namespace QEL::Index {

// Minkowski distance, divided by mMaxDistance. Instantiated for T = int, float, double.
//
// The integer part of the exponent picks the method, deliberately (indexes built with such an
// exponent rely on it): 1 gives L1, 2 gives L2, anything else |d|^mP summed and raised to 1/mP.
// An exponent of 1.5 therefore computes L1 and 2.7 computes L2.
template <typename T, typename TDistance = double>
class cLpDistance final : public internal::cVectorDistanceBase<sizeof(T)> {
 public:
  cLpDistance() = default;

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // f64 mP, u32 mType, u32 mDim.
  std::uint32_t GetParametersSize() const override { return 16; }
  void LoadParameters(cByteArray* buffer) override;
  void SaveParameters(cByteArray* buffer) const override;
  std::unique_ptr<iDistance> Clone() const override;

  double P() const { return mP; }

 private:
  double mP = 0.0;
};

// Jaccard coefficient |A n B| / |A u B| of two sets, not divided by mMaxDistance. A set is the
// run of values from the payload start up to, not including, the first value equal to
// mTerminator (compared as f64), at most mDim values and never past the payload.
//
// Repeated values of A count once; B is taken as it stands. An empty A (or mDim 0) gives NaN
// (0/0); an empty B against a non-empty A gives 0. Instantiated for T = int, float.
template <typename T, typename TDistance = double>
class cJaccardCoefficients : public internal::cVectorDistanceBase<sizeof(T)> {
 public:
  cJaccardCoefficients() = default;

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // f64 mTerminator, u32 mType, u32 mDim.
  std::uint32_t GetParametersSize() const override { return 16; }
  void LoadParameters(cByteArray* buffer) override;
  void SaveParameters(cByteArray* buffer) const override;
  std::unique_ptr<iDistance> Clone() const override;

  double Terminator() const { return mTerminator; }

 protected:
  double Coefficient(const cDescriptorObject& a, const cDescriptorObject& b) const;
  void CopyParametersTo(cJaccardCoefficients& clone) const;

 private:
  double mTerminator = 0.0;
};

// Jaccard distance 1 - coefficient, in [0, 1] (NaN for an empty A).
template <typename T, typename TDistance = double>
class cJaccardDistance final : public cJaccardCoefficients<T, TDistance> {
 public:
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  std::unique_ptr<iDistance> Clone() const override;
};

// Jeffrey divergence: sum over i < mDim of x ln(2x / s) + y ln(2y / s) with s = x + y (zero
// terms skipped), not divided by mMaxDistance; negative values give NaN. Instantiated for
// T = float, int.
template <typename T, typename TDistance = double>
class cJeffreyDivergence final : public internal::cVectorDistanceBase<4> {
 public:
  cJeffreyDivergence() = default;

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // u32 mType, u32 mDim.
  std::uint32_t GetParametersSize() const override { return 8; }
  void LoadParameters(cByteArray* buffer) override;
  void SaveParameters(cByteArray* buffer) const override;
  std::unique_ptr<iDistance> Clone() const override;
};

// Euclidean distance of integer vectors made for a formula-search application, divided by
// mMaxDistance. It has no parameter record: the three record operations throw
// std::runtime_error("not implemented"). Instantiated for T = int.
template <typename T>
class cOrmundDistance final : public iDistance {
 public:
  explicit cOrmundDistance(std::uint32_t dim = 0, std::uint32_t type = 0)
      : mDim(dim), mType(type) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // Initialised and the same descriptor type; the payload size is checked by Compute.
  bool IsCompatible(const cDescriptorMetadata* metadata) const override;
  bool IsInitialized() const override { return mInitialized; }
  std::uint32_t GetParametersSize() const override;
  void LoadParameters(cByteArray* buffer) override;
  void SaveParameters(cByteArray* buffer) const override;
  std::unique_ptr<iDistance> Clone() const override;

  std::uint32_t Type() const { return mType; }
  std::uint32_t Dim() const { return mDim; }

 private:
  std::uint32_t mDim = 0;
  bool mInitialized = false;
  std::uint32_t mType = 0;
};

}  // namespace QEL::Index
