#include "distances/earth_movers_distance.h"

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
  double centroids[2][kEmdFeatureDimension] = {};
  for (int side = 0; side < 2; ++side) {
    const cEmdSignature& s = signatures[side];
    double total = 0.0;
    for (int i = 0; i < s.mCount; ++i) {
      total += s.mWeights[i];
      for (int k = 0; k < kEmdFeatureDimension; ++k) {
        centroids[side][k] += s.mWeights[i] * static_cast<double>(s.mFeatures[i].mCoordinates[k]);
      }
    }
    if (!(total > 0.0)) {
      EmdFailure("emd: The total weight of a signature must be positive\n");
    }
    for (double& c : centroids[side]) {
      c /= total;
    }
  }
  double sum = 0.0;
  for (int k = 0; k < kEmdFeatureDimension; ++k) {
    sum += std::pow(std::fabs(centroids[0][k] - centroids[1][k]), mExponent);
  }
  const double r = EmdFractionalPower(std::pow(sum, 1.0 / mExponent), mWeight);
  return r * mLowerBoundWeight;
}

std::unique_ptr<iDistance> cEarthMoversDistance::Clone() const {
  return std::make_unique<cEarthMoversDistance>(mWeight, mExponent, mLowerBoundWeight);
}

}  // namespace QEL::Index
