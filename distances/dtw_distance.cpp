#include "distances/dtw_distance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "distances/internal/payload.h"
#include "foundation/fatal.h"

namespace QEL::Index {

namespace {

// Value of a cell whose best predecessor already exceeds the threshold: it is not computed.
constexpr double kAbandonedCell = 1.7976931348623158e307;

bool KnownGroundType(std::int32_t groundType) {
  return groundType == 1 || groundType == 2 || groundType == 10 || groundType == 20;
}
bool RootsTotal(std::int32_t groundType) { return groundType == 10 || groundType == 20; }
bool Squares(std::int32_t groundType) { return groundType == 2 || groundType == 20; }

// A bound on one aligned pair's difference, as the ground distance charges it.
double Ground(std::int32_t groundType, double difference) {
  return Squares(groundType) ? difference * difference : difference;
}
// A bound on the summed cost, as Compute reports the total.
double Total(std::int32_t groundType, double cost) {
  return RootsTotal(groundType) ? std::sqrt(cost) : cost;
}

// The largest warping cost whose reported distance (rooted for ground types 10 and 20, then
// divided by the divisor) is at most the threshold: a cost above it is exactly a distance above
// the threshold. Squaring the threshold, or multiplying it by the divisor, may round below the
// cost of a pair lying exactly at the threshold; the steps to the neighbouring doubles mend that
// (a few at most, as the first guess is off by a few units in the last place).
double CostLimit(double threshold, double divisor, bool rooted) {
  const auto reported = [&](double cost) { return (rooted ? std::sqrt(cost) : cost) / divisor; };
  double limit = threshold * divisor;
  if (rooted) {
    limit *= limit;
  }
  while (limit > 0.0 && reported(limit) > threshold) {
    limit = std::nextafter(limit, 0.0);
  }
  for (;;) {
    const double next = std::nextafter(limit, HUGE_VAL);
    if (next == limit || !(reported(next) <= threshold)) {
      return limit;
    }
    limit = next;
  }
}

}  // namespace

// The series of a payload with, in the envelope layout, its lower and upper envelopes.
template <typename T, typename TDistance>
struct cDTW<T, TDistance>::cSeries {
  internal::cValues<T> mValues;
  internal::cValues<T> mLower;  // empty without the envelope layout
  internal::cValues<T> mUpper;

  std::size_t Length() const { return mValues.Count(); }
};

template <typename T, typename TDistance>
typename cDTW<T, TDistance>::cSeries cDTW<T, TDistance>::SeriesOf(const cDescriptorObject& object,
                                                                 bool cutAtSentinel) const {
  const internal::cValues<T> all(object);
  cSeries series;
  std::size_t length = all.Count();
  if (mOptions.mEnvelope) {
    length /= 3;
    series.mLower = all.Slice(length, length);
    series.mUpper = all.Slice(2 * length, length);
  }
  if (cutAtSentinel && mOptions.mSentinel) {
    std::size_t cut = 0;
    while (cut < length && all[cut] != kSentinel) {
      ++cut;
    }
    length = cut;
  }
  series.mValues = all.Slice(0, length);
  return series;
}

template <typename T, typename TDistance>
template <bool kSquared, bool kEarly>
double cDTW<T, TDistance>::Warp(const cSeries& x, const cSeries& y, double threshold,
                                bool& abandoned) {
  const std::int64_t n = static_cast<std::int64_t>(x.Length());
  const std::int64_t m = static_cast<std::int64_t>(y.Length());
  const std::int64_t w = mOptions.mWindow;
  const std::size_t stride = static_cast<std::size_t>(m) + 1;
  if (mRows.size() < 2 * stride) {
    mRows.resize(2 * stride);
  }
  double* rows[2] = {mRows.data(), mRows.data() + stride};
  std::fill(rows[0], rows[0] + 2 * stride, DBL_MAX);
  rows[0][0] = 0.0;
  if (kEarly) {
    if (mColumnMinimum.size() < stride) {
      mColumnMinimum.resize(stride);
    }
    std::fill(mColumnMinimum.begin(), mColumnMinimum.begin() + stride, DBL_MAX);
  }
  abandoned = false;

  for (std::int64_t i = 1; i <= n; ++i) {
    const double* previous = rows[(i - 1) & 1];
    double* current = rows[i & 1];
    const std::int64_t first = std::max<std::int64_t>(1, i - w);
    const std::int64_t last = std::min<std::int64_t>(i + w, m);
    const double xi = static_cast<double>(x.mValues[i - 1]);
    double rowMinimum = DBL_MAX;
    for (std::int64_t j = first; j <= last; ++j) {
      double diagonal = previous[j - 1];
      double left = current[j - 1];
      double up = previous[j];
      // Cells outside the band hold values of older rows: never read them.
      if (j == first) {
        left = DBL_MAX;
        if (first == 1 && i > 1) {
          diagonal = DBL_MAX;
        }
      }
      if (j == i + w) {
        up = DBL_MAX;
      }
      const double best = std::min(diagonal, std::min(left, up));
      const double d = xi - static_cast<double>(y.mValues[j - 1]);
      const double ground = kSquared ? d * d : std::fabs(d);
      if (kEarly) {
        const double cell = best > threshold ? kAbandonedCell : ground + best;
        current[j] = cell;
        rowMinimum = std::min(rowMinimum, cell);
        mColumnMinimum[j] = std::min(mColumnMinimum[j], cell);
        if (i == n && mColumnMinimum[j] > threshold) {
          abandoned = true;
          return DBL_MAX;
        }
      } else {
        current[j] = ground + best;
      }
    }
    if (kEarly && rowMinimum > threshold) {
      abandoned = true;
      return DBL_MAX;
    }
  }
  return rows[n & 1][m];
}

template <typename T, typename TDistance>
double cDTW<T, TDistance>::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  const std::int32_t groundType = mOptions.mGroundDistanceType;
  if (!KnownGroundType(groundType)) {
    Fatal("\nGround distance for DTW is supported or implemented!!!\n");
  }
  const cSeries x = SeriesOf(a, true);
  const cSeries y = SeriesOf(b, true);
  const std::int64_t n = static_cast<std::int64_t>(x.Length());
  const std::int64_t m = static_cast<std::int64_t>(y.Length());

  double r = DBL_MAX;
  // Without a path inside the band the cost stays DBL_MAX; the rows would hold stale cells.
  const bool hasPath = n > 0 && m > 0 && std::abs(n - m) <= mOptions.mWindow;
  if (hasPath) {
    const bool early = mEarlyTermination && mThreshold >= 0.0;
    // The threshold is a distance as Compute returns it; the rows hold raw costs.
    const double threshold =
        early ? CostLimit(mThreshold, mMaxDistance, RootsTotal(groundType)) : mThreshold;
    bool abandoned = false;
    if (Squares(groundType)) {
      r = early ? Warp<true, true>(x, y, threshold, abandoned)
                : Warp<true, false>(x, y, threshold, abandoned);
    } else {
      r = early ? Warp<false, true>(x, y, threshold, abandoned)
                : Warp<false, false>(x, y, threshold, abandoned);
    }
    if (abandoned) {
      return DBL_MAX;
    }
  }
  if (r == DBL_MAX) {
    if (!mOptions.mSentinel) {
      std::fputs("[DTW - Compute] Error: the result is DBL_MAX!!!\n", stdout);
    }
    return DBL_MAX;
  }
  if (RootsTotal(groundType)) {
    r = std::sqrt(r);
  }
  return r / mMaxDistance;
}

template <typename T, typename TDistance>
double cDTW<T, TDistance>::ComputeLowerBound(const cDescriptorObject& a,
                                             const cDescriptorObject& b,
                                             std::uint32_t boundType) {
  double bound = 0.0;
  switch (boundType) {
    case 10:
      bound = ComputeLB_Keogh(a, b);
      break;
    case 11:
      bound = ComputeLB_Varik(a, b);
      break;
    case 12:
      bound = ComputeLB_MinMax(a, b);
      break;
    case 13:
      bound = ComputeLB_Kim(a, b);
      break;
    case 14:
      // Once the root of the type-12 value, which exceeds distances below 1: now the MinMax
      // bound itself, kept to ground type 20.
      bound = mOptions.mGroundDistanceType == 20 ? ComputeLB_MinMax(a, b) : 0.0;
      break;
    default:
      break;
  }
  // In Compute's units; -1.0 (no bound) stays.
  return bound > 0.0 ? bound / mMaxDistance : bound;
}

namespace {

void CheckVarikGroundType(std::int32_t groundType) {
  if (!KnownGroundType(groundType)) {
    Fatal(Format("[ERROR - ComputeLB_Varik] mGroundDistanceType has an undefined value %i",
                      groundType));
  }
}

// How far value lies outside [lower, upper]; 0 inside.
double EnvelopeExcess(double value, double lower, double upper) {
  if (value > upper) {
    return value - upper;
  }
  if (value < lower) {
    return lower - value;
  }
  return 0.0;
}

}  // namespace

template <typename T, typename TDistance>
template <typename TAdd>
bool cDTW<T, TDistance>::SumEnvelopeExcess(const cDescriptorObject& a, const cDescriptorObject& b,
                                           TAdd add) const {
  if (!mOptions.mEnvelope) {
    return false;
  }
  const cSeries x = SeriesOf(a, true);
  const cSeries y = SeriesOf(b, true);
  if (x.Length() != y.Length()) {
    return false;
  }
  for (std::size_t i = 0; i < x.Length(); ++i) {
    add(EnvelopeExcess(x.mValues[i], y.mLower[i], y.mUpper[i]));
  }
  return true;
}

template <typename T, typename TDistance>
double cDTW<T, TDistance>::ComputeLB_Keogh(const cDescriptorObject& a,
                                           const cDescriptorObject& b) const {
  // The root of the squared excess bounds ground types 1 (a sum of absolute values is at least
  // their root of squares) and 20; for 2 and 10 only the ground distance's own transform of the
  // excess does, which is LB_Varik.
  const std::int32_t groundType = mOptions.mGroundDistanceType;
  if (groundType == 2 || groundType == 10) {
    return ComputeLB_Varik(a, b);
  }
  double sum = 0.0;
  if (!SumEnvelopeExcess(a, b, [&](double e) { sum += e * e; })) {
    return -1.0;
  }
  return std::sqrt(sum);
}

template <typename T, typename TDistance>
double cDTW<T, TDistance>::ComputeLB_Varik(const cDescriptorObject& a,
                                           const cDescriptorObject& b) const {
  const std::int32_t groundType = mOptions.mGroundDistanceType;
  const bool squares = Squares(groundType);
  double sum = 0.0;
  if (!SumEnvelopeExcess(a, b, [&](double e) { sum += squares ? e * e : e; })) {
    return -1.0;
  }
  CheckVarikGroundType(groundType);
  return RootsTotal(groundType) ? std::sqrt(sum) : sum;
}

template <typename T, typename TDistance>
double cDTW<T, TDistance>::ComputeLB_MinMax(const cDescriptorObject& a,
                                            const cDescriptorObject& b) const {
  // Every value is aligned with at least one value of the other series, so each value outside
  // the other's range costs at least its ground distance to that range; a pair may carry one
  // such value of each series, and its cost covers both (the ranges overlap there).
  const cSeries seriesA = SeriesOf(a, true);
  const cSeries seriesB = SeriesOf(b, true);
  if (seriesA.Length() == 0 || seriesB.Length() == 0) {
    return 0.0;
  }
  const auto extremes = [](const internal::cValues<T>& values) {
    double lo = values[0];
    double hi = values[0];
    for (std::size_t i = 1; i < values.Count(); ++i) {
      lo = std::min<double>(lo, values[i]);
      hi = std::max<double>(hi, values[i]);
    }
    return std::pair<double, double>(lo, hi);
  };
  const auto [minA, maxA] = extremes(seriesA.mValues);
  const auto [minB, maxB] = extremes(seriesB.mValues);
  // X is the series reaching higher (A on a tie), Y the other.
  const bool aIsX = maxA >= maxB;
  const internal::cValues<T>& x = aIsX ? seriesA.mValues : seriesB.mValues;
  const internal::cValues<T>& y = aIsX ? seriesB.mValues : seriesA.mValues;
  const double minX = aIsX ? minA : minB;
  const double minY = aIsX ? minB : minA;
  const double maxY = aIsX ? maxB : maxA;
  const std::int32_t groundType = mOptions.mGroundDistanceType;
  const auto ground = [groundType](double difference) { return Ground(groundType, difference); };

  double result = 0.0;
  if (minY <= minX && minX <= maxY) {
    // Overlapping ranges, Y reaching lower.
    for (std::size_t i = 0; i < x.Count(); ++i) {
      if (x[i] > maxY) {
        result += ground(x[i] - maxY);
      }
    }
    for (std::size_t i = 0; i < y.Count(); ++i) {
      if (y[i] < minX) {
        result += ground(minX - y[i]);
      }
    }
  } else if (minX < minY) {
    // Y's range inside X's.
    for (std::size_t i = 0; i < x.Count(); ++i) {
      if (x[i] > maxY) {
        result += ground(x[i] - maxY);
      } else if (x[i] < minY) {
        result += ground(minY - x[i]);
      }
    }
  } else {
    // Disjoint ranges, Y below X: the gap may be shared, so only one side counts.
    double sumX = 0.0;
    double sumY = 0.0;
    for (std::size_t i = 0; i < x.Count(); ++i) {
      sumX += ground(std::fabs(x[i] - maxY));
    }
    for (std::size_t i = 0; i < y.Count(); ++i) {
      sumY += ground(std::fabs(y[i] - minX));
    }
    result = std::max(sumX, sumY);
  }
  return Total(groundType, result);
}

template <typename T, typename TDistance>
double cDTW<T, TDistance>::ComputeLB_Kim(const cDescriptorObject& a,
                                         const cDescriptorObject& b) const {
  const cSeries seriesA = SeriesOf(a, true);
  const cSeries seriesB = SeriesOf(b, true);
  const internal::cValues<T>& x = seriesA.mValues;
  const internal::cValues<T>& y = seriesB.mValues;
  if (x.Count() == 0 || y.Count() == 0) {
    return 0.0;
  }
  double minX = x[0], maxX = x[0], minY = y[0], maxY = y[0];
  for (std::size_t i = 1; i < x.Count(); ++i) {
    minX = std::min<double>(minX, x[i]);
    maxX = std::max<double>(maxX, x[i]);
  }
  for (std::size_t i = 1; i < y.Count(); ++i) {
    minY = std::min<double>(minY, y[i]);
    maxY = std::max<double>(maxY, y[i]);
  }
  const double first = std::fabs(static_cast<double>(x[0]) - static_cast<double>(y[0]));
  const double last = std::fabs(static_cast<double>(x[x.Count() - 1]) -
                                static_cast<double>(y[y.Count() - 1]));
  // Each gap is the difference of one aligned pair at least.
  const double gap = std::max({first, last, std::fabs(maxX - maxY), std::fabs(minX - minY)});
  const std::int32_t groundType = mOptions.mGroundDistanceType;
  return Total(groundType, Ground(groundType, gap));
}

template <typename T, typename TDistance>
std::unique_ptr<iDistance> cDTW<T, TDistance>::Clone() const {
  auto clone = std::make_unique<cDTW>(mOptions);
  clone->mEarlyTermination = mEarlyTermination;
  clone->mThreshold = mThreshold;
  return clone;
}

template class cDTW<float, double>;
template class cDTW<int, double>;

}  // namespace QEL::Index
