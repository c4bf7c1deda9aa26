#include "massspec/variant_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "massspec/theoretical_spectrum.h"
#include "massspec_test_util.h"

namespace {

using massspec_test::cResidueScope;
using QEL::Index::cDescriptorObject;

// Records every evaluation: the ids of both objects and the first spectrum's masses.
class cRecordingSharedPeaks : public cSharedPeaksCount {
 public:
  struct cEvaluation {
    std::int32_t theoreticalId;
    std::int32_t queryId;
    std::vector<float> masses;
    double precursor;
  };

  mutable std::vector<cEvaluation> mEvaluations;

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override {
    mEvaluations.push_back({GetSpectrumA()->GetSource()->Id(), GetSpectrumB()->GetSource()->Id(),
                            std::vector<float>(a.masses, a.masses + a.count), a.precursor});
    return cSharedPeaksCount::Evaluate(a, b);
  }
};

// Residues: GMAMK at 0, PEPTIDE at 5, K at 12, GMK at 13, AC at 16.
constexpr const char* kResidues = "GMAMKPEPTIDEKGMKAC";

class VariantScoringTest : public testing::Test {
 protected:
  VariantScoringTest() : mScope(kResidues) {
    mSettings.ionTypes.value = 2;
    mSettings.maxPeakMass.value = 5000.0f;
    mSettings.massErrorTolerance.value = 0.3f;
    mSettings.maxPeptideLength.value = 11;
    mSettings.pepMaxMass.value = 5000.0f;
    mSettings.precursorUnits.value = 1;
    mSettings.precursorMassTolerance.value = 0.5f;
    mDistance.Init(mSettings, residueBuffer, nullptr, 0.0f);
  }

  // Variable modifications parsed and combined up to the level.
  void SetModifications(const std::string& text, int level = 1) {
    QEL::cArray<cModification> definitions;
    ParsePTMs(text, definitions, true);
    std::vector<int> levelEnds(static_cast<std::size_t>(level));
    cModificationTable::GenerateCombinations(definitions, level, mCombinations, levelEnds);
    mSet.Clear();
    mSet.SetVariantsPerSpectrum(static_cast<int>(mCombinations.Count()) + 1);
  }

  // A measured base spectrum in group 0 and the empty slots of its variants; returns the slot
  // of combination k (k = -1: the base slot itself).
  const cQuerySpectrum& Query(const std::vector<float>& masses, float precursor, int k) {
    cQuerySpectrum base;
    for (float mass : masses) {
      base.MutablePeaks().emplace_back(mass, 1.0f, kMeasuredPeakLabel);
    }
    base.SetPrecursorMH(precursor);
    base.SetState(1);
    mSet.Clear();
    mSet.Append(&base);
    for (int i = 1; i < mSet.GetVariantsPerSpectrum(); ++i) {
      mSet.Append(nullptr);
    }
    return *mSet.Get(static_cast<std::uint32_t>(k + 1));
  }

  double Score(const cPeptide& peptide, const cQuerySpectrum& spectrum,
               std::vector<std::string>* labels, std::uint64_t* evaluations = nullptr) {
    return FindBestModifiedVariant(peptide, mSet, spectrum, mDistance, residueBuffer, mSettings,
                                   mCombinations, labels, evaluations);
  }

  cResidueScope mScope;
  spectrometrySettings mSettings;
  cRecordingSharedPeaks mDistance;
  QEL::cArray<cModificationTable> mCombinations;
  cQuerySet mSet;
};

TEST_F(VariantScoringTest, SlotWithoutModificationEvaluatesThePeptideOnce) {
  SetModifications("M(Oxidation)16.0");
  const cPeptide peptide(5, 11);  // PEPTIDE
  const cQuerySpectrum& query = Query({98.06f, 148.06f, 227.10f}, 800.0f, -1);
  std::vector<std::string> labels = {"stale"};
  std::uint64_t evaluations = 5;
  const double score = Score(peptide, query, &labels, &evaluations);
  EXPECT_DOUBLE_EQ(score, static_cast<float>(1.0 - 3.0 / 20.0));
  EXPECT_EQ(evaluations, 6u);
  EXPECT_EQ(labels, (std::vector<std::string>{"P", "E", "P", "T", "I", "D", "E"}));
  EXPECT_FALSE(peptide.IsModificationInapplicable(mCombinations, -1));
}

TEST_F(VariantScoringTest, CombinationThatCannotBePlaced) {
  SetModifications("M(Oxidation)16.0");
  const cPeptide peptide(5, 11);  // no M
  EXPECT_TRUE(peptide.IsModificationInapplicable(mCombinations, 0));
  EXPECT_FALSE(cPeptide(0, 4).IsModificationInapplicable(mCombinations, 0));
  const cQuerySpectrum& variant = Query({98.06f, 148.06f}, 800.0f, 0);
  std::vector<std::string> labels;
  std::uint64_t evaluations = 0;
  EXPECT_EQ(Score(peptide, variant, &labels, &evaluations), 1.0);
  EXPECT_EQ(evaluations, 0u);
  EXPECT_TRUE(labels.empty());
}

// Combination {M} on GMAMK: the variant with the second M modified comes first (the branch
// leaving the first M bare is explored first) and keeps a tie.
TEST_F(VariantScoringTest, TwoPlacementsInOrderAndTheTieGoesToTheFirst) {
  SetModifications("M(Oxidation)16.0");
  const cPeptide peptide(0, 4);
  // b1 (G) and y1 (K) are the same in both variants.
  const cQuerySpectrum& variant = Query({58.03f, 147.11f}, 600.0f, 0);
  std::vector<std::string> labels;
  std::uint64_t evaluations = 0;
  const double score = Score(peptide, variant, &labels, &evaluations);
  EXPECT_EQ(evaluations, 2u);
  ASSERT_EQ(mDistance.mEvaluations.size(), 2u);
  // b2 = G + M: unshifted in the first variant, shifted by 16 in the second.
  // Ascending: b1 58.03, y1 147.11, b2 189.07 (205.07 with the first M modified).
  const float b2 = mDistance.mEvaluations[0].masses[2];
  EXPECT_NEAR(b2, 189.07f, 0.01f);
  EXPECT_NEAR(mDistance.mEvaluations[1].masses[2] - b2, 16.0f, 1e-3);
  EXPECT_DOUBLE_EQ(score, static_cast<float>(1.0 - 2.0 / 20.0));
  EXPECT_EQ(labels, (std::vector<std::string>{"G", "M", "A", "M(Oxidation)", "K"}));

  // A b2 with the shift makes the second variant strictly better.
  mDistance.mEvaluations.clear();
  const cQuerySpectrum& better = Query({58.03f, 147.11f, b2 + 16.0f}, 600.0f, 0);
  EXPECT_DOUBLE_EQ(Score(peptide, better, &labels), static_cast<float>(1.0 - 3.0 / 20.0));
  EXPECT_EQ(labels, (std::vector<std::string>{"G", "M(Oxidation)", "A", "M", "K"}));
}

// The theoretical spectrum keeps its labels and its precursor carries the shifts, so a distance
// with precursor does not penalise the right variant.
TEST_F(VariantScoringTest, VariantPrecursorIncludesTheShifts) {
  SetModifications("M(Oxidation)16.0");
  cAngleDistanceWithPrecursor withPrecursor;
  withPrecursor.Init(mSettings, residueBuffer, nullptr, 0.0f);
  const cPeptide peptide(13, 15);  // GMK
  const float measured = static_cast<float>(peptide.GetMass() + 16.0);
  const cQuerySpectrum& variant = Query({58.03f, 147.11f}, measured, 0);
  EXPECT_EQ(FindBestModifiedVariant(peptide, mSet, variant, withPrecursor, residueBuffer,
                                    mSettings, mCombinations, nullptr, nullptr),
            0.0);
  // The unmodified slot compares the unmodified peptide: 16 Da off.
  const cQuerySpectrum& base = *mSet.Get(0);
  EXPECT_NEAR(FindBestModifiedVariant(peptide, mSet, base, withPrecursor, residueBuffer,
                                      mSettings, mCombinations, nullptr, nullptr),
              16.0 / 5000.0, 1e-6);
}

// Under programMode 8 a spectrum's one slot is reused for every pass, its precursor lowered by
// the pass's combination: the variants are still compared with the measured precursor.
TEST_F(VariantScoringTest, FilterModeComparesWithTheMeasuredPrecursor) {
  SetModifications("M(Oxidation)16.0");
  mSettings.programMode.value = 8;
  mSettings.maxQueryPeaks.value = 100;
  cAngleDistanceWithPrecursor withPrecursor;
  withPrecursor.Init(mSettings, residueBuffer, nullptr, 0.0f);
  const cPeptide peptide(13, 15);  // GMK
  const double pepmass = (peptide.GetMass() + 16.0 + 1.007825) / 2.0;
  const std::string mgf = "BEGIN IONS\nPEPMASS=" + std::to_string(pepmass) +
                          "\nCHARGE=2+\n58.03 10\n147.11 20\nEND IONS\n";
  cQuerySet set;
  ASSERT_EQ(set.LoadMgf(mgf, mSettings, mCombinations, -1, 0).slots, 1);
  set.PrepareVariants(mSettings, mCombinations, -1, 1);
  const cQuerySpectrum& slot = *set.Get(0);
  ASSERT_EQ(slot.GetIndex(), 1);
  EXPECT_NEAR(slot.GetPrecursorMH(), slot.ComputePrecursorMH() - 16.0f, 1e-3);
  EXPECT_NEAR(FindBestModifiedVariant(peptide, set, slot, withPrecursor, residueBuffer, mSettings,
                                      mCombinations, nullptr, nullptr),
              0.0, 1e-9);
}

TEST_F(VariantScoringTest, TerminalModificationsOfAnyResidue) {
  // Level 2 holds {[, \}: both cannot sit on a one-residue peptide.
  SetModifications("X(Acetyl)N-term42.0;X(Amide)C-term-1.0", 2);
  ASSERT_EQ(mCombinations.Count(), 3u);
  const cPeptide lysine(12, 12);
  std::uint64_t evaluations = 0;
  std::vector<std::string> labels;
  // A one-residue peptide has no ions: every variant scores 1.0, only the count shows.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    evaluations = 0;
    Score(lysine, Query({100.0f, 200.0f}, 500.0f, k), &labels, &evaluations);
    EXPECT_EQ(evaluations, k < 2 ? 1u : 0u);
  }
  // Labels: N-terminal before the residue, C-terminal after it.
  const cPeptide gmk(13, 15);
  const float b1 = static_cast<float>(1.0078250321) + 57.02147f + 42.0f;
  Score(gmk, Query({b1, 300.0f}, 500.0f, 0), &labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"(Acetyl)G", "M", "K"}));
  const float y1 = static_cast<float>(19.0183897184) + 128.09497f - 1.0f;
  Score(gmk, Query({y1, 300.0f}, 500.0f, 1), &labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"G", "M", "K(Amide)"}));
}

TEST_F(VariantScoringTest, AnyResidueCTerminalSkipsAFixedModification) {
  fixedModificationMass['C' - 'A'] = 57.021464f;
  SetModifications("X(Amide)C-term-1.0");
  std::uint64_t evaluations = 0;
  Score(cPeptide(16, 17), Query({100.0f, 200.0f}, 500.0f, 0), nullptr, &evaluations);  // AC
  EXPECT_EQ(evaluations, 0u);
  Score(cPeptide(13, 15), Query({100.0f, 200.0f}, 500.0f, 0), nullptr, &evaluations);  // GMK
  EXPECT_EQ(evaluations, 1u);
}

TEST_F(VariantScoringTest, ApplicabilityOfTerminalAndCountedModifications) {
  // M twice at level 2; K only at the C-terminus.
  SetModifications("M(Oxidation)16.0;K(Label)C-term8.0", 2);
  // Level 1: {M}, {K}; level 2: {M, M}, {M, K} ({K, K} has two C-terminal ones).
  ASSERT_EQ(mCombinations.Count(), 4u);
  struct Case {
    std::uint64_t begin, end;
    int k;
    bool inapplicable;
  };
  const Case cases[] = {
      {0, 4, 0, false},   // GMAMK {M}
      {0, 4, 1, false},   // GMAMK {K} at its C-terminus
      {13, 15, 1, false}, // GMK {K}
      {5, 11, 1, true},   // PEPTIDE {K}: no C-terminal K
      {0, 4, 2, false},   // GMAMK {M, M}
      {13, 15, 2, true},  // GMK {M, M}: one M only
      {13, 15, 3, false}, // GMK {M, K}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " k=" << c.k);
    EXPECT_EQ(cPeptide(c.begin, c.end).IsModificationInapplicable(mCombinations, c.k),
              c.inapplicable);
  }
}

TEST_F(VariantScoringTest, IdsComeInPairsFromOneCounter) {
  SetModifications("M(Oxidation)16.0");
  Score(cPeptide(0, 4), Query({58.03f, 147.11f}, 600.0f, 0), nullptr);
  Score(cPeptide(13, 15), Query({58.03f, 147.11f}, 600.0f, 0), nullptr);
  ASSERT_EQ(mDistance.mEvaluations.size(), 3u);
  std::int32_t previous = -1;
  for (const auto& evaluation : mDistance.mEvaluations) {
    const std::int32_t n = evaluation.queryId - kVariantQueryIdBase;
    EXPECT_GE(n, 0);
    EXPECT_LT(n, kVariantIdRange);
    EXPECT_EQ(evaluation.theoreticalId - kVariantSpectrumIdBase, n);
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  // The distance's residue buffer is restored.
  EXPECT_EQ(mDistance.GetProteinData(), residueBuffer);
}

TEST_F(VariantScoringTest, SteadyStateScoringDoesNotAllocate) {
  SetModifications("M(Oxidation)16.0");
  cAngleDistance angle;
  angle.Init(mSettings, residueBuffer, nullptr, 0.0f);
  const cQuerySpectrum& variant = Query({58.03f, 147.11f, 300.0f}, 600.0f, 0);
  const cPeptide peptide(0, 4);
  const auto score = [&] {
    return FindBestModifiedVariant(peptide, mSet, variant, angle, residueBuffer, mSettings,
                                   mCombinations, nullptr, nullptr);
  };
  const double warm = score();
  const std::size_t before = test_alloc::Count();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(score(), warm);
  }
  EXPECT_EQ(test_alloc::Count(), before);

  // A prepared scorer neither, peptide after peptide.
  cVariantScorer scorer;
  scorer.Prepare(mSet, variant, mSettings, mCombinations);
  const std::vector<cPeptide> peptides = {cPeptide(0, 4), cPeptide(13, 15), cPeptide(0, 12)};
  for (const cPeptide& p : peptides) {
    scorer.Score(p, angle, residueBuffer, nullptr);
  }
  const std::size_t prepared = test_alloc::Count();
  for (int i = 0; i < 100; ++i) {
    for (const cPeptide& p : peptides) {
      scorer.Score(p, angle, residueBuffer, nullptr);
    }
  }
  EXPECT_EQ(test_alloc::Count(), prepared);
}

// One prepared scorer, peptide after peptide and slot after slot, agrees with a fresh
// FindBestModifiedVariant on every score and, when asked, every label (also for a score taken
// as known); it has labels exactly when FindBestModifiedVariant gives some.
TEST_F(VariantScoringTest, PreparedScorerAgreesWithFindBestModifiedVariant) {
  SetModifications("M(Oxidation)16.0;K(Label)C-term8.0;X(Acetyl)N-term42.0", 2);
  cAngleDistance angle;
  angle.Init(mSettings, residueBuffer, nullptr, 0.0f);
  const std::vector<cPeptide> peptides = {cPeptide(0, 4), cPeptide(13, 15), cPeptide(5, 11),
                                          cPeptide(12, 12), cPeptide(16, 17), cPeptide(0, 12)};
  cVariantScorer scorer;
  std::vector<std::string> labels;
  for (int k = -1; k < static_cast<int>(mCombinations.Count()); ++k) {
    const cQuerySpectrum& slot =
        Query({58.03f, 99.05f, 147.11f, 189.07f, 205.07f, 230.0f, 300.0f}, 600.0f, k);
    scorer.Prepare(mSet, slot, mSettings, mCombinations);
    for (const cPeptide& peptide : peptides) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " peptide " << peptide.ToString());
      std::vector<std::string> expected;
      std::uint64_t expectedEvaluations = 0;
      const double score = FindBestModifiedVariant(peptide, mSet, slot, angle, residueBuffer,
                                                   mSettings, mCombinations, &expected,
                                                   &expectedEvaluations);
      std::uint64_t evaluations = 0;
      EXPECT_EQ(scorer.Score(peptide, angle, residueBuffer, &evaluations), score);
      EXPECT_EQ(evaluations, expectedEvaluations);
      EXPECT_EQ(scorer.HasLabels(), !expected.empty());
      scorer.BuildLabels(labels);
      EXPECT_EQ(labels, expected);
      // The labels of a score known before, after another peptide was scored.
      scorer.Score(peptides[0], angle, residueBuffer, nullptr);
      scorer.TakeScore(peptide, score, angle, residueBuffer);
      EXPECT_EQ(scorer.HasLabels(), !expected.empty());
      scorer.BuildLabels(labels);
      EXPECT_EQ(labels, expected);
    }
  }
}

TEST_F(VariantScoringTest, ScoresAreFoundByRange) {
  std::vector<cPeptideScore> scores = {{5, 7, 0.25f}, {0, 5, 0.5f}, {5, 3, 0.75f}};
  std::sort(scores.begin(), scores.end());
  const cPeptideScore* found = FindPeptideScore(scores, cPeptide(5, 11));  // PEPTIDE
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->score, 0.25f);
  ASSERT_NE(FindPeptideScore(scores, cPeptide(5, 7)), nullptr);
  EXPECT_EQ(FindPeptideScore(scores, cPeptide(5, 7))->score, 0.75f);
  EXPECT_EQ(FindPeptideScore(scores, cPeptide(5, 8)), nullptr);  // same start, other length
  EXPECT_EQ(FindPeptideScore(scores, cPeptide(13, 15)), nullptr);
  EXPECT_EQ(FindPeptideScore({}, cPeptide(0, 4)), nullptr);
}

// Many workers score at once with their own distances: the same results, and every evaluation
// id unique.
class VariantScoringConcurrency : public VariantScoringTest {};

TEST_F(VariantScoringConcurrency, EightWorkersAgreeAndShareOneIdCounter) {
  SetModifications("M(Oxidation)16.0;K(Label)C-term8.0", 2);
  const cQuerySpectrum& variant = Query({58.03f, 147.11f, 206.0f, 300.0f}, 600.0f, 2);
  const std::vector<cPeptide> peptides = {cPeptide(0, 4), cPeptide(13, 15), cPeptide(5, 11)};
  std::vector<double> expected;
  for (const cPeptide& peptide : peptides) {
    expected.push_back(Score(peptide, variant, nullptr));
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<cRecordingSharedPeaks>> distances;
  std::vector<int> mismatches(kThreads, 0);
  for (int w = 0; w < kThreads; ++w) {
    distances.push_back(std::make_unique<cRecordingSharedPeaks>());
    distances[w]->Init(mSettings, residueBuffer, nullptr, 0.0f);
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      std::vector<std::string> labels;
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t p = 0; p < peptides.size(); ++p) {
          const double score =
              FindBestModifiedVariant(peptides[p], mSet, variant, *distances[w], residueBuffer,
                                      mSettings, mCombinations, &labels, nullptr);
          mismatches[w] += score != expected[p];
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  std::set<std::int32_t> ids;
  std::size_t evaluations = 0;
  for (int w = 0; w < kThreads; ++w) {
    EXPECT_EQ(mismatches[w], 0) << w;
    for (const auto& evaluation : distances[w]->mEvaluations) {
      ids.insert(evaluation.queryId);
      ++evaluations;
    }
  }
  EXPECT_GT(evaluations, 0u);
  EXPECT_EQ(ids.size(), evaluations);
}

}  // namespace
