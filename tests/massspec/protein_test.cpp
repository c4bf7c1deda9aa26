/*
 * Checks how a protein gathers its peptide matches and what is derived from them: entry order,
 * coverage, highlighted HTML, acceptance and collection into a result list. The tests lay proteins
 * and peptides as offset ranges over one shared residue buffer and feed matches through AddMatch,
 * directly or by way of MapPeptideToProtein, which first looks up the protein holding the peptide.
 * The entry order matters beyond display, because some acceptance kinds read the leading entries.
 */
#include "massspec/protein.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "massspec/settings.h"
#include "massspec_test_util.h"

namespace {

// The proteins store spectrum addresses without looking at them.
cQuerySpectrum* FakeSpectrum(int i) {
  // Eight distinct addresses, so i must stay within 0 to 7. They may be compared but not
  // dereferenced.
  static char spectra[8];
  return reinterpret_cast<cQuerySpectrum*>(&spectra[i]);
}

using massspec_test::cResidueScope;

cProtein MakeProtein(std::uint64_t start, std::uint64_t end) {
  // Both offsets are inclusive: (0, 9) is ten residues, and an end one below the start gives
  // length 0.
  cProtein protein;
  protein.SetStart(start);
  protein.SetEnd(end);
  return protein;
}

TEST(Protein, AddMatchCountsAndSortsByNumberOfSpectra) {
  // The scope supplies the residues that the offsets index and has to exist before the first
  // cPeptide, whose constructor computes the mass from them.
  cResidueScope scope("AAAAKGGGGR");
  cProtein protein = MakeProtein(0, 9);
  cQuerySpectrum* first = FakeSpectrum(0);
  cQuerySpectrum* second = FakeSpectrum(1);
  const cPeptide a(0, 4);
  const cPeptide b(5, 9);
  // A null spectrum raises the entry's count but stores no spectrum. The order goes by stored
  // spectra, so b with two of them moves ahead of a, although a's count is also 2.
  protein.AddMatch(a, nullptr);
  protein.AddMatch(a, nullptr);
  ASSERT_EQ(protein.GetMatches().Count(), 1u);
  EXPECT_EQ(protein.GetMatches()[0].GetCount(), 2);
  EXPECT_EQ(protein.GetMatches()[0].GetSpectra().Count(), 0u);
  EXPECT_EQ(protein.GetMatchCount(), 2u);
  protein.AddMatch(b, first);
  protein.AddMatch(b, second);
  ASSERT_EQ(protein.GetMatches().Count(), 2u);
  EXPECT_TRUE(protein.GetMatches()[0].GetPeptide().IsSameRange(b));
  EXPECT_EQ(protein.GetMatches()[0].GetSpectra()[1], second);
  EXPECT_EQ(protein.FindMatch(a), 1);
  EXPECT_EQ(protein.FindMatch(cPeptide(0, 3)), -1);
  EXPECT_EQ(protein.GetMatchCount(), 4u);
}

TEST(Protein, EqualNumbersOfSpectraKeepTheirOrder) {
  cResidueScope scope("AAAAKGGGGRLLLLK");
  cProtein protein = MakeProtein(0, 14);
  protein.AddMatch(cPeptide(0, 4), nullptr);
  protein.AddMatch(cPeptide(5, 9), nullptr);
  protein.AddMatch(cPeptide(10, 14), nullptr);
  // The second entry now has count 2, but it still has 0 spectra like the others, so it must not
  // move forward.
  protein.AddMatch(cPeptide(5, 9), nullptr);
  const auto& matches = protein.GetMatches();
  EXPECT_EQ(matches[0].GetPeptide().GetBegin(), 0u);
  EXPECT_EQ(matches[1].GetPeptide().GetBegin(), 5u);
  EXPECT_EQ(matches[2].GetPeptide().GetBegin(), 10u);
}

// AddMatch moves the one entry it changed: on random matches, with and without spectra, the
// entries stay in the order a stable sort by spectra (more first) of the list gives.
TEST(Protein, AddMatchKeepsTheStableSortOrder) {
  cResidueScope scope(std::string(40, 'A'));
  cProtein protein = MakeProtein(0, 39);
  struct cEntry {
    std::uint64_t begin;
    int count;
    std::vector<cQuerySpectrum*> spectra;
  };
  std::vector<cEntry> expected;
  std::mt19937 random(3);
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // Twelve possible starts over 400 steps make ranges come back often, and the fixed length of 4
    // lets begin alone identify an entry in the model list.
    const auto begin = static_cast<std::uint64_t>(random() % 12);
    cQuerySpectrum* spectrum = random() % 3 == 0 ? nullptr : FakeSpectrum(random() % 8);
    protein.AddMatch(cPeptide(begin, begin + 3), spectrum);
    auto entry = std::find_if(expected.begin(), expected.end(),
                              [begin](const cEntry& e) { return e.begin == begin; });
    if (entry == expected.end()) {
      expected.push_back({begin, 0, {}});
      entry = expected.end() - 1;
    }
    ++entry->count;
    if (spectrum != nullptr) {
      // The model adds the spectrum without looking for it first, so a repeated address must also
      // appear repeatedly in the protein's list.
      entry->spectra.push_back(spectrum);
    }
    // New entries are appended before this sort, so among equal numbers of spectra a newer one
    // starts out last. The sort may move entries, which is why entry is looked up afresh in each
    // step.
    std::stable_sort(expected.begin(), expected.end(), [](const cEntry& a, const cEntry& b) {
      return a.spectra.size() > b.spectra.size();
    });
    const auto& matches = protein.GetMatches();
    ASSERT_EQ(matches.Count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(matches[i].GetPeptide().GetBegin(), expected[i].begin);
      EXPECT_EQ(matches[i].GetCount(), expected[i].count);
      EXPECT_EQ(std::vector<cQuerySpectrum*>(matches[i].GetSpectra().begin(),
                                             matches[i].GetSpectra().end()),
                expected[i].spectra);
    }
  }
  EXPECT_EQ(protein.GetMatchCount(), 400u);
}

TEST(Protein, CoverageCountsEachCoveredResidueOnce) {
  cResidueScope scope("XXXXXAAAAAAAAAA");
  cProtein protein = MakeProtein(5, 14);
  protein.AddMatch(cPeptide(5, 8), nullptr);
  protein.AddMatch(cPeptide(7, 10), nullptr);
  // Offsets 5 to 10 are covered, 6 of 10 residues. Adding up the match lengths would count 7 and 8
  // twice and give 80 %.
  protein.ComputeCoverage();
  EXPECT_FLOAT_EQ(protein.GetCoverage(), 60.0f);
  // A protein of length 0 has coverage 0.
  cProtein empty = MakeProtein(5, 4);
  empty.AddMatch(cPeptide(5, 6), nullptr);
  empty.ComputeCoverage();
  EXPECT_EQ(empty.GetCoverage(), 0.0f);
  EXPECT_EQ(empty.GetLength(), 0);
}

TEST(Protein, CoverageHtmlGroupsBreaksAndHighlights) {
  cResidueScope scope("ABCDEFGHIKLMNPQRSTVWYACDE");  // 25 residues
  cProtein protein = MakeProtein(0, 24);
  protein.AddMatch(cPeptide(8, 12), nullptr);
  std::string html;
  protein.WriteCoverageHtml(html, 10, 100, true);
  EXPECT_EQ(html,
            "ABCDEFGH<span class=\"hlight\">IK LMN</span>PQRSTVW YACDE");
  html.clear();
  // Where a group and a line end together, here after every 4th residue, the space comes before
  // the break. The 25th residue is followed by neither.
  protein.WriteCoverageHtml(html, 2, 4, false);
  EXPECT_EQ(html, "AB CD <br>EF GH <br>IK LM <br>NP QR <br>ST VW <br>YA CD <br>E");
  // A run covering the first and the last residue.
  protein.AddMatch(cPeptide(0, 24), nullptr);
  html.clear();
  // The new match contains the earlier one, so the two must merge into a single span.
  protein.WriteCoverageHtml(html, 100, 100, true);
  EXPECT_EQ(html, "<span class=\"hlight\">ABCDEFGHIKLMNPQRSTVWYACDE</span>");
}

TEST(Protein, AcceptanceKinds) {
  cResidueScope scope("AAAAKGGGGRLLLLKPPPPK");
  cProtein protein = MakeProtein(0, 19);
  // Entries after sorting: [5..9] 3 matches, [0..4] 1, [10..14] 1; coverage 75 %.
  for (int i = 0; i < 3; ++i) {
    // Three spectra put this entry first, which kinds 2 and 3 depend on. For kind 3 with a = 1 the
    // leading counts sum to 3 + 1 + 1 = 5, so n = 4 passes and 6 does not; with a = 2 only the 3
    // counts.
    protein.AddMatch(cPeptide(5, 9), FakeSpectrum(i));
  }
  protein.AddMatch(cPeptide(0, 4), nullptr);
  protein.AddMatch(cPeptide(10, 14), nullptr);
  struct Row {
    int kind;
    std::uint32_t n, a;
    float minCoverage;
    bool accepted;
  };
  const Row rows[] = {
      {0, 3, 0, 0.0f, true},   {0, 4, 0, 0.0f, false},  // match entries >= n
      {1, 5, 0, 0.0f, true},   {1, 6, 0, 0.0f, false},  // matches >= n
      {1, 0, 0, -1.0f, true},                           // negative coverage never rejects
      {1, 0, 0, 75.0f, true},  {1, 0, 0, 75.1f, false},
      {2, 1, 3, 0.0f, true},   {2, 2, 2, 0.0f, false},  // entry n - 1 has count >= a
      {2, 0, 9, 0.0f, true},
      {3, 4, 1, 0.0f, true},   {3, 6, 1, 0.0f, false},  // leading counts >= a sum to n
      {3, 3, 2, 0.0f, true},   {3, 4, 2, 0.0f, false},
      {4, 99, 99, 0.0f, true}, {5, 0, 0, 0.0f, false},  {-1, 0, 0, 0.0f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " n " << row.n << " a " << row.a
                                    << " coverage " << row.minCoverage);
    EXPECT_EQ(protein.IsAccepted(row.kind, row.n, row.a, row.minCoverage), row.accepted);
  }
  // The test does not call ComputeCoverage itself, so the value, 15 of 20 residues, is left behind
  // by the calls above.
  EXPECT_FLOAT_EQ(protein.GetCoverage(), 75.0f);
}

TEST(Protein, CopiesAreDeep) {
  cResidueScope scope("AAAAKGGGGR");
  cProtein protein = MakeProtein(0, 9);
  protein.SetName("P1");
  protein.AddPeptide(cPeptide(0, 4));
  protein.AddMatch(cPeptide(0, 4), nullptr);
  cProtein copy;
  copy = protein;
  // Both lists of the original change after the assignment; with shared storage the copy would
  // show two matches or no peptide.
  protein.AddMatch(cPeptide(5, 9), nullptr);
  protein.GetPeptides().SetCount(0);
  EXPECT_EQ(copy.GetName(), "P1");
  EXPECT_EQ(copy.GetMatches().Count(), 1u);
  ASSERT_EQ(copy.GetPeptides().Count(), 1u);
  EXPECT_EQ(copy.GetPeptides()[0].GetMass(), cPeptide(0, 4).GetMass());
}

class MapPeptide : public testing::Test {
 protected:
  MapPeptide() : mScope("AAAAKGGGGRLLLLKPPPPK") {
    for (std::uint64_t start : {0, 5, 10, 15}) {
      mProteins.push_back(MakeProtein(start, start + 4));
    }
    mJob.proteinsCount.value = 4;
    mJob.xproteinScore.value = 1;  // match count
    mJob.xlimit.value = 2;
  }

  // Declared before the proteins so that the residues are in place first and, as members are
  // destroyed in reverse order, go last.
  cResidueScope mScope;
  std::vector<cProtein> mProteins;
  spectrometrySettings mJob;
  QEL::cArray<cProtein*> mCollected;
};

TEST_F(MapPeptide, CollectsAProteinOnceAtTheHitThatLetsItPass) {
  MapPeptideToProtein(mJob, mProteins.data(), cPeptide(5, 9), mCollected);
  EXPECT_EQ(mCollected.Count(), 0u);
  EXPECT_EQ(mProteins[1].GetMatchCount(), 1u);
  // A different range in the same protein counts too, so this second match reaches the limit of 2.
  // The third hit finds the protein already collected and only adds to its matches.
  MapPeptideToProtein(mJob, mProteins.data(), cPeptide(5, 8), mCollected);
  ASSERT_EQ(mCollected.Count(), 1u);
  EXPECT_EQ(mCollected[0], &mProteins[1]);
  EXPECT_TRUE(mProteins[1].IsCollected());
  MapPeptideToProtein(mJob, mProteins.data(), cPeptide(5, 9), mCollected);
  EXPECT_EQ(mCollected.Count(), 1u);
  EXPECT_EQ(mProteins[1].GetMatchCount(), 3u);
}

TEST_F(MapPeptide, PeptideInNoProteinChangesNothing) {
  // Offsets 3 to 6 cross the boundary between the first protein (0 to 4) and the second (5 to 9),
  // so neither may count the peptide.
  MapPeptideToProtein(mJob, mProteins.data(), cPeptide(3, 6), mCollected);
  for (const cProtein& protein : mProteins) {
    EXPECT_EQ(protein.GetMatchCount(), 0u);
  }
  // The last protein: its end is not looked at.
  MapPeptideToProtein(mJob, mProteins.data(), cPeptide(16, 19), mCollected);
  EXPECT_EQ(mProteins[3].GetMatchCount(), 1u);
  // With a protein count of 0 the lookup finds nothing, although the array still holds the
  // protein.
  mJob.proteinsCount.value = 0;
  MapPeptideToProtein(mJob, mProteins.data(), cPeptide(16, 19), mCollected);
  EXPECT_EQ(mProteins[3].GetMatchCount(), 1u);
}

TEST(ProteinOrder, ByCoverageAndByMatchedPeptides) {
  cProtein low, high;
  low.SetCoverage(10.0f);
  high.SetCoverage(50.0f);
  EXPECT_EQ(CompareProteinsByCoverage(&high, &low), -1);
  EXPECT_EQ(CompareProteinsByCoverage(&low, &high), 1);
  EXPECT_EQ(CompareProteinsByCoverage(&low, &low), 0);
  cResidueScope scope("AAAAK");
  low.SetStart(0);
  low.SetEnd(4);
  low.AddMatch(cPeptide(0, 4), nullptr);
  // Both comparisons put the larger value first. Here low leads despite its smaller coverage,
  // since it has one matched peptide and high has none.
  EXPECT_EQ(CompareProteinsByMatchedPeptides(&low, &high), -1);
  EXPECT_EQ(CompareProteinsByMatchedPeptides(&high, &low), 1);
}

}  // namespace
