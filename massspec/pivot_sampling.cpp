/*
 * Reads a sample of peptides from the source, rewinds it, and draws pivots from that sample at
 * random, refusing draws that lie too near to a pivot already chosen. SamplePivots prepares the
 * sample, the generator and the distance, and ChoosePivots runs the rejection loop with them. The
 * minimum distance only goes down during that loop, which is what lets it end. Settings that
 * cannot work, such as a sample larger than the database, end the process through QEL::Fatal.
 */
#include "massspec/pivot_sampling.h"

#include <cassert>
#include <cstdio>
#include <ctime>
#include <memory>

#include "distances/sp_modifier.h"
#include "foundation/fatal.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

using QEL::Index::cDescriptorObject;

namespace {

constexpr float kMinimumStep = 0.001f;
// From a minimum of 0.5 and with no acceptance at all, 0 is reached after about 500 steps, or five
// million rejections.
constexpr std::uint32_t kRejectionsPerStep = 10000;

void PrintText(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The minimum less one step, in single precision, never below 0.
float Lowered(float minimum) {
  // Zero, negative values and NaN come back unchanged; 0.0005 passes this test and is then clamped
  // to 0.
  if (!(minimum > 0.0f)) {
    return minimum;
  }
  const float lowered = minimum - kMinimumStep;
  return lowered > 0.0f ? lowered : 0.0f;
}

}  // namespace

void ChoosePivots(const std::vector<cDescriptorObject>& sample, std::uint32_t count,
                  QEL::Index::iDistance& distance, QEL::cUniformRandomGenerator& random,
                  float& minimumDistance, std::vector<cDescriptorObject>& pivots) {
  assert(!sample.empty());
  // Near 40000 neighbouring floats are 1/256 apart, so 40000 - 0.001 rounds back to 40000 and no
  // number of steps would lower it.
  if (minimumDistance > 0.0f && Lowered(minimumDistance) == minimumDistance) {
    QEL::Fatal(
        QEL::Format("minPivotsDistances %f is too large: lowering it by %g never changes "
                    "it, so the pivot sampling could not end.",
                    static_cast<double>(minimumDistance), static_cast<double>(kMinimumStep)));
  }
  pivots.resize(count);
  const std::size_t last = sample.size() - 1;
  std::uint32_t rejections = 0;
  // j moves on only when a draw is accepted; a rejected slot is overwritten by the next draw.
  for (std::uint32_t j = 0; j < count;) {
    const double r = random.GetNext();
    // The cast drops the fraction: with 5 samples last is 4, and r = 0.9 gives 3.6, so sample 3. A
    // sample stays available after it was drawn.
    pivots[j] = sample[static_cast<std::size_t>(r * static_cast<double>(last))];
    bool rejected = false;
    // The first pivot has none to be compared with and is accepted at once; later draws stop at
    // the first pivot that is too near.
    for (std::uint32_t m = 0; m < j && !rejected; ++m) {
      rejected = distance.Compute(pivots[j], pivots[m]) < static_cast<double>(minimumDistance);
    }
    if (rejected) {
      ++rejections;
      if (rejections % kRejectionsPerStep == 0) {
        minimumDistance = Lowered(minimumDistance);
      }
      continue;
    }
    ++j;
    // Printed before the reset and the lowering, so it shows the rejections and the minimum under
    // which this pivot passed.
    std::printf("%u(%u;%f).", j, rejections, static_cast<double>(minimumDistance));
    std::fflush(stdout);
    rejections = 0;
    minimumDistance = Lowered(minimumDistance);
  }
}

std::optional<std::int32_t> cFastaSource::SamplePivots(spectrometrySettings* settings,
                                                       std::uint32_t count,
                                                       std::vector<cDescriptorObject>& pivots) {
  if (count == 0) {
    return std::nullopt;
  }
  PrintText("Sampling pivots...");
  const int sampleSize = settings->pivotsSampleSize.value;
  if (sampleSize < 1) {
    QEL::Fatal(QEL::Format("pivotsSampleSize %d: pivots are drawn from at least one peptide.",
                           sampleSize));
  }
  // The pass that follows the rewind records the sampled peptides in their proteins.
  const bool record = mRecordPeptides;
  mRecordPeptides = false;
  // Grown as peptides come: a sample size beyond the database ends the run, not its memory.
  std::vector<cDescriptorObject> sample;
  cDescriptorObject peptide;
  for (int n = 0; n < sampleSize; ++n) {
    peptide.Resize(kPeptidePayloadSize);
    GetNext(&peptide);
    // Id -1 marks the end of the source; n is then the number of peptides it gave.
    if (peptide.Id() == -1) {
      QEL::Fatal(QEL::Format("sampleSetSize too high ! (pivotsSampleSize = %d, but the database "
                             "gives %d peptides)",
                             sampleSize, n));
    }
    sample.push_back(peptide);
  }
  // Without the flag the next pass would not record peptides, and without the rewind it would
  // start after the sampled ones.
  mRecordPeptides = record;
  Rewind(settings);

  // The calendar second, as the time-seeded generator takes it; returned so that the build can
  // name it.
  const auto seed = static_cast<std::int32_t>(std::time(nullptr));
  QEL::cUniformRandomGenerator random(seed);
  std::unique_ptr<QEL::Index::iDistance> distance = QEL::Index::cDistanceFactory::ConstructDistance(
      GetMassSpecDistanceId(settings->distanceType.value));
  auto* massSpec = dynamic_cast<cMassSpecDistance*>(distance.get());
  assert(massSpec != nullptr);
  const QEL::Index::TriGen::cFractionalPowerModifier modifier(settings->distanceModifier.value);
  // Init supplies the settings, residues and modifier, so it has to come before ChoosePivots calls
  // Compute.
  massSpec->Init(*settings, GetResidues(), &modifier, settings->distanceWeight.value);

  pivots.assign(count, cDescriptorObject());
  for (std::uint32_t j = 0; j < count; ++j) {
    pivots[j].Resize(kPeptidePayloadSize);
    pivots[j].SetId(kPivotIdBase + static_cast<std::int32_t>(j));
  }
  // Lowered while it draws, in this copy only: the settings stay as the run was given them.
  float minimum = settings->minPivotsDistances.value;
  if (minimum < 0.0f) {
    minimum = 0.0f;
  }
  ChoosePivots(sample, count, *distance, random, minimum, pivots);
  PrintText("\n");
  return seed;
}
