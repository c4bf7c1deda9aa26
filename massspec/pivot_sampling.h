#pragma once

// Pivot sampling: the pivots of the pivot table (and the PM-tree) are peptides drawn at random
// from the first peptides of the database, kept apart by a minimum distance under the primary
// mass-spectrometry distance. cFastaSource::SamplePivots (declared with the source) does it:
//
//   1. With a count of 0 nothing happens. Otherwise it prints "Sampling pivots...".
//   2. It reads a sample of `pivotsSampleSize` peptides from where the source stands (with
//      peptide recording off: the pass that follows records them), ending the process with
//      "sampleSetSize too high !" when the database holds fewer, then rewinds the source.
//   3. Its distance is the factory's for `distanceType`, initialised with the settings, the
//      residue buffer, a fractional-power modifier of weight `distanceModifier` and the weight
//      `distanceWeight`; its generator is seeded from the clock (the calendar second, which it
//      returns: a build records it, and the same second gives the same pivots again).
//   4. ChoosePivots draws the pivots; `minPivotsDistances` (a negative value taken as 0) is the
//      starting minimum, lowered in a copy: the settings record keeps the value it was given.
//   5. It prints a line end.

#include <cstdint>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/random.h"

// The ids the pivots carry before the sampled copies replace them.
inline constexpr std::int32_t kPivotIdBase = 600000000;

// Chooses count pivots (pivots is resized to count) from the sample. For pivot j it draws
// r in (0, 1) and takes sample floor(r x (sample size - 1)) (the last sample is never drawn),
// id included; the draw is rejected when Compute(pivot j, pivot m) is below the minimum for an
// earlier pivot m, and the same j is drawn again. Every 10000th rejection in a row and every
// acceptance lower the minimum by 0.001 in single precision, not below 0. Each acceptance
// prints "<j>(<rejections>;<minimum>)." with j counted from 1. NaN distances never reject.
// A minimum that single precision cannot lower (at least 16384 or so) ends the process with a
// message: the rejections could never end. The sample holds at least one object.
void ChoosePivots(const std::vector<QEL::Index::cDescriptorObject>& sample, std::uint32_t count,
                  QEL::Index::iDistance& distance, QEL::cUniformRandomGenerator& random,
                  float& minimumDistance, std::vector<QEL::Index::cDescriptorObject>& pivots);
