// The rules between the refinement and the output files: the reported slot of each spectrum,
// protein mapping and acceptance, the validation counts and lines, and the idXML records.

#include "app/report_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/report_sink.h"
#include "phase_fixture.h"
#include "search_fixture.h"

namespace {

using app_test::cPhaseFixture;

// Each test gets a freshly loaded set of four measured spectra, fills hit lists by hand and calls
// one reporting step directly, so no search has to run first. The slot states link the steps: 3
// and 4 mark a reported measured or variant slot, 7 and 8 the same slots left out, and the idXML
// records are built from the first two only.
class ReportPhaseTest : public testing::Test {
 protected:
  ReportPhaseTest() { mFixture.LoadSpectra(app_test::FixtureMgf()); }

  // Appends without sorting, so callers add hits in ascending score order wherever the first hit
  // must be the best one. The sequence is set by hand because the constructor takes only the
  // peptide range and the score.
  void AddHit(std::uint32_t slot, const std::string& residues, double score) {
    cPeptideHit hit(mFixture.Peptide(residues), score);
    hit.SetSequence(residues);
    mFixture.mQuerySet.Get(slot)->Hits().push_back(hit);
  }

  cPhaseFixture mFixture;
};

TEST_F(ReportPhaseTest, TheSlotWithTheBestFirstHitIsReportedTheEarliestOnTies) {
  struct Case {
    const char* name;
    std::optional<double> measured, variant;  // first-hit scores, none for no hits
    int measuredState, variantState;
  };
  const Case cases[] = {
      {"tie: the measured slot", 0.4, 0.4, 3, 8},
      {"a better variant", 0.4, 0.3, 7, 4},
      {"a better measured spectrum", 0.2, 0.3, 3, 8},
      {"hits in the variant only", std::nullopt, 0.5, 7, 4},
      {"hits in the measured slot only", 0.5, std::nullopt, 3, 8},
      {"no hits: not reported", std::nullopt, std::nullopt, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading drops the previous case's hits and states, without which the cases with an empty
    // list would not be empty. With two slots per spectrum, slots 0 and 1 belong to the first
    // spectrum and slots 2 and 3 to the second.
    mFixture.LoadSpectra(app_test::FixtureMgf(), 2);
    if (c.measured) {
      AddHit(0, "DLGEEHFK", *c.measured);
    }
    // Loading fills the measured slots only, so the variant slot is brought into use here through
    // Get, even in the cases that give it no hits.
    mFixture.mQuerySet.Get(1)->SetState(4);
    if (c.variant) {
      AddHit(1, "LVNELTEFAK", *c.variant);
    }
    ChooseReportedSlots(mFixture.mQuerySet, 1, 0);
    EXPECT_EQ(mFixture.mQuerySet.Peek(0)->GetState(), c.measuredState);
    EXPECT_EQ(mFixture.mQuerySet.Peek(1)->GetState(), c.variantState);
    // A spectrum whose variant slot was never filled has nothing to report.
    EXPECT_EQ(mFixture.mQuerySet.Peek(2)->GetState(), 7);
    // Choosing must cope with an absent slot and must not create it: slot 3 is still null
    // afterwards.
    EXPECT_EQ(mFixture.mQuerySet.Peek(3), nullptr);
  }
}

// With no combinations there is nothing to choose between, so the states 3 and 5 survive even
// though both hit lists are empty. In mode 8 the passes share one slot, so the winner comes from
// what SaveBest kept, not from comparing neighbouring slots.
TEST_F(ReportPhaseTest, OneSlotPerSpectrumKeepsItsStatesAndTheFilterModeRestoresTheBest) {
  mFixture.mQuerySet.Get(0)->SetState(3);
  mFixture.mQuerySet.Get(1)->SetState(5);
  ChooseReportedSlots(mFixture.mQuerySet, 0, 0);
  EXPECT_EQ(mFixture.mQuerySet.Peek(0)->GetState(), 3);
  EXPECT_EQ(mFixture.mQuerySet.Peek(1)->GetState(), 5);

  // programMode 8 with one combination (two passes): the best of slot 1 was saved under a
  // variant's index.
  mFixture.mSettings.programMode.value = 8;
  mFixture.LoadSpectra(app_test::FixtureMgf());
  cQuerySet& set = mFixture.mQuerySet;
  AddHit(0, "DLGEEHFK", 0.2);
  set.Get(0)->SaveBest();
  // With two passes per spectrum, index 3 = 1 * 2 + 1 is the variant pass of spectrum 1. That is
  // why the slot ends in state 4, while slot 0, saved under its measured index, ends in state 3.
  set.Get(1)->SetIndex(3);
  AddHit(1, "LVNELTEFAK", 0.1);
  set.Get(1)->SaveBest();
  // Emptied after saving, so the single hit found below can only have come back from the saved
  // best.
  set.Get(1)->Hits().clear();
  ChooseReportedSlots(set, 1, 8);
  EXPECT_EQ(set.Peek(0)->GetState(), 3);
  EXPECT_EQ(set.Peek(1)->GetState(), 4);
  EXPECT_EQ(set.Peek(1)->GetIndex(), 3);
  ASSERT_EQ(set.Peek(1)->Hits().size(), 1u);
  // Slot 2 never saved a best and has no hits, so it is not reported.
  EXPECT_EQ(set.Peek(2)->GetState(), 7);
}

TEST_F(ReportPhaseTest, EveryCandidateProteinRecordsTheSpectraThatHitItsPeptides) {
  cProtein& albumin = mFixture.mProteins[0];
  cProtein& myoglobin = mFixture.mProteins[2];
  albumin.AddMatch(mFixture.Peptide("LVNELTEFAK"), nullptr);  // from before: dropped
  QEL::cArray<cProtein*> candidates;
  candidates.PushBack(&albumin);
  candidates.PushBack(&myoglobin);
  AddHit(0, "DLGEEHFK", 0.1);
  AddHit(1, "DLGEEHFK", 0.2);
  AddHit(1, "DLGEEHFK", 0.2);  // twice in one list: one match
  AddHit(2, "LVVVGAGGVGK", 0.3);  // a peptide of a protein not listed
  AddHit(3, "DLGEEHFK", 0.3);
  AddHit(3, "LFTGHPETLEK", 0.4);
  // Works from the candidate list alone: earlier matches of the listed proteins are discarded, and
  // hits on other proteins are ignored.
  MapHitsToProteins(mFixture.mQuerySet, candidates);

  ASSERT_EQ(albumin.GetMatches().Count(), 1u);
  const cPeptideMatch& match = albumin.GetMatches()[0];
  EXPECT_EQ(match.GetPeptide().ToString(), "DLGEEHFK");
  EXPECT_EQ(match.GetCount(), 3);
  ASSERT_EQ(match.GetSpectra().Count(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The spectra stand in slot order, 0, 1 and 3; slot 2 is skipped because its only hit belongs
    // to another protein.
    EXPECT_EQ(match.GetSpectra()[i], mFixture.mQuerySet.Get(i == 2 ? 3 : i));
  }
  // Counts spectra, not distinct peptides: one matched peptide seen in three spectra gives 3.
  EXPECT_EQ(albumin.GetMatchCount(), 3u);
  ASSERT_EQ(myoglobin.GetMatches().Count(), 1u);
  EXPECT_EQ(myoglobin.GetMatches()[0].GetPeptide().ToString(), "LFTGHPETLEK");
  EXPECT_EQ(myoglobin.GetMatchCount(), 1u);
  EXPECT_EQ(mFixture.mProteins[1].GetMatchCount(), 0u);
}

// The spectra of each sequence come from one parallel sort of the hits: on random hit lists
// (sequences shared by several slots and repeated within one list), every
// candidate's matches are those of looking up every slot for every peptide of the protein.
TEST_F(ReportPhaseTest, MappingAgreesWithAScanOfEverySlot) {
  std::string mgf;
  for (int copy = 0; copy < 8; ++copy) {
    mgf += app_test::FixtureMgf();
  }
  const int slots = mFixture.LoadSpectra(mgf);
  std::vector<cPeptide> peptides;
  for (const cProtein& protein : mFixture.mProteins) {
    for (const cPeptide& peptide : protein.GetPeptides()) {
      peptides.push_back(peptide);
    }
  }
  std::mt19937 random(5);
  for (int slot = 0; slot < slots; ++slot) {
    // Zero to four hits per slot, drawn with replacement, so empty lists and repeats both occur.
    // The fixed seed makes every run draw the same lists.
    for (int h = static_cast<int>(random() % 5); h > 0; --h) {
      mFixture.mQuerySet.Get(static_cast<std::uint32_t>(slot))
          ->Hits()
          .emplace_back(peptides[random() % peptides.size()], 0.5);
    }
  }
  // Copied before any mapping, so both sides start without matches. The candidates point into the
  // fixture's own proteins, which leaves this copy to the plain scan.
  std::vector<cProtein> expected = mFixture.mProteins;
  QEL::cArray<cProtein*> candidates;
  for (std::size_t p = 0; p < mFixture.mProteins.size(); ++p) {
    candidates.PushBack(&mFixture.mProteins[p]);
    cProtein& protein = expected[p];
    for (const cPeptide& peptide : protein.GetPeptides()) {
      // Peptides outside and slots inside gives matches in peptide order and spectra in ascending
      // slot order, the order the comparison below demands.
      for (int slot = 0; slot < slots; ++slot) {
        cQuerySpectrum* spectrum = mFixture.mQuerySet.Get(static_cast<std::uint32_t>(slot));
        // Asked once per slot, so a peptide repeated within one list still adds a single match.
        if (spectrum->FindHit(peptide) != -1) {
          protein.AddMatch(peptide, spectrum);
        }
      }
    }
  }
  MapHitsToProteins(mFixture.mQuerySet, candidates);
  for (std::size_t p = 0; p < expected.size(); ++p) {
    SCOPED_TRACE(p);
    const cProtein& found = mFixture.mProteins[p];
    EXPECT_EQ(found.GetMatchCount(), expected[p].GetMatchCount());
    ASSERT_EQ(found.GetMatches().Count(), expected[p].GetMatches().Count());
    for (std::size_t m = 0; m < found.GetMatches().Count(); ++m) {
      const cPeptideMatch& a = found.GetMatches()[m];
      const cPeptideMatch& b = expected[p].GetMatches()[m];
      EXPECT_TRUE(a.GetPeptide().IsSameRange(b.GetPeptide()));
      EXPECT_EQ(a.GetCount(), b.GetCount());
      EXPECT_EQ(std::vector<cQuerySpectrum*>(a.GetSpectra().begin(), a.GetSpectra().end()),
                std::vector<cQuerySpectrum*>(b.GetSpectra().begin(), b.GetSpectra().end()));
    }
  }
}

TEST_F(ReportPhaseTest, ProteinsThatFailAcceptanceLeaveTheListAndTheRestAreSorted) {
  // Four proteins of 10 residues: A 50 % in one peptide, B 20 % in one, C 30 % in two, D none.
  std::vector<cProtein> proteins(4);
  const char* names[] = {"A", "B", "C", "D"};
  for (std::size_t i = 0; i < proteins.size(); ++i) {
    proteins[i].SetName(names[i]);
    // Ends are inclusive: 0 to 9 is 10 residues, and the match from 0 to 4 covers 5 of them, 50 %.
    proteins[i].SetStart(10 * i);
    proteins[i].SetEnd(10 * i + 9);
  }
  proteins[0].AddMatch(cPeptide(0, 4), nullptr);
  proteins[1].AddMatch(cPeptide(10, 11), nullptr);
  proteins[2].AddMatch(cPeptide(20, 21), nullptr);
  proteins[2].AddMatch(cPeptide(25, 25), nullptr);

  struct Case {
    const char* name;
    int proteinScore, limit;
    float coverage;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // Coverage order A C B, then by matched peptides (stable): C A B. D fails at coverage 0.
      {"at least one peptide", 0, 1, 0.0f, {"C", "A", "B"}},
      {"a minimum coverage", 0, 1, 25.0f, {"C", "A"}},
      {"a coverage above every protein's", 0, 1, 60.0f, {}},
      {"at least two peptides", 0, 2, 0.0f, {"C"}},
      {"every protein accepted", 4, 0, 0.0f, {"C", "A", "B", "D"}},
  };
  // All cases share the same four proteins, so each call has to work out coverage afresh and not
  // rely on what the case before left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mFixture.mSettings.proteinScore.value = c.proteinScore;
    mFixture.mSettings.limit.value = c.limit;
    mFixture.mSettings.coverage.value = c.coverage;
    QEL::cArray<cProtein*> candidates;
    for (cProtein& protein : proteins) {
      candidates.PushBack(&protein);
    }
    AcceptProteins(candidates, mFixture.mSettings);
    std::vector<std::string> kept;
    for (const cProtein* protein : candidates) {
      kept.push_back(protein->GetName());
    }
    EXPECT_EQ(kept, c.kept);
    for (const cProtein& protein : proteins) {
      if (std::find(kept.begin(), kept.end(), protein.GetName()) == kept.end()) {
        // Rejection also clears the coverage, so a dropped protein does not keep a figure from
        // this or an earlier case.
        EXPECT_EQ(protein.GetCoverage(), 0.0f) << protein.GetName();
      }
    }
  }
  // The cases at 60 % and at two peptides both reset A to 0; the last case accepts it again, so 50
  // % shows that the value was recomputed.
  EXPECT_FLOAT_EQ(proteins[0].GetCoverage(), 50.0f);
}

// Two limits act separately: bestPeptides bounds how many hits are searched for the known peptide,
// while numOfUsedkNN bounds only which ranks are recorded. Rank r goes to entry r - 1. Slot 3 has
// no hits and so is never identified.
TEST_F(ReportPhaseTest, ValidationCountsTheRankOfTheKnownPeptide) {
  // The fixture records name their peptides; the hit lists put them at ranks 1, 3 and none.
  AddHit(0, "DLGEEHFK", 0.1);
  AddHit(1, "DLGEEHFK", 0.1);
  AddHit(1, "LFTGHPETLEK", 0.2);
  AddHit(1, "LVNELTEFAK", 0.3);
  AddHit(2, "DLGEEHFK", 0.1);
  struct Case {
    int numOfUsedkNN, bestPeptides;
    int identified;
    std::vector<int> histogram;
  };
  const Case cases[] = {
      {10, 3, 2, {1, 0, 1}},
      {2, 3, 2, {1, 0, 0}},  // identified at rank 3, counted in no entry
      {10, 2, 1, {1, 0, 0}},  // rank 3 is beyond the hits looked at
      {0, 3, 2, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.numOfUsedkNN << " " << c.bestPeptides);
    mFixture.mSettings.numOfUsedkNN.value = c.numOfUsedkNN;
    mFixture.mSettings.bestPeptides.value = c.bestPeptides;
    // Starts at zero for each case, since counts left from the case before would spoil the
    // comparison.
    std::vector<int> histogram(10, 0);
    EXPECT_EQ(CountIdentifiedSpectra(mFixture.mQuerySet, mFixture.mSettings, histogram),
              c.identified);
    EXPECT_EQ(std::vector<int>(histogram.begin(), histogram.begin() + 3), c.histogram);
  }
}

TEST(ReportPhaseLines, TheHistogramPrintsTheRunningSumsAtItsRanks) {
  std::vector<int> histogram(10000, 0);
  // Entry i stands for rank i + 1, so these are ranks 1, 6 and 5001. The sum is therefore 1 at
  // rank 1, 3 from rank 10 through 5000, and 4 only at rank 10000.
  histogram[0] = 1;
  histogram[5] = 2;
  histogram[5000] = 1;
  struct Case {
    int numOfUsedkNN, identified, spectra;
    std::string lines;
  };
  // A rank line appears only up to numOfUsedkNN, so 20 stops after rank 10. Percentages are taken
  // of all spectra, 3 of 4 being 75 %, and zero spectra must print 0.000 instead of dividing by
  // zero.
  const Case cases[] = {
      {20, 3, 4,
       "\nkNN histogram:\n1\t1\t25.000 % \n10\t3\t75.000 % \ntotal: 3/4\nquality: 75.000\n"},
      {10000, 4, 8,
       "\nkNN histogram:\n1\t1\t12.500 % \n10\t3\t37.500 % \n100\t3\t37.500 % \n"
       "1000\t3\t37.500 % \n2000\t3\t37.500 % \n5000\t3\t37.500 % \n10000\t4\t50.000 % \n"
       "total: 4/8\nquality: 50.000\n"},
      {0, 0, 0, "\nkNN histogram:\ntotal: 0/0\nquality: 0.000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numOfUsedkNN);
    std::ostringstream file;
    {
      // The sink lives only inside this block, so it is gone before the text is read and the check
      // does not depend on when it passes its output on.
      cTeeStream sink(false, &file);
      PrintValidation(sink, histogram, c.numOfUsedkNN, c.identified, c.spectra);
    }
    EXPECT_EQ(file.str(), c.lines);
  }
}

TEST_F(ReportPhaseTest, TheIdXMLRecordsAreTheReportedSlotsWithTheirProteins) {
  mFixture.mSettings.proteinsCount.value = 3;
  AddHit(0, "DLGEEHFK", 0.1);
  AddHit(0, "LFTGHPETLEK", 0.2);
  AddHit(2, "LFTGHPETLEK", 0.1);
  // Set by hand because ChooseReportedSlots is not run here. One slot of each state shows that 3
  // and 4 are written and 7 and 8 are left out.
  mFixture.mQuerySet.Get(0)->SetState(3);
  mFixture.mQuerySet.Get(1)->SetState(7);
  mFixture.mQuerySet.Get(2)->SetState(4);
  mFixture.mQuerySet.Get(3)->SetState(8);
  const QEL::cArray<cModification> none;
  const cIdXMLSearch search =
      MakeIdXMLSearch(mFixture.mQuerySet, mFixture.mProteins, mFixture.mSettings, &none, &none);
  EXPECT_EQ(search.proteinAccessions,
            (std::vector<std::string>{"sp|P1|ALBU_TEST", "sp|P2|RAS_TEST", "sp|P3|MYG_TEST"}));
  ASSERT_EQ(search.spectra.size(), 2u);
  const cIdXMLSpectrum& first = search.spectra[0];
  EXPECT_EQ(first.index, 0);
  EXPECT_EQ(first.charge, 2);
  EXPECT_EQ(first.retentionTime, 100.5f);
  EXPECT_EQ(first.mz, mFixture.mQuerySet.Peek(0)->GetPepMass());
  ASSERT_EQ(first.hits.size(), 2u);
  EXPECT_EQ(first.hits[0].sequence, "DLGEEHFK");
  EXPECT_EQ(first.hits[0].score, 0.1);
  // A position in proteinAccessions, counted from 0: DLGEEHFK lies in the first protein and
  // LFTGHPETLEK in the third, hence 0 and 2.
  EXPECT_EQ(first.hits[0].proteinIndex, 0);
  EXPECT_EQ(first.hits[1].proteinIndex, 2);
  // The record keeps its spectrum's own index, 2, although it is second in the list, because the
  // unreported slot 1 leaves a gap.
  EXPECT_EQ(search.spectra[1].index, 2);
  EXPECT_EQ(search.spectra[1].hits.size(), 1u);
}

}  // namespace
