#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "distances/internal/distance_bases.h"
#include "foundation/distance.h"

namespace QEL::Index {

// Dynamic time warping distance of two time series, with a Sakoe-Chiba band, early abandoning
// against the index's pruning threshold and the LB_Keogh family of lower bounds. Instantiated
// for T = float (factory id 100) and T = int (id 101).
//
// Payload: consecutive values of T. With the envelope layout it holds three equal thirds: the
// series, its lower envelope and its upper envelope. With the sentinel switch a series ends at
// its first value equal to 999999.
//
// Compute returns the warping cost divided by mMaxDistance (rooted first for ground types 10
// and 20). A pair with no warping path inside the band (an empty series, or lengths further
// apart than the band allows) gives DBL_MAX, unscaled, and outside sentinel mode prints
// "[DTW - Compute] Error: the result is DBL_MAX!!!". With mEarlyTermination and a threshold of
// at least 0, a pair whose distance (as returned) exceeds mThreshold may be abandoned and gives
// DBL_MAX, silently; a pair at the threshold or below is never abandoned. The lower bounds are
// divided by mMaxDistance as Compute is, and bound Compute for every ground type.
//
// The two dynamic-programming rows live in the object and grow to the longest series seen: one
// thread per object.
template <typename T, typename TDistance = double>
class cDTW final : public internal::cParameterlessDistance {
 public:
  static constexpr T kSentinel = static_cast<T>(999999);

  struct cOptions {
    // Half-width w of the band: row i computes columns max(1, i - w) to min(i + w, |B|). The
    // default, 2^30, is no band at all.
    std::int32_t mWindow = 1 << 30;
    // 1: |a - b|; 2: (a - b)^2; 10 and 20: the same with the square root of the total.
    std::int32_t mGroundDistanceType = 1;
    bool mSentinel = false;
    bool mEnvelope = false;
  };

  cDTW() = default;
  explicit cDTW(const cOptions& options) : mOptions(options) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // Bound types: 10 LB_Keogh, 11 LB_Varik, 12 LB_MinMax, 13 LB_Kim, 14 LB_MinMax for ground
  // type 20 only (else 0); any other type gives 0 (no bound). Divided by mMaxDistance, except
  // -1.0 (no bound).
  double ComputeLowerBound(const cDescriptorObject& a, const cDescriptorObject& b,
                           std::uint32_t boundType) override;
  bool IsCompatible(const cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  // Copies the options, mEarlyTermination and mThreshold; the divisor starts at 1.0.
  std::unique_ptr<iDistance> Clone() const override;

  // Envelope bounds: -1.0 (no bound) without the envelope layout or for series of different
  // lengths. Root of the summed squared envelope excess for ground types 1 and 20; LB_Varik for
  // 2 and 10, where that root could exceed the distance.
  double ComputeLB_Keogh(const cDescriptorObject& a, const cDescriptorObject& b) const;
  // The envelope excess summed with the ground distance; rooted for ground types 10 and 20.
  double ComputeLB_Varik(const cDescriptorObject& a, const cDescriptorObject& b) const;
  // From the extremes of both series (cut at the sentinel): each value's distance to the other
  // series' range, charged as the ground distance charges it, summed, then rooted for ground
  // types 10 and 20; 0 for an empty series.
  double ComputeLB_MinMax(const cDescriptorObject& a, const cDescriptorObject& b) const;
  // Largest gap between the first, last, largest and smallest values, charged as the ground
  // distance charges one pair, rooted for ground types 10 and 20; 0 for an empty series.
  double ComputeLB_Kim(const cDescriptorObject& a, const cDescriptorObject& b) const;

  const cOptions& Options() const { return mOptions; }

 private:
  struct cSeries;
  cSeries SeriesOf(const cDescriptorObject& object, bool cutAtSentinel) const;
  // Hands add() the excess of each value of A over B's envelope; false without the envelope
  // layout or for series of different lengths.
  template <typename TAdd>
  bool SumEnvelopeExcess(const cDescriptorObject& a, const cDescriptorObject& b, TAdd add) const;
  template <bool kSquared, bool kEarly>
  double Warp(const cSeries& x, const cSeries& y, double threshold, bool& abandoned);

  cOptions mOptions;
  std::vector<double> mRows;           // two rows of |B| + 1 cells
  std::vector<double> mColumnMinimum;  // per column, for early abandoning
};

}  // namespace QEL::Index
