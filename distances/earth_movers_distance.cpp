#include "distances/earth_movers_distance.h"

#include <algorithm>
#include <cmath>

#include "distances/internal/payload.h"
#include "foundation/fatal.h"

namespace QEL::Index {

namespace {

constexpr const char* kName = "cEarthMoversDistance";
constexpr int kRecordValues = 1 + kEmdFeatureDimension;  // weight and coordinates

}  // namespace

cEmdSignature cEarthMoversDistance::ReadSignature(const cDescriptorObject& object, int side,
                                                  bool checkDimension) {
  internal::RequirePayload(kName, object, 2 * sizeof(float));
  const internal::cValues<float> values(object);
  if (checkDimension) {
    const double dimension = 1.0 + values[1];
    if (dimension != kRecordValues) {
      Fatal(Format("wrong dim:%f <> %f", dimension, static_cast<double>(kRecordValues)));
    }
  }
  const float count = values[0];
  if (!std::isfinite(count) || count < 0.0f) {
    Fatal(Format("%s: object %d has an invalid feature count %g.", kName, object.Id(), count));
  }
  // The size limit is checked before anything is copied into the fixed buffers.
  if (count >= kEmdMaxSignatureSize + 1) {
    EmdFailure(Format("emd: Signature size is limited to %d\n", kEmdMaxSignatureSize));
  }
  const int n = static_cast<int>(count);
  internal::RequirePayload(kName, object, (2 + n * kRecordValues) * sizeof(float));
  for (int i = 0; i < n; ++i) {
    const std::size_t record = 2 + static_cast<std::size_t>(i) * kRecordValues;
    mWeights[side][i] = values[record];
    for (int k = 0; k < kEmdFeatureDimension; ++k) {
      mFeatures[side][i].mCoordinates[k] = values[record + 1 + k];
    }
  }
  return cEmdSignature{n, mFeatures[side], mWeights[side]};
}

double cEarthMoversDistance::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  const cEmdSignature first = ReadSignature(a, 0, true);
  const cEmdSignature second = ReadSignature(b, 1, false);
  return mSolver.emd(first, second, nullptr, nullptr, mWeight, mExponent);
}

double cEarthMoversDistance::ComputeLowerBound(const cDescriptorObject& a,
                                               const cDescriptorObject& b, std::uint32_t) {
  if (mLowerBoundWeight == 0.0) {
    return 0.0;
  }
  const cEmdSignature signatures[2] = {ReadSignature(a, 0, true), ReadSignature(b, 1, false)};
  // The distance is a flow-weighted mean of ground distances. A Minkowski distance of exponent
  // p >= 1 is convex, so that mean is at least the distance of the centroids; for p < 1 it is at
  // least the L1 distance, which is convex. A fractional power of a negative weight is convex
  // too and keeps the bound; one of a positive weight is concave, and no centroid bound holds.
  if (mWeight > 0.0 || !(mExponent > 0.0)) {
    return 0.0;
  }
  const double exponent = mExponent >= 1.0 ? mExponent : 1.0;
  double totals[2] = {0.0, 0.0};
  double centroids[2][kEmdFeatureDimension] = {};
  for (int side = 0; side < 2; ++side) {
    const cEmdSignature& s = signatures[side];
    for (int i = 0; i < s.mCount; ++i) {
      totals[side] += s.mWeights[i];
      for (int k = 0; k < kEmdFeatureDimension; ++k) {
        centroids[side][k] += s.mWeights[i] * static_cast<double>(s.mFeatures[i].mCoordinates[k]);
      }
    }
    if (!(totals[side] > 0.0)) {
      EmdFailure("emd: The total weight of a signature must be positive\n");
    }
    for (double& c : centroids[side]) {
      c /= totals[side];
    }
  }
  // With equal totals every weight moves, and the centroids are compared. Otherwise the lighter
  // signature moves whole onto part of the heavier one, whose centroid can be any point of the
  // heavier one's hull: the distance to the box around its weighted features bounds that.
  double gaps[kEmdFeatureDimension];
  if (EmdTotalsBalance(totals[0], totals[1])) {
    for (int k = 0; k < kEmdFeatureDimension; ++k) {
      gaps[k] = std::fabs(centroids[0][k] - centroids[1][k]);
    }
  } else {
    const int light = totals[0] < totals[1] ? 0 : 1;
    const cEmdSignature& heavy = signatures[1 - light];
    for (int k = 0; k < kEmdFeatureDimension; ++k) {
      double lo = HUGE_VAL;
      double hi = -HUGE_VAL;
      for (int i = 0; i < heavy.mCount; ++i) {
        if (heavy.mWeights[i] > 0.0f) {
          lo = std::min<double>(lo, heavy.mFeatures[i].mCoordinates[k]);
          hi = std::max<double>(hi, heavy.mFeatures[i].mCoordinates[k]);
        }
      }
      const double c = centroids[light][k];
      gaps[k] = c < lo ? lo - c : (c > hi ? c - hi : 0.0);
    }
  }
  double sum = 0.0;
  for (const double gap : gaps) {
    sum += std::pow(gap, exponent);
  }
  const double r = EmdFractionalPower(std::pow(sum, 1.0 / exponent), mWeight);
  return r * mLowerBoundWeight;
}

std::unique_ptr<iDistance> cEarthMoversDistance::Clone() const {
  return std::make_unique<cEarthMoversDistance>(mWeight, mExponent, mLowerBoundWeight);
}

}  // namespace QEL::Index
