#pragma once

#include <cstdint>
#include <memory>

#include "distances/internal/distance_bases.h"
#include "foundation/distance.h"

// Weighted distances over descriptors made of several consecutive parts.
namespace QEL::Index {

// Common state of the multi-descriptor distances: mDim values of T per payload, a descriptor
// type and a stored parameter that no computation reads. Derived classes provide Compute and
// Clone.
template <typename T, typename TDistance = double>
class cMultiDistance : public internal::cVectorDistanceBase<4> {
 public:
  // No layout of its own: ends the process with "[ ERROR ] cMultiDistance - Compute".
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // f64 mParameter, u32 mType, u32 mDim.
  std::uint32_t GetParametersSize() const override { return 16; }
  void LoadParameters(cByteArray* buffer) override;
  void SaveParameters(cByteArray* buffer) const override;

  double Parameter() const { return mParameter; }

 protected:
  double mParameter = 0.0;
};

// The five-part image descriptor distance: 282 ints in groups of 64, 64, 12, 80 and 62. Each
// group sums |d| (the third group d^2, without a root) and enters the total as
// sum / norm * weight; the total is not divided by mMaxDistance. A dimension above 282 ends the
// process with "[ ERROR ] cMultiDistance - Compute".
//
// Not thread-safe: every computation raises the largest total seen (Largest()), which is never
// reset.
template <typename T, typename TDistance = double>
class cPelmorMultiDistance final : public cMultiDistance<T, TDistance> {
 public:
  static constexpr int kGroups = 5;

  cPelmorMultiDistance();

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // Construction defaults with the type, dimension and parameter of this object.
  std::unique_ptr<iDistance> Clone() const override;

  double Largest() const { return mLargest; }

 private:
  std::uint32_t mGroupSizes[kGroups] = {64, 64, 12, 80, 62};
  double mWeights[kGroups] = {2.5, 2.5, 1.5, 4.5, 0.5};
  double mNorms[kGroups] = {3000, 10200, 300, 68, 25};
  double mLargest = -1.0;
};

}  // namespace QEL::Index
