/*
 * Measures how peptide distances and masses are distributed and how well the distances obey metric
 * inequalities, instead of running a search. The distance experiments take a set of peptides from
 * the FASTA source, build one distance from LP and evaluate pairs of that set; the mass experiment
 * reads the whole source and needs no distance. Histogram and inequality test share SampleObjects
 * for the random choice and cPairDistances for the parallel rows, then tally on the calling
 * thread, which keeps the output in order. Settings are read from LP, so it must be set before any
 * of them starts, and each experiment finishes by ending the process.
 */
#include "app/experiments.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "distances/sp_modifier.h"
#include "distances/trigen.h"
#include "foundation/fatal.h"
#include "foundation/random.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

using QEL::Fatal;
using QEL::Format;
using QEL::Index::cDescriptorObject;
using QEL::Index::iDistance;
using QEL::Index::TriGen::cFractionalPowerModifier;
using QEL::Index::TriGen::cSPModifier;
using QEL::Index::TriGen::cTriGen;

namespace {

// One bucket for each hundredth from 0.00 to 0.99, and a last one that takes 1.00 and everything
// above it.
constexpr int kHistogramBuckets = 101;  // distances 0.00 to 1.00 in steps of 0.01

// The experiment's output is complete: end the run with exit code 0.
[[noreturn]] void EndExperiment() {
  // Results go out through both std::cout and C stdio, so both are flushed. std::exit does not
  // unwind the stack: locals of the caller are not destroyed, which is why the experiments with
  // large samples close an inner block before calling this.
  std::cout.flush();
  std::fflush(stdout);
  std::exit(0);
}

// The distance of `distanceType`, initialised with LP as every experiment uses it.
std::unique_ptr<cMassSpecDistance> MakeDistance(const cFastaSource& source,
                                                const cSPModifier* modifier) {
  std::unique_ptr<iDistance> made = QEL::Index::cDistanceFactory::ConstructDistance(
      GetMassSpecDistanceId(LP->distanceType.value));
  // Ownership moves in three steps: cast, release, wrap. Between release and the new unique_ptr
  // nothing can throw, so the object always has an owner to delete it.
  auto* distance = dynamic_cast<cMassSpecDistance*>(made.get());
  assert(distance != nullptr);
  made.release();
  std::unique_ptr<cMassSpecDistance> owned(distance);
  owned->Init(*LP, source.GetResidues(), modifier, LP->distanceWeight.value);
  return owned;
}

// A ratio for the report lines; 0 when nothing was counted.
double Share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Raises a load count to the sample size, as the histogram and the triangle test do.
void RaiseLoadCount(intParameter& load, const intParameter& randomSet, const char* message) {
  // The parameter is taken by reference, so the raised value is stored in LP itself and the
  // SampleObjects call that follows reads it from there. With 500 to load and 1000 to draw, both
  // become 1000.
  if (load.value < randomSet.value) {
    load.value = randomSet.value;
    std::cout << message << std::endl;
  }
}

// The distances d(sample[j], sample[i]) of the pairs j < i of a sample, one row j at a time,
// computed on every core on clones of the distance.
class cPairDistances {
 public:
  // The sample is held by reference and has to outlive this object. Clones are made lazily, one
  // for each thread that takes part, so the prototype must stay alive as well.
  cPairDistances(const iDistance& prototype, const std::vector<cDescriptorObject>& sample)
      : mClones([&prototype] { return prototype.Clone(); }), mSample(sample) {}

  // row[i] := d(sample[j], sample[i]) for every i in (j, n).
  void ComputeRow(std::size_t j, double* row) {
    const std::size_t n = mSample.size();
    // The last row has no pairs. Returning here also covers an empty sample.
    if (j + 1 >= n) {
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(j + 1, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        // Each thread computes on its own clone, so any scratch state inside a
                        // distance is not shared. The threads write different elements of row,
                        // hence no lock is needed.
                        iDistance& distance = *mClones.local();
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          row[i] = distance.Compute(mSample[j], mSample[i]);
                        }
                      });
  }

 private:
  tbb::enumerable_thread_specific<std::unique_ptr<iDistance>> mClones;
  const std::vector<cDescriptorObject>& mSample;
};

// Turns a failed allocation into a one-line message that names the table and its size. The
// elements start at zero, which the counters rely on.
template <typename T>
std::vector<T> AllocateOrFail(std::size_t n, const char* what) {
  try {
    return std::vector<T>(n);
  } catch (const std::bad_alloc&) {
    Fatal(Format("Out of memory: %s of %zu entries.", what, n));
  }
}

// The triangle inequality with slack kappa for the three sides; a NaN side fails.
bool IsTriangle(double a, double b, double c, double kappa) {
  // All three sides have to be tested, since any of them may be the longest. Sides 0.2, 0.3 and
  // 0.6 fail with kappa 0.05 (0.6 > 0.55) and pass with kappa 0.2 (0.6 <= 0.7). Comparisons with
  // NaN are false, so such a triple counts as a violation.
  return a <= b + c + kappa && b <= a + c + kappa && c <= a + b + kappa;
}

// The Ptolemaic inequality with slack kappa for the three products of opposite sides.
bool IsPtolemaic(double a, double b, double c, double kappa) {
  return a + b + kappa >= c && c + b + kappa >= a && a + c + kappa >= b;
}

}  // namespace

// Works in two passes: first the positions are drawn without touching the source, then the source
// is read once from its start and the objects at those positions are kept. Reading stops at the
// highest position drawn.
void SampleObjects(cFastaSource& source, std::vector<cDescriptorObject>& sample,
                   const intParameter& countSetting, int wanted) {
  const int count = std::max(countSetting.value, 0);
  // With wanted no larger than count, the drawing loop below can finish; otherwise it would look
  // for more distinct positions than exist.
  wanted = std::clamp(wanted, 0, count);
  QEL::cUniformRandomGenerator random(/*fromTime=*/true);
  std::vector<int> positions;
  positions.reserve(static_cast<std::size_t>(wanted));
  std::unordered_set<int> drawn;
  while (static_cast<int>(positions.size()) < wanted) {
    const int position = static_cast<int>(random.GetNext() * count);
    // A repeated position is drawn again, as is one that lands on count itself. The closer wanted
    // is to count, the more draws are thrown away.
    if (position < count && drawn.insert(position).second) {
      positions.push_back(position);
    }
  }
  // The source is only read forwards, so the positions must be ascending. For positions 2 and 5
  // the loop below reads the objects 0 to 5 and keeps two of them.
  std::sort(positions.begin(), positions.end());

  sample.clear();
  sample.reserve(positions.size());
  source.Rewind(LP);
  cDescriptorObject object;
  for (const int position : positions) {
    // Ids count the peptides from 0, so the object at a position carries it as its id.
    do {
      object.Resize(kPeptidePayloadSize);
      source.GetNext(&object);
      if (source.mEndOfSource) {
        Fatal(Format("Too many objects! (%s = %d, but the database gives %u peptides)",
                     countSetting.Key(), countSetting.value, source.GetNextId()));
      }
    } while (object.Id() != position);
    sample.push_back(object);
  }
}

void RunPrecursorMassExperiment(cFastaSource& source) {
  std::cout << "PRECURSOR MASS" << std::endl;
  const int points = LP->precursorMaxPoints.value;
  if (points < 1) {
    Fatal(Format("Invalid setting precursorMaxPoints = %d: the precursor-mass histogram needs at "
                 "least one bucket.",
                 points));
  }
  const float maxMass = LP->pepMaxMass.value;
  // Written as a negated comparison so that a NaN is refused too; maxMass <= 0 would let it
  // through.
  if (!(maxMass > 0.0f) || std::isinf(maxMass)) {
    Fatal(Format("Invalid setting pepMaxMass = %g: the precursor-mass histogram needs a positive "
                 "maximum peptide mass.",
                 static_cast<double>(maxMass)));
  }
  // The extra bucket receives a mass equal to pepMaxMass. The cast comes before the addition, so
  // the largest int value of points does not overflow.
  std::vector<std::uint64_t> counters =
      AllocateOrFail<std::uint64_t>(static_cast<std::size_t>(points) + 1, "precursor-mass histogram");
  // With pepMaxMass 5000 and 100 points the width is 50: a mass of 1234 gives 24.68 and falls into
  // bucket 24, and a mass of 5000 falls into bucket 100.
  const float width = maxMass / static_cast<float>(points);

  source.Rewind(LP);
  cDescriptorObject object;
  for (;;) {
    object.Resize(kPeptidePayloadSize);
    source.GetNext(&object);
    if (source.mEndOfSource) {
      break;
    }
    const double mass = cPeptide::FromPayload(object.Data()).GetMass();
    // The digestion keeps every mass within [0, pepMaxMass]: the bucket is at most points.
    const double bucket = mass / static_cast<double>(width);
    // The width is a rounded float, so the quotient may come out slightly off at the upper end;
    // the minimum keeps it inside the table. A negative or NaN quotient goes to bucket 0 without
    // being cast to an unsigned type.
    const std::size_t index =
        bucket >= 0.0 ? std::min(static_cast<std::size_t>(bucket), counters.size() - 1) : 0;
    ++counters[index];
  }
  for (int i = 0; i <= points; ++i) {
    // The label is the lower edge of the bucket cut to a whole number, so neighbouring buckets
    // narrower than 1 can print the same label.
    std::cout << static_cast<int>(static_cast<float>(i) * width) << ' ' << counters[i]
              << std::endl;
  }
  std::cout << "Peptides generated: " << source.GetNextId() << std::endl;
  EndExperiment();
}

void RunTriGenExperiment(cFastaSource& source, int sampleSize, int tripletCount,
                         float anomalousFraction) {
  std::cout << "TRIGEN" << std::endl;
  {
    // No modifier is applied here, because TriGen itself looks for the weight of one and needs the
    // plain distances.
    const std::unique_ptr<cMassSpecDistance> distance = MakeDistance(source, nullptr);
    // Negative sizes become 0 before the cast; cast directly, -1 would turn into 4294967295.
    const auto wanted = static_cast<std::uint32_t>(std::max(sampleSize, 0));
    // No room taken for `wanted` up front: it may be far beyond the peptides there are.
    std::vector<cDescriptorObject> objects;
    source.Rewind(LP);
    cDescriptorObject object;
    for (std::uint32_t n = 0; n < wanted; ++n) {
      object.Resize(kPeptidePayloadSize);
      source.GetNext(&object);
      if (source.mEndOfSource) {
        Fatal(Format("TriGen: Not enough objects. (trigenSampleSize = %d, but the database gives "
                     "%u peptides)",
                     sampleSize, source.GetNextId()));
      }
      objects.push_back(object);
    }

    cFractionalPowerModifier fractionalPower(0.0);
    const std::vector<cSPModifier*> bases = {&fractionalPower};
    cTriGen trigen(cTriGen::kTriGen, objects, wanted,
                   static_cast<std::uint32_t>(std::max(tripletCount, 0)), /*k=*/2,
                   anomalousFraction, /*weightFunction=*/0, distance.get(), bases, stdout);
    // Eleven runs over the same objects, with tolerances from 0.00 to 0.10. The tolerance is built
    // by repeated addition, so its later values carry tiny rounding errors.
    double t = 0.0;
    for (int step = 0; step <= 10; ++step) {
      if (step > 0) {
        t += 0.01;
      }
      // Run overwrites this variable, so it gets a fresh copy of t in each step. Passing t itself
      // would make the next tolerance depend on the last error reached.
      double error = t;  // in: the tolerance; out: the error reached
      std::uint32_t baseIndex = 0;
      double idim = 0.0;
      double bof = 0.0;
      const cSPModifier* result = trigen.Run(nullptr, &error, &baseIndex, &idim, &bof,
                                             /*weighted=*/0, /*useBOF=*/0, /*bofK=*/2,
                                             /*verbose=*/true);
      if (result != nullptr) {
        std::printf("\n\nResult: fractional Power Modifier, w = %f\n", result->mWeight);
        std::printf("\nError: %f  CW: %f  IDim: %f \n", error, result->mWeight, idim);
      } else {
        std::printf("\nDesired modification not found (err:)");
      }
      std::fflush(stdout);
    }
  }
  EndExperiment();
}

void RunHistogramExperiment(cFastaSource& source) {
  std::cout << "HISTOGRAM" << std::endl;
  RaiseLoadCount(LP->histogramLoadObjects, LP->histogramRandomSet,
                 "The histogramLoadObjects has been resized to histogramRandomSet.");
  {
    std::vector<cDescriptorObject> sample;
    SampleObjects(source, sample, LP->histogramLoadObjects, LP->histogramRandomSet.value);
    std::cout << std::endl;
    const cFractionalPowerModifier modifier(LP->distanceModifier.value);
    const std::unique_ptr<cMassSpecDistance> distance = MakeDistance(source, &modifier);

    const std::size_t n = sample.size();
    std::uint64_t buckets[kHistogramBuckets] = {};
    std::uint64_t dimensions = 0;
    const std::uint64_t ionSeries = LP->ionTypes.value == 2 ? 2 : 1;
    cPairDistances pairs(*distance, sample);
    // A single row is kept instead of the full matrix, so memory grows with n and not with its
    // square. It is reused for every j: elements up to j still hold older values, and the loop
    // below therefore starts at j + 1.
    std::vector<double> row = AllocateOrFail<double>(n, "distance row");
    for (std::size_t j = 0; j < n; ++j) {
      if (j % 100 == 0) {
        std::cout << j << ' ' << std::flush;
      }
      pairs.ComputeRow(j, row.data());
      for (std::size_t i = j + 1; i < n; ++i) {
        const double scaled = row[i] * 100.0;
        if (std::isnan(scaled)) {
          // Casting a NaN to an integer is undefined. The skipped pair is missing from the total
          // as well, so percentages refer to the pairs counted.
          continue;  // no bucket for it
        }
        // The fraction is cut, not rounded: 0.376 gives 37.6 and bucket 37. A distance of 1.7 ends
        // in bucket 100, and a negative one in bucket 0.
        const double bucket = std::clamp(scaled, 0.0, static_cast<double>(kHistogramBuckets - 1));
        ++buckets[static_cast<unsigned>(bucket)];
      }
      const cPeptide peptide = cPeptide::FromPayload(sample[j].Data());
      // GetEnd is the last residue and not one past it, so the difference is one less than the
      // length: a peptide of 10 residues adds 9, or 18 when the factor is 2.
      dimensions += (peptide.GetEnd() - peptide.GetBegin()) * ionSeries;
    }
    std::cout << std::endl << "Histogram: " << std::endl;

    std::uint64_t total = 0;
    for (const std::uint64_t bucket : buckets) {
      total += bucket;
    }
    for (int k = 0; k < kHistogramBuckets; ++k) {
      const double start = static_cast<float>(k) / 100.0f;
      if (LP->normalizeHistogram.value != 0) {
        std::cout << Format("%.2f %.2f\n", start, Share(buckets[k], total) * 100.0);
      } else {
        std::cout << Format("%.2f ", start) << buckets[k] << '\n';
      }
    }
    const float average =
        n == 0 ? 0.0f : static_cast<float>(dimensions) / static_cast<float>(n);
    std::cout << "Average dimension: " << average << std::endl;
  }
  EndExperiment();
}

// Visits every triple or quadruple of the sample once, with ascending indices. The work grows
// steeply with the sample: 100 peptides make 161700 triples but 3921225 quadruples.
void RunTriangleTest(cFastaSource& source) {
  std::cout << "TRIANGLE TEST" << std::endl;
  RaiseLoadCount(LP->triangleLoadObjects, LP->triangleRandomSet,
                 "The triangleLoadObjects has been resized to triangleRandomSet.");
  const bool ptolemaic = LP->ptolemaic.value != 0;
  std::size_t n = 0;
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  {
    std::vector<cDescriptorObject> sample;
    SampleObjects(source, sample, LP->triangleLoadObjects, LP->triangleRandomSet.value);
    std::cout << std::endl;
    n = sample.size();
    const cFractionalPowerModifier modifier(LP->distanceModifier.value);
    const std::unique_ptr<cMassSpecDistance> distance = MakeDistance(source, &modifier);
    const double kappa = LP->triangleKappa.value;

    std::ofstream bad;
    const std::string& badPath = LP->wrongTrianglesFile.value;
    const bool storeBad = LP->storeBadTriangles.value != 0;
    if (storeBad) {
      // Opened before any distance is computed, so a path that cannot be written ends the run
      // before the long part starts.
      bad.open(badPath, std::ios::out | std::ios::trunc);
      if (!bad.is_open()) {
        Fatal(Format("Could not create the wrong-triangles file '%s'.", badPath.c_str()));
      }
      // More than the 17 digits a double needs, so the stored sides can be read back exactly.
      bad.precision(20);
      bad << "d(u,v)\td(u,w)\td(v,w)\td(u,v)+d(u,w)\td(u,v)+d(v,w)\td(u,w)+d(v,w)\n";
    }

    // Every tuple reads d(lo, hi) of its members, in index order: computed once, up front.
    std::vector<double> d = AllocateOrFail<double>(n * n, "distance matrix");
    cPairDistances pairs(*distance, sample);
    for (std::size_t j = 0; j < n; ++j) {
      // Row j starts at element j * n, which makes row[i] the element that at(j, i) reads. Only
      // elements above the diagonal are filled; the others stay 0 and are not read, because u < v
      // < w < x holds in the loops below.
      pairs.ComputeRow(j, d.data() + j * n);
    }
    const auto at = [&d, n](std::size_t lo, std::size_t hi) { return d[lo * n + hi]; };

    for (std::size_t u = 0; u < n; ++u) {
      if (!ptolemaic) {
        for (std::size_t v = u + 1; v < n; ++v) {
          const double a = at(u, v);
          for (std::size_t w = v + 1; w < n; ++w) {
            const double b = at(u, w);
            const double c = at(v, w);
            if (IsTriangle(a, b, c, kappa)) {
              ++yes;
            } else {
              ++no;
              if (storeBad) {
                bad << a << ' ' << b << ' ' << c << ' ' << a + b << ' ' << a + c << ' ' << b + c
                    << '\n';
              }
            }
          }
        }
      } else {
        for (std::size_t v = u + 1; v < n; ++v) {
          for (std::size_t w = v + 1; w < n; ++w) {
            for (std::size_t x = w + 1; x < n; ++x) {
              // Four points split into two pairs in three ways, and each product takes one split.
              // For a unit square the products are 1, 1 and 2, the last from the diagonals, which
              // is the limiting case 1 + 1 = 2.
              const double a = at(u, v) * at(w, x);
              const double b = at(v, w) * at(u, x);
              const double c = at(u, w) * at(v, x);
              if (IsPtolemaic(a, b, c, kappa)) {
                ++yes;
              } else {
                ++no;
              }
            }
          }
        }
      }
      // The counts are running totals over all rows so far, so the last of these lines already
      // shows the final share.
      std::cout << Format("outer loop: %i, yes: ", static_cast<int>(u)) << yes << ", no: " << no
                << (ptolemaic ? ", Q-error: " : ", T-error: ") << Format("%f", Share(no, no + yes))
                << std::endl;
    }
    if (storeBad) {
      // Closing writes out what is still buffered, so the stream state is checked only afterwards;
      // a full disk may show up no earlier than here.
      bad.close();
      if (bad.fail()) {
        Fatal(Format("Writing the wrong-triangles file '%s' failed.", badPath.c_str()));
      }
    }
  }
  std::cout << Format("Randomly selected objects: %i\n", static_cast<int>(n))
            << (ptolemaic ? 'Q' : 'T') << Format("-error: %f\n", Share(no, no + yes))
            << std::flush;
  EndExperiment();
}
