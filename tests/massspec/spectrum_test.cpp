/*
 * Checks how MGF text becomes a query spectrum and how that spectrum is filtered, relabelled,
 * shifted by modifications and written as a binary payload. The small helpers at the top either
 * build a spectrum, from MGF text or straight from numbers, or flatten its peaks into plain
 * vectors. The tests compare those vectors exactly, so both the order of the peaks and the float
 * rounding are pinned. Parser tests drive a cursor through a text, while the tests of later steps
 * start from one record that was read or built for them. The fixture in the second half holds
 * settings and a record chosen so that its peaks meet different filters.
 */
#include "massspec/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "massspec/modification.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"
#include "massspec_test_util.h"
#include "test_paths.h"

namespace {

using QEL::Index::cDescriptorObject;

// Flattening one property of the peaks into a vector lets a single EXPECT_EQ check count, order
// and values together, and print both sides on a mismatch.
std::vector<float> Masses(const cQuerySpectrum& spectrum) {
  std::vector<float> masses;
  for (const cPeak& peak : spectrum.GetPeaks()) {
    masses.push_back(peak.GetMass());
  }
  return masses;
}

std::vector<float> Intensities(const cQuerySpectrum& spectrum) {
  std::vector<float> intensities;
  for (const cPeak& peak : spectrum.GetPeaks()) {
    intensities.push_back(peak.GetIntensity());
  }
  return intensities;
}

std::vector<int> Labels(const cQuerySpectrum& spectrum) {
  std::vector<int> labels;
  for (const cPeak& peak : spectrum.GetPeaks()) {
    labels.push_back(peak.GetLabel());
  }
  return labels;
}

// Bypasses the parser, so the peaks keep the order given here, even a falling one, and carry the
// measured label at once. Peaks without an intensity of their own get 1: WithPeaks({10, 20}) gives
// two peaks of intensity 1.
cQuerySpectrum WithPeaks(const std::vector<float>& masses,
                         const std::vector<float>& intensities = {}) {
  cQuerySpectrum spectrum;
  for (std::size_t i = 0; i < masses.size(); ++i) {
    spectrum.MutablePeaks().emplace_back(masses[i], i < intensities.size() ? intensities[i] : 1.0f,
                                         kMeasuredPeakLabel);
  }
  return spectrum;
}

// Uses EXPECT and not ASSERT because the function returns a value, and ASSERT works only in
// functions returning void. After a failed read the caller goes on with whatever the spectrum
// holds, and the text is printed.
cQuerySpectrum ReadOne(const std::string& text, bool normalize = false) {
  cQuerySpectrum spectrum;
  std::size_t cursor = 0;
  EXPECT_TRUE(spectrum.ReadMgfRecord(text, cursor, normalize)) << text;
  return spectrum;
}

// The title runs to the end of its line without the CR, and the PEPTIDE= inside it sets nothing.
// PEPMASS takes the first of its two numbers. X_PEPMASS comes after PEPMASS, so a match in the
// middle of a line would overwrite 500.5 with 7.
TEST(MgfRecord, HeaderKeys) {
  const cQuerySpectrum spectrum = ReadOne(
      "BEGIN IONS\n"
      "TITLE=run1 PEPTIDE=ABC\r\n"
      "PEPMASS=500.5 1234\n"
      "CHARGE=2+\n"
      "RTINSECONDS=1503.96\n"
      "PEPTIDE=K.PEPT+79.97IDE.R\n"
      "X_PEPMASS=7\n"
      "SCANS=2442\n"
      "100 1\n"
      "END IONS\n");
  EXPECT_EQ(spectrum.GetTitle(), "run1 PEPTIDE=ABC");
  EXPECT_EQ(spectrum.GetPepMass(), 500.5f);
  EXPECT_EQ(spectrum.GetCharge(), 2);
  EXPECT_EQ(spectrum.GetRetentionTime(), 1503.96f);
  EXPECT_EQ(spectrum.GetRawPeptide(), "K.PEPT+79.97IDE.R");
  // The raw peptide keeps the text as written; the plain one keeps only its letters, so the
  // flanking residues K and R stay while the dots and +79.97 go.
  EXPECT_EQ(spectrum.GetPeptide(), "KPEPTIDER");
  // 2 x 500.5 - 1.007825 = 999.992175, and the nearest float to that is 999.9921875.
  EXPECT_EQ(spectrum.ComputePrecursorMH(), 999.9921875f);
}

// None of the real keys stands at a line start except TITLE, so mass, charge and peptide keep
// their reset values. The record has no peak line either and is still read successfully.
TEST(MgfRecord, HeaderKeysMatchOnlyAtTheStartOfALine) {
  const cQuerySpectrum spectrum =
      ReadOne("BEGIN IONS\nX_PEPMASS=7\nTITLE=a CHARGE=3\nNOTE PEPTIDE=ABC\nEND IONS\n");
  EXPECT_EQ(spectrum.GetPepMass(), 0.0f);
  EXPECT_EQ(spectrum.GetCharge(), 0);
  EXPECT_EQ(spectrum.GetPeptide(), "");
  EXPECT_EQ(spectrum.GetTitle(), "a CHARGE=3");
}

TEST(MgfRecord, RecordShapes) {
  struct Row {
    const char* name;
    std::string text;
    bool read;
    std::vector<float> masses;
    std::vector<float> intensities;
    int unfinished;  // records dropped for want of END IONS
  };
  // In the row of peak lines, "300" has no intensity and "400 x" an unreadable one, and both give
  // 0, while "not a peak" has no leading number and is skipped. In the row of non-finite numbers
  // one bad value, mass or intensity, drops the whole peak, so only 200 stays. In the row of
  // dropped records the second and the third BEGIN IONS each drop the record open before them,
  // which makes 2, and the third record is returned.
  const std::vector<Row> rows = {
      {"one empty line before END IONS", "BEGIN IONS\nCHARGE=1\n\nEND IONS\n", true, {}, {}, 0},
      {"END IONS ends the header", "BEGIN IONS\nCHARGE=1\nEND IONS\n", true, {}, {}, 0},
      {"no END IONS", "BEGIN IONS\nCHARGE=1\n100 1\n", false, {}, {}, 1},
      {"only BEGIN IONS", "BEGIN IONS\n", false, {}, {}, 1},
      {"ends at the skipped empty line", "BEGIN IONS\nCHARGE=1\n\n", false, {}, {}, 1},
      {"no record", "CHARGE=1\n100 1\n", false, {}, {}, 0},
      {"no final newline", "BEGIN IONS\nCHARGE=1\n100 1\nEND IONS", true, {100}, {1}, 0},
      {"lines before the record",
       "junk\n\nMASS=Mono\nBEGIN IONS\n100 2\nEND IONS\n",
       true,
       {100},
       {2},
       0},
      {"peak lines",
       "BEGIN IONS\n\n100.5 20\n  200.25\t30 extra\n300\nnot a peak\n\n400 x\nEND IONS\n",
       true,
       {100.5f, 200.25f, 300, 400},
       {20, 30, 0, 0},
       0},
      {"unsorted peaks are sorted, ties in file order",
       "BEGIN IONS\n300 1\n100 2\n200 3\n100 4\nEND IONS\n",
       true,
       {100, 100, 200, 300},
       {2, 4, 3, 1},
       0},
      {"non-finite numbers",
       "BEGIN IONS\nnan 1\n100 inf\n200 5\ninf 2\nEND IONS\n",
       true,
       {200},
       {5},
       0},
      {"unfinished records dropped at the next BEGIN IONS",
       "BEGIN IONS\nTITLE=a\n100 1\nBEGIN IONS\nBEGIN IONS\nTITLE=b\n200 2\nEND IONS\n",
       true,
       {200},
       {2},
       2},
      {"CRLF line ends", "BEGIN IONS\r\nCHARGE=2+\r\n\r\n100 1\r\nEND IONS\r\n", true, {100}, {1},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cQuerySpectrum spectrum;
    std::size_t cursor = 0;
    int unfinished = 0;
    // The count of unfinished records is filled on failure as well: a text that ends inside a
    // record returns false and reports 1, while a text without BEGIN IONS returns false and
    // reports 0.
    ASSERT_EQ(spectrum.ReadMgfRecord(row.text, cursor, false, &unfinished), row.read);
    EXPECT_EQ(unfinished, row.unfinished);
    if (row.read) {
      EXPECT_EQ(Masses(spectrum), row.masses);
      EXPECT_EQ(Intensities(spectrum), row.intensities);
      // The parser leaves its own label on the peaks; the measured label comes later, from
      // PrepareLoaded or PrepareVariant.
      EXPECT_EQ(Labels(spectrum), std::vector<int>(row.masses.size(), kReadPeakLabel));
      // In the rows that succeed END IONS is the last line, so a cursor placed behind that line,
      // with or without a final newline, equals the text size.
      EXPECT_EQ(cursor, row.text.size());
    } else {
      // A failed read leaves nothing of the partial record behind: the row without END IONS had
      // already passed the peak "100 1", yet the count is 0.
      EXPECT_EQ(spectrum.GetPeakCount(), 0u);
      EXPECT_EQ(spectrum.GetTitle(), "");
    }
  }
}

// CHARGE as MGF files write it: the first charge is read, with its sign before or after it.
TEST(MgfRecord, Charges) {
  struct Row {
    const char* value;
    int charge;
    bool several;
  };
  // "x" and "0" both give 0, so the charge alone doesn't tell a bad value from a zero. Several
  // charges are reported only when a further charge follows, which "(estimated)" is not.
  const Row rows[] = {
      {"2+", 2, false},       {"3", 3, false},           {"+2", 2, false},
      {"2-", -2, false},      {"-2", -2, false},         {"0", 0, false},
      {"2+ and 3+", 2, true}, {"2+,3+", 2, true},        {"3-, 4-", -3, true},
      {"x", 0, false},        {"2+ (estimated)", 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const cQuerySpectrum spectrum =
        ReadOne(std::string("BEGIN IONS\nCHARGE=") + row.value + "\n100 1\nEND IONS\n");
    EXPECT_EQ(spectrum.GetCharge(), row.charge);
    EXPECT_EQ(spectrum.ListsSeveralCharges(), row.several);
  }
}

// One spectrum object is reused for the reads, and the second record leaves out CHARGE and PEPTIDE
// on purpose: a value carried over from the first record would show up as 3 or AB.
TEST(MgfRecord, ConsecutiveRecordsAndReset) {
  const std::string text =
      "BEGIN IONS\nTITLE=first\nCHARGE=3\nPEPTIDE=AB\n100 1\nEND IONS\n"
      "BEGIN IONS\nTITLE=second\n200 2\nEND IONS\n"
      "BEGIN IONS\nTITLE=partial\n";
  cQuerySpectrum spectrum;
  std::size_t cursor = 0;
  ASSERT_TRUE(spectrum.ReadMgfRecord(text, cursor, false));
  EXPECT_EQ(spectrum.GetTitle(), "first");
  // The cursor stops exactly at the next BEGIN IONS line, so the following call needs no search or
  // adjustment by the caller.
  EXPECT_EQ(cursor, text.find("BEGIN IONS\nTITLE=second"));
  ASSERT_TRUE(spectrum.ReadMgfRecord(text, cursor, false));
  // Every read starts from a reset spectrum: values missing from the record are 0 or empty.
  EXPECT_EQ(spectrum.GetTitle(), "second");
  EXPECT_EQ(spectrum.GetCharge(), 0);
  EXPECT_EQ(spectrum.GetPeptide(), "");
  EXPECT_EQ(Masses(spectrum), std::vector<float>{200});
  // The last record lacks END IONS. The read fails but still moves the cursor to the end of the
  // text, so a loop over the records ends, and another call at the end fails again.
  EXPECT_FALSE(spectrum.ReadMgfRecord(text, cursor, false));
  EXPECT_EQ(cursor, text.size());
  EXPECT_FALSE(spectrum.ReadMgfRecord(text, cursor, false));
}

// The titles of the records read from `from`, each with the cursor behind it (as a position
// in the whole text).
std::vector<std::pair<std::string, std::size_t>> TitlesFrom(const std::string& text,
                                                            std::size_t from) {
  std::vector<std::pair<std::string, std::size_t>> titles;
  // The view hides the text before `from`, so the parser can take nothing from it, just as if
  // reading had begun at that position.
  const std::string_view rest = std::string_view(text).substr(from);
  cQuerySpectrum spectrum;
  std::size_t cursor = 0;
  while (spectrum.ReadMgfRecord(rest, cursor, false)) {
    // The peak count is joined to the title, as in "a/1", so a record that is found but has lost
    // or gained peaks also counts as different.
    titles.emplace_back(spectrum.GetTitle() + "/" + std::to_string(spectrum.GetPeakCount()),
                        from + cursor);
  }
  return titles;
}

// States the rule that lets a text be cut at restart lines: reading from such a line gives exactly
// the records that a read of the whole text finishes behind it, with the same end positions.
TEST(MgfRecord, ReadingFromARestartLineGivesTheRecordsOfTheWholeText) {
  // Every line that might look like a record boundary, in every reading state.
  const std::string text =
      "junk BEGIN IONS=x\n"
      "BEGIN IONS\nTITLE=a\nTITLE=BEGIN IONS\n100 1\nEND IONS\n"
      "BEGIN IONS\nTITLE=b\n\nBEGIN IONS\nTITLE=c\n200 2\nEND IONS BEGIN IONS\n"
      "300 3\nBEGIN IONS\nTITLE=d\nEND IONS\n"
      "END IONS BEGIN IONS\nTITLE=e\n400 4\n  BEGIN IONS  \nTITLE=f\n500 5\nEND IONS\n"
      "BEGIN IONS\nTITLE=g\n600 6\n";
  const auto whole = TitlesFrom(text, 0);
  ASSERT_EQ(whole.size(), 4u);
  int restarts = 0;
  // Goes from line start to line start. The text must end with a newline: a failed find returns
  // npos, and npos + 1 is 0, which would start the loop over.
  for (std::size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
    SCOPED_TRACE(line);
    const std::size_t restart = cQuerySpectrum::FindMgfRestartLine(text, line);
    ASSERT_GE(restart, line);
    // A restart position is the end of the text, its beginning, or the first character behind a
    // newline, and it never lies before the line asked about.
    ASSERT_TRUE(restart == text.size() || restart == 0 || text[restart - 1] == '\n');
    restarts += restart == line ? 1 : 0;
    std::vector<std::pair<std::string, std::size_t>> behind;
    for (const auto& record : whole) {
      // A record is expected when its end lies behind the restart position. If a restart fell
      // inside a record, that record would still be expected here but not be found by the second
      // read, so the comparison would fail.
      if (record.second > restart) {
        behind.push_back(record);
      }
    }
    EXPECT_EQ(TitlesFrom(text, restart), behind);
  }
  // Guards against a trivial pass. A function that returned text.size() for each line would
  // satisfy the checks in the loop, since both lists would be empty; the fixed number of lines
  // that are their own restart point rules that out.
  EXPECT_EQ(restarts, 6);
}

TEST(MgfRecord, NormalizationOverTheWholeRecord) {
  // The most intense peak, 8, becomes 100, and the others follow in proportion: 2 / 8 x 100 = 25
  // and 4 / 8 x 100 = 50.
  EXPECT_EQ(Intensities(ReadOne("BEGIN IONS\n100 2\n200 8\n300 4\nEND IONS\n", true)),
            (std::vector<float>{25, 100, 50}));
  // The expected value is computed in float, dividing first and multiplying afterwards, because
  // the exact comparison also covers the rounding of 3 / 7.
  EXPECT_EQ(Intensities(ReadOne("BEGIN IONS\n100 3\n200 7\nEND IONS\n", true)),
            (std::vector<float>{3.0f / 7.0f * 100.0f, 100}));
  // All intensities 0 stay 0 (no division by zero).
  EXPECT_EQ(Intensities(ReadOne("BEGIN IONS\n100 0\n200\nEND IONS\n", true)),
            (std::vector<float>{0, 0}));
}

// Reads a whole real run with one reused spectrum. The loop ends at the first failed read, so a
// record that stopped the parser early would show in the record and peak totals below.
TEST(MgfRecord, BundledRunLoadsCompletely) {
  std::ifstream file(std::string(test_paths::kDemoDir) + "/BSA1.mgf");
  ASSERT_TRUE(file);
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();

  cQuerySpectrum spectrum;
  std::size_t cursor = 0;
  int records = 0;
  std::size_t peaks = 0;
  while (spectrum.ReadMgfRecord(text, cursor, true)) {
    // The values of the first record are pinned in full, as a check of number parsing on decimals
    // longer than a float can hold.
    if (records == 0) {
      EXPECT_EQ(spectrum.GetTitle(), "BSA1.2442.2442.2");
      EXPECT_EQ(spectrum.GetPepMass(), 457.723968505858977f);
      EXPECT_EQ(spectrum.GetCharge(), 2);
      EXPECT_EQ(spectrum.GetRetentionTime(), 1503.961669921880002f);
      EXPECT_EQ(spectrum.GetPeak(0).GetMass(), 147.290603637695313f);
    }
    ++records;
    peaks += spectrum.GetPeakCount();
    ASSERT_FALSE(spectrum.GetTitle().empty()) << records;
    ASSERT_GT(spectrum.GetCharge(), 0) << spectrum.GetTitle();
    ASSERT_GT(spectrum.GetPepMass(), 0.0f) << spectrum.GetTitle();
    ASSERT_GT(spectrum.GetPeakCount(), 0u) << spectrum.GetTitle();
    float most = 0.0f;
    for (const cPeak& peak : spectrum.GetPeaks()) {
      most = std::max(most, peak.GetIntensity());
    }
    // An exact comparison works here, because the largest intensity divided by itself is exactly 1
    // before it is scaled to 100.
    ASSERT_EQ(most, 100.0f) << spectrum.GetTitle();
  }
  EXPECT_EQ(records, 1120);
  // Every line between the headers and END IONS is a peak.
  std::size_t lines = 0;
  for (std::size_t p = 0; p < text.size(); p = text.find('\n', p) + 1) {
    // Adds 1 for a line whose first character is a digit. The keys and the BEGIN and END lines
    // start with letters, so this counts the peak lines without using the parser.
    lines += text[p] >= '0' && text[p] <= '9';
  }
  EXPECT_EQ(peaks, lines);
}

TEST(QuerySpectrum, MassFilters) {
  struct Row {
    bool below;
    float limit;
    std::vector<float> left;
    std::size_t removed;
  };
  // The limit itself survives in both directions: removing below 200 leaves 200 and 300, and
  // removing above 200 leaves 100 and 200. Limits outside the masses remove either nothing or all
  // three peaks.
  const std::vector<Row> rows = {
      {true, 200, {200, 300}, 1},  {true, 400, {}, 3}, {true, 50, {100, 200, 300}, 0},
      {false, 200, {100, 200}, 1}, {false, 50, {}, 3}, {false, 300, {100, 200, 300}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.below) + " " + std::to_string(row.limit));
    cQuerySpectrum spectrum = WithPeaks({100, 200, 300});
    // Both filters return how many peaks they removed, not how many are left.
    EXPECT_EQ(
        row.below ? spectrum.RemovePeaksBelow(row.limit) : spectrum.RemovePeaksAbove(row.limit),
        row.removed);
    EXPECT_EQ(Masses(spectrum), row.left);
  }
}

TEST(QuerySpectrum, PeakSelection) {
  // With a width of 100 the window number is the truncated mass / 100: 50 and 60 share window 0,
  // where 60 wins with intensity 5, while 150 and 250 are alone in windows 1 and 2.
  cQuerySpectrum windows = WithPeaks({50, 60, 150, 250}, {1, 5, 3, 2});
  windows.SelectPeaksInWindows(1, 100);
  EXPECT_EQ(Masses(windows), (std::vector<float>{60, 150, 250}));

  // Window 0 holds 10, 20, 30 and 40, of which 20 and 30 have the highest intensity, 9. Window 1
  // holds only 150 and 160, so both stay.
  cQuerySpectrum two = WithPeaks({10, 20, 30, 40, 150, 160}, {4, 9, 9, 1, 2, 3});
  two.SelectPeaksInWindows(2, 100);
  EXPECT_EQ(Masses(two), (std::vector<float>{20, 30, 150, 160}));
  // A width of 0 switches the selection off: the four peaks stay, although two per window would be
  // allowed.
  two.SelectPeaksInWindows(2, 0);
  EXPECT_EQ(two.GetPeakCount(), 4u);

  // Equal intensities keep mass order; the kept peaks come back in mass order.
  cQuerySpectrum intense = WithPeaks({100, 200, 300, 400}, {5, 7, 5, 1});
  // 200 comes first with intensity 7. 100 and 300 tie at 5 for the second place, and the one of
  // lower mass takes it.
  intense.KeepMostIntense(2);
  EXPECT_EQ(Masses(intense), (std::vector<float>{100, 200}));

  // With at most n peaks not even the order changes.
  cQuerySpectrum descending = WithPeaks({300, 200, 100}, {1, 2, 3});
  descending.KeepMostIntense(3);
  EXPECT_EQ(Masses(descending), (std::vector<float>{300, 200, 100}));
}

// The window selection and KeepMostIntense as their rules read, with plain stable sorts: per
// run of peaks in one window, sorted by falling intensity, the first n kept, sorted by mass.
std::vector<cPeak> PlainWindowSelection(std::vector<cPeak> peaks, int perWindow, float width) {
  // Written as !(width > 0) so that a NaN width also returns the peaks unchanged; the division by
  // the width below needs a positive value.
  if (peaks.empty() || !(width > 0.0f)) {
    return peaks;
  }
  const auto byMass = [](const cPeak& a, const cPeak& b) { return a.GetMass() < b.GetMass(); };
  const auto byIntensity = [](const cPeak& a, const cPeak& b) {
    return a.GetIntensity() > b.GetIntensity();
  };
  std::vector<cPeak> kept;
  // A window is a run of neighbouring peaks, not the set of all peaks with one window number. In
  // unsorted input the same number can come up again later, and that run gets its own quota of n
  // peaks.
  for (std::size_t first = 0; first < peaks.size();) {
    std::size_t last = first;
    while (last < peaks.size() &&
           std::trunc(peaks[last].GetMass() / width) == std::trunc(peaks[first].GetMass() / width)) {
      ++last;
    }
    std::vector<cPeak> window(peaks.begin() + first, peaks.begin() + last);
    std::stable_sort(window.begin(), window.end(), byIntensity);
    // A negative quota is raised to 0 before the conversion to size_t, where it would turn into a
    // huge number and keep the whole window.
    window.resize(std::min<std::size_t>(window.size(), std::max(perWindow, 0)));
    // Puts the survivors back in mass order. As the sort is stable, peaks of equal mass stay in
    // the order of falling intensity left by the first sort.
    std::stable_sort(window.begin(), window.end(), byMass);
    kept.insert(kept.end(), window.begin(), window.end());
    first = last;
  }
  return kept;
}

// The selection against the plain one on random spectra full of equal masses and intensities,
// sorted and not, with windows of up to about a hundred peaks: the same peaks in the same order.
TEST(QuerySpectrum, PeakSelectionAgreesWithPlainSorts) {
  // The fixed seed repeats the same spectra on each run, so a failure named by its round can be
  // reproduced.
  std::mt19937 random(11);
  for (int round = 0; round < 4000; ++round) {
    // From 0 to 399 peaks, so the empty spectrum is covered too. Few mass steps crowd the peaks
    // together: with one step all masses are 50.
    const int count = static_cast<int>(random() % 400);
    const int massSteps = 1 + static_cast<int>(random() % 3000);
    std::vector<cPeak> peaks;
    for (int i = 0; i < count; ++i) {
      // Steps of 0.5 are exact in float, so equal steps give truly equal masses. Together with
      // whole intensities from 0 to 19 this makes ties frequent, which is where two sorting
      // methods could differ.
      const float mass = 50.0f + 0.5f * static_cast<float>(random() % massSteps);
      const float intensity = static_cast<float>(random() % (1 + random() % 20));
      peaks.emplace_back(mass, intensity, i);  // the label tells equal peaks apart
    }
    // One round in four keeps its random order, because the selection must agree on unsorted peaks
    // as well.
    if (round % 4 != 0) {
      std::stable_sort(peaks.begin(), peaks.end(),
                       [](const cPeak& a, const cPeak& b) { return a.GetMass() < b.GetMass(); });
    }
    // Runs from -2 to 37, which includes negative quotas and 0; the width of 0 among the choices
    // below covers the selection being switched off.
    const int perWindow = static_cast<int>(random() % 40) - 2;
    const float widths[] = {100.0f, 37.5f, 1000.0f, 5.0f, 0.0f};
    const float width = widths[random() % 5];
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << count << " peaks, "
                                    << perWindow << " per window of " << width);
    cQuerySpectrum spectrum;
    spectrum.MutablePeaks() = peaks;
    spectrum.SelectPeaksInWindows(perWindow, width);
    const std::vector<cPeak> want = PlainWindowSelection(peaks, perWindow, width);
    ASSERT_EQ(spectrum.GetPeakCount(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Compares labels instead of masses: the label is the peak's position before sorting, so it
      // shows whether the very same one of several equal peaks was kept.
      ASSERT_EQ(spectrum.GetPeak(i).GetLabel(), want[i].GetLabel()) << i;
    }
  }
}

// Holds settings that accept peaks from 100 to 1000, keep the 3 most intense and demand at least
// 2. GoogleTest builds a new fixture for each test, so a changed setting doesn't reach another
// test, but it does last through the rows of a loop inside one test.
class PrepareLoaded : public testing::Test {
 protected:
  PrepareLoaded() {
    mSettings.maxPeakMass.value = 1000.0f;
    mSettings.minPeakMass.value = 100.0f;
    mSettings.peakSelectionHeuristic.value = 0;
    mSettings.maxQueryPeaks.value = 3;
    mSettings.minPeaks.value = 2;
  }

  // [M+H]+ 2 x 400.5 - 1.007825 = 799.992175; the 900 peak lies above it, the 50 one below the
  // peak range, and 900 is the most intense peak of the record.
  static cQuerySpectrum Record(const std::string& charge = "CHARGE=2+\n") {
    // The argument is pasted in behind PEPMASS as whole header lines, so a caller can leave out
    // the charge, change it, or add a second PEPMASS that replaces the first.
    return ReadOne("BEGIN IONS\nPEPMASS=400.5\n" + charge +
                       "PEPTIDE=PEPTIDE\n50 10\n150 20\n250 30\n350 5\n450 40\n900 80\nEND IONS\n",
                   true);
  }

  spectrometrySettings mSettings;
};

// Of the six peaks, 50 lies below the range and 900 above the precursor, which leaves 150, 250,
// 350 and 450. Only three may stay, so 350, the weakest, goes as well.
TEST_F(PrepareLoaded, FiltersSelectsAndSetsThePrecursor) {
  cQuerySpectrum spectrum = Record();
  ASSERT_EQ(spectrum.PrepareLoaded(mSettings, kMeasuredPeakLabel), eRecordOutcome::kAccepted);
  EXPECT_EQ(Masses(spectrum), (std::vector<float>{150, 250, 450}));
  // Intensities stay relative to the record's most intense peak, which was filtered away.
  EXPECT_EQ(Intensities(spectrum), (std::vector<float>{25, 37.5f, 50}));
  // The record came from the parser with the read label; PrepareLoaded replaces it by the label
  // passed in.
  EXPECT_EQ(Labels(spectrum), std::vector<int>(3, kMeasuredPeakLabel));
  EXPECT_EQ(spectrum.GetPrecursorMH(), 2.0f * 400.5f - 1.007825f);
}

TEST_F(PrepareLoaded, Heuristics) {
  mSettings.peaksInWindow.value = 1;
  mSettings.peakSelectionWindow.value = 200.0f;
  mSettings.maxQueryPeaks.value = 2;
  struct Row {
    int heuristic;
    std::vector<float> masses;
  };
  // Windows of 200 separate 150, the pair 250 and 350, and 450. Heuristic 0 keeps the two most
  // intense peaks, 450 and 250. Heuristic 1 keeps one per window, and its three peaks show that
  // the limit of 2 doesn't apply to it. Heuristic 2 ends with two peaks again.
  for (const Row& row : std::vector<Row>{{0, {250, 450}}, {1, {150, 250, 450}}, {2, {250, 450}}}) {
    SCOPED_TRACE(row.heuristic);
    mSettings.peakSelectionHeuristic.value = row.heuristic;
    cQuerySpectrum spectrum = Record();
    ASSERT_EQ(spectrum.PrepareLoaded(mSettings, kMeasuredPeakLabel), eRecordOutcome::kAccepted);
    EXPECT_EQ(Masses(spectrum), row.masses);
  }
  mSettings.peakSelectionHeuristic.value = 3;
  cQuerySpectrum spectrum = Record();
  // An unknown heuristic is an error in the settings, not a property of the record, so it ends the
  // process with a message instead of returning an outcome.
  EXPECT_FATAL(spectrum.PrepareLoaded(mSettings, kMeasuredPeakLabel),
               "^No peak selection heuristic defined.\n$");
}

TEST_F(PrepareLoaded, SkippedRecords) {
  struct Row {
    const char* name;
    std::string charge;
    int minPeaks;
    int validationMode;
    eRecordOutcome outcome;
  };
  // The minPeaks rows show when the count is taken. Four peaks pass the mass filter, but a minimum
  // of 4 still rejects the record, because the selection has already cut them to 3; a minimum of 3
  // is met exactly.
  const std::vector<Row> rows = {
      {"no charge", "", 2, 0, eRecordOutcome::kNoPositiveCharge},
      {"charge 0", "CHARGE=0\n", 2, 0, eRecordOutcome::kNoPositiveCharge},
      // Regression: "2-" was read as 2 and searched as a positive ion.
      {"negative ion mode", "CHARGE=2-\n", 2, 0, eRecordOutcome::kNegativeCharge},
      {"negative charge", "CHARGE=-2\n", 2, 0, eRecordOutcome::kNegativeCharge},
      // Regression: counted as a record of too few peaks (its precursor removed them all).
      {"PEPMASS 0", "CHARGE=2\nPEPMASS=0\n", 2, 0, eRecordOutcome::kNoPositivePepMass},
      {"PEPMASS below 0", "CHARGE=2\nPEPMASS=-400.5\n", 2, 0,
       eRecordOutcome::kNoPositivePepMass},
      // The later PEPMASS wins; twice it overflows f32.
      {"precursor beyond f32", "PEPMASS=3e38\nCHARGE=2\n", 2, 0,
       eRecordOutcome::kNonFinitePrecursor},
      {"minPeaks", "CHARGE=2+\n", 4, 0, eRecordOutcome::kTooFewPeaks},
      {"minPeaks met", "CHARGE=2+\n", 3, 0, eRecordOutcome::kAccepted},
      {"validation keeps a known peptide", "CHARGE=2+\n", 2, 1, eRecordOutcome::kAccepted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both settings are written for each row, since the fixture's settings carry over from one row
    // to the next.
    mSettings.minPeaks.value = row.minPeaks;
    mSettings.validationMode.value = row.validationMode;
    cQuerySpectrum spectrum = Record(row.charge);
    EXPECT_EQ(spectrum.PrepareLoaded(mSettings, kMeasuredPeakLabel), row.outcome);
  }

  // A spectrum with fewer than two peaks never becomes a query, whatever minPeaks says.
  mSettings.minPeaks.value = 0;
  mSettings.maxQueryPeaks.value = 1;
  // With a maximum of 1 the selection leaves a single peak, which a minimum of 0 alone would let
  // through.
  cQuerySpectrum single = Record();
  EXPECT_EQ(single.PrepareLoaded(mSettings, kMeasuredPeakLabel), eRecordOutcome::kTooFewPeaks);

  // Validation mode skips records marked "N" unless clustering is on.
  mSettings.maxQueryPeaks.value = 3;
  mSettings.validationMode.value = 1;
  const std::string unknown =
      "BEGIN IONS\nPEPMASS=400.5\nCHARGE=2\nPEPTIDE=N\n150 1\n250 1\nEND IONS\n";
  cQuerySpectrum marked = ReadOne(unknown);
  EXPECT_EQ(marked.PrepareLoaded(mSettings, kMeasuredPeakLabel),
            eRecordOutcome::kValidationSkipped);
  mSettings.enableClustering.value = 1;
  // The record is read afresh, so the second outcome depends only on the clustering switch and not
  // on what the first call did to the spectrum.
  marked = ReadOne(unknown);
  EXPECT_EQ(marked.PrepareLoaded(mSettings, kMeasuredPeakLabel), eRecordOutcome::kAccepted);
}

TEST(QuerySpectrum, PrecursorMH) {
  struct Row {
    int charge;
    float pepMass;
    float mh;
  };
  // The formula is z x PEPMASS - (z - 1) x 1.007825. Charge 1 returns the mass unchanged; charge 3
  // gives 1373.171906 - 2.01565 = 1371.156256, stored as 1371.15625. For charge 0 the first term
  // vanishes and the second becomes +1.007825.
  for (const Row& row : std::vector<Row>{{1, 500.25f, 500.25f},
                                         {2, 500.5f, 999.9921875f},
                                         {3, 457.723968505858977f, 1371.15625f},
                                         {0, 500.0f, 1.007825f}}) {
    SCOPED_TRACE(row.charge);
    const cQuerySpectrum spectrum =
        ReadOne("BEGIN IONS\nPEPMASS=" + std::to_string(row.pepMass) +
                "\nCHARGE=" + std::to_string(row.charge) + "\nEND IONS\n");
    EXPECT_EQ(spectrum.ComputePrecursorMH(), row.mh);
  }
}

TEST(QuerySpectrum, GenerateModificationCopiesOnlyThePeaksPresent) {
  cQuerySpectrum spectrum = WithPeaks({10, 20});
  // The arguments are the label to copy, the label for the copies and the shift. 20 - 16 = 4 is
  // appended behind the measured peaks without sorting, while 10 - 16 would be negative and is
  // dropped.
  spectrum.GenerateModification(kMeasuredPeakLabel, 0, -16.0f);
  EXPECT_EQ(Masses(spectrum), (std::vector<float>{10, 20, 4}));
  EXPECT_EQ(Labels(spectrum), (std::vector<int>{-1, -1, 0}));
  // A second shift copies the measured peaks again, never the earlier copies.
  spectrum.GenerateModification(kMeasuredPeakLabel, 0, 5.0f);
  EXPECT_EQ(Masses(spectrum), (std::vector<float>{10, 20, 4, 15, 25}));
  // Copies carrying the walked label are not walked in the same call.
  cQuerySpectrum same = WithPeaks({10, 20});
  same.SetPeakLabels(3);
  // Source and target label are the same here, so only the number of peaks at the start of the
  // call can end the walk: 10 and 20 give 11 and 21, and those are not copied again.
  same.GenerateModification(3, 3, 1.0f);
  EXPECT_EQ(Masses(same), (std::vector<float>{10, 20, 11, 21}));

  cQuerySpectrum empty;
  EXPECT_FATAL(empty.GenerateModification(kMeasuredPeakLabel, 0, 1.0f),
               "^GenerateModification: no peaks in the spectrum.\n$");
}

// Builds the variant of a spectrum for combination 1 and leaves entry 0 of the table empty. The
// combination has a total mass of 16 and two peak shifts, 16 and -5.5, which are subtracted from
// the measured masses.
TEST(QuerySpectrum, PrepareVariant) {
  spectrometrySettings settings;
  settings.minPeakMass.value = 1.0f;
  settings.maxPeakMass.value = 30.0f;
  QEL::cArray<cModificationTable> combinations;
  combinations.Resize(2);
  combinations.SetCount(2);
  cModification oxidation;
  oxidation.mMass = 16.0f;
  oxidation.mResidues = "M";
  combinations[1].Add(&oxidation, 1);
  combinations[1].GetShifts().PushBack(16.0f);
  combinations[1].GetShifts().PushBack(-5.5f);

  const std::string record = "BEGIN IONS\nPEPMASS=500.5\nCHARGE=2\n10 1\n20 2\nEND IONS\n";
  cQuerySpectrum variant = ReadOne(record);
  variant.PrepareVariant(settings, combinations, kMeasuredPeakLabel, 1);
  // 10 - 16 is dropped, 20 + 5.5 = 25.5 and 10 + 5.5 = 15.5 stay, 4 is within the limits.
  EXPECT_EQ(Masses(variant), (std::vector<float>{4, 10, 15.5f, 20, 25.5f}));
  // The result is sorted by mass, so copies and measured peaks alternate. Copies carry 1, the
  // index passed in, and the measured peaks have -1.
  EXPECT_EQ(Labels(variant), (std::vector<int>{1, -1, 1, -1, 1}));
  // The precursor loses the mass of the combination's modification, 16, once; the peak shifts
  // don't enter it.
  EXPECT_EQ(variant.GetPrecursorMH(), 999.9921875f - 16.0f);

  // The precursor-mass filter's mode shifts only the precursor.
  settings.programMode.value = 8;
  cQuerySpectrum filtered = ReadOne(record);
  filtered.PrepareVariant(settings, combinations, kMeasuredPeakLabel, 1);
  EXPECT_EQ(Masses(filtered), (std::vector<float>{10, 20}));
  EXPECT_EQ(filtered.GetPrecursorMH(), 999.9921875f - 16.0f);
}

TEST(QuerySpectrum, ToDescriptorWritesThePayload) {
  cQuerySpectrum spectrum = WithPeaks({100.5f, 200.25f}, {50, 100});
  spectrum.SetPrecursorMH(999.9921875f);
  // The object starts with another id and with 28 bytes, more than needed, so the test shows that
  // both the id and the size are replaced.
  cDescriptorObject object(1, "0123456789012345678901234567", 28);
  spectrum.ToDescriptor(object, 500000007);
  EXPECT_EQ(object.Id(), 500000007);
  // Two peaks take 2 masses, 2 intensities and 1 precursor, so 5 floats of 4 bytes make 20.
  ASSERT_EQ(object.Size(), 20u);
  float fields[5];
  // Copied out with memcpy because the payload is a byte buffer, which needn't be aligned for
  // floats.
  std::memcpy(fields, object.Data(), sizeof fields);
  EXPECT_EQ(std::vector<float>(fields, fields + 5),
            (std::vector<float>{100.5f, 200.25f, 50, 100, 999.9921875f}));
  // Pinned bytes of the first mass: 100.5f is 0x42C90000, little-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(object.Data(), object.Data() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0xC9, 0x42}));
}

TEST(QuerySpectrum, ReportHelpers) {
  // The masses ascend, as FindPeak's bisection requires, and stand close together at 100 so that
  // several peaks fall within one tolerance.
  cQuerySpectrum spectrum = WithPeaks({100.0f, 100.3f, 100.6f, 101.5f, 200.0f});
  std::vector<cPeak>& peaks = spectrum.MutablePeaks();
  // The label is set to the index, so the label lists collected below name the peaks directly.
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    peaks[i].SetLabel(static_cast<int>(i));
  }
  // The bisection meets 100.6 first (the middle peak), not the nearest 100.3.
  EXPECT_EQ(spectrum.FindPeak(100.35, 0.3), 2);
  EXPECT_EQ(spectrum.FindPeak(150.0, 1.0), -1);
  // The tolerance is inclusive: with 0 an exact match is still found. No match, or an empty
  // spectrum, gives -1.
  EXPECT_EQ(spectrum.FindPeak(200.0, 0.0), 4);
  EXPECT_EQ(WithPeaks({}).FindPeak(1.0, 1.0), -1);

  // The 42 is there to show that the list is replaced and not extended.
  std::vector<int> labels = {42};
  spectrum.CollectPeakLabelsNear(labels, 100.35, 0.4);
  // The list starts with the peak the bisection hits and goes outward from there: 2, 1, 0 for the
  // range 99.95 to 100.75, and 2, 3 for 100.4 to 101.6 below. The collected peaks are marked as
  // reported, and peak 3 has no mark until the second call reaches it.
  EXPECT_EQ(labels, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(spectrum.GetPeak(0).GetMark(), kPeakMarkReported);
  EXPECT_EQ(spectrum.GetPeak(3).GetMark(), 0);
  spectrum.CollectPeakLabelsNear(labels, 101.0, 0.6);
  EXPECT_EQ(labels, (std::vector<int>{2, 3}));
  spectrum.CollectPeakLabelsNear(labels, 300.0, 1.0);
  EXPECT_TRUE(labels.empty());
  spectrum.ClearPeakMarks();
  EXPECT_EQ(spectrum.GetPeak(0).GetMark(), 0);
}

TEST(QuerySpectrum, KnownPeptide) {
  // Positions count from 0 and both ends are inclusive: 2 to 9 is PEPTIDER and 10 to 17 is
  // PEPTIDES. The two differ only in the last letter, so comparing lengths or beginnings isn't
  // enough to tell them apart.
  const massspec_test::cResidueScope scope("MKPEPTIDERPEPTIDES");
  const cQuerySpectrum spectrum = ReadOne("BEGIN IONS\nPEPTIDE=PEPT+80IDER\nEND IONS\n");
  EXPECT_TRUE(spectrum.IsKnownPeptideRange(2, 9));
  // One residue too many at the front or at the back makes the range a different peptide.
  EXPECT_FALSE(spectrum.IsKnownPeptideRange(1, 9));
  EXPECT_FALSE(spectrum.IsKnownPeptideRange(2, 10));
  EXPECT_TRUE(spectrum.IsKnownPeptide(cPeptide(2, 9)));
  EXPECT_FALSE(spectrum.IsKnownPeptide(cPeptide(10, 17)));
  const cQuerySpectrum none = ReadOne("BEGIN IONS\nEND IONS\n");
  // The range 5 to 4 is empty, so it equals the empty peptide of a record without PEPTIDE, but not
  // PEPTIDER.
  EXPECT_TRUE(none.IsKnownPeptideRange(5, 4));
  EXPECT_FALSE(spectrum.IsKnownPeptideRange(5, 4));
  std::string text = "Correct sequence: ";
  // Appends behind the existing text and writes the plain letters, without the +80 of the record.
  spectrum.AppendPeptideText(text);
  EXPECT_EQ(text, "Correct sequence: PEPTIDER");
}

}  // namespace
