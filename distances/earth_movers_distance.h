#pragma once

#include <cstdint>
#include <memory>

#include "distances/emd_solver.h"
#include "distances/internal/distance_bases.h"
#include "foundation/distance.h"

namespace QEL::Index {

// Earth Mover's Distance of two weighted signatures of 7-dimensional features, with a centroid
// lower bound. Not divided by mMaxDistance.
//
// Payload (f32, little-endian): n (feature count, truncated), d - 1 where d must be 8, then n
// records of 8 values: the weight followed by the 7 coordinates. Only the first signature's
// dimension field is checked; a wrong one ends the process with "wrong dim:%f <> %f". More
// than 120 features, or a zero total weight, end the process through the solver.
//
// The ground distance is the Minkowski distance of exponent mExponent raised to the fractional
// power of mWeight (see EmdFractionalPower). Each object owns its solver, so clones compute
// concurrently; one thread per object.
class cEarthMoversDistance final : public internal::cParameterlessDistance {
 public:
  explicit cEarthMoversDistance(double weight = 0.0, double exponent = 2.0,
                                double lowerBoundWeight = 1.0)
      : mWeight(weight), mExponent(exponent), mLowerBoundWeight(lowerBoundWeight) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // A lower bound of Compute, times mLowerBoundWeight (a factor above 1 gives up the bound); 0
  // when that factor is 0. Signatures of equal total weight: the distance of their weighted
  // centroids under the ground distance (L1 in place of a Minkowski exponent below 1). Unequal
  // totals: the same from the lighter one's centroid to the box around the heavier one's
  // weighted features. 0 for a positive fractional-power weight, whose concave ground distance
  // admits no centroid bound. The bound type is ignored.
  double ComputeLowerBound(const cDescriptorObject& a, const cDescriptorObject& b,
                           std::uint32_t boundType) override;
  bool IsCompatible(const cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return mInitialized; }
  std::unique_ptr<iDistance> Clone() const override;

  double Weight() const { return mWeight; }
  double Exponent() const { return mExponent; }
  double LowerBoundWeight() const { return mLowerBoundWeight; }

 private:
  // Reads the signature of `object` into side `side` of the buffers.
  cEmdSignature ReadSignature(const cDescriptorObject& object, int side, bool checkDimension);

  bool mInitialized = true;
  double mWeight = 0.0;
  double mExponent = 2.0;
  double mLowerBoundWeight = 1.0;
  cEmdFeature mFeatures[2][kEmdMaxSignatureSize];
  float mWeights[2][kEmdMaxSignatureSize];
  cTransportationSolver mSolver;
};

}  // namespace QEL::Index
