// The refinement phase's rules on the fixture database: partners, candidate lists, the
// precursor-window run, the distance pool and the checker of one query.

#include "app/refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <tbb/blocked_range.h>

#include "app/query_phase.h"
#include "massspec/variant_scoring.h"
#include "phase_fixture.h"
#include "search_fixture.h"

namespace {

using app_test::cPhaseFixture;

// A hit list as (begin, end, score, sequence) rows.
std::vector<std::tuple<std::uint64_t, std::uint64_t, double, std::string>> Listed(
    const cQuerySpectrum& spectrum) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, double, std::string>> rows;
  for (const cPeptideHit& hit : spectrum.Hits()) {
    rows.emplace_back(hit.GetPeptide().GetBegin(), hit.GetPeptide().GetEnd(), hit.GetScore(),
                      hit.GetSequence());
  }
  return rows;
}

std::vector<std::string> Names(const QEL::cArray<cProtein*>& proteins) {
  std::vector<std::string> names;
  for (const cProtein* protein : proteins) {
    names.push_back(protein->GetName());
  }
  return names;
}

TEST(RefinementRules, ThePartnerIsHalfTheDatabaseAway) {
  struct Case {
    std::uint32_t index, count, partner;
  };
  const Case cases[] = {{3, 10, 8}, {8, 10, 3}, {3, 11, 8}, {8, 11, 2},
                        {0, 1, 0},  {0, 2, 1},  {1, 2, 0},  {10, 11, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " of " << c.count);
    EXPECT_EQ(PartnerProteinIndex(c.index, c.count), c.partner);
  }
}

class RefinementTest : public testing::Test {
 protected:
  RefinementTest() { mFixture.LoadSpectra(app_test::FixtureMgf()); }

  void AddHit(int slot, const std::string& residues, double score) {
    mFixture.mQuerySet.Get(static_cast<std::uint32_t>(slot))
        ->Hits()
        .emplace_back(mFixture.Peptide(residues), score);
  }

  // The digested peptides of every fixture protein, as the refinement's candidates.
  std::vector<cPeptide> AllCandidatePeptides() {
    QEL::cArray<cProtein*> all;
    for (cProtein& protein : mFixture.mProteins) {
      all.PushBack(&protein);
    }
    return CollectCandidatePeptides(all);
  }

  cPhaseFixture mFixture;
};

TEST_F(RefinementTest, CandidatesAreTheHitProteinsThenTheirPartners) {
  // Proteins 0 ALBU_TEST, 1 RAS_TEST, 2 MYG_TEST; with 3 proteins the partner of i is i + 1.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> hits;  // slot, peptide
    int xproteinScore, xlimit;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"one protein and its partner", {{0, "LFTGHPETLEK"}, {1, "LFTGHPETLEK"}}, 0, 1,
       {"sp|P3|MYG_TEST", "sp|P1|ALBU_TEST"}},
      {"a partner already listed is not listed again",
       {{0, "DLGEEHFK"}, {1, "LFTGHPETLEK"}}, 0, 1,
       {"sp|P1|ALBU_TEST", "sp|P3|MYG_TEST", "sp|P2|RAS_TEST"}},
      // Two matches (kind 1) are needed: MYG_TEST passes at its second hit, ALBU_TEST never,
      // yet it is MYG_TEST's partner.
      {"preliminary acceptance", {{0, "LFTGHPETLEK"}, {1, "DLGEEHFK"}, {2, "LFTGHPETLEK"}}, 1, 2,
       {"sp|P3|MYG_TEST", "sp|P1|ALBU_TEST"}},
      {"no hits, no candidates", {}, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cPhaseFixture fixture;
    fixture.LoadSpectra(app_test::FixtureMgf());
    fixture.mSettings.xproteinScore.value = c.xproteinScore;
    fixture.mSettings.xlimit.value = c.xlimit;
    for (const auto& [slot, residues] : c.hits) {
      fixture.mQuerySet.Get(static_cast<std::uint32_t>(slot))
          ->Hits()
          .emplace_back(fixture.Peptide(residues), 0.5);
    }
    QEL::cArray<cProtein*> candidates;
    CollectCandidateProteins(fixture.mQuerySet, {}, fixture.mSettings, fixture.mProteins.data(),
                             candidates);
    EXPECT_EQ(Names(candidates), c.candidates);

    const std::vector<cPeptide> peptides = CollectCandidatePeptides(candidates);
    std::size_t expected = 0;
    for (const cProtein* protein : candidates) {
      expected += protein->GetPeptides().Count();
    }
    EXPECT_EQ(peptides.size(), expected);
    for (std::size_t i = 1; i < peptides.size(); ++i) {
      EXPECT_LE(peptides[i - 1].GetMass(), peptides[i].GetMass());
    }
  }
}

// The candidate proteins are mapped protein by protein on every core: on a database of 300
// proteins (one with a gap after it) and 3000 random hits, the list, each protein's
// matches, match count, coverage and collected flag are those of mapping hit after hit with
// MapPeptideToProtein and then appending the partners.
TEST(RefinementCandidates, ProteinByProteinMappingAgreesWithHitByHit) {
  constexpr std::uint64_t kLength = 20;
  constexpr std::uint32_t kProteins = 300;
  const std::string residues(kLength * kProteins, 'A');
  struct cScope {
    explicit cScope(const char* buffer) : saved(residueBuffer) { residueBuffer = buffer; }
    ~cScope() { residueBuffer = saved; }
    const char* saved;
  } scope(residues.c_str());
  std::vector<cProtein> database(kProteins);
  for (std::uint32_t i = 0; i < kProteins; ++i) {
    database[i].SetIndex(i);
    database[i].SetStart(i * kLength + (i == 7 ? 3 : 0));  // protein 6 ends 3 residues early
    database[i].SetEnd(i * kLength + kLength - 1);
  }
  database[6].SetEnd(6 * kLength + kLength - 1 - 3);
  std::mt19937 random(11);
  std::vector<std::vector<cPeptideHit>> passHits(600);
  for (std::vector<cPeptideHit>& hits : passHits) {
    for (int h = 0; h < 5; ++h) {
      // Mostly in the first 100 proteins, so that they gather several matches.
      const std::uint64_t protein = random() % 4 == 0 ? random() % kProteins : random() % 100;
      const std::uint64_t begin = protein * kLength + random() % 12;
      hits.emplace_back(cPeptide(begin, begin + 3 + random() % 5), 0.5);
    }
  }
  for (const auto& [kind, limit, coverage] :
       {std::tuple{0, 1, 0.0f}, std::tuple{1, 3, 0.0f}, std::tuple{0, 2, 30.0f}}) {
    SCOPED_TRACE(testing::Message() << kind << " " << limit << " " << coverage);
    spectrometrySettings settings;
    settings.proteinsCount.value = static_cast<int>(kProteins);
    settings.xproteinScore.value = kind;
    settings.xlimit.value = limit;
    settings.xcoverage.value = coverage;
    std::vector<cProtein> parallel = database;
    std::vector<cProtein> serial = database;
    const cQuerySet unused;
    QEL::cArray<cProtein*> found;
    CollectCandidateProteins(unused, passHits, settings, parallel.data(), found);
    QEL::cArray<cProtein*> expected;
    for (const std::vector<cPeptideHit>& hits : passHits) {
      for (const cPeptideHit& hit : hits) {
        MapPeptideToProtein(settings, serial.data(), hit.GetPeptide(), expected);
      }
    }
    const std::size_t mapped = expected.Count();
    for (std::size_t i = 0; i < mapped; ++i) {
      cProtein& partner = serial[PartnerProteinIndex(expected[i]->GetIndex(), kProteins)];
      if (!partner.IsCollected()) {
        expected.PushBack(&partner);
        partner.SetCollected(true);
      }
    }
    ASSERT_EQ(found.Count(), expected.Count());
    EXPECT_GT(found.Count(), 10u);
    for (std::size_t i = 0; i < found.Count(); ++i) {
      EXPECT_EQ(found[i]->GetIndex(), expected[i]->GetIndex());
    }
    for (std::uint32_t p = 0; p < kProteins; ++p) {
      SCOPED_TRACE(p);
      const cProtein& a = parallel[p];
      const cProtein& b = serial[p];
      EXPECT_EQ(a.IsCollected(), b.IsCollected());
      EXPECT_EQ(a.GetMatchCount(), b.GetMatchCount());
      EXPECT_EQ(a.GetCoverage(), b.GetCoverage());
      ASSERT_EQ(a.GetMatches().Count(), b.GetMatches().Count());
      for (std::size_t m = 0; m < a.GetMatches().Count(); ++m) {
        EXPECT_TRUE(a.GetMatches()[m].GetPeptide().IsSameRange(b.GetMatches()[m].GetPeptide()));
        EXPECT_EQ(a.GetMatches()[m].GetCount(), b.GetMatches()[m].GetCount());
      }
    }
  }
}

TEST_F(RefinementTest, ThePrecursorWindowRunIsWhatAScanOfTheSortedListFinds) {
  const std::vector<cPeptide> peptides = AllCandidatePeptides();
  ASSERT_GT(peptides.size(), 10u);
  // Precursors at, between and just beside the peptide masses, and far away.
  std::vector<float> precursors = {0.0f, 100.0f, 1.0e5f};
  for (std::size_t i = 0; i < peptides.size(); ++i) {
    const auto mass = static_cast<float>(peptides[i].GetMass());
    precursors.insert(precursors.end(), {mass, mass * (1.0f + 9e-6f), mass * (1.0f - 11e-6f)});
    if (i + 1 < peptides.size()) {
      precursors.push_back(static_cast<float>((peptides[i].GetMass() + peptides[i + 1].GetMass()) / 2));
    }
  }
  struct Tolerance {
    int units;
    float value;
  };
  for (const Tolerance tolerance : {Tolerance{0, 10.0f}, Tolerance{1, 0.5f}, Tolerance{1, 50.0f},
                                    Tolerance{1, 1.0e6f}, Tolerance{1, 0.0f}}) {
    mFixture.mSettings.precursorUnits.value = tolerance.units;
    mFixture.mSettings.precursorMassTolerance.value = tolerance.value;
    for (const float precursor : precursors) {
      SCOPED_TRACE(testing::Message() << tolerance.units << " " << tolerance.value << " at "
                                      << precursor);
      cPeptideRun scanned;
      for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(peptides.size()); ++i) {
        if (IsInPrecursorWindow(peptides[static_cast<std::size_t>(i)].GetMass(), precursor,
                                mFixture.mSettings)) {
          if (scanned.Empty()) {
            scanned.first = i;
          }
          scanned.last = i;
        }
      }
      const cPeptideRun run = FindPrecursorWindow(peptides, precursor, mFixture.mSettings);
      EXPECT_EQ(run.Empty(), scanned.Empty());
      if (!scanned.Empty()) {
        EXPECT_EQ(run.first, scanned.first);
        EXPECT_EQ(run.last, scanned.last);
      }
    }
  }
  EXPECT_TRUE(FindPrecursorWindow({}, 1000.0f, mFixture.mSettings).Empty());
}

// Program mode 8 keeps one slot per spectrum, which the next pass's variant empties: the
// refinement collected its candidates from the last pass only. Every pass's hits stand for the
// slots now, in spectrum and then pass order, as the variant slots of the other modes do.
TEST_F(RefinementTest, InTheFilterModeEveryPassesHitsStandForTheSlots) {
  AddHit(0, "LFTGHPETLEK", 0.4);  // the last pass of spectrum 0, kept as well
  const std::vector<std::vector<cPeptideHit>> passHits = {
      {cPeptideHit(mFixture.Peptide("DLGEEHFK"), 0.3),
       cPeptideHit(mFixture.Peptide("LFTGHPETLEK"), 0.4)},
      {},
      {cPeptideHit(mFixture.Peptide("LVVVGAGGVGK"), 0.2)}};
  QEL::cArray<cProtein*> candidates;
  CollectCandidateProteins(mFixture.mQuerySet, passHits, mFixture.mSettings,
                           mFixture.mProteins.data(), candidates);
  EXPECT_EQ(Names(candidates),
            (std::vector<std::string>{"sp|P1|ALBU_TEST", "sp|P3|MYG_TEST", "sp|P2|RAS_TEST"}));
}

// A candidate none of whose variants scored below 1.0 has no sequence; with finalRank 1 or more
// it entered the hit lists, and so the idXML and the HTML report, with an empty sequence.
TEST_F(RefinementTest, OnlyAScoredCandidateWithinFinalRankEntersTheHitList) {
  struct Case {
    const char* name;
    double score;
    std::vector<std::string> labels;
    float finalRank;
    bool inserted;
  };
  const std::vector<std::string> labels = {"D", "L", "G", "E", "E", "H", "F", "K"};
  const Case cases[] = {
      {"scored within finalRank", 0.4, labels, 0.9f, true},
      {"scored at finalRank", 0.5, labels, 0.5f, true},
      {"scored beyond finalRank", 0.95, labels, 0.9f, false},
      {"nothing scored below 1.0, finalRank 1", 1.0, {}, 1.0f, false},
      {"nothing scored below 1.0, finalRank 2", 1.0, {}, 2.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mFixture.mSettings.finalRank.value = c.finalRank;
    cQuerySpectrum& query = *mFixture.mQuerySet.Get(0);
    query.Hits().clear();
    EXPECT_EQ(OfferScoredCandidate(query, mFixture.Peptide("DLGEEHFK"), c.score, c.labels,
                                   mFixture.mSettings, mFixture.mProteins.data()),
              c.inserted);
    ASSERT_EQ(query.Hits().size(), c.inserted ? 1u : 0u);
    if (c.inserted) {
      EXPECT_EQ(query.Hits()[0].GetSequence(), "DLGEEHFK");
      EXPECT_EQ(query.Hits()[0].GetScore(), c.score);
    }
  }
}

// Labels are built only for hits that are listed, and with bestOnly a candidate that would not
// stay is never inserted: on random lists and candidates, the hits (ranges, scores, sequences)
// are those of building the hit first, inserting it and then keeping the best score's hits.
TEST_F(RefinementTest, LazyOffersListWhatEagerOffersList) {
  const std::vector<std::string> residues = {"DLGEEHFK", "LFTGHPETLEK", "LVNELTEFAK",
                                             "SALTIQLIQNHFVDEYDPTIEDSYR", "GLVLIAFSQYLQQCPFDEHVK"};
  std::vector<cPeptide> peptides;
  for (const std::string& text : residues) {
    peptides.push_back(mFixture.Peptide(text));
  }
  const double scores[] = {0.1, 0.2, 0.2, 0.3, 0.5, 0.9, 1.0};
  spectrometrySettings& settings = mFixture.mSettings;
  settings.finalRank.value = 0.6f;
  std::mt19937 random(7);
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto labelsOf = [](const cPeptide& peptide) {
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < peptide.GetLength(); ++i) {
      texts.emplace_back(1, peptide.GetResidue(i));
    }
    return texts;
  };
  cQuerySpectrum lazy;
  cQuerySpectrum eager;
  std::vector<std::string> scratch;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const bool bestOnly = round % 2 == 0;
    // A list as the query phase leaves it: ascending, up to two more than bestPeptides.
    std::vector<double> start;
    for (std::size_t n = pick(settings.bestPeptides.value + 3); n > 0; --n) {
      start.push_back(scores[pick(6)]);
    }
    std::sort(start.begin(), start.end());
    lazy.Hits().clear();
    for (const double score : start) {
      lazy.Hits().emplace_back(peptides[pick(peptides.size())], score);
      lazy.Hits().back().SetSequence("listed");
    }
    eager.Hits() = lazy.Hits();
    for (int offer = 0; offer < 6; ++offer) {
      const cPeptide& peptide = peptides[pick(peptides.size())];
      const double score = scores[pick(std::size(scores))];
      const bool hasLabels = score < 1.0;
      int built = 0;
      const bool offered = OfferScoredCandidate(
          lazy, peptide, score, hasLabels,
          [&](std::vector<std::string>& texts) {
            ++built;
            texts = labelsOf(peptide);
          },
          scratch, settings, mFixture.mProteins.data(), bestOnly);
      const bool expected =
          OfferScoredCandidate(eager, peptide, score,
                               hasLabels ? labelsOf(peptide) : std::vector<std::string>(),
                               settings, mFixture.mProteins.data());
      if (expected && bestOnly) {
        KeepBestHits(eager.Hits());
      }
      EXPECT_EQ(offered, expected);
      EXPECT_LE(built, 1);
      EXPECT_EQ(Listed(lazy), Listed(eager));
    }
  }
}

TEST_F(RefinementTest, APoolFillsOnceWithTwoDistancesPerThread) {
  const std::unique_ptr<cMassSpecDistance> prototype = mFixture.Distance();
  cQueryDistancePool pool;
  EXPECT_FALSE(pool.IsFilled());
  pool.Fill(*prototype, 3);
  pool.Fill(*prototype, 5);
  EXPECT_TRUE(pool.IsFilled());
  ASSERT_EQ(pool.Size(), 6u);
  {
    std::vector<cQueryDistancePool::cLease> leases;
    std::set<const cMassSpecDistance*> lent;
    for (int i = 0; i < 6; ++i) {
      leases.push_back(pool.Acquire());
      lent.insert(&leases.back().Distance());
      EXPECT_NE(&leases.back().Distance(), prototype.get());
    }
    EXPECT_EQ(lent.size(), 6u);
    EXPECT_EQ(pool.FreeCount(), 0u);
  }
  EXPECT_EQ(pool.FreeCount(), 6u);

  cQueryDistancePool empty;
  empty.Fill(*prototype, 0);
  EXPECT_TRUE(empty.IsFilled());
  EXPECT_EQ(empty.Size(), 0u);
}

TEST_F(RefinementTest, AQueryIsRescoredAgainstTheCandidatesInItsWindow) {
  const std::vector<cPeptide> candidates = AllCandidatePeptides();
  const std::unique_ptr<cMassSpecDistance> distance = mFixture.Distance();
  const QEL::cArray<cModificationTable> combinations;
  cQueryDistancePool unused;  // Refine takes the caller's distance
  const cParallelQueryFinalChecker checker(
      unused, nullptr, nullptr, mFixture.mQuerySet,
      mFixture.mProteins.data(), mFixture.mSettings, combinations, candidates);

  struct Case {
    const char* name;
    int slot;
    int state;
    std::vector<std::pair<std::string, double>> before;
    std::set<std::string> after;  // the sequences of the hits afterwards
    bool counted;
  };
  const Case cases[] = {
      {"an empty list gets its peptide", 0, 3, {}, {"DLGEEHFK"}, true},
      // Every ion of a record is an ion of its peptide: its angle is 0, which ties with the
      // listed 0 and beats the listed 0.3.
      {"only the hits of the best score stay", 1, 3,
       {{"DLGEEHFK", 0.0}, {"LFTGHPETLEK", 0.3}}, {"DLGEEHFK", "LVNELTEFAK"}, true},
      {"the fixed label is written", 3, 3, {},
       {"GLVLIAFSQYLQQC(Carbamidomethyl)PFDEHVK"}, true},
      {"a variant slot is not counted", 2, 4, {}, {"LFTGHPETLEK"}, false},
      {"an unreported slot is left alone", 2, 7, {{"DLGEEHFK", 0.6}}, {"DLGEEHFK"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cQuerySpectrum& query = *mFixture.mQuerySet.Get(static_cast<std::uint32_t>(c.slot));
    query.SetState(c.state);
    query.Hits().clear();
    for (const auto& [residues, score] : c.before) {
      cPeptideHit hit(mFixture.Peptide(residues), score);
      hit.SetSequence(residues);
      query.Hits().push_back(hit);
    }
    cQueryCounter counter;
    cVariantScorer scorer;
    std::vector<std::string> labels;
    checker.Refine(query, counter, *distance, scorer, labels);
    std::set<std::string> after;
    for (const cPeptideHit& hit : query.Hits()) {
      after.insert(hit.GetSequence());
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(counter.GetCount() > 0, c.counted);
    if (c.state != 7) {
      EXPECT_EQ(query.Hits().front().GetScore(), 0.0);
    }
  }
}

// The first refinement pass of the filter mode takes the query phase's scores: with every
// window peptide's score given (and with one left out, which is then scored), each query ends
// with the hits and the count it gets by scoring everything.
TEST_F(RefinementTest, TakenScoresRefineLikeScoring) {
  const std::vector<cPeptide> candidates = AllCandidatePeptides();
  const std::unique_ptr<cMassSpecDistance> distance = mFixture.Distance();
  const QEL::cArray<cModificationTable> combinations;
  cQueryDistancePool unused;
  cParallelQueryFinalChecker checker(unused, nullptr, nullptr, mFixture.mQuerySet,
                                     mFixture.mProteins.data(), mFixture.mSettings, combinations,
                                     candidates);
  cQuerySet& set = mFixture.mQuerySet;
  std::vector<std::vector<cPeptideScore>> scores(static_cast<std::size_t>(set.Count()));
  for (int slot = 0; slot < set.Count(); ++slot) {
    for (const cPeptide& peptide : candidates) {
      const double score =
          FindBestModifiedVariant(peptide, set, *set.Get(static_cast<std::uint32_t>(slot)),
                                  *distance, residueBuffer, mFixture.mSettings, combinations,
                                  nullptr, nullptr);
      scores[static_cast<std::size_t>(slot)].push_back(
          {peptide.GetBegin(), peptide.GetLength(), static_cast<float>(score)});
    }
    std::sort(scores[static_cast<std::size_t>(slot)].begin(),
              scores[static_cast<std::size_t>(slot)].end());
  }
  scores[1].erase(scores[1].begin());  // a peptide the query phase did not score
  cVariantScorer scorer;
  std::vector<std::string> labels;
  const auto refine = [&](int slot, const std::vector<std::vector<cPeptideScore>>* taken) {
    cQuerySpectrum& query = *set.Get(static_cast<std::uint32_t>(slot));
    query.SetState(3);
    query.Hits().clear();
    query.Hits().emplace_back(mFixture.Peptide("LFTGHPETLEK"), 0.3);
    query.Hits().back().SetSequence("LFTGHPETLEK");
    checker.TakeScores(taken);
    cQueryCounter counter;
    checker.Refine(query, counter, *distance, scorer, labels);
    return std::make_pair(app_test::CandidatesOf(query), counter.GetCount());
  };
  for (int slot = 0; slot < set.Count(); ++slot) {
    SCOPED_TRACE(slot);
    const auto scored = refine(slot, nullptr);
    EXPECT_FALSE(scored.first.empty());
    EXPECT_TRUE(refine(slot, &scores) == scored);
  }
}

TEST_F(RefinementTest, AfterTheFilterModePassesEverySlotIsItsMeasuredSpectrumAgain) {
  // programMode 8 keeps one slot per spectrum and advances its index pass by pass; refined from
  // the last variant's index, a later pass would name the next spectrum's measured index.
  QEL::cArray<cModificationTable> combinations;
  cModification oxidation[2];
  for (cModification& definition : oxidation) {
    definition.mMass = 15.994915f;
    definition.mResidues = "M";
    definition.mLabel = "(Oxidation)";
    definition.mIsVariable = true;
  }
  // One and two oxidised methionines.
  combinations.Resize(2);
  combinations.SetCount(2);
  for (int k = 0; k < 2; ++k) {
    combinations[k].Add(oxidation, static_cast<std::size_t>(k + 1));
    combinations[k].FillShifts();
  }
  mFixture.mSettings.programMode.value = 8;
  mFixture.LoadSpectra(app_test::FixtureMgf(), 1, combinations);
  cQuerySet& set = mFixture.mQuerySet;
  const std::vector<float> measured = {set.Peek(0)->GetPrecursorMH(), set.Peek(1)->GetPrecursorMH()};
  set.PrepareVariants(mFixture.mSettings, combinations, -1, 1);
  set.PrepareVariants(mFixture.mSettings, combinations, -1, 2);
  set.Get(0)->Hits().emplace_back(mFixture.Peptide("DLGEEHFK"), 0.5);
  ASSERT_EQ(set.Peek(1)->GetIndex(), 5);
  ASSERT_NE(set.Peek(1)->GetPrecursorMH(), measured[1]);

  RestoreMeasuredSlots(set, 2);
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(set.Peek(slot)->GetIndex(), static_cast<int>(3 * slot));
    EXPECT_TRUE(set.Peek(slot)->Hits().empty());
  }
  EXPECT_EQ(set.Peek(0)->GetPrecursorMH(), measured[0]);
  EXPECT_EQ(set.Peek(1)->GetPrecursorMH(), measured[1]);
  // The refinement's variant passes then stay within each spectrum's own indexes.
  set.PrepareVariants(mFixture.mSettings, combinations, -1, 1);
  set.PrepareVariants(mFixture.mSettings, combinations, -1, 2);
  EXPECT_EQ(set.Peek(1)->GetIndex(), 5);
  EXPECT_EQ(GetSlotCombination(*set.Peek(1), combinations.Count()), 1);
}

TEST(RefinementConcurrency, TheParallelCheckerRefinesLikeOneQueryAtATime) {
  cPhaseFixture fixture;
  std::string mgf;
  for (int copy = 0; copy < 30; ++copy) {
    mgf += app_test::FixtureMgf();
  }
  const int slots = fixture.LoadSpectra(mgf);
  QEL::cArray<cProtein*> all;
  for (cProtein& protein : fixture.mProteins) {
    all.PushBack(&protein);
  }
  const std::vector<cPeptide> candidates = CollectCandidatePeptides(all);
  const QEL::cArray<cModificationTable> combinations;
  const std::unique_ptr<cMassSpecDistance> prototype = fixture.Distance();
  constexpr unsigned kThreads = 8;
  cQueryDistancePool pool;
  pool.Fill(*prototype, kThreads);

  std::vector<cQuerySpectrum*> queries(static_cast<std::size_t>(slots));
  ASSERT_EQ(fixture.mQuerySet.TakeAllPending(queries.data()), slots);
  std::vector<cQueryCounter> counters(queries.size());
  const cParallelQueryFinalChecker checker(pool, queries.data(), counters.data(),
                                           fixture.mQuerySet, fixture.mProteins.data(),
                                           fixture.mSettings, combinations, candidates);
  {
    // Worker t runs the bodies of the ranges t, t + 8, ... of five queries each, as the
    // scheduler would hand them out (plain threads: TSan cannot see into the TBB library).
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (unsigned begin = t * kRefinementGrain; begin < static_cast<unsigned>(slots);
             begin += kThreads * kRefinementGrain) {
          checker(tbb::blocked_range<unsigned>(
              begin, std::min(begin + kRefinementGrain, static_cast<unsigned>(slots))));
        }
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
  }
  EXPECT_EQ(pool.FreeCount(), pool.Size());

  // The same queries once more, one at a time with one distance.
  cQuerySet serialSet;
  ASSERT_EQ(serialSet.LoadMgf(mgf + "\n", fixture.mSettings, combinations, -1, 0).slots, slots);
  const cParallelQueryFinalChecker serial(pool, nullptr, nullptr, serialSet,
                                          fixture.mProteins.data(), fixture.mSettings,
                                          combinations, candidates);
  const std::unique_ptr<cMassSpecDistance> distance = fixture.Distance();
  cVariantScorer scorer;
  std::vector<std::string> labels;
  for (int slot = 0; slot < slots; ++slot) {
    SCOPED_TRACE(slot);
    cQuerySpectrum& query = *serialSet.Get(static_cast<std::uint32_t>(slot));
    query.SetState(3);
    cQueryCounter counter;
    serial.Refine(query, counter, *distance, scorer, labels);
    EXPECT_EQ(counters[static_cast<std::size_t>(slot)].GetCount(), counter.GetCount());
    const std::vector<cPeptideHit>& expected = query.Hits();
    const std::vector<cPeptideHit>& found = queries[static_cast<std::size_t>(slot)]->Hits();
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t h = 0; h < found.size(); ++h) {
      EXPECT_EQ(found[h].GetSequence(), expected[h].GetSequence());
      EXPECT_EQ(found[h].GetScore(), expected[h].GetScore());
    }
    EXPECT_EQ(found.front().GetSequence(), app_test::kFixtureSequences[slot % 4]);
  }
}

}  // namespace
