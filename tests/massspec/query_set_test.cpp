/*
 * Checks how a cQuerySet turns MGF text into slots of spectra, how those slots are handed out for
 * searching, and how a cQuerySpectrum keeps its list of hits. Loading gives an accepted record a
 * group of slots with the base spectrum in the first; the rest stay empty until Get or
 * PrepareVariants fills them. States 1 (base) and 2 (prepared variant) are pending, and taking a
 * spectrum adds 2 to its state. Lower scores are better, and hits name peptides by positions in
 * the shared residueBuffer, which the fixtures fill first. SetVariantsPerSpectrum has to come
 * before LoadMgf, because the load lays out the slots.
 */
#include "massspec/query_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "massspec/ms_distance.h"
#include "massspec/protein.h"
#include "massspec_test_util.h"
#include "test_paths.h"

namespace {

using massspec_test::cResidueScope;

// Four records: PEPMASS 300.5, 400.5, 500.5, 600.5 at charge 2, three peaks each except the
// second, which has two.
std::string FourRecords() {
  // The record number i sets both the title and the precursor, so i = 2 gives "r2" and 500.5.
  // Tests recognise a record by its title after others have been skipped. The uneven peak counts
  // let minPeaks = 3 reject the second record alone.
  std::string text;
  const char* peaks[] = {"100 10\n200 20\n250 5\n", "150 10\n160 1\n", "110 1\n210 2\n310 3\n",
                         "120 4\n220 5\n320 6\n"};
  for (int i = 0; i < 4; ++i) {
    text += "BEGIN IONS\nTITLE=r" + std::to_string(i) +
            "\nPEPMASS=" + std::to_string(300 + 100 * i) + ".5\nCHARGE=2+\n" + peaks[i] +
            "END IONS\n";
  }
  return text;
}

// Settings loose enough that the small hand-written records load: no lower mass bound, up to 100
// peaks, and a minimum of one. Tests tighten single values before they call LoadMgf, since the
// limits are applied during loading. The hit list holds three entries unless a test changes
// bestPeptides.
class QuerySetTest : public testing::Test {
 protected:
  // Copies of hits recompute their peptides' masses over residueBuffer.
  QuerySetTest() : mScope("PEPTIDE") {
    mSettings.maxPeakMass.value = 5000.0f;
    mSettings.minPeakMass.value = 0.0f;
    mSettings.peakSelectionHeuristic.value = 0;
    mSettings.maxQueryPeaks.value = 100;
    mSettings.minPeaks.value = 1;
    mSettings.bestPeptides.value = 3;
  }

  // n combinations of one oxidised methionine each.
  void SetCombinations(int n) {
    // With n combinations a spectrum has n + 1 forms, the unmodified one included. That is why two
    // combinations go with three variants per spectrum in the tests below.
    mCombinations.Resize(static_cast<std::size_t>(n));
    mCombinations.SetCount(static_cast<std::size_t>(n));
    cModification oxidation;
    oxidation.mMass = 16.0f;
    oxidation.mResidues = "M";
    oxidation.mIsVariable = true;
    for (int i = 0; i < n; ++i) {
      mCombinations[i].Add(&oxidation, 1);
      // The shifts are derived from the modifications in the table, so this has to follow Add.
      mCombinations[i].FillShifts();
    }
  }

  cResidueScope mScope;
  spectrometrySettings mSettings;
  QEL::cArray<cModificationTable> mCombinations;
};

TEST_F(QuerySetTest, BundledRunBecomes1120SpectraInTwoSlotsEach) {
  std::ifstream file(std::string(test_paths::kDemoDir) + "/BSA1.mgf");
  ASSERT_TRUE(file);
  std::stringstream contents;
  contents << file.rdbuf();
  SetCombinations(1);
  mSettings.minPeaks.value = 5;
  cQuerySet set;
  set.SetVariantsPerSpectrum(2);
  // 1120 accepted records times two slots each gives 2240. The pending count stays at 1120 because
  // the second slot of each pair is still empty.
  EXPECT_EQ(set.LoadMgf(contents.str(), mSettings, mCombinations, -1, 0).slots, 2240);
  EXPECT_EQ(set.GetSpectraCount(), std::make_pair(1120, 0));
  EXPECT_EQ(set.CountPending(), 1120);
  for (std::uint32_t slot = 0; slot < 2240; slot += 2) {
    ASSERT_NE(set.Peek(slot), nullptr);
    // The loop steps over whole groups and asserts, so the first wrong slot ends the test and a
    // null slot is never dereferenced. A base spectrum's index equals its slot, not its record
    // number: the second record has index 2.
    ASSERT_EQ(set.Peek(slot)->GetIndex(), static_cast<int>(slot));
    ASSERT_EQ(set.Peek(slot + 1), nullptr);
  }
  EXPECT_EQ(set.Peek(0)->GetTitle(), "BSA1.2442.2442.2");
  EXPECT_EQ(set.Peek(0)->GetPeak(0).GetLabel(), -1);
}

TEST_F(QuerySetTest, SlotsAndOnDemandVariants) {
  SetCombinations(2);
  cQuerySet set;
  set.SetVariantsPerSpectrum(3);
  ASSERT_EQ(set.LoadMgf(FourRecords(), mSettings, mCombinations, -1, 0).slots, 12);
  for (std::uint32_t slot = 0; slot < 12; ++slot) {
    SCOPED_TRACE(slot);
    // With three slots per record the base spectra sit at 0, 3, 6 and 9.
    if (slot % 3 == 0) {
      ASSERT_NE(set.Peek(slot), nullptr);
      EXPECT_EQ(set.Peek(slot)->GetIndex(), static_cast<int>(slot));
      EXPECT_EQ(set.Peek(slot)->GetState(), 1);
    } else {
      EXPECT_EQ(set.Peek(slot), nullptr);
    }
  }
  // The hit goes on the base of slot 5's group (5 - 5 % 3 = 3), to show that a variant made from
  // that base does not inherit its hits.
  set.Get(3)->Hits().emplace_back(cPeptide(), 0.5);
  // Get fills an empty slot, where Peek would return null. The new variant takes its title from
  // the base in slot 3 and its index from its own slot. State 6 marks it as existing but not
  // pending.
  cQuerySpectrum* variant = set.Get(5);
  EXPECT_EQ(variant->GetIndex(), 5);
  EXPECT_EQ(variant->GetState(), 6);
  EXPECT_TRUE(variant->Hits().empty());
  EXPECT_EQ(variant->GetTitle(), "r1");
  // A second Get returns the same object, so pointers obtained earlier keep referring to the
  // slot's spectrum.
  EXPECT_EQ(set.Get(5), variant);
  // Five slots are filled by now, but slot 5 in state 6 is not counted; the four bases in state 1
  // are.
  EXPECT_EQ(set.Count(true), 4);

  // Pass 2 prepares slot 2 of every group as the variant of combination 1.
  set.PrepareVariants(mSettings, mCombinations, -1, 2);
  for (std::uint32_t slot : {2u, 5u, 8u, 11u}) {
    SCOPED_TRACE(slot);
    ASSERT_NE(set.Peek(slot), nullptr);
    EXPECT_EQ(set.Peek(slot)->GetState(), 2);
    // The base is two slots before the variant. Combination 1 holds one oxidation of 16, which is
    // taken off the precursor mass, so the variant carries the mass of the unmodified peptide.
    EXPECT_EQ(set.Peek(slot)->GetPrecursorMH(), set.Peek(slot - 2)->GetPrecursorMH() - 16.0f);
  }
  // Preparing one pass leaves the slots of the other passes alone: slot 1 belongs to pass 1 and
  // stays empty.
  EXPECT_EQ(set.Peek(1), nullptr);
  // Four bases in state 1 plus four variants now in state 2. Slot 5 moved from state 6 to 2 and is
  // counted this time.
  EXPECT_EQ(set.Count(true), 8);
}

TEST_F(QuerySetTest, PreparingAVariantAgainStartsFromTheBaseSpectrumAndKeepsItsHits) {
  // The refinement prepares the variants the query phase prepared and queried before.
  SetCombinations(1);
  cQuerySet set;
  set.SetVariantsPerSpectrum(2);
  ASSERT_EQ(set.LoadMgf(FourRecords(), mSettings, mCombinations, -1, 0).slots, 8);
  set.PrepareVariants(mSettings, mCombinations, -1, 1);
  // A copy, not a reference: the second preparation rewrites the variant's peaks, and the
  // comparison needs the first result.
  const std::vector<cPeak> once = set.Peek(1)->GetPeaks();
  const float precursor = set.Peek(1)->GetPrecursorMH();
  // Preparing doubles the peaks of the base, from 3 to 6 for the first record. Had the second
  // preparation started from the variant instead, it would give 12 peaks and take 16 off the
  // precursor twice, which the checks below would catch.
  ASSERT_EQ(once.size(), 2 * set.Peek(0)->GetPeakCount());
  cQuerySpectrum* variant = set.Get(1);
  // State 4 is a variant that has been taken for querying. Together with the hit it stands for a
  // finished query phase, and preparing again has to make the variant pending while leaving that
  // hit in place.
  variant->SetState(4);
  variant->Hits().emplace_back(cPeptide(), 0.25);

  set.PrepareVariants(mSettings, mCombinations, -1, 1);
  // The variant is rebuilt within the same object, so the pointer taken before the second
  // preparation is still good.
  EXPECT_EQ(set.Get(1), variant);
  EXPECT_EQ(variant->GetState(), 2);
  EXPECT_EQ(variant->GetIndex(), 1);
  EXPECT_EQ(variant->GetPrecursorMH(), precursor);
  ASSERT_EQ(variant->GetPeakCount(), once.size());
  for (std::size_t p = 0; p < once.size(); ++p) {
    EXPECT_EQ(variant->GetPeak(p).GetMass(), once[p].GetMass());
    EXPECT_EQ(variant->GetPeak(p).GetLabel(), once[p].GetLabel());
  }
  ASSERT_EQ(variant->Hits().size(), 1u);
  EXPECT_EQ(variant->Hits()[0].GetScore(), 0.25);
}

TEST_F(QuerySetTest, FilterModeKeepsOneSlotAndAdvancesTheIndex) {
  SetCombinations(2);
  // In mode 8 the variants replace one another in a single slot instead of lying side by side. The
  // form a slot currently holds can therefore be told only from its index.
  mSettings.programMode.value = 8;
  cQuerySet set;
  ASSERT_EQ(set.LoadMgf(FourRecords(), mSettings, mCombinations, -1, 0).slots, 4);
  set.Get(1)->Hits().emplace_back(cPeptide(), 0.5);
  for (int pass = 0; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass > 0) {
      set.PrepareVariants(mSettings, mCombinations, -1, pass);
    }
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
      // The index advances by three per record, two combinations plus the unmodified form, and by
      // one per pass. Slot 1 thus goes through 3, 4 and 5, the indices its group would have with
      // three slots per spectrum.
      EXPECT_EQ(set.Peek(slot)->GetIndex(), static_cast<int>(3 * slot) + pass);
      EXPECT_EQ(set.Peek(slot)->GetState(), pass == 0 ? 1 : 2);
    }
    // The hit added before the first pass is gone after it. This differs from the other modes,
    // where a variant prepared again keeps its hits.
    EXPECT_EQ(set.Peek(1)->Hits().size(), pass == 0 ? 1u : 0u);
  }
}

TEST_F(QuerySetTest, LimitCountsOnlyAcceptedRecords) {
  mSettings.minPeaks.value = 3;  // the second record is skipped
  cQuerySet set;
  // A limit of 2 is met by r0 and r2. If the skipped r1 counted as well, loading would stop after
  // one spectrum. Slots stay contiguous, so r2 gets slot and index 1.
  ASSERT_EQ(set.LoadMgf(FourRecords(), mSettings, mCombinations, -1, 2).slots, 2);
  EXPECT_EQ(set.Peek(0)->GetTitle(), "r0");
  EXPECT_EQ(set.Peek(1)->GetTitle(), "r2");
  EXPECT_EQ(set.Peek(1)->GetIndex(), 1);

  cQuerySet empty;
  // This record has no END IONS, so nothing is loaded. On a set without slots both ways of taking
  // spectra report nothing, and TakeAllPending accepts a null array because it has nothing to
  // write.
  EXPECT_EQ(empty.LoadMgf("BEGIN IONS\nPEPMASS=300\n", mSettings, mCombinations, -1, 0).slots, 0);
  EXPECT_EQ(empty.NextPending(), nullptr);
  EXPECT_EQ(empty.TakeAllPending(nullptr), 0);
}

// A text of many pieces for the parallel reader: records of every shape (skipped ones, restarts
// inside a record, lines that only look like boundaries), about 40 bytes each.
std::string ManyRecords(int records) {
  // A header line before the first record has to be passed over without being counted as a skip.
  std::string text = "MASS=Monoisotopic\n";
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 7) {
      case 0:  // no charge, or in negative ion mode: skipped
        // As 7 is odd, successive records of one shape alternate between even and odd i. Here i =
        // 0 has no charge line and i = 7 has a negative one, so about a fourteenth of all records
        // falls under each reason.
        text += "BEGIN IONS\nTITLE=n" + n + "\nPEPMASS=400\n" + (i % 2 ? "CHARGE=2-\n" : "") +
                "100 1\n200 2\nEND IONS\n";
        break;
      case 1:  // dropped at a restart in its peaks
        // Without END IONS the record stays open until the BEGIN IONS of the next one, which
        // discards it. A piece boundary that falls between the two must not change the count.
        text += "BEGIN IONS\nTITLE=x" + n + "\nCHARGE=2\n100 1\n";
        break;
      case 2:  // one peak: too few; or no PEPMASS
        text += "BEGIN IONS\nTITLE=f" + n +
                (i % 2 ? "\nPEPMASS=450\nCHARGE=2\n100 1\n" : "\nCHARGE=2\n100 1\n200 1\n") +
                "END IONS\n";
        break;
      case 3:  // ended by a line that also begins one
        // The title contains BEGIN IONS in the middle of its line, which must not start a record.
        // A reader that looks for the nearest boundary text would split here.
        text += "BEGIN IONS\nTITLE=BEGIN IONS " + n + "\nPEPMASS=500\nCHARGE=2\n" +
                std::to_string(200 + i % 100) + " 1\n300 2\nEND IONS BEGIN IONS\n";
        break;
      default:
        // The varying charge, masses and first intensity make records differ, so a record put in
        // the wrong slot shows up in more than its title. The peaks are not always in mass order:
        // i = 88 gives 188, 250.5 and 188 - 20 = 168... and there is a blank line before them.
        text += "BEGIN IONS\nTITLE=t" + n + "\nPEPMASS=" + std::to_string(300 + i % 500) +
                ".25\nCHARGE=" + std::to_string(1 + i % 3) + "+\n\n" + std::to_string(100 + i % 90) +
                " " + n + "\n250.5 7\n" + std::to_string(150 + i % 40) + " 3\nEND IONS\n";
    }
  }
  return text;
}

TEST_F(QuerySetTest, ParallelReadingAgreesWithOneSerialReading) {
  // More than twenty pieces of the parallel reader.
  const std::string text = ManyRecords(150000);
  // Guards the premise of the test: a text of 6 MiB or less might not be split into enough pieces
  // to exercise the joins between them.
  ASSERT_GT(text.size(), std::size_t{6} << 20);
  mSettings.minPeaks.value = 2;
  // Three-peak records have to lose one peak, so peak selection takes part in the comparison. With
  // minPeaks also at 2, a record is accepted only with both places filled.
  mSettings.maxQueryPeaks.value = 2;
  mSettings.maxPeakMass.value = 1000.0f;
  SetCombinations(2);

  // One serial reading: the accepted records, and the skips counted before each of them.
  std::vector<cQuerySpectrum> expected;
  std::vector<cMgfSkips> skippedBefore;
  cMgfSkips skipped;
  cQuerySpectrum record;
  std::size_t cursor = 0;
  int unfinished = 0;
  while (record.ReadMgfRecord(text, cursor, /*normalize=*/true, &unfinished)) {
    // Records cut off before this one are counted first, since they come earlier in the text. The
    // snapshot taken for an accepted record then includes them. Counting down also resets the
    // counter for the next call.
    for (; unfinished > 0; --unfinished) {
      skipped.Count(eRecordOutcome::kNoEndIons);
    }
    const eRecordOutcome outcome = record.PrepareLoaded(mSettings, -1);
    if (outcome == eRecordOutcome::kAccepted) {
      expected.push_back(record);
      // Entry k holds the skips met before accepted record k. A load limited to k + 1 records
      // stops there and should report exactly these.
      skippedBefore.push_back(skipped);
    } else {
      skipped.Count(outcome);
    }
  }
  // The loop empties the counter after each record, so what is left was added by the last call,
  // which found no further complete record.
  skipped.noEndIons += unfinished;
  // These floors make sure each reason really occurs in bulk. Without them a changed generator
  // could let the comparison pass while covering nothing. For example, 150000 / 14 gives roughly
  // 10700 records without a charge.
  ASSERT_GT(expected.size(), 50000u);
  ASSERT_GT(skipped.noPositiveCharge, 10000);
  ASSERT_GT(skipped.tooFewPeaks, 10000);
  ASSERT_GT(skipped.noEndIons, 10000);
  ASSERT_GT(skipped.negativeCharge, 5000);
  ASSERT_GT(skipped.noPositivePepMass, 5000);

  struct Row {
    int variants;
    int programMode;
    int limit;
  };
  // A limit about halfway through the accepted records falls inside the text, so whatever the
  // reader finds after that point must show up neither in the slots nor in the skips.
  const int middle = static_cast<int>(expected.size() / 2) + 17;
  for (const Row& row : {Row{1, 0, 0}, Row{3, 0, 0}, Row{1, 8, 0}, Row{3, 0, middle}}) {
    SCOPED_TRACE(testing::Message() << "variants " << row.variants << ", programMode "
                                    << row.programMode << ", limit " << row.limit);
    mSettings.programMode.value = row.programMode;
    cQuerySet set;
    set.SetVariantsPerSpectrum(row.variants);
    const std::size_t groups = row.limit > 0 ? static_cast<std::size_t>(row.limit) : expected.size();
    const cMgfLoadResult loaded = set.LoadMgf(text, mSettings, mCombinations, -1, row.limit);
    ASSERT_EQ(loaded.slots, static_cast<int>(groups) * row.variants);
    const cMgfSkips& skips = row.limit > 0 ? skippedBefore[groups - 1] : skipped;
    // Comparing the sentences checks the counts of all reasons at once, and a failure prints them
    // in readable form. The 2 is the minPeaks in force.
    EXPECT_EQ(DescribeMgfSkips(loaded.skipped, 2), DescribeMgfSkips(skips, 2));
    for (std::size_t g = 0; g < groups; ++g) {
      const auto slot = static_cast<std::uint32_t>(g * static_cast<std::size_t>(row.variants));
      const cQuerySpectrum* got = set.Peek(slot);
      ASSERT_NE(got, nullptr);
      const cQuerySpectrum& want = expected[g];
      ASSERT_EQ(got->GetTitle(), want.GetTitle());
      // In mode 8 a record has one slot but its index still advances by three, for the two
      // combinations set above. In the other modes the index is the slot itself.
      ASSERT_EQ(got->GetIndex(), row.programMode == 8 ? 3 * static_cast<int>(g)
                                                      : static_cast<int>(slot));
      ASSERT_EQ(got->GetState(), 1);
      ASSERT_EQ(got->GetCharge(), want.GetCharge());
      ASSERT_EQ(got->GetPrecursorMH(), want.GetPrecursorMH());
      ASSERT_EQ(got->GetPeakCount(), want.GetPeakCount());
      for (std::uint32_t p = 0; p < want.GetPeakCount(); ++p) {
        ASSERT_EQ(got->GetPeak(p).GetMass(), want.GetPeak(p).GetMass());
        ASSERT_EQ(got->GetPeak(p).GetIntensity(), want.GetPeak(p).GetIntensity());
        ASSERT_EQ(got->GetPeak(p).GetLabel(), want.GetPeak(p).GetLabel());
      }
      for (int k = 1; k < row.variants; ++k) {
        ASSERT_EQ(set.Peek(slot + static_cast<std::uint32_t>(k)), nullptr);
      }
    }
  }
}

TEST_F(QuerySetTest, SkippedRecordsAreCountedByReason) {
  // Regression: records skipped while loading were dropped without a word, or counted under
  // another reason (a missing PEPMASS as too few peaks); records without END IONS and in
  // negative ion mode (read as positive) went unsaid.
  const auto record = [](const std::string& header, const std::string& peaks) {
    return "BEGIN IONS\n" + header + peaks + "END IONS\n";
  };
  // Apart from this good record, each text has a single defect, so the reason it is counted under
  // is unambiguous.
  const std::string good = record("PEPMASS=300.5\nCHARGE=2+\n", "100 1\n200 2\n250 3\n");
  const std::string noCharge = record("PEPMASS=300.5\n", "100 1\n200 2\n");
  const std::string zeroCharge = record("PEPMASS=300.5\nCHARGE=0\n", "100 1\n200 2\n");
  const std::string negative = record("PEPMASS=300.5\nCHARGE=2-\n", "100 1\n200 2\n");
  const std::string noPepMass = record("TITLE=p\nCHARGE=2+\n", "100 1\n200 2\n");
  // The value itself fits a float, whose largest is about 3.4e38, but multiplied by charge 2 it
  // gives 6e38 and becomes infinite.
  const std::string overflow = record("PEPMASS=3e38\nCHARGE=2\n", "100 1\n200 2\n");
  const std::string onePeak = record("PEPMASS=300.5\nCHARGE=2\n", "100 1\n");
  const std::string twoPeaks = record("PEPMASS=300.5\nCHARGE=2\n", "100 1\n200 2\n");
  // Complete except for END IONS. Placed last it is cut off by the end of the text, placed earlier
  // by the next BEGIN IONS; both count the same.
  const std::string cutOff = "BEGIN IONS\nPEPMASS=300.5\nCHARGE=2+\n100 1\n200 2\n";
  struct Row {
    const char* name;
    std::string text;
    int minPeaks;
    int slots;
    std::string line;  // empty: nothing skipped
  };
  const std::vector<Row> rows = {
      {"nothing skipped", good + good, 1, 2, ""},
      {"no positive charge", noCharge + good + zeroCharge, 1, 1,
       "Skipped 2 MGF records: 2 without a positive charge."},
      {"negative ion mode", negative + good, 1, 1,
       "Skipped 1 MGF record: 1 with a negative charge (negative ion mode is not searched)."},
      {"no PEPMASS", noPepMass + good, 1, 1, "Skipped 1 MGF record: 1 without a positive PEPMASS."},
      {"precursor beyond f32", overflow + good, 1, 1,
       "Skipped 1 MGF record: 1 with a non-finite precursor mass."},
      {"one peak whatever minPeaks says", onePeak + good, 0, 1,
       "Skipped 1 MGF record: 1 with fewer than 2 peaks after peak selection."},
      {"below minPeaks", twoPeaks + onePeak + good, 3, 1,
       "Skipped 2 MGF records: 2 with fewer than 3 peaks after peak selection."},
      {"the last record without END IONS", good + cutOff, 1, 1,
       "Skipped 1 MGF record: 1 without END IONS."},
      {"a record cut off by the next", cutOff + good, 1, 1,
       "Skipped 1 MGF record: 1 without END IONS."},
      {"every reason", noCharge + negative + noPepMass + overflow + onePeak + cutOff + good + cutOff,
       1, 1,
       "Skipped 7 MGF records: 1 without a positive charge, 1 with a negative charge (negative "
       "ion mode is not searched), 1 without a positive PEPMASS, 1 with a non-finite precursor "
       "mass, 1 with fewer than 2 peaks after peak selection, 2 without END IONS."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mSettings.minPeaks.value = row.minPeaks;
    cQuerySet set;
    const cMgfLoadResult loaded = set.LoadMgf(row.text, mSettings, mCombinations, -1, 0);
    EXPECT_EQ(loaded.slots, row.slots);
    if (row.line.empty()) {
      EXPECT_EQ(loaded.skipped.Total(), 0);
    } else {
      // The threshold is passed because the sentence names it. It never reads lower than 2, as the
      // row with minPeaks 0 shows.
      EXPECT_EQ(DescribeMgfSkips(loaded.skipped, row.minPeaks), row.line);
    }
  }

  // Loads of parts add up to the load of the whole.
  mSettings.minPeaks.value = 1;
  cMgfSkips sum;
  // The first part ends in a cut-off record, which is counted at the end of that part, just as it
  // would be at the BEGIN IONS that follows it in the whole text. Each part skips three records,
  // and the missing charge occurs in both.
  for (const std::string& part : {noCharge + onePeak + cutOff, overflow + negative + noCharge}) {
    cQuerySet set;
    sum += set.LoadMgf(part, mSettings, mCombinations, -1, 0).skipped;
  }
  EXPECT_EQ(DescribeMgfSkips(sum, 1),
            "Skipped 6 MGF records: 2 without a positive charge, 1 with a negative charge "
            "(negative ion mode is not searched), 1 with a non-finite precursor mass, 1 with "
            "fewer than 2 peaks after peak selection, 1 without END IONS.");
}

TEST_F(QuerySetTest, SpectraOfSeveralChargesAreNamedInOneWarning) {
  // Regression: "CHARGE=2+ and 3+" was searched at 2+ alone without a word.
  std::string text;
  for (const char* charge : {"2+", "2+ and 3+", "3+", "2+,3+,4+", "2-, 3-"}) {
    text += "BEGIN IONS\nTITLE=z " + std::string(charge) +
            "\nPEPMASS=300.5\nCHARGE=" + charge + "\n100 1\n200 2\nEND IONS\n";
  }
  cQuerySet set;
  const cMgfLoadResult loaded = set.LoadMgf(text, mSettings, mCombinations, -1, 0);
  EXPECT_EQ(loaded.slots, 4);
  // "2+ and 3+" and "2+,3+,4+" are counted. "2-, 3-" also lists two charges, but it is skipped as
  // negative and gets no slot.
  EXPECT_EQ(loaded.severalCharges, 2);  // the negative one is not searched at all
  EXPECT_EQ(SeveralChargesWarning(loaded),
            "warning - 2 MGF records list more than one charge (the first: 'z 2+ and 3+'): only "
            "the first charge of a record is searched.");
  // Slot 1 is the "2+ and 3+" record, loaded at its first charge.
  EXPECT_EQ(set.Peek(1)->GetCharge(), 2);
  cQuerySet plain;
  EXPECT_EQ(SeveralChargesWarning(plain.LoadMgf(FourRecords(), mSettings, mCombinations, -1, 0)),
            "");
}

// Slots in the given states (-1: empty).
void Fill(cQuerySet& set, const std::vector<int>& states) {
  set.Clear();
  for (int state : states) {
    if (state < 0) {
      set.Append(nullptr);
      continue;
    }
    cQuerySpectrum spectrum;
    spectrum.SetState(state);
    set.Append(&spectrum);
  }
}

TEST_F(QuerySetTest, NextPendingWrapsFromTheCursor) {
  cQuerySet set;
  Fill(set, {1, 0, 2});
  // SetCursor reports whether the slot exists: 2 is the last of three, while 3 is refused at the
  // end of the test.
  ASSERT_TRUE(set.SetCursor(2));
  cQuerySpectrum* first = set.NextPending();
  EXPECT_EQ(first, set.Peek(2));
  // Taking a variant turns 2 into 4, taking a base turns 1 into 3. Neither result is pending, so
  // no spectrum is handed out twice.
  EXPECT_EQ(first->GetState(), 4);
  // The cursor moved one on from 2 (to 0), so slot 0 comes next.
  EXPECT_EQ(set.NextPending(), set.Peek(0));
  EXPECT_EQ(set.Peek(0)->GetState(), 3);
  // Slot 1 is in state 0 and never pending, so after two takes nothing remains and the search ends
  // instead of going round again.
  EXPECT_EQ(set.NextPending(), nullptr);
  EXPECT_FALSE(set.SetCursor(3));
}

// TakeAllPending takes in one scan what NextPending calls from cursor 0 take one by one, and
// leaves the cursor where they leave it.
TEST_F(QuerySetTest, TakeAllPendingAgreesWithRepeatedNextPending) {
  // The layouts cover empty slots, spectra in states that are not pending, a set with nothing to
  // take, and a set of one. Each has at least one spectrum, which the check of the cursor relies
  // on.
  const std::vector<std::vector<int>> layouts = {
      {1, 2, 1}, {0, -1, 2, 5, 1, -1, 2, 3}, {4, 3, 6}, {2, -1, -1, -1, 1}, {1}};
  for (const std::vector<int>& states : layouts) {
    SCOPED_TRACE(testing::PrintToString(states));
    cQuerySet byScan;
    cQuerySet byCalls;
    Fill(byScan, states);
    Fill(byCalls, states);
    // One place per slot is enough for any result, since a slot is taken at most once.
    std::vector<cQuerySpectrum*> taken(states.size());
    const int n = byScan.TakeAllPending(taken.data());

    byCalls.ResetCursor();
    std::vector<std::uint32_t> expectedSlots;
    while (cQuerySpectrum* spectrum = byCalls.NextPending()) {
      for (std::uint32_t slot = 0; slot < states.size(); ++slot) {
        // NextPending gives only the pointer, so the slot is found by comparing addresses. The two
        // sets hold different objects; slots are what can be compared between them.
        if (byCalls.Peek(slot) == spectrum) {
          expectedSlots.push_back(slot);
        }
      }
    }
    ASSERT_EQ(n, static_cast<int>(expectedSlots.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(taken[i], byScan.Peek(expectedSlots[i]));
    }
    for (std::uint32_t slot = 0; slot < states.size(); ++slot) {
      if (byScan.Peek(slot) != nullptr) {
        EXPECT_EQ(byScan.Peek(slot)->GetState(), byCalls.Peek(slot)->GetState());
      }
    }
    // Same cursor: the next pending slot made available is found from the same place.
    byScan.SetAllStates(1);
    byCalls.SetAllStates(1);
    EXPECT_EQ(byScan.NextPending()->GetState(), 3);
    cQuerySpectrum* next = byCalls.NextPending();
    for (std::uint32_t slot = 0; slot < states.size(); ++slot) {
      if (byCalls.Peek(slot) == next) {
        EXPECT_EQ(byScan.Peek(slot)->GetState(), 3);
      } else if (byScan.Peek(slot) != nullptr) {
        EXPECT_EQ(byScan.Peek(slot)->GetState(), 1);
      }
    }
  }
}

class HitListTest : public QuerySetTest {
 protected:
  // The 26 residues occupy positions 0 to 25, and the protein spans them with an inclusive end.
  HitListTest() : mResidues("PEPTIDEKLMNQRSTVWYAAGGHHKK") {
    mProtein.SetStart(0);
    mProtein.SetEnd(25);
    // InsertHit receives a pointer to a single protein, so the count has to be one.
    mSettings.proteinsCount.value = 1;
  }

  // The end is inclusive, so begin and begin + 2 enclose three residues: Hit(0, ...) is PEP and
  // Hit(13, ...) is STV.
  cPeptideHit Hit(std::uint64_t begin, double score) {
    return cPeptideHit(cPeptide(begin, begin + 2), score);
  }

  static std::vector<double> Scores(const cQuerySpectrum& spectrum) {
    std::vector<double> scores;
    for (const cPeptideHit& hit : spectrum.Hits()) {
      scores.push_back(hit.GetScore());
    }
    return scores;
  }

  static std::vector<std::uint64_t> Begins(const cQuerySpectrum& spectrum) {
    std::vector<std::uint64_t> begins;
    for (const cPeptideHit& hit : spectrum.Hits()) {
      begins.push_back(hit.GetPeptide().GetBegin());
    }
    return begins;
  }

  // The position the hit was listed at, -1 when it was not.
  std::ptrdiff_t Insert(cQuerySpectrum& spectrum, const cPeptideHit& hit) {
    return spectrum.InsertHit(mSettings, hit, &mProtein);
  }

  cResidueScope mResidues;
  cProtein mProtein;
};

TEST_F(HitListTest, InsertKeepsTheBestAndRefusesDuplicates) {
  cQuerySpectrum spectrum;
  EXPECT_EQ(Insert(spectrum, Hit(0, 0.2)), 0);
  EXPECT_EQ(Insert(spectrum, Hit(1, 0.3)), 1);
  EXPECT_EQ(Insert(spectrum, Hit(2, 0.1)), 0);
  EXPECT_EQ(Scores(spectrum), (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(Insert(spectrum, Hit(3, 0.3)), -1);  // full and not better than the last
  EXPECT_EQ(Scores(spectrum), (std::vector<double>{0.1, 0.2, 0.3}));
  // The list is full with 0.1, 0.2, 0.3. The new 0.15 goes in at position 1 and pushes out the
  // last entry, keeping the length at bestPeptides.
  EXPECT_EQ(Insert(spectrum, Hit(4, 0.15)), 1);
  EXPECT_EQ(Scores(spectrum), (std::vector<double>{0.1, 0.15, 0.2}));
  EXPECT_EQ(Begins(spectrum), (std::vector<std::uint64_t>{2, 4, 0}));
  // The duplicate is refused rather than used to improve the listed score, which stays at 0.2.
  EXPECT_EQ(Insert(spectrum, Hit(0, 0.01)), -1);  // the same range again, however good
  EXPECT_EQ(Begins(spectrum), (std::vector<std::uint64_t>{2, 4, 0}));
  // An equal score goes before the equal hit the bisection meets.
  EXPECT_EQ(Insert(spectrum, Hit(5, 0.15)), 1);
  EXPECT_EQ(Begins(spectrum), (std::vector<std::uint64_t>{2, 5, 4}));

  // With no room at all the hit is refused before anything is compared or stored.
  mSettings.bestPeptides.value = 0;
  cQuerySpectrum none;
  EXPECT_EQ(Insert(none, Hit(0, 0.1)), -1);
  EXPECT_TRUE(none.Hits().empty());
}

// With three equal scores the bisection meets the middle one first: the new hit goes to
// position 1, where neither lower_bound (0) nor upper_bound (3) would put it.
TEST_F(HitListTest, TiesGoWhereTheBisectionMeetsThem) {
  // Enough room that no hit is pushed out, so the order shows nothing but the insert positions.
  mSettings.bestPeptides.value = 10;
  cQuerySpectrum spectrum;
  Insert(spectrum, Hit(0, 0.2));
  Insert(spectrum, Hit(1, 0.2));
  Insert(spectrum, Hit(2, 0.2));
  // With one entry the bisection meets position 0, giving 1, 0. With two it meets position 1,
  // giving 1, 2, 0.
  EXPECT_EQ(Begins(spectrum), (std::vector<std::uint64_t>{1, 2, 0}));
  Insert(spectrum, Hit(3, 0.2));
  EXPECT_EQ(Begins(spectrum), (std::vector<std::uint64_t>{1, 3, 2, 0}));
}

TEST_F(HitListTest, FindHitComparesSequences) {
  cQuerySpectrum spectrum;
  Insert(spectrum, Hit(0, 0.2));   // PEP
  Insert(spectrum, Hit(19, 0.3));  // AGG
  // The returned value is the position in the sorted list, where 0.3 comes after 0.2.
  EXPECT_EQ(spectrum.FindHit(cPeptide(19, 21)), 1);
  EXPECT_EQ(spectrum.FindHit(cPeptide(2, 4)), -1);  // PTI
  // PE is the beginning of the listed PEP, but a match needs the same length.
  EXPECT_EQ(spectrum.FindHit(cPeptide(0, 1)), -1);  // shorter
}

TEST_F(HitListTest, SaveAndRestoreBest) {
  // Restoring with 3 variants per spectrum picks the state from the index: 3 is the base of its
  // group (3 % 3 = 0) and becomes 3, while 4 is a variant and becomes 4.
  for (int index : {3, 4}) {
    SCOPED_TRACE(index);
    cQuerySpectrum spectrum;
    spectrum.SetIndex(index);
    spectrum.SetPrecursorMH(800.0f);
    spectrum.SaveBest();  // no hits: nothing saved
    EXPECT_TRUE(spectrum.BestHits().empty());
    Insert(spectrum, Hit(0, 0.4));
    spectrum.SaveBest();
    // The spectrum now stands for the next variant, 16 lighter. Restoring has to bring back index
    // and precursor along with the hits, because the saved hits belong to that form.
    spectrum.SetIndex(index + 1);
    spectrum.SetPrecursorMH(784.0f);
    spectrum.Hits().clear();
    Insert(spectrum, Hit(1, 0.6));  // worse at its first hit: not saved
    spectrum.SaveBest();
    spectrum.RestoreBest(3);
    EXPECT_EQ(spectrum.GetState(), index == 3 ? 3 : 4);
    EXPECT_EQ(Scores(spectrum), std::vector<double>{0.4});
    EXPECT_EQ(spectrum.GetIndex(), index);
    EXPECT_EQ(spectrum.GetPrecursorMH(), 800.0f);
    EXPECT_TRUE(spectrum.BestHits().empty());
    // Restoring again finds the saved list empty.
    spectrum.RestoreBest(3);
    // With no saved hits the state is 4 higher, 7 for a base and 8 for a variant. The saved index
    // is still in place, which is why the two cases continue to differ.
    EXPECT_EQ(spectrum.GetState(), index == 3 ? 7 : 8);
    EXPECT_TRUE(spectrum.Hits().empty());
  }
  cQuerySpectrum never;
  never.SetIndex(5);
  never.RestoreBest(3);
  // Nothing was ever saved, so the index falls back to 0. The state follows the restored index: 0
  // gives 7, whereas the old index 5 would have given 8.
  EXPECT_EQ(never.GetIndex(), 0);
  EXPECT_EQ(never.GetState(), 7);
}

TEST_F(HitListTest, RescoreHitsKeepsThoseWithinTheThresholdSorted) {
  mSettings.ionTypes.value = 2;
  mSettings.maxPeakMass.value = 5000.0f;
  mSettings.massErrorTolerance.value = 0.5f;
  cAngleDistance angle;
  angle.Init(mSettings, residueBuffer, nullptr, 0.0f);
  cQuerySpectrum representative;
  // The scores given here play no part in rescoring. STV has the best of them, 0.1, yet is left
  // out because its ions match no peak of the member.
  Insert(representative, Hit(0, 0.9));   // PEP: b1 98.06, y1 116.07, b2 227.10, y2 245.11
  Insert(representative, Hit(13, 0.1));  // STV
  Insert(representative, Hit(1, 0.5));   // EPT: b2 227.10
  cQuerySpectrum member;
  member.MutablePeaks().emplace_back(98.1f, 1.0f, -1);
  member.MutablePeaks().emplace_back(227.1f, 1.0f, -1);
  member.Hits().emplace_back(cPeptide(20, 22), 0.05);
  // The score is an angle as a fraction of 90 degrees. PEP shares 2 ions, 2 / sqrt(4 * 2) = 0.707,
  // which is 45 degrees or 0.5. EPT shares 1, 0.354, about 69 degrees or 0.77, and exceeds the
  // threshold of 0.6.
  member.RescoreHits(representative, angle, 0.6f);
  // PEP matches two of its four ions (about 0.5), EPT one (about 0.77), STV none.
  ASSERT_EQ(member.Hits().size(), 2u);
  // The hit the member already had stays, and PEP is sorted in behind it.
  EXPECT_EQ(member.Hits()[0].GetScore(), 0.05);
  EXPECT_EQ(member.Hits()[1].GetPeptide().GetBegin(), 0u);
  EXPECT_NEAR(member.Hits()[1].GetScore(), 0.5, 1e-7);
  // Rescoring its own hits appends to the list it reads.
  member.RescoreHits(member, angle, 1.0f);
  EXPECT_EQ(member.Hits().size(), 4u);
}

TEST_F(HitListTest, SequenceTexts) {
  // The table is indexed by letter, counted from 'A', so C is entry 2.
  fixedModificationLabel['C' - 'A'] = "(Carbamidomethyl)";
  cPeptideHit hit;
  hit.BuildSequence({"P", "E", "C", "M(Oxidation)", "K"});
  EXPECT_EQ(hit.GetSequence(), "PECM(Oxidation)K");
  // Text in parentheses is passed over: the M keeps its label, and only the residue C gets one.
  hit.AddFixedModificationLabels();
  EXPECT_EQ(hit.GetSequence(), "PEC(Carbamidomethyl)M(Oxidation)K");
  // A parenthesis that is never closed reaches to the end of the text, so the C inside it is not
  // taken for a residue.
  hit.SetSequence("(Acetyl)CA(unclosed C");
  hit.AddFixedModificationLabels();
  EXPECT_EQ(hit.GetSequence(), "(Acetyl)C(Carbamidomethyl)A(unclosed C");
}

TEST(ParseFloatList, Items) {
  struct Case {
    const char* text;
    std::vector<float> values;
  };
  // An empty item or one that is no number gives 0. A separator ends an item instead of starting
  // one, so "1;" has one value and ";" a single 0.
  const Case cases[] = {{"0.5;1;;2", {0.5f, 1.0f, 0.0f, 2.0f}},
                        {"1;", {1.0f}},
                        {"", {}},
                        {";", {0.0f}},
                        {"0.1", {0.1f}},
                        {"x;-3e1", {0.0f, -30.0f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting with a value shows that parsing replaces the list, even when the text is empty.
    std::vector<float> list = {9.0f};
    ParseFloatList(c.text, list);
    EXPECT_EQ(list, c.values);
  }
}

}  // namespace
