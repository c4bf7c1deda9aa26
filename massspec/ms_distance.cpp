/*
 * Scores how far apart two mass spectra are, generating a theoretical spectrum first wherever an
 * input is a peptide. Init checks the settings a formula would divide by or index with, then keeps
 * a private copy of them. Compute and ComputeModified turn both inputs into views held in the
 * object, reduce those to plain sides and hand them to the Evaluate of the derived class. The
 * formulas rest on one two-pointer walk over ascending peak masses, in a consuming and a
 * non-consuming form. Because the views are overwritten by the next call, Init must come first and
 * calls on one object must not overlap.
 */
#include "massspec/ms_distance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "foundation/fatal.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::iDistance;
using QEL::Index::TriGen::cSPModifier;

// pi/2 rounded to single precision and widened: the angle's divisor.
constexpr double kHalfPi = static_cast<double>(static_cast<float>(1.5707963267948966));

// Callers carry on after this call as if the setting were valid, with no return of their own, so
// it relies on Fatal ending the process.
[[noreturn]] void RefuseSetting(const char* key, const std::string& value,
                                const char* requirement) {
  QEL::Fatal(QEL::Format("Invalid setting %s = %s: %s.", key, value.c_str(), requirement));
}

std::string Text(float value) { return QEL::Format("%g", static_cast<double>(value)); }
std::string Text(int value) { return QEL::Format("%d", value); }

// |x - y| in f64, or 0 within the tolerance.
inline double ThresholdedDifference(float x, float y, double tolerance) {
  const double difference = std::fabs(static_cast<double>(x) - static_cast<double>(y));
  // An exact 0.0 is the signal for a match, which the walks test with ==. A difference equal to
  // the tolerance still counts as a match.
  return difference > tolerance ? difference : 0.0;
}

// Moves from peak j of y towards the peak nearest to x while the thresholded difference strictly
// falls; returns the difference at the stop and leaves its index in k. Both spectra ascend, so
// the walk stops at the nearest peak, or at the first within the tolerance.
inline double WalkTo(float x, const cMassSpecDistance::cSide& y, std::uint32_t j, double t,
                     std::uint32_t& k) {
  // Needs j < y.count, because the first peak is read before any bound is checked; callers guard
  // against empty spectra. With x = 100 and y = 90, 99, 105 from j = 0, the differences run 10, 1,
  // 5, so the walk stops at k = 1 and returns 1.
  double d = ThresholdedDifference(x, y.masses[j], t);
  k = j;
  while (k + 1 < y.count) {
    const double next = ThresholdedDifference(x, y.masses[k + 1], t);
    // An equal difference also stops the walk. Inside the tolerance successive peaks all give 0,
    // so the lowest matching peak is taken and the later ones stay free for the next peak of x.
    if (!(next < d)) {
      break;
    }
    ++k;
    d = next;
  }
  return d;
}

// The consuming peak walk: each peak of b matches at most one peak of a. onMatch(i, k) sees
// every matching pair; returns the number of matches.
template <typename OnMatch>
std::uint32_t ConsumingWalk(const cMassSpecDistance::cSide& a, const cMassSpecDistance::cSide& b,
                            double t, OnMatch&& onMatch) {
  std::uint32_t matched = 0;
  std::uint32_t j = 0;
  // The walk ends as soon as b is used up, which also keeps the start index passed to WalkTo in
  // range. The total therefore exceeds neither count.
  for (std::uint32_t i = 0; i < a.count && j < b.count; ++i) {
    std::uint32_t k = 0;
    const double d = WalkTo(a.masses[i], b, j, t, k);
    if (d == 0.0) {
      onMatch(i, k);
      ++matched;
      // The matched peak is spent. With t = 0.5, a = 100, 100.3 and b = 100.1, the first peak of a
      // takes the only peak of b and the count stays at 1.
      j = k + 1;
    } else {
      // Without a match the peak at k stays available, since the next, heavier peak of a may still
      // reach it: with t = 0.5 and b = 100.6, a peak at 100 misses and one at 101 matches.
      // Restarting from k rather than 0 keeps the walk linear and is possible because a ascends.
      j = k;
    }
  }
  return matched;
}

std::uint32_t CountMatches(const cMassSpecDistance::cSide& a, const cMassSpecDistance::cSide& b,
                           double t) {
  return ConsumingWalk(a, b, t, [](std::uint32_t, std::uint32_t) {});
}

// The directed Hausdorff cost of x against y over the non-consuming walk: several peaks of x
// may end on one peak of y. With hpMatch the sum is also divided by matched + 1.
double DirectedHausdorff(const cMassSpecDistance::cSide& x, const cMassSpecDistance::cSide& y,
                         double t, const cHausdorffCost& cost, bool hpMatch) {
  // x.count is the divisor and y.masses[0] is read, so neither side may be empty. If x has 4
  // peaks, 3 of them matched and the last costing 2, the result is 2 / 4 = 0.5, or 2 / (4 x 4) =
  // 0.125 with hpMatch.
  double sum = 0.0;
  std::uint32_t matched = 0;
  std::uint32_t j = 0;
  for (std::uint32_t i = 0; i < x.count; ++i) {
    std::uint32_t k = 0;
    const double d = WalkTo(x.masses[i], y, j, t, k);
    if (d == 0.0) {
      ++matched;
    } else {
      // Cost expects a distance beyond the tolerance, which the branch guarantees: WalkTo returns
      // either 0 or a difference above t.
      sum += cost.Cost(d, t);
    }
    // Set after a match as well, so the same peak of y can serve the next peak of x; this is the
    // difference from ConsumingWalk.
    j = k;
  }
  const double n = static_cast<double>(x.count);
  return hpMatch ? sum / (n * (static_cast<double>(matched) + 1.0)) : sum / n;
}

// max(dir(A, B), dir(B, A)), before the norm.
double Hausdorff(const cMassSpecDistance::cSide& a, const cMassSpecDistance::cSide& b, double t,
                 const cHausdorffCost& cost, bool hpMatch) {
  const double forward = DirectedHausdorff(a, b, t, cost, hpMatch);
  const double backward = DirectedHausdorff(b, a, t, cost, hpMatch);
  // Both directions are computed, so swapping a and b does not change the result, unlike the
  // formulas built on ConsumingWalk.
  return std::max(forward, backward);
}

// The spectral angle theta in radians; matched never exceeds either count.
double Theta(std::uint32_t matched, std::uint32_t nA, std::uint32_t nB) {
  // The product is formed in 64 bits because two 32-bit counts can overflow 32 bits. Both counts
  // must be above 0. With matched at most the smaller count, the quotient stays within acos's
  // domain: 3 matches between 4 and 9 peaks give acos(3 / 6) = pi/3.
  const double product = static_cast<double>(static_cast<std::uint64_t>(nA) * nB);
  return std::acos(matched / std::sqrt(product));
}

// The precursor excess P in daltons: 0 within the tolerance, else |MA - MB|. The tolerance is in
// daltons, or with `precursorUnits` 0 in ppm of the larger mass (computed in f32).
template <typename Parameters>
double PrecursorTerm(double ma, double mb, const Parameters& p) {
  // Beyond the tolerance the whole difference is returned, not just the part above it. With a
  // tolerance of 10 ppm, masses 1000 and 1000.5 allow about 0.01 Da, so the result is 0.5.
  const double delta = std::fabs(ma - mb);
  float tolerance = p.precursorMassTolerance;
  if (p.precursorUnits == 0) {
    tolerance = tolerance * std::max(static_cast<float>(ma), static_cast<float>(mb)) * 0.000001f;
  }
  return delta <= static_cast<double>(tolerance) ? 0.0 : delta;
}

// (1 - w) x P / pepMaxMass + spectral, 1 - w in f32; never below 0 (a weight above 1).
template <typename Parameters>
double WithPrecursor(float weight, double precursorTerm, double spectral, const Parameters& p) {
  // The caller passes `spectral` already multiplied by the weight, and Init has made sure
  // pepMaxMass is positive. With weight 0.4, P = 500, pepMaxMass = 5000 and spectral 0.2 the value
  // is 0.6 x 0.1 + 0.2 = 0.26. There is no upper clamp.
  const double value = static_cast<double>(1.0f - weight) * precursorTerm /
                           static_cast<double>(p.pepMaxMass) +
                       spectral;
  return std::max(0.0, value);
}

double Clamp01(double value) { return std::min(1.0, std::max(0.0, value)); }

// 1 - H over the consuming walk, counting one ion per matching pair by the label of the
// theoretical side (both theoretical: only equal labels). Two measured spectra are refused.
double HyperscoreDistance(const cMassSpecDistance::cSide& a, const cMassSpecDistance::cSide& b,
                          double t, double normaliser) {
  // Without a theoretical side there are no ion labels to count by, so this is checked before the
  // walk starts.
  if (a.theoretical == nullptr && b.theoretical == nullptr) {
    QEL::Fatal("Spectral library search is not supported.");
  }
  std::uint32_t nb = 0;
  std::uint32_t ny = 0;
  // Returning early from the callback leaves a pair uncounted, but the walk has still consumed its
  // peak of b.
  ConsumingWalk(a, b, t, [&](std::uint32_t i, std::uint32_t k) {
    int label = 0;
    if (a.theoretical != nullptr && b.theoretical != nullptr) {
      label = a.theoretical->GetIonType(i);
      if (label != b.theoretical->GetIonType(k)) {
        return;
      }
    } else if (a.theoretical != nullptr) {
      label = a.theoretical->GetIonType(i);
    } else {
      label = b.theoretical->GetIonType(k);
    }
    // Every label other than kIonLabelB is counted as a y ion.
    if (label == kIonLabelB) {
      ++nb;
    } else {
      ++ny;
    }
  });
  // Since 0! and 1! both have logarithm 0, one b and one y match alone still give distance 1. With
  // 3 y and 2 b matches and a maximum length of 11, h is (0.778 + 0.301) / 13.12, about 0.082, and
  // the distance about 0.918.
  const double h = (Log10Factorial(ny) + Log10Factorial(nb)) / normaliser;
  return Clamp01(1.0 - h);
}

void RequirePepMaxMass(const spectrometrySettings& settings) {
  // Written as a negated comparison so that a NaN is refused along with 0 and negative values.
  if (!(settings.pepMaxMass.value > 0.0f)) {
    RefuseSetting("pepMaxMass", Text(settings.pepMaxMass.value),
                  "the distances with precursor need a positive maximum peptide mass");
  }
}

double HyperscoreNormaliser(const spectrometrySettings& settings) {
  const int length = settings.maxPeptideLength.value;
  // Length 2 would give log10(1!) = 0 as the divisor. Length 3 is the smallest accepted and gives
  // 2 x log10(2), about 0.602.
  if (length <= 2) {
    RefuseSetting("maxPeptideLength", Text(length),
                  "the hyperscores need a maximum peptide length above 2");
  }
  return 2.0 * Log10Factorial(static_cast<std::uint32_t>(length - 1));
}

// 170! is about 7.3e306 and 171! no longer fits an f64. The table has one entry more than this
// number, because it starts at 0!.
constexpr std::uint32_t kLargestExactFactorial = 170;

// The clone of a distance whose Init rebuilds everything from the settings copy: the same
// class, initialised the same way when the source is (a clone is never busy).
template <typename Distance>
std::unique_ptr<iDistance> CloneByInit(const Distance& source, float weight) {
  // Init receives no modifier here, so this suits only classes that ignore it; the Hausdorff class
  // with a modifier clones itself by hand. An uninitialised source gives an uninitialised clone.
  auto clone = std::make_unique<Distance>();
  if (source.IsInitialized()) {
    clone->Init(*source.GetSettings(), source.GetProteinData(), nullptr, weight);
  }
  return clone;
}

// The weight handed to Init by the clones of the classes that ignore it.
float SettingsWeight(const cMassSpecDistance& source) {
  return source.IsInitialized() ? source.GetSettings()->distanceWeight.value : 0.0f;
}

}  // namespace

double Log10Factorial(std::uint32_t n) {
  // Built once, on the first call; initialising a function-local static is thread-safe, and the
  // table is only read afterwards.
  static const std::array<double, kLargestExactFactorial + 1> kTable = [] {
    std::array<double, kLargestExactFactorial + 1> table{};
    double product = 1.0;
    for (std::uint32_t i = 0; i <= kLargestExactFactorial; ++i) {
      if (i >= 2) {
        product *= i;
      }
      table[i] = std::log10(product);
    }
    return table;
  }();
  if (n <= kLargestExactFactorial) {
    return kTable[n];
  }
  // lgamma(n + 1) is the natural logarithm of n!, so dividing by ln 10 converts it to base 10
  // without ever forming the factorial.
  return std::lgamma(static_cast<double>(n) + 1.0) / std::log(10.0);
}

int GetMassSpecDistanceId(int type) {
  if (type < 0 || type >= spectrometrySettings::kDistanceTypeCount) {
    QEL::Fatal("No distance selected.");
  }
  // Works only while the factory ids stay consecutive and in the order of the setting: type 3
  // gives 13 + 3 = 16, the angle distance with precursor.
  return kParameterizedHausdorffDistanceId + type;
}

// --- cMassSpecDistance ---------------------------------------------------------------------

cMassSpecDistance::cMassSpecDistance() { Reset(); }

cMassSpecDistance::~cMassSpecDistance() = default;

// The derived copy constructors delegate to their default constructor and then call this, so a
// copy compiles but ends the process at run time. Clone is the way to duplicate a distance.
void cMassSpecDistance::RefuseCopy(const char* text) { QEL::Fatal(text); }

bool cMassSpecDistance::IsCompatible(const QEL::Index::cDescriptorMetadata* metadata) const {
  (void)metadata;
  return true;
}

int cMassSpecDistance::GetPeptideIonTypes() const { return mParameters.ionTypes; }

// Resets the base state only: weight, normaliser and cost table of a derived class keep their
// values until the next Init, but Compute refuses to run before that.
void cMassSpecDistance::Reset() {
  mBusy = false;
  mInitialized = false;
  mResidues = nullptr;
  mModifier.reset();
  mSettings.reset();
  mParameters = cParameters();
  ClearSpectra();
}

// The two pointers refer to the descriptors cleared here, so they are nulled together with them.
void cMassSpecDistance::ClearSpectra() {
  mExperimentalA.Clear();
  mExperimentalB.Clear();
  mTheoreticalA.Clear();
  mTheoreticalB.Clear();
  mSpectrumA = nullptr;
  mSpectrumB = nullptr;
}

void cMassSpecDistance::InitCommon(const spectrometrySettings& settings, const char* residues) {
  if (settings.minPeakMass.value < 0.0f) {
    RefuseSetting("minPeakMass", Text(settings.minPeakMass.value),
                  "peak masses cannot be negative");
  }
  // The copy is completed before it replaces mSettings, so `settings` may refer to the object's
  // own copy. From the move on, only mSettings is read, since the old copy is gone by then.
  auto copy = std::make_unique<spectrometrySettings>();
  copy->Assign(settings);
  mSettings = std::move(copy);
  mResidues = residues;
  // Drops the modifier of an earlier Init, so a class that uses one must call SetModifier after
  // this method.
  mModifier.reset();
  const spectrometrySettings& s = *mSettings;
  mParameters.ionTypes = s.ionTypes.value;
  mParameters.minPeakMass = s.minPeakMass.value;
  mParameters.maxPeakMass = s.maxPeakMass.value;
  mParameters.massErrorTolerance = s.massErrorTolerance.value;
  mParameters.precursorUnits = s.precursorUnits.value;
  mParameters.precursorMassTolerance = s.precursorMassTolerance.value;
  mParameters.pepMaxMass = s.pepMaxMass.value;
  mParameters.maxPeptideLength = s.maxPeptideLength.value;
  mParameters.powPrecision = s.powPrecision.value;
  mParameters.invertedIndexOfRoot = s.invertedIndexOfRoot.value;
  mParameters.enabledHPmatch = s.enabledHPmatch.value;
  mInitialized = true;
}

void cMassSpecDistance::SetModifier(const cSPModifier* modifier) {
  mModifier = modifier != nullptr ? modifier->Clone() : nullptr;
}

void cMassSpecDistance::RequireInitialized() const {
  if (!mInitialized) {
    QEL::Fatal("Distance is not inicialized.");
  }
}

const cSpectrumDescriptor* cMassSpecDistance::PrepareOne(
    const cDescriptorObject& object, cExperimentalSpectrumDescriptor& view,
    cTheoreticalSpectrumDescriptor& theoretical, int ionTypes, const char* residues,
    float minMass, float maxMass) {
  // The mass limits reach only generated spectra. A measured spectrum is viewed with whatever
  // peaks it holds, including peaks above maxPeakMass, and its payload has to stay valid while the
  // view is in use.
  if (GetPayloadKind(object) == ePayloadKind::kPeptide) {
    theoretical.GenerateSpectrum(object, ionTypes, residues, nullptr, minMass, maxMass);
    return &theoretical;
  }
  view.Attach(object);
  return &view;
}

void cMassSpecDistance::PrepareSpectra(const cDescriptorObject& a, const cDescriptorObject& b,
                                       int ionTypes, const char* residues, float minMass,
                                       float maxMass) {
  ClearSpectra();
  // Each side has its own pair of descriptors, because with two peptides both generated spectra
  // must exist at the same time.
  mSpectrumA = PrepareOne(a, mExperimentalA, mTheoreticalA, ionTypes, residues, minMass, maxMass);
  mSpectrumB = PrepareOne(b, mExperimentalB, mTheoreticalB, ionTypes, residues, minMass, maxMass);
}

cMassSpecDistance::cSide cMassSpecDistance::SideOf(const cSpectrumDescriptor* spectrum) {
  // The side borrows the mass array of the descriptor and is valid only until the spectra are next
  // cleared or prepared. IsTheoretical decides whether the downcast is allowed.
  cSide side;
  side.masses = spectrum->Masses();
  side.count = spectrum->GetPeakCount();
  side.precursor = spectrum->GetPrecursorMass();
  side.theoretical = spectrum->IsTheoretical()
                         ? static_cast<const cTheoreticalSpectrumDescriptor*>(spectrum)
                         : nullptr;
  return side;
}

double cMassSpecDistance::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  RequireInitialized();
  // A measured spectrum against a peptide: the peptide's side first in either argument order,
  // as the variant scoring compares them (the peak walks are one-sided).
  const bool peptideSecond = GetPayloadKind(a) != ePayloadKind::kPeptide &&
                             GetPayloadKind(b) == ePayloadKind::kPeptide;
  PrepareSpectra(peptideSecond ? b : a, peptideSecond ? a : b, GetPeptideIonTypes(), mResidues,
                 mParameters.minPeakMass, mParameters.maxPeakMass);
  const cSide sideA = SideOf(mSpectrumA);
  const cSide sideB = SideOf(mSpectrumB);
  // The formulas depend on this early return: WalkTo reads a first peak without checking, the
  // directed Hausdorff cost divides by the peak count, and the angle divides by the root of both
  // counts.
  if (sideA.count == 0 || sideB.count == 0) {
    return 1.0;
  }
  return Evaluate(sideA, sideB);
}

double cMassSpecDistance::ComputeModified(const cDescriptorObject& peptide, const float* shifts,
                                          const cDescriptorObject& b) {
  RequireInitialized();
  ClearSpectra();
  // `peptide` must be a peptide reference, as its payload kind is not checked here. The returned
  // mass is used as the precursor before the shifts.
  const double mh =
      mTheoreticalA.GenerateSpectrum(peptide, GetPeptideIonTypes(), mResidues, shifts,
                                     mParameters.minPeakMass, mParameters.maxPeakMass);
  mSpectrumA = &mTheoreticalA;
  mSpectrumB = PrepareOne(b, mExperimentalB, mTheoreticalB, GetPeptideIonTypes(), mResidues,
                          mParameters.minPeakMass, mParameters.maxPeakMass);
  cSide sideA = SideOf(mSpectrumA);
  double shifted = mh;
  if (shifts != nullptr) {
    const cPeptideRange range = ReadPeptidePayload(peptide);
    // Reads one shift per residue, so the array must cover the whole peptide. A precursor of
    // 1000.5 with shifts 0, 16, 0 becomes 1016.5.
    for (std::uint64_t p = 0; p < range.Length(); ++p) {
      shifted += static_cast<double>(shifts[p]);
    }
  }
  // Replaces the precursor taken from the descriptor, so that the with-precursor formulas compare
  // the modified mass.
  sideA.precursor = shifted;
  const cSide sideB = SideOf(mSpectrumB);
  if (sideA.count == 0 || sideB.count == 0) {
    return 1.0;
  }
  return Evaluate(sideA, sideB);
}

// --- cAngleDistance ------------------------------------------------------------------------

cAngleDistance::cAngleDistance(const cAngleDistance&) : cAngleDistance() {
  RefuseCopy("angle copy");
}

void cAngleDistance::Init(const spectrometrySettings& settings, const char* residues,
                          const cSPModifier* modifier, float weight) {
  (void)modifier;
  (void)weight;
  InitCommon(settings, residues);
}

std::unique_ptr<iDistance> cAngleDistance::Clone() const {
  return CloneByInit(*this, SettingsWeight(*this));
}

double cAngleDistance::Evaluate(const cSide& a, const cSide& b) const {
  const double t = Parameters().massErrorTolerance;
  // The counts are those of the full spectra, so unmatched peaks on either side widen the angle. A
  // theta of pi/3 gives about 0.667, and a complete match between equal counts gives 0.
  return Theta(CountMatches(a, b, t), a.count, b.count) / kHalfPi;
}

// --- cAngleDistanceWithPrecursor -----------------------------------------------------------

cAngleDistanceWithPrecursor::cAngleDistanceWithPrecursor(const cAngleDistanceWithPrecursor&)
    : cAngleDistanceWithPrecursor() {
  RefuseCopy("angle precursor copy");
}

void cAngleDistanceWithPrecursor::Init(const spectrometrySettings& settings,
                                       const char* residues, const cSPModifier* modifier,
                                       float weight) {
  (void)modifier;
  // Checked here because Evaluate divides by pepMaxMass.
  RequirePepMaxMass(settings);
  InitCommon(settings, residues);
  mWeight = weight;
}

std::unique_ptr<iDistance> cAngleDistanceWithPrecursor::Clone() const {
  return CloneByInit(*this, mWeight);
}

double cAngleDistanceWithPrecursor::Evaluate(const cSide& a, const cSide& b) const {
  const cParameters& p = Parameters();
  double spectral = 0.0;
  // At weight 0 the peak walk is skipped and only the precursor term counts. With weight 0.5,
  // theta = pi/3, P = 100 and pepMaxMass = 5000 the result is 0.333 + 0.5 x 0.02, about 0.343.
  if (mWeight > 0.0f) {
    const double theta = Theta(CountMatches(a, b, p.massErrorTolerance), a.count, b.count);
    spectral = mWeight * theta / kHalfPi;
  }
  return WithPrecursor(mWeight, PrecursorTerm(a.precursor, b.precursor, p), spectral, p);
}

// --- Hausdorff -----------------------------------------------------------------------------

void cHausdorffCost::Init(const spectrometrySettings& settings) {
  // The exponent used below is the stored inverse of the root index, and 0 has no inverse.
  if (settings.indexOfRoot.value == 0) {
    RefuseSetting("indexOfRoot", Text(settings.indexOfRoot.value),
                  "the Hausdorff distances need a root index other than 0");
  }
  const float maxPeakMass = settings.maxPeakMass.value;
  if (!(maxPeakMass > 0.0f)) {
    RefuseSetting("maxPeakMass", Text(maxPeakMass),
                  "the Hausdorff distances need a positive maximum peak mass");
  }
  mPrecision = settings.powPrecision.value;
  mInvertedRoot = settings.invertedIndexOfRoot.value;
  // The norm puts maxPeakMass under the same root as the costs: with 2500 and exponent 0.5 it is
  // 50, so a mean cost of 5 becomes 0.1.
  mNorm = std::pow(static_cast<double>(maxPeakMass), static_cast<double>(mInvertedRoot));
  // Dropped before the precision is tested, so that a second Init without a table cannot fall back
  // on the first one. Clones that share the old table keep it alive.
  mTable.reset();
  if (mPrecision < 1) {
    return;
  }
  const float steps = static_cast<float>(mPrecision) * maxPeakMass;
  // The negated test also refuses an infinite or NaN product, which must not reach the conversion
  // to size_t below.
  if (!(steps < static_cast<float>(std::numeric_limits<std::int32_t>::max()))) {
    RefuseSetting("powPrecision", Text(mPrecision),
                  "the power table over maxPeakMass would have too many entries");
  }
  // The extra entry makes the last sample fall on maxPeakMass itself: precision 100 and mass 2000
  // give 200001 entries, 0.00 to 2000.00.
  const std::size_t size = static_cast<std::size_t>(std::trunc(steps)) + 1;
  auto table = std::make_shared<std::vector<double>>();
  try {
    table->resize(size);
  } catch (const std::bad_alloc&) {
    RefuseSetting("powPrecision", Text(mPrecision),
                  "not enough memory for the power table over maxPeakMass");
  }
  for (std::size_t i = 0; i < size; ++i) {
    (*table)[i] = std::pow(static_cast<double>(i) / mPrecision, static_cast<double>(mInvertedRoot));
  }
  // The table becomes const once it is filled; nothing writes to it afterwards, which is what lets
  // clones on other threads share it.
  mTable = std::move(table);
}

double cHausdorffCost::Cost(double d, double tolerance) const {
  if (mTable) {
    // d > tolerance here; the index is clamped for peaks beyond maxPeakMass.
    const double position = std::trunc((d - tolerance) * mPrecision);
    // The comparison is made in f64 before the conversion, because converting an out-of-range
    // double to size_t is undefined. At precision 100 and exponent 0.5, an excess of 0.757
    // truncates to entry 75 and costs 0.75^0.5, about 0.866.
    const std::size_t last = mTable->size() - 1;
    const std::size_t index =
        position < static_cast<double>(last) ? static_cast<std::size_t>(position) : last;
    return (*mTable)[index];
  }
  // Without a table the excess is taken in f32, while the table path subtracts in f64, so the two
  // paths can differ slightly even before the sampling error.
  const float excess = static_cast<float>(d) - static_cast<float>(tolerance);
  return std::pow(static_cast<double>(excess), static_cast<double>(mInvertedRoot));
}

cParameterizedHausdorffDistance::cParameterizedHausdorffDistance(
    const cParameterizedHausdorffDistance&)
    : cParameterizedHausdorffDistance() {
  RefuseCopy("dhp copy");
}

void cParameterizedHausdorffDistance::Init(const spectrometrySettings& settings,
                                           const char* residues, const cSPModifier* modifier,
                                           float weight) {
  (void)weight;
  // The cost refuses unusable settings first; the modifier is set last because InitCommon clears
  // it.
  mCost.Init(settings);
  InitCommon(settings, residues);
  SetModifier(modifier);
}

std::unique_ptr<iDistance> cParameterizedHausdorffDistance::Clone() const {
  auto clone = std::make_unique<cParameterizedHausdorffDistance>();
  if (IsInitialized()) {
    // The same settings give the same table: share it instead of sampling it again.
    clone->InitCommon(*GetSettings(), GetProteinData());
    // Copying the cost copies precision, exponent and norm and shares the table pointer. Its
    // checks need no repeat, as the source has passed them with the same settings.
    clone->mCost = mCost;
    clone->SetModifier(GetModifier());
  }
  return clone;
}

double cParameterizedHausdorffDistance::Evaluate(const cSide& a, const cSide& b) const {
  const cParameters& p = Parameters();
  // Only the value 1 turns on the extra division by matched + 1. The modifier receives the
  // distance after the norm.
  const double h =
      Hausdorff(a, b, p.massErrorTolerance, mCost, p.enabledHPmatch == 1) / mCost.GetNorm();
  const cSPModifier* modifier = GetModifier();
  return modifier != nullptr ? modifier->Modify(h) : h;
}

cParameterizedHausdorffDistanceWithPrecursor::cParameterizedHausdorffDistanceWithPrecursor(
    const cParameterizedHausdorffDistanceWithPrecursor&)
    : cParameterizedHausdorffDistanceWithPrecursor() {
  RefuseCopy("dhp precursor copy");
}

void cParameterizedHausdorffDistanceWithPrecursor::Init(const spectrometrySettings& settings,
                                                        const char* residues,
                                                        const cSPModifier* modifier,
                                                        float weight) {
  (void)modifier;
  RequirePepMaxMass(settings);
  mCost.Init(settings);
  InitCommon(settings, residues);
  mWeight = weight;
}

std::unique_ptr<iDistance> cParameterizedHausdorffDistanceWithPrecursor::Clone() const {
  auto clone = std::make_unique<cParameterizedHausdorffDistanceWithPrecursor>();
  if (IsInitialized()) {
    clone->InitCommon(*GetSettings(), GetProteinData());
    clone->mCost = mCost;
    clone->mWeight = mWeight;
  }
  return clone;
}

double cParameterizedHausdorffDistanceWithPrecursor::Evaluate(const cSide& a,
                                                              const cSide& b) const {
  const cParameters& p = Parameters();
  double spectral = 0.0;
  if (mWeight > 0.0f) {
    // The division by matched + 1 is off here whatever enabledHPmatch says.
    spectral = Hausdorff(a, b, p.massErrorTolerance, mCost, false) * mWeight / mCost.GetNorm();
  }
  // Unlike the other two with-precursor distances, the spectral part is divided by pepMaxMass
  // as well.
  const double precursorTerm = PrecursorTerm(a.precursor, b.precursor, p);
  // With weight 0.5, P = 2, a normalised Hausdorff cost of 0.1 and pepMaxMass = 5000, this is (1 +
  // 0.05) / 5000 = 0.00021.
  const double value = (static_cast<double>(1.0f - mWeight) * precursorTerm + spectral) /
                       static_cast<double>(p.pepMaxMass);
  return std::max(0.0, value);
}

// --- cSharedPeaksCount ---------------------------------------------------------------------

cSharedPeaksCount::cSharedPeaksCount(const cSharedPeaksCount&) : cSharedPeaksCount() {
  RefuseCopy("hyperscore copy");
}

void cSharedPeaksCount::Init(const spectrometrySettings& settings, const char* residues,
                             const cSPModifier* modifier, float weight) {
  (void)modifier;
  (void)weight;
  const int length = settings.maxPeptideLength.value;
  // Length 1 would make the normaliser 0.
  if (length <= 1) {
    RefuseSetting("maxPeptideLength", Text(length),
                  "the shared peaks count needs a maximum peptide length above 1");
  }
  InitCommon(settings, residues);
  // Both spectra always hold b and y ions (peptides are generated with ion types 2).
  mNormaliser = 2.0 * (length - 1);
}

std::unique_ptr<iDistance> cSharedPeaksCount::Clone() const {
  return CloneByInit(*this, SettingsWeight(*this));
}

double cSharedPeaksCount::Evaluate(const cSide& a, const cSide& b) const {
  const std::uint32_t matched = CountMatches(a, b, Parameters().massErrorTolerance);
  // A maximum length of 31 gives a normaliser of 60, so 15 matches yield 0.75. The clamp matters
  // when spectra share more peaks than the normaliser allows for: at length 5 it is 8, and 10
  // matches would give -0.25.
  return Clamp01(1.0 - matched / mNormaliser);
}

// --- Hyperscores ---------------------------------------------------------------------------

cXTandemHyperscore::cXTandemHyperscore(const cXTandemHyperscore&) : cXTandemHyperscore() {
  RefuseCopy("hyperscore copy");
}

void cXTandemHyperscore::Init(const spectrometrySettings& settings, const char* residues,
                              const cSPModifier* modifier, float weight) {
  (void)modifier;
  (void)weight;
  // Depends only on the maximum peptide length, so it is computed once here rather than for each
  // comparison.
  mNormaliser = HyperscoreNormaliser(settings);
  InitCommon(settings, residues);
}

std::unique_ptr<iDistance> cXTandemHyperscore::Clone() const {
  return CloneByInit(*this, SettingsWeight(*this));
}

double cXTandemHyperscore::Evaluate(const cSide& a, const cSide& b) const {
  return HyperscoreDistance(a, b, Parameters().massErrorTolerance, mNormaliser);
}

cXTandemHyperscoreWithPrecursor::cXTandemHyperscoreWithPrecursor(
    const cXTandemHyperscoreWithPrecursor&)
    : cXTandemHyperscoreWithPrecursor() {
  RefuseCopy("hyperscore copy");
}

void cXTandemHyperscoreWithPrecursor::Init(const spectrometrySettings& settings,
                                           const char* residues, const cSPModifier* modifier,
                                           float weight) {
  (void)modifier;
  RequirePepMaxMass(settings);
  mNormaliser = HyperscoreNormaliser(settings);
  InitCommon(settings, residues);
  mWeight = weight;
}

std::unique_ptr<iDistance> cXTandemHyperscoreWithPrecursor::Clone() const {
  return CloneByInit(*this, mWeight);
}

double cXTandemHyperscoreWithPrecursor::Evaluate(const cSide& a, const cSide& b) const {
  const cParameters& p = Parameters();
  // The walk runs whatever the weight (so two measured spectra are refused either way).
  const double score = HyperscoreDistance(a, b, p.massErrorTolerance, mNormaliser);
  // The score is already within 0 and 1, so the spectral part cannot exceed the weight: a score of
  // 0.9 at weight 0.5 adds 0.45 to the precursor term.
  const double spectral = mWeight > 0.0f ? score * mWeight : 0.0;
  return WithPrecursor(mWeight, PrecursorTerm(a.precursor, b.precursor, p), spectral, p);
}
