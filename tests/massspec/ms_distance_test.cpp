#include "massspec/ms_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "distances/sp_modifier.h"
#include "massspec/distance_factory.h"
#include "massspec/peptide.h"
#include "massspec/theoretical_spectrum.h"
#include "massspec_test_util.h"
#include "support/temp_dir.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::cDistanceFactory;
using QEL::Index::iDistance;
using QEL::Index::TriGen::cFractionalPowerModifier;

// "PEPTIDE" at offset 0, "GK" at 7.
constexpr const char* kResidues = "PEPTIDEGK";
// pi/2 in f64 over pi/2 rounded to f32: the angle of spectra without a common peak.
const double kNoMatchAngle = 1.5707963267948966 / static_cast<double>(1.5707963267948966f);

cDescriptorObject Spectrum(std::initializer_list<float> masses, float precursor = 0.0f) {
  cDescriptorObject object;
  cSpectrumPayloadWriter writer(object, masses.size());
  std::size_t i = 0;
  for (float mass : masses) {
    writer.SetPeak(i++, mass, 1.0f);
  }
  writer.SetPrecursor(precursor);
  return object;
}

cDescriptorObject Peptide(std::uint64_t begin, std::uint64_t end) {
  cDescriptorObject object;
  WritePeptidePayload(object, begin, end);
  return object;
}

class MassSpecDistanceTest : public testing::Test {
 protected:
  MassSpecDistanceTest() {
    mSettings.ionTypes.value = 2;
    mSettings.minPeakMass.value = 0.0f;
    mSettings.maxPeakMass.value = 5000.0f;
    mSettings.massErrorTolerance.value = 0.5f;
    mSettings.maxPeptideLength.value = 11;
    mSettings.pepMaxMass.value = 5000.0f;
    mSettings.precursorUnits.value = 1;
    mSettings.precursorMassTolerance.value = 2.0f;
    mSettings.indexOfRoot.value = 2;
    mSettings.invertedIndexOfRoot.value = 0.5f;
    mSettings.distanceWeight.value = 0.7f;
  }

  std::unique_ptr<cMassSpecDistance> Make(int type, float weight = 0.0f,
                                          const QEL::Index::TriGen::cSPModifier* modifier =
                                              nullptr) {
    std::unique_ptr<iDistance> made =
        cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(type));
    std::unique_ptr<cMassSpecDistance> distance(static_cast<cMassSpecDistance*>(made.release()));
    distance->Init(mSettings, kResidues, modifier, weight);
    return distance;
  }

  spectrometrySettings mSettings;
  // The measured query of the cross-check against PEPTIDE's b and y ions.
  const cDescriptorObject mQuery = Spectrum({98.3f, 148.0f, 227.5f, 300.0f, 376.0f, 500.0f});
  const cDescriptorObject mPeptide = Peptide(0, 6);
};

// Values computed independently from the formulas: PEPTIDE's 12 b and y ions ([M+H]+
// 800.3678388761) against a measured query of precursor 803 with t = 0.5 match four peaks, two b
// and two y; the precursor excess is 2.6321611239 Da (tolerance 2 Da), the weight 0.5. Every
// argument order the callers use gives the same value: the index scans (query, peptide), the
// variant scoring (theoretical, query).
TEST_F(MassSpecDistanceTest, CrossCheckOfTheSevenDistances) {
  struct Case {
    int type;
    double expected;
  };
  const Case cases[] = {
      {0, 0.075219257060}, {1, 0.687494361957}, {2, 0.000270738038}, {3, 0.344010397091},
      {4, 0.954109623449}, {5, 0.477318027837}, {6, 1.0 - 4.0 / 20.0},
  };
  const cDescriptorObject query = Spectrum({98.3f, 148.0f, 227.5f, 300.0f, 376.0f, 500.0f}, 803.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto distance = Make(c.type, 0.5f);
    EXPECT_NEAR(distance->Compute(query, mPeptide), c.expected, 1e-11);
    EXPECT_NEAR(distance->Compute(mPeptide, query), c.expected, 1e-11);
    EXPECT_EQ(distance->GetSpectrumA()->GetPeakCount(), 12u);
    EXPECT_TRUE(distance->GetSpectrumA()->IsTheoretical());
    EXPECT_FALSE(distance->GetSpectrumB()->IsTheoretical());
    EXPECT_NEAR(distance->ComputeModified(mPeptide, nullptr, query), c.expected, 1e-11);
  }
  auto hyperscore = Make(4);
  EXPECT_NEAR(static_cast<cXTandemHyperscore&>(*hyperscore).GetNormaliser(), 13.1195260658,
              1e-10);
}

// A theoretical spectrum may hold one mass twice (TLVP: b2 = y2 = 215.1396 in f32), and a
// peak walk over such a pair stalls at it, as both differences are equal. Walking the
// theoretical spectrum from the measured one (the order the indexes passed, query first) found
// no match past the pair, while the variant scoring, whose score is reported, walks the other
// way: the indexes ranked by a value the report never shows. Both orders now give the reported
// one.
TEST_F(MassSpecDistanceTest, AMeasuredSpectrumAndAPeptideGiveTheReportedValueInEitherOrder) {
  const char* residues = "TLVP";
  // b1 102.06, y1 116.07, b2 = y2 215.14, b3 314.21, y3 328.22: the last two are measured.
  const cDescriptorObject peptide = Peptide(0, 3);
  const cDescriptorObject query =
      Spectrum({314.3f, 328.1f}, static_cast<float>(PeptideMass(residues, 0, 3)));
  for (int type = 0; type <= 6; ++type) {
    SCOPED_TRACE(type);
    auto distance = Make(type, 0.5f);
    distance->SetProteinData(residues);
    const double reported = distance->ComputeModified(peptide, nullptr, query);
    EXPECT_EQ(distance->Compute(query, peptide), reported);
    EXPECT_TRUE(distance->GetSpectrumA()->IsTheoretical());
    EXPECT_EQ(distance->Compute(peptide, query), reported);
  }
  // Two matches among 6 and 2 peaks (none, 0.99999997, from the measured side before); the
  // shared peaks count matches the same two.
  auto angle = Make(1);
  angle->SetProteinData(residues);
  EXPECT_DOUBLE_EQ(angle->Compute(query, peptide),
                   std::acos(2.0 / std::sqrt(12.0)) / static_cast<double>(1.5707963267948966f));
  auto spc = Make(6);
  spc->SetProteinData(residues);
  EXPECT_DOUBLE_EQ(spc->Compute(query, peptide), 1.0 - 2.0 / 20.0);
}

TEST_F(MassSpecDistanceTest, AngleBounds) {
  auto angle = Make(1);
  const cDescriptorObject a = Spectrum({100.0f, 200.0f, 300.0f});
  EXPECT_EQ(angle->Compute(a, Spectrum({100.3f, 199.6f, 300.0f})), 0.0);
  EXPECT_DOUBLE_EQ(angle->Compute(a, Spectrum({150.0f, 250.0f})), kNoMatchAngle);
  // The consuming walk: 100.0 takes 100.4 only, 200.0 has no partner.
  EXPECT_DOUBLE_EQ(angle->Compute(Spectrum({100.0f, 200.0f}), Spectrum({100.4f, 100.6f, 300.0f})),
                   std::acos(1.0 / std::sqrt(6.0)) / static_cast<double>(1.5707963267948966f));
}

// A spectrum without peaks made the angle 0/0 and the Hausdorff cost divide by a zero count.
TEST_F(MassSpecDistanceTest, AnEmptySpectrumGivesOne) {
  const cDescriptorObject empty = Spectrum({});
  const cDescriptorObject oneResidue = Peptide(0, 0);  // no ions
  for (int type = 0; type <= 6; ++type) {
    SCOPED_TRACE(type);
    auto distance = Make(type, 0.5f);
    EXPECT_EQ(distance->Compute(mQuery, empty), 1.0);
    EXPECT_EQ(distance->Compute(oneResidue, mQuery), 1.0);
  }
}

TEST_F(MassSpecDistanceTest, PrecursorTermInPpmAndWeights) {
  mSettings.precursorUnits.value = 0;
  mSettings.precursorMassTolerance.value = 10.0f;
  const cDescriptorObject a = Spectrum({100.0f, 200.0f}, 1000.0f);
  const cDescriptorObject near = Spectrum({100.0f, 200.0f}, 1000.005f);
  const cDescriptorObject far = Spectrum({100.0f, 200.0f}, 1000.02f);
  const double farExcess = static_cast<double>(1000.02f) - 1000.0;
  // Weight 0: the precursor term alone (the angle is not computed).
  auto angle = Make(3, 0.0f);
  EXPECT_EQ(angle->Compute(a, near), 0.0);
  EXPECT_DOUBLE_EQ(angle->Compute(a, far), farExcess / 5000.0);
  // Weight 1: the precursor is ignored; the spectra are identical.
  EXPECT_EQ(Make(3, 1.0f)->Compute(a, far), 0.0);
  // Half and half, hyperscore: (1 - w) P / pepMaxMass + w (1 - H) over two theoretical spectra.
  auto hyperscore = Make(5, 0.5f);
  const double selfScore = 1.0 - 2.0 * Log10Factorial(6) / (2.0 * Log10Factorial(10));
  EXPECT_NEAR(hyperscore->Compute(mPeptide, mPeptide), 0.5 * selfScore, 1e-15);
}

TEST_F(MassSpecDistanceTest, HausdorffKnownValues) {
  const cDescriptorObject a = Spectrum({100.0f, 200.0f}, 1000.0f);
  const cDescriptorObject b = Spectrum({100.2f, 203.0f}, 1010.0f);
  const double cost = std::sqrt(2.5);  // (3 - t)^(1/2) for the peaks 200 and 203
  const double norm = std::sqrt(5000.0);
  auto plain = Make(0);
  EXPECT_NEAR(plain->Compute(a, b), cost / 2.0 / norm, 1e-6);
  mSettings.enabledHPmatch.value = 1;
  EXPECT_NEAR(Make(0)->Compute(a, b), cost / 4.0 / norm, 1e-6);
  cFractionalPowerModifier concave(1.0);
  EXPECT_NEAR(Make(0, 0.0f, &concave)->Compute(a, b), std::sqrt(cost / 4.0 / norm), 1e-6);
  // With precursor the match count never divides, and the whole is over pepMaxMass.
  auto withPrecursor = Make(2, 0.25f);
  const double excess = static_cast<double>(1010.0f) - 1000.0;
  EXPECT_NEAR(withPrecursor->Compute(a, b), (0.75 * excess + cost / 2.0 * 0.25 / norm) / 5000.0,
              1e-9);
}

TEST_F(MassSpecDistanceTest, PowerTableAgreesWithPowUpToTheTruncatedIndex) {
  auto exact = Make(0);
  mSettings.powPrecision.value = 1000;
  auto tabled = Make(0);
  EXPECT_EQ(static_cast<cParameterizedHausdorffDistance&>(*tabled).GetCost().GetTableSize(),
            5000001u);
  const double e = exact->Compute(mQuery, mPeptide);
  const double t = tabled->Compute(mQuery, mPeptide);
  EXPECT_GT(e, 0.0);
  EXPECT_LE(t, e);
  EXPECT_NEAR(t, e, 1e-4);
}

// Peaks beyond maxPeakMass made the table index run past its end.
TEST_F(MassSpecDistanceTest, PowerTableIndexIsClampedToTheTable) {
  mSettings.maxPeakMass.value = 100.0f;
  mSettings.powPrecision.value = 10;
  auto tabled = Make(0);
  const double d = tabled->Compute(Spectrum({10.0f, 20.0f}), Spectrum({10.0f, 900.0f}));
  // dir(B, A) of 900 against 20: the last entry, 100^0.5, over two peaks; dir(A, B) is smaller.
  EXPECT_DOUBLE_EQ(d, 10.0 / 2.0 / 10.0);
}

TEST_F(MassSpecDistanceTest, SharedPeaksCountNormalisesByBothSeriesWhateverTheIonTypes) {
  for (int ionTypes : {0, 2, 4}) {
    SCOPED_TRACE(ionTypes);
    mSettings.ionTypes.value = ionTypes;
    auto spc = Make(6);
    EXPECT_EQ(static_cast<cSharedPeaksCount&>(*spc).GetNormaliser(), 20.0);
    EXPECT_DOUBLE_EQ(spc->Compute(mQuery, mPeptide), 0.8);
  }
  // Two long measured spectra can match more peaks than N: clamped at 0.
  mSettings.maxPeptideLength.value = 2;
  const cDescriptorObject many = Spectrum({100.0f, 200.0f, 300.0f, 400.0f});
  EXPECT_EQ(Make(6)->Compute(many, many), 0.0);
}

TEST_F(MassSpecDistanceTest, HyperscoreCountsIonsByTheTheoreticalLabel) {
  auto hyperscore = Make(4);
  const double n = 2.0 * Log10Factorial(10);
  // Both theoretical: every ion matches its own label, 6 b and 6 y.
  EXPECT_NEAR(hyperscore->Compute(mPeptide, mPeptide), 1.0 - 2.0 * Log10Factorial(6) / n, 1e-15);
  // 2 b and 3 y of PEPTIDE within t: b1, y1, b2, y2, y3.
  const cDescriptorObject query = Spectrum({98.1f, 148.1f, 227.1f, 263.1f, 376.1f});
  EXPECT_NEAR(hyperscore->Compute(query, mPeptide),
              1.0 - (std::log10(6.0) + std::log10(2.0)) / n, 1e-15);
  EXPECT_NEAR(hyperscore->Compute(mPeptide, query),
              1.0 - (std::log10(6.0) + std::log10(2.0)) / n, 1e-15);
}

TEST(Log10Factorial, ExactProductsThenLgamma) {
  EXPECT_EQ(Log10Factorial(0), 0.0);
  EXPECT_EQ(Log10Factorial(1), 0.0);
  EXPECT_DOUBLE_EQ(Log10Factorial(10), std::log10(3628800.0));
  // Beyond 170! the f64 product overflows; lgamma continues the sequence.
  EXPECT_NEAR(Log10Factorial(171) - Log10Factorial(170), std::log10(171.0), 1e-9);
  EXPECT_TRUE(std::isfinite(Log10Factorial(100000)));
}

TEST_F(MassSpecDistanceTest, CloneKeepsWeightModifierAndState) {
  auto withPrecursor = Make(5, 0.3f);
  auto clone = withPrecursor->Clone();
  EXPECT_EQ(static_cast<cXTandemHyperscoreWithPrecursor&>(*clone).GetWeight(), 0.3f);

  cFractionalPowerModifier modifier(1.0);
  auto hausdorff = Make(0, 0.0f, &modifier);
  hausdorff->SetBusy();
  auto hausdorffClone = hausdorff->Clone();
  auto& cloned = static_cast<cMassSpecDistance&>(*hausdorffClone);
  EXPECT_FALSE(cloned.IsBusy());
  ASSERT_NE(cloned.GetModifier(), nullptr);
  EXPECT_NE(cloned.GetModifier(), hausdorff->GetModifier());
  EXPECT_NE(cloned.GetModifier(), &modifier);
  EXPECT_EQ(cloned.GetProteinData(), kResidues);
  const double expected = hausdorff->Compute(mQuery, mPeptide);
  hausdorff.reset();
  EXPECT_EQ(hausdorffClone->Compute(mQuery, mPeptide), expected);

  // Only the Hausdorff distance without precursor keeps a modifier.
  EXPECT_EQ(Make(1, 0.0f, &modifier)->GetModifier(), nullptr);
  // A second Init replaces the first (the sanitizer build checks that nothing leaks).
  auto again = Make(0, 0.0f, &modifier);
  again->Init(mSettings, kResidues, nullptr, 0.0f);
  EXPECT_EQ(again->GetModifier(), nullptr);
}

TEST(MassSpecDistanceIds, MapsTheSevenTypes) {
  for (int type = 0; type <= 6; ++type) {
    SCOPED_TRACE(type);
    const int id = GetMassSpecDistanceId(type);
    EXPECT_EQ(id, 13 + type);
    std::unique_ptr<iDistance> distance = cDistanceFactory::ConstructDistance(id);
    ASSERT_NE(distance, nullptr);
    EXPECT_FALSE(distance->IsInitialized());
    EXPECT_TRUE(distance->IsCompatible(nullptr));
    EXPECT_EQ(distance->GetParametersSize(), 0u);
    EXPECT_EQ(distance->mMaxDistance, 1.0);
  }
  EXPECT_NE(dynamic_cast<cSharedPeaksCount*>(cDistanceFactory::ConstructDistance(19).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<cAngleDistance*>(cDistanceFactory::ConstructDistance(14).get()),
            nullptr);
  // Other ids go to the generic distances.
  EXPECT_NE(cDistanceFactory::ConstructDistance(0), nullptr);
  EXPECT_EQ(cDistanceFactory::ConstructDistance(20), nullptr);
}

TEST(MassSpecDistanceDeathTest, Messages) {
  EXPECT_FATAL(GetMassSpecDistanceId(7), "^No distance selected.\n$");
  EXPECT_FATAL(GetMassSpecDistanceId(-1), "^No distance selected.\n$");
  const cDescriptorObject a = Spectrum({100.0f, 200.0f});
  EXPECT_FATAL(cAngleDistance().Clone()->Compute(a, a), "^Distance is not inicialized.\n$");
  // Copies are refused with one line each.
  EXPECT_FATAL({ cAngleDistance d; cAngleDistance copy(d); }, "^angle copy\n$");
  EXPECT_FATAL({ cAngleDistanceWithPrecursor d; cAngleDistanceWithPrecursor copy(d); },
               "^angle precursor copy\n$");
  EXPECT_FATAL({ cParameterizedHausdorffDistance d; cParameterizedHausdorffDistance copy(d); },
               "^dhp copy\n$");
  EXPECT_FATAL(
      {
        cParameterizedHausdorffDistanceWithPrecursor d;
        cParameterizedHausdorffDistanceWithPrecursor copy(d);
      },
      "^dhp precursor copy\n$");
  EXPECT_FATAL({ cSharedPeaksCount d; cSharedPeaksCount copy(d); }, "^hyperscore copy\n$");
  EXPECT_FATAL({ cXTandemHyperscore d; cXTandemHyperscore copy(d); }, "^hyperscore copy\n$");
  EXPECT_FATAL({ cXTandemHyperscoreWithPrecursor d; cXTandemHyperscoreWithPrecursor copy(d); },
               "^hyperscore copy\n$");
}

TEST_F(MassSpecDistanceTest, HyperscoreOfTwoMeasuredSpectraIsRefused) {
  EXPECT_FATAL(Make(4)->Compute(mQuery, mQuery), "^Spectral library search is not supported.\n$");
  EXPECT_FATAL(Make(5, 0.0f)->Compute(mQuery, mQuery),
               "^Spectral library search is not supported.\n$");
}

TEST_F(MassSpecDistanceTest, SettingsThatWouldBreakADistanceAreRefusedAtInit) {
  struct Case {
    int type;
    void (*change)(spectrometrySettings&);
    const char* message;
  };
  const Case cases[] = {
      {0, [](spectrometrySettings& s) { s.indexOfRoot.value = 0; }, "setting indexOfRoot = 0"},
      {2, [](spectrometrySettings& s) { s.maxPeakMass.value = 0.0f; }, "setting maxPeakMass = 0"},
      {3, [](spectrometrySettings& s) { s.pepMaxMass.value = -1.0f; }, "setting pepMaxMass = -1"},
      {5, [](spectrometrySettings& s) { s.pepMaxMass.value = 0.0f; }, "setting pepMaxMass = 0"},
      {4, [](spectrometrySettings& s) { s.maxPeptideLength.value = 2; },
       "setting maxPeptideLength = 2"},
      {6, [](spectrometrySettings& s) { s.maxPeptideLength.value = 1; },
       "setting maxPeptideLength = 1"},
      {1, [](spectrometrySettings& s) { s.minPeakMass.value = -1.0f; }, "setting minPeakMass = -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    spectrometrySettings settings;
    settings.Assign(mSettings);
    c.change(settings);
    std::unique_ptr<iDistance> made =
        cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(c.type));
    auto& distance = static_cast<cMassSpecDistance&>(*made);
    EXPECT_FATAL(distance.Init(settings, kResidues, nullptr, 0.5f), c.message);
  }
  // The same values are harmless for the distances that do not use them.
  mSettings.indexOfRoot.value = 0;
  mSettings.pepMaxMass.value = 0.0f;
  mSettings.maxPeptideLength.value = 2;
  EXPECT_NEAR(Make(1)->Compute(mQuery, mPeptide), 0.687494361957, 1e-12);
  EXPECT_DOUBLE_EQ(Make(6)->Compute(mQuery, mPeptide), 0.0);
}

TEST_F(MassSpecDistanceTest, ModifiedVariantKeepsLabelsAndShiftsThePrecursor) {
  // An oxidation-sized shift on the last residue moves every y ion and the precursor, not the b
  // ions; the hyperscore still counts by label.
  std::vector<float> shifts(7, 0.0f);
  shifts[6] = 16.0f;
  auto distance = Make(5, 0.0f);
  const cDescriptorObject query =
      Spectrum({98.1f}, static_cast<float>(PeptideMass(kResidues, 0, 6) + 16.0));
  // Weight 0: the precursor term alone, 0 when the shifted precursor agrees.
  EXPECT_EQ(distance->ComputeModified(mPeptide, shifts.data(), query), 0.0);
  EXPECT_GT(distance->Compute(mPeptide, query), 0.0);
  const cSpectrumDescriptor* generated = distance->GetSpectrumA();
  ASSERT_TRUE(generated->IsTheoretical());
  auto hyperscore = Make(4);
  const double n = 2.0 * Log10Factorial(10);
  // y1 and y2 moved from 148.06 and 263.09 to 164.06 and 279.09; b1 and b2 stay.
  const cDescriptorObject shiftedIons = Spectrum({98.1f, 164.1f, 227.1f, 279.1f});
  EXPECT_NEAR(hyperscore->ComputeModified(mPeptide, shifts.data(), shiftedIons),
              1.0 - 2.0 * std::log10(2.0) / n, 1e-15);
  EXPECT_NEAR(hyperscore->ComputeModified(mPeptide, nullptr, shiftedIons),
              1.0 - std::log10(2.0) / n, 1e-15);
}

TEST_F(MassSpecDistanceTest, SteadyStateEvaluationDoesNotAllocate) {
  mSettings.powPrecision.value = 10;
  cFractionalPowerModifier modifier(0.5);
  const cDescriptorObject longer = Peptide(0, 8);  // PEPTIDEGK
  std::vector<float> shifts(7, 0.0f);
  shifts[3] = 80.0f;
  for (int type = 0; type <= 6; ++type) {
    SCOPED_TRACE(type);
    auto distance = Make(type, 0.5f, &modifier);
    const auto evaluate = [&] {
      return distance->Compute(mQuery, mPeptide) + distance->Compute(longer, mQuery) +
             distance->Compute(mPeptide, longer) +
             distance->ComputeModified(mPeptide, shifts.data(), mQuery);
    };
    const double warm = evaluate();
    const std::size_t before = test_alloc::Count();
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(evaluate(), warm);
    }
    EXPECT_EQ(test_alloc::Count(), before);
  }
}

}  // namespace
