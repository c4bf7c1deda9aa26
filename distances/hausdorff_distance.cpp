#include "distances/hausdorff_distance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "distances/internal/payload.h"

namespace QEL::Index {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// A polygon payload as a point list.
class cPolygon {
 public:
  explicit cPolygon(const cDescriptorObject& object) : mValues(object) {
    const std::size_t points = mValues.Count() / 2;
    while (mCount < points && mValues[2 * mCount] != -1) {
      ++mCount;
    }
  }

  std::size_t Count() const { return mCount; }

  double Distance(std::size_t i, const cPolygon& other, std::size_t j) const {
    // Widened before subtracting: coordinate differences may not fit an int.
    const double dx = static_cast<double>(static_cast<std::int64_t>(mValues[2 * i]) -
                                          other.mValues[2 * j]);
    const double dy = static_cast<double>(static_cast<std::int64_t>(mValues[2 * i + 1]) -
                                          other.mValues[2 * j + 1]);
    return std::sqrt(dx * dx + dy * dy);
  }

 private:
  internal::cValues<std::int32_t> mValues;
  std::size_t mCount = 0;
};

// A point-cloud payload as a point list.
class cCloud {
 public:
  static constexpr std::size_t kDim = 6;

  cCloud(const cDescriptorObject& object, bool l2) : mValues(object), mL2(l2) {
    const std::size_t points = mValues.Count() / kDim;
    while (mCount < points && mValues[kDim * mCount] != -1.0f) {
      ++mCount;
    }
  }

  std::size_t Count() const { return mCount; }

  // Differences in single precision, sums in double.
  double Distance(std::size_t i, const cCloud& other, std::size_t j) const {
    double sum = 0.0;
    if (mL2) {
      for (std::size_t k = 0; k < kDim; ++k) {
        const double d = mValues[kDim * i + k] - other.mValues[kDim * j + k];
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    for (std::size_t k = 0; k < kDim; ++k) {
      const float d = mValues[kDim * i + k] - other.mValues[kDim * j + k];
      sum += std::sqrt(std::fabs(static_cast<double>(d)));
    }
    return sum * sum;
  }

 private:
  internal::cValues<float> mValues;
  bool mL2 = true;
  std::size_t mCount = 0;
};

// Distance from point i of p to its nearest point of q; the scan stops at an exact 0. The
// largest finite double when q is empty.
template <typename TPoints>
double Nearest(const TPoints& p, std::size_t i, const TPoints& q) {
  if (q.Count() == 0) {
    return DBL_MAX;
  }
  double best = p.Distance(i, q, 0);
  for (std::size_t j = 1; j < q.Count() && best != 0.0; ++j) {
    best = std::min(best, p.Distance(i, q, j));
  }
  return best;
}

// Directed Hausdorff distance h(p, q): the largest nearest-point distance; 0 for an empty p.
template <typename TPoints>
double DirectedHausdorff(const TPoints& p, const TPoints& q) {
  double result = 0.0;
  for (std::size_t i = 0; i < p.Count(); ++i) {
    result = std::max(result, Nearest(p, i, q));
  }
  return result;
}

// Directed k-median pass: the nearest-point distance of rank k (0 = smallest) over the points
// of p, the largest one when k is not below their count; 0 for an empty p.
template <typename TPoints>
double DirectedKMedian(const TPoints& p, const TPoints& q, std::uint32_t k,
                       std::vector<double>& work) {
  const std::size_t n = p.Count();
  if (n == 0) {
    return 0.0;
  }
  if (work.size() < n) {
    work.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    work[i] = Nearest(p, i, q);
  }
  const std::size_t rank = std::min<std::size_t>(k, n - 1);
  std::nth_element(work.begin(), work.begin() + rank, work.begin() + n);
  return work[rank];
}

// max(k-median pass from B to A, k-median pass from A to B), the pass from B first.
template <typename TPoints>
double KMedianHausdorff(const TPoints& a, const TPoints& b, std::uint32_t k,
                        std::vector<double>& work) {
  const double fromB = DirectedKMedian(b, a, k, work);
  const double fromA = DirectedKMedian(a, b, k, work);
  return std::max(fromB, fromA);
}

template <typename TPoints>
double Hausdorff(const TPoints& a, const TPoints& b) {
  return std::max(DirectedHausdorff(b, a), DirectedHausdorff(a, b));
}

}  // namespace

namespace internal {

bool cHausdorffBase::IsCompatible(const cDescriptorMetadata* metadata) const {
  return mInitialized && metadata != nullptr && metadata->mDescriptorType == mType;
}

double cHausdorffBase::Finish(double r) const {
  if (mNormalize) {
    r /= kSqrt2 * mSide;
  }
  return r / mMaxDistance;
}

void cHausdorffBase::CopyTo(cHausdorffBase& clone, std::uint32_t k) const {
  clone.mK = k;
  clone.mSide = mSide;
  clone.mNormalize = mNormalize;
  clone.mType = mType;
  clone.mInitialized = true;
  clone.mMaxDistance = InheritedMaxDistance(mMaxDistance);
}

}  // namespace internal

double ckMedianHausdorffPolygonL2::Compute(const cDescriptorObject& a,
                                           const cDescriptorObject& b) {
  return Finish(KMedianHausdorff(cPolygon(a), cPolygon(b), mK, mWork));
}

std::unique_ptr<iDistance> ckMedianHausdorffPolygonL2::Clone() const {
  auto clone = std::make_unique<ckMedianHausdorffPolygonL2>();
  CopyTo(*clone, mK);
  return clone;
}

double cHausdorffPolygonL2::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  return Finish(Hausdorff(cPolygon(a), cPolygon(b)));
}

std::unique_ptr<iDistance> cHausdorffPolygonL2::Clone() const {
  auto clone = std::make_unique<cHausdorffPolygonL2>();
  CopyTo(*clone, 0);
  return clone;
}

double ckMedianHausdorffCloudL2::Compute(const cDescriptorObject& a,
                                         const cDescriptorObject& b) {
  return Finish(KMedianHausdorff(cCloud(a, mL2), cCloud(b, mL2), mK, mWork));
}

std::unique_ptr<iDistance> ckMedianHausdorffCloudL2::Clone() const {
  auto clone = std::make_unique<ckMedianHausdorffCloudL2>();
  CopyTo(*clone, mK);
  clone->mL2 = mL2;
  return clone;
}

double cHausdorffCloudL2::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  return Finish(Hausdorff(cCloud(a, mL2), cCloud(b, mL2)));
}

std::unique_ptr<iDistance> cHausdorffCloudL2::Clone() const {
  auto clone = std::make_unique<cHausdorffCloudL2>();
  CopyTo(*clone, 0);
  clone->mL2 = mL2;
  return clone;
}

}  // namespace QEL::Index
