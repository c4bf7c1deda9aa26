/*
 * Checks the HTML report of a search from the text buffer up to the whole page. The first tests
 * use cHTMLReport alone; the others use a fixture that holds a tiny protein database, a query set
 * and the settings, fills in hits and matches by hand without running a search, and compares the
 * generated markup. Page runs the full generator and joins its pieces, while Context prepares the
 * state for writing a single block. The fixture redirects the globals residueBuffer and LP and the
 * fixed-modification tables, and puts the two pointers back afterwards. Spectra are made from the
 * peptides' own ions, so the expected distances are known in advance.
 */
#include "app/html_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/html_page.h"
#include "app_test_support.h"
#include "foundation/descriptor.h"
#include "foundation/fatal.h"
#include "massspec/distance_factory.h"
#include "massspec/ms_distance.h"
#include "massspec/theoretical_spectrum.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Two proteins: PROT_A = PEPTIDEK AGMSTR at 0..13, PROT_B = GGWLLK at 14..19.
constexpr const char* kResidues = "PEPTIDEKAGMSTRGGWLLK";

// Positions in the residue buffer, both ends included: {0, 7} is the eight residues PEPTIDEK.
struct cRange {
  std::uint64_t begin;
  std::uint64_t end;
};
constexpr cRange kPeptidek{0, 7};
constexpr cRange kAgmstr{8, 13};
constexpr cRange kGgwllk{14, 19};

// The fixed start of a page outside the front-end mode. Tests compare against it literally,
// together with kRule and kTail, so a change to the generator's header has to be repeated here.
constexpr const char* kHead =
    "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"report.css\">"
    "<script language=\"JavaScript\">function showHide(id) {"
    "if (document.getElementById(id).style.display != 'none') "
    "document.getElementById(id).style.display = 'none';"
    "else document.getElementById(id).style.display = 'block'; }</script></head><body>";
constexpr const char* kRule = "<hr class=\"hrule\">";
constexpr const char* kTail = "</body></html>";

// Continues after the word found, so matches do not overlap. The word must not be empty, as the
// search would then stay at the same position forever.
int CountOf(const std::string& text, const std::string& word) {
  int count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + word.size())) {
    ++count;
  }
  return count;
}

// The tables are global and enter the peptide masses. The fixture clears them before and after a
// test, so that a modification set elsewhere cannot shift the expected numbers.
void ClearFixedModifications() {
  for (int i = 0; i < kLetterTableSize; ++i) {
    fixedModificationMass[i] = 0.0f;
    fixedModificationLabel[i].clear();
  }
}

// The b and y ions (the search's ion type 2) of a range of residues, shifted per position.
std::vector<float> Ions(const char* residues, cRange range, const std::vector<float>& shifts = {}) {
  // Goes through a peptide payload, as the search does with its objects. A range of 8 residues
  // gives 14 masses, 7 b and 7 y ions. Shifts, when given, need one entry for each residue of the
  // range, counted from its first residue and not from the start of the buffer.
  QEL::Index::cDescriptorObject object;
  WritePeptidePayload(object, range.begin, range.end);
  cTheoreticalSpectrumDescriptor spectrum;
  spectrum.GenerateSpectrum(object, 2, residues, shifts.empty() ? nullptr : shifts.data(), 0.0f,
                            5000.0f);
  // The masses are copied out because the spectrum that owns them ends with this function.
  return std::vector<float>(spectrum.Masses(), spectrum.Masses() + spectrum.GetPeakCount());
}

// One MGF record of the masses (intensity 100 each) for a precursor [M+H]+ of mh.
std::string MgfRecord(const std::string& title, const std::vector<float>& masses, double mh,
                      int charge, const std::string& peptide = "") {
  std::string text = "BEGIN IONS\n";
  // Turns the singly charged mass into the measured m/z by adding one hydrogen for each further
  // charge and dividing by the charge. For mh = 1000 and charge 2 that is (1000 + 1.007825) / 2 =
  // 500.5039; charge 1 leaves mh as it is.
  text += QEL::Format("PEPMASS=%.6f\n", (mh + (charge - 1) * 1.007825) / charge);
  text += QEL::Format("CHARGE=%i+\n", charge);
  text += "TITLE=" + title + "\n";
  if (!peptide.empty()) {
    text += "PEPTIDE=" + peptide + "\n";
  }
  for (float mass : masses) {
    text += QEL::Format("%.4f 100\n", mass);
  }
  return text + "END IONS\n";
}

std::string MgfOf(const std::string& title, cRange range, int charge = 1,
                  const std::string& peptide = "") {
  // Peaks and precursor both come from the same range, so the record is a perfect spectrum of that
  // peptide and its angle to it is 0.
  return MgfRecord(title, Ions(kResidues, range), PeptideMass(kResidues, range.begin, range.end),
                   charge, peptide);
}

// A fixture with two proteins and three peptides whose hits and matches a test sets by hand.
// mGlobal is what LP points to, while mJob is a copy handed to the generator; tests usually change
// mJob. mCandidates points into mProteins and the matches point into mSet, so neither container
// may be rebuilt while those pointers are in use.
class HtmlReportTest : public testing::Test {
 protected:
  HtmlReportTest() {
    mSavedResidues = residueBuffer;
    residueBuffer = kResidues;
    ClearFixedModifications();
    mSavedSettings = LP;
    LP = &mGlobal;
    mGlobal.distanceType.value = 1;           // angle
    mGlobal.secondaryDistanceType.value = 6;  // shared peaks count
    mGlobal.ionTypes.value = 2;
    mGlobal.massErrorTolerance.value = 0.5f;
    mGlobal.maxPeakMass.value = 5000.0f;
    mGlobal.pepMaxMass.value = 5000.0f;
    mGlobal.maxPeptideLength.value = 30;
    mGlobal.indexOfRoot.value = 1;
    mGlobal.precursorUnits.value = 1;
    mGlobal.precursorMassTolerance.value = 0.5f;
    mGlobal.maxQueryPeaks.value = 100;
    mGlobal.minPeaks.value = 1;
    mGlobal.generateHTMLReport.value = 1;
    mGlobal.reportPeptides.value = 10;
    mGlobal.proteinsCount.value = 2;
    mGlobal.peptidesCount.value = 3;
    // The copy is taken once, after the values above are set. A later change to mGlobal does not
    // reach mJob, so a test that needs both changed must set both.
    mJob.Assign(mGlobal);

    // Sized once and not resized later, as AddCandidate stores addresses of its elements.
    mProteins.resize(2);
    mProteins[0].SetName("PROT_A");
    mProteins[0].SetStart(0);
    mProteins[0].SetEnd(13);
    mProteins[0].AddPeptide(Peptide(kPeptidek));
    mProteins[0].AddPeptide(Peptide(kAgmstr));
    mProteins[1].SetName("PROT_B");
    mProteins[1].SetStart(14);
    mProteins[1].SetEnd(19);
    mProteins[1].AddPeptide(Peptide(kGgwllk));
  }
  ~HtmlReportTest() override {
    // The pointers are put back here because LP refers to a member that is about to be destroyed.
    residueBuffer = mSavedResidues;
    LP = mSavedSettings;
    ClearFixedModifications();
  }

  static cPeptide Peptide(cRange range) { return cPeptide(range.begin, range.end); }

  // Variable modifications and their combinations (level 1), the peak shift of each being its
  // definition's mass.
  void SetVariableModifications(const std::string& text) {
    QEL::cArray<cModification> definitions;
    ParsePTMs(text, definitions, true);
    std::vector<int> levelEnds(1);
    cModificationTable::GenerateCombinations(definitions, 1, mCombinations, levelEnds);
    // At level 1 a combination holds a single modification, so its total mass is also the mass of
    // that one shift.
    for (cModificationTable& combination : mCombinations) {
      combination.GetShifts().PushBack(combination.GetTotalMass());
    }
  }

  void Load(const std::string& mgf, int variants = -1) {
    // By default a spectrum takes one slot unmodified and one for each combination: with one
    // combination, spectrum 0 has slots 0 and 1 and spectrum 1 has slots 2 and 3.
    // SetVariableModifications must therefore come before Load. Clearing the set also drops the
    // slots that earlier hits and matches belonged to.
    mSet.Clear();
    mSet.SetVariantsPerSpectrum(variants > 0 ? variants
                                             : static_cast<int>(mCombinations.Count()) + 1);
    mSet.LoadMgf(mgf, mJob, mCombinations, -1, 0);
  }

  cQuerySpectrum& Slot(std::uint32_t slot) { return *mSet.Get(slot); }

  // A hit of the slot's list, in the order given; the sequence text is the residues unless set.
  void AddHit(std::uint32_t slot, cRange range, double score, std::string sequence = "") {
    cPeptideHit hit(Peptide(range), score);
    hit.SetSequence(sequence.empty() ? Peptide(range).ToString() : std::move(sequence));
    // Hits are appended without sorting, so the order of the calls is the rank in which the page
    // lists them.
    Slot(slot).Hits().push_back(hit);
  }

  void Match(std::size_t protein, cRange range, std::uint32_t slot) {
    // Matching the same peptide with a second slot adds the spectrum to the existing match. The
    // coverage is computed anew each time because the page prints its percentage and highlights
    // the covered residues.
    mProteins[protein].AddMatch(Peptide(range), &Slot(slot));
    mProteins[protein].ComputeCoverage();
  }

  void AddCandidate(std::size_t protein) { mCandidates.PushBack(&mProteins[protein]); }

  // One spectrum of PEPTIDEK's own ions, reported with PEPTIDEK as its only hit, matched to
  // PROT_A, the one candidate protein.
  void SetUpOneMatch() {
    // Load has to come first, since it empties the set that the state, the hit and the match are
    // then attached to. State 3 is one of the two states, with 4, whose spectra the details
    // section shows.
    Load(MgfOf("first", kPeptidek));
    Slot(0).SetState(3);
    AddHit(0, kPeptidek, 0.0);
    Match(0, kPeptidek, 0);
    AddCandidate(0);
  }

  std::string Page() {
    // The pieces are kept as well as joined, so that a test can check where the page was cut. The
    // ion tables go to a separate list that is filled only in the front-end mode.
    GenerateHTMLReport(mJob, mCandidates, mSet, mCombinations, mIdentified, mPieces, mIonTables);
    std::string page;
    for (const std::string& piece : mPieces) {
      page += piece;
    }
    return page;
  }

  // A page context over distances of the job's types, for the blocks written one at a time.
  cHTMLPage Context() {
    // The distances are held by the fixture so that they outlive this call and serve the page
    // returned. Another call replaces them, so work with one context at a time. The values below
    // are read from mJob now: change the settings or residueBuffer before calling, not after.
    mPrimary = MakeDistance(mGlobal.distanceType.value, mJob.distanceWeight.value);
    mSecondary =
        MakeDistance(mGlobal.secondaryDistanceType.value, mJob.secondaryDistanceWeight.value);
    cHTMLPage page{mJob, mSet, mCombinations, *mPrimary, *mSecondary, mIonTables};
    page.validation = mJob.validationMode.value != 0;
    page.tolerance = static_cast<double>(mJob.massErrorTolerance.value);
    page.maxMass = static_cast<double>(mJob.pepMaxMass.value);
    return page;
  }

  std::unique_ptr<cMassSpecDistance> MakeDistance(int type, float weight) {
    std::unique_ptr<QEL::Index::iDistance> made =
        QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(type));
    // Ownership passes from the interface pointer to one of the concrete type. The cast is
    // unchecked and relies on the type numbers used here naming mass-spectrum distances.
    std::unique_ptr<cMassSpecDistance> distance(static_cast<cMassSpecDistance*>(made.release()));
    distance->Init(mJob, residueBuffer, nullptr, weight);
    return distance;
  }

  spectrometrySettings mGlobal;
  spectrometrySettings mJob;
  QEL::cArray<cModificationTable> mCombinations;
  cQuerySet mSet;
  std::vector<cProtein> mProteins;
  QEL::cArray<cProtein*> mCandidates;
  std::vector<std::string> mPieces;
  std::vector<std::string> mIonTables;
  int mIdentified = 0;  // the validation count the page is given
  std::unique_ptr<cMassSpecDistance> mPrimary;
  std::unique_ptr<cMassSpecDistance> mSecondary;

 private:
  const char* mSavedResidues = nullptr;
  spectrometrySettings* mSavedSettings = nullptr;
};


// The text of the spectrum's MGF peaks as the page lists them.
std::string PeakLines(const std::vector<float>& masses) {
  std::string text;
  for (float mass : masses) {
    text += QEL::Format("%.2f 100.00\n", static_cast<double>(mass));
  }
  return text;
}

cQuerySpectrum ReadSpectrum(const std::string& mgf) {
  cQuerySpectrum spectrum;
  std::size_t cursor = 0;
  EXPECT_TRUE(spectrum.ReadMgfRecord(mgf, cursor, true));
  // Marks the peaks as measured. A test then relabels single peaks with a combination's number to
  // make them look like shifted copies.
  spectrum.SetPeakLabels(kMeasuredPeakLabel);
  return spectrum;
}

// --- Text buffer -----------------------------------------------------------------------------

TEST(HtmlReportBuffer, FormatsNumbersAsPrintfAndEscapesMarkup) {
  cHTMLReport report;
  // The rounding cases are deliberate: 2.345f is stored slightly above 2.345 and prints as 2.35,
  // while 0.125 is an exact tie and rounds to the even digit, 0.12. The -1 turned unsigned checks
  // that the value is not printed as negative.
  report.Append("a")
      .AppendInt(-3)
      .Append(" ")
      .AppendUnsigned(static_cast<unsigned>(-1))
      .Append(" ")
      .AppendUnsigned64(UINT64_MAX)
      .Append(" ")
      .AppendFloat(2.345f)
      .Append(" ")
      .AppendDouble(0.125)
      .Append(" ")
      .AppendPrecise(1.0 / 3.0)
      .Append(" ")
      .AppendEscaped("<a href='x'>&\"</a>");
  EXPECT_EQ(report.Pieces(),
            std::vector<std::string>{"a-3 4294967295 18446744073709551615 2.35 0.12 0.333333 "
                                     "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;"});
}

TEST(HtmlReportBuffer, AppendReportKeepsThePieceBoundariesOfTheOther) {
  cHTMLReport other;
  // AddString starts a new piece and Append extends the last one. On joining, the other report's
  // first piece is glued to the current last one, giving "xa". The empty piece takes the "c", and
  // stays open for the "d".
  other.Append("a").AddString("b").AddEmptyString().Append("c");
  cHTMLReport report;
  report.Append("x").AppendReport(other).Append("d");
  EXPECT_EQ(report.Pieces(), (std::vector<std::string>{"xa", "b", "cd"}));
}

TEST(HtmlReportBuffer, SplitIntoChunksMakesFullPiecesAndOneShorterLast) {
  struct cCase {
    std::vector<std::string> pieces;
    std::vector<std::string> chunks;
  };
  // The chunk size is 4. Eight characters spread over "abc", "" and "defgh" become two full chunks
  // without an empty one after them, and nine leave a chunk of one. An empty report keeps its
  // single empty piece.
  const cCase cases[] = {
      {{""}, {""}},
      {{"ab", "c"}, {"abc"}},
      {{"ab", "cd"}, {"abcd"}},
      {{"abc", "", "defgh"}, {"abcd", "efgh"}},
      {{"abcdefgh", "i"}, {"abcd", "efgh", "i"}},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    cHTMLReport report;
    // A new report already has one empty piece, so the first text is appended to it; AddString
    // would leave that empty piece in front.
    report.Append(c.pieces[0]);
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      report.AddString(c.pieces[i]);
    }
    report.SplitIntoChunks(4);
    EXPECT_EQ(report.Pieces(), c.chunks);
  }
}

// The summary counted query slots, so a spectrum with variants counted once per slot, and gave
// the share of slots not pending (100.00% after every search) as the correctness.
TEST(HtmlReportBuffer, ValidationSummaryCountsSpectraAndTheShareIdentified) {
  struct cCase {
    int variants;
    std::vector<int> states;  // per slot; 0: an empty slot
    int identified;
    const char* interpreted;
    const char* share;
  };
  // States 1 and 2 are the pending ones. In the first case 4 of 10 spectra are pending, so 6 are
  // interpreted, and 3 identified of 10 make 30.00%. The share is taken over all complete spectra,
  // pending ones included, and an empty set gives 0.00 and no division by zero.
  const cCase cases[] = {
      {1, {1, 2, 1, 2, 3, 4, 7, 8, 3, 3}, 3, "6", "30.00"},
      {2, {3, 8, 7, 4, 7, 8}, 1, "3", "33.33"},
      // A pending slot keeps its spectrum from the count; an empty slot does not.
      {2, {3, 2, 1, 0, 3, 0}, 2, "1", "66.67"},
      // A trailing incomplete group is no spectrum.
      {3, {3, 8, 8, 3}, 1, "1", "100.00"},
      {2, {}, 0, "0", "0.00"},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variants << " " << testing::PrintToString(c.states));
    cQuerySet set;
    set.SetVariantsPerSpectrum(c.variants);
    for (int state : c.states) {
      cQuerySpectrum spectrum;
      spectrum.SetState(state);
      // A null pointer adds an empty slot, which keeps the later slots in their right group.
      set.Append(state == 0 ? nullptr : &spectrum);
    }
    cHTMLReport report;
    report.WriteValidationSummary(set, c.identified);
    EXPECT_EQ(report.Pieces()[0],
              std::string("<div class=\"validation\">Spectra interpreted: ") + c.interpreted +
                  "</div><div class=\"validation\">Correctness of interpretation: " + c.share +
                  "%</div>");
  }
}

TEST(HtmlReportBufferDeathTest, DistanceAbbreviations) {
  const char* const expected[] = {"HP", "A", "HP'", "A'", "hyperScore",
                                  "hyperScoreWithPrecursor", "SPC"};
  for (int type = 0; type < 7; ++type) {
    cHTMLReport report;
    report.AppendDistanceAbbreviation(type);
    EXPECT_EQ(report.Pieces()[0], expected[type]);
  }
  for (int type : {-1, 7}) {
    SCOPED_TRACE(type);
    // A death test matches its pattern against standard error, while this message goes to standard
    // output, hence the wrapper around the statement.
    EXPECT_EXIT(app_test::WithStdoutOnStderr([type] {
                  cHTMLReport report;
                  report.AppendDistanceAbbreviation(type);
                }),
                testing::ExitedWithCode(1), "^No distance abbreviation selected.\n$");
  }
}

// --- The page --------------------------------------------------------------------------------

TEST_F(HtmlReportTest, ProteinSectionOfOneMatch) {
  SetUpOneMatch();
  const std::string page = Page();
  // Outside the front-end mode the page is not cut.
  ASSERT_EQ(mPieces.size(), 1u);
  const std::vector<float> ions = Ions(kResidues, kPeptidek);
  // The coverage is 8 of 14 residues, 57.14%. The sequence gets a blank after ten residues, which
  // is why AG and MSTR are apart. The spectrum's precursor ends in 830 and the peptide's in 810
  // because 928.462830 is the nearest float to the peptide's mass.
  const std::string expected =
      std::string(kHead) + kRule +
      "<div class=\"summary\"><div class=\"sumhead\">Protein Identification Summary:</div>"
      "<div class=\"proteinssearched\">Proteins searched: 2</div>"
      "<div class=\"peptidessearched\">Peptides searched: 3</div>"
      "<div class=\"proteinsfound\">Proteins found: 1</div>"
      "<div class=\"spectratested\">Spectra tested: 1</div></div>"
      "<div class=\"proteinid\">1. protein: PROT_A</div>"
      "<div class=\"proteinsize\">Protein size: 14</div>"
      "<div class=\"digestedpeptides\">Digested peptides: 2</div>"
      "<div class=\"seqcovering\">Sequence coverage: <span class=\"expand\" "
      "onclick=\"showHide('seq0');\">57.14%</span></div>"
      "<div id=\"seq0\" class=\"proteinseq\" style=\"display:none\">"
      "<span class=\"hlight\">PEPTIDEK</span>AG MSTR</div>"
      "<div class=\"matchedpeptides\">Matched peptides: <span class=\"expand\" "
      "onclick=\"showHide('matchpep0');\">1</span></div>"
      "<div class=\"peptides\" id=\"matchpep0\" style=\"display:none\">"
      "<div class=\"peptideseq\">PEPTIDEK</div>"
      "<div class=\"location\">Start: 0; End: 7</div>"
      "<div>Precursor: 928.462810</div>"
      "<div class=\"matchedspectra\">Matched spectra: <span class=\"expand\" "
      "onclick=\"showHide('matchedspectra0');\">1</span></div>"
      "<div class=\"spectra\" id=\"matchedspectra0\" style=\"display:none\">"
      "<div class=\"spectrum\">Spectrum: <span class=\"expand\" onclick=\"showHide('spid0');\">"
      "first</span></div><div>Precursor<sup>1+</sup>: 928.462830</div>"
      "<div class=\"mgf\" id=\"spid0\" style=\"display:none\"><pre>BEGIN IONS\nPEPMASS=928.46\n"
      "CHARGE=1+\nTITLE=first\n" +
      PeakLines(ions) +
      "END IONS\n</pre></div>"
      // The spectrum is the peptide's own b and y ions: angle 0, shared peaks 1 - 14 / 58.
      "<div class=\"dhp\">d<sub>A</sub>: 0.000000<br>d<sub>SPC</sub>: 0.758621</div>"
      // 14 ions and two derived ions that fall on other ions.
      "<div class=\"matchedions\">Matched ions: <span class=\"expand\" id=\"matchedions0\" "
      "onclick=\"showHide('iontab0');\">16</span></div>"
      "<div class=\"ions\" id=\"iontab0\" style=\"display:none\"><table class=\"peptidetab\">";
  // The comparison stops where the ion table begins; its cells are checked by the tests of the
  // table itself.
  EXPECT_THAT(page, StartsWith(expected));
  EXPECT_THAT(page, EndsWith(std::string("</table></div></div></div>") + kRule + kTail));
  EXPECT_EQ(CountOf(page, "<tr>"), 9);  // header and 8 residues
  EXPECT_EQ(Slot(0).GetReportScore(), 0.0f);
}

// Candidates are scored as theoretical spectra, so the hyperscores serve the report too.
TEST_F(HtmlReportTest, HyperscoresAsTheShownDistances) {
  SetUpOneMatch();
  // Both copies are set: the fixture's constructor has already taken mJob from mGlobal.
  mGlobal.distanceType.value = mJob.distanceType.value = 4;
  mGlobal.secondaryDistanceType.value = mJob.secondaryDistanceType.value = 5;
  const std::string page = Page();
  EXPECT_THAT(page, HasSubstr("<div class=\"dhp\">d<sub>hyperScore</sub>: 0."));
  EXPECT_THAT(page, HasSubstr("<br>d<sub>hyperScoreWithPrecursor</sub>: 0."));
}

TEST_F(HtmlReportTest, SectionsFollowSinglePeptidesReportSpectraDetailsAndValidationMode) {
  struct cCase {
    int singlePeptides;
    int reportSpectraDetails;
    int validationMode;
    bool proteins;
    bool details;
    bool validation;
  };
  // The protein section appears for singlePeptides 0. The details appear for 1 and 2, or for
  // another value when reportSpectraDetails is set. The validation summary comes with the details,
  // so the first and the last case have validation mode on and still show none.
  const cCase cases[] = {
      {0, 0, 1, true, false, false}, {1, 0, 0, false, true, false},
      {2, 0, 1, false, true, true},  {0, 1, 0, true, true, false},
      {-1, 1, 1, false, true, true}, {-1, 0, 1, false, false, false},
  };
  SetUpOneMatch();
  for (const cCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.singlePeptides << " " << c.reportSpectraDetails << " "
                                    << c.validationMode);
    mJob.singlePeptides.value = c.singlePeptides;
    mJob.reportSpectraDetails.value = c.reportSpectraDetails;
    mJob.validationMode.value = c.validationMode;
    const std::string page = Page();
    EXPECT_EQ(CountOf(page, "Protein Identification Summary:"), c.proteins ? 1 : 0);
    EXPECT_EQ(CountOf(page, "<div class=\"proteinid\">"), c.proteins ? 1 : 0);
    EXPECT_EQ(CountOf(page, "Spectra Interpretation Details:"), c.details ? 1 : 0);
    EXPECT_EQ(CountOf(page, "Spectra interpreted: "), c.validation ? 1 : 0);
    // One rule follows the page header and one closes each section; the validation summary adds
    // none.
    EXPECT_EQ(CountOf(page, kRule), 1 + (c.proteins ? 1 : 0) + (c.details ? 1 : 0));
    EXPECT_THAT(page, StartsWith(kHead));
    EXPECT_THAT(page, EndsWith(kTail));
    if (!c.proteins && !c.details) {
      EXPECT_EQ(page, std::string(kHead) + kRule + kTail);
    }
  }
}

TEST_F(HtmlReportTest, TitleIsWrittenEscapedWhenSet) {
  SetUpOneMatch();
  // With -1 and no spectra details both sections are left out, so the whole page can be compared
  // and the title stands alone.
  mJob.singlePeptides.value = -1;
  EXPECT_EQ(Page(), std::string(kHead) + kRule + kTail);
  mJob.title.value = "Run <1> & co";
  EXPECT_EQ(Page(), std::string(kHead) + "<div class=\"mytitle\">Run &lt;1&gt; &amp; co</div>" +
                        kRule + kTail);
}

TEST_F(HtmlReportTest, FrontEndModeCutsThePageAndMovesTheIonTables) {
  SetUpOneMatch();
  mJob.gwt.value = 1;
  // Makes the page longer than one piece of 8192 characters but shorter than two, so it must be
  // cut exactly once.
  mJob.title.value = std::string(9000, 't');
  const std::string page = Page();
  EXPECT_THAT(page, StartsWith("<div class=\"reload\"><a href=\"javascript: "
                               "window.location.reload()\"><< back to the form</a></div>"
                               "<div class=\"mytitle\">ttt"));
  EXPECT_THAT(page, Not(HasSubstr("<html>")));
  EXPECT_THAT(page, EndsWith(std::string("</div></div></div>") + kRule));
  ASSERT_EQ(mPieces.size(), 2u);
  EXPECT_EQ(mPieces[0].size(), 8192u);
  // The spectrum ids name the slot; its MGF element and the ions element stay empty.
  EXPECT_THAT(page, HasSubstr("onclick=\"showHide('spid0_0');\">first</span></div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"mgf\" id=\"spid0_0\" style=\"display:none\"></div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"ions\" id=\"iontab0\" style=\"display:none\"></div>"));
  ASSERT_EQ(mIonTables.size(), 1u);
  // The table that the ordinary page puts inside the ions element arrives here without the
  // surrounding element.
  EXPECT_THAT(mIonTables[0], StartsWith("<table class=\"peptidetab\"><tr><th></th>"));
  EXPECT_THAT(mIonTables[0], EndsWith("</tr></table>"));
  // A second page replaces the report; the ion tables accumulate.
  Page();
  EXPECT_EQ(mPieces.size(), 2u);
  EXPECT_EQ(mIonTables.size(), 2u);
}

TEST_F(HtmlReportTest, SpectraOfAPeptideAreListedBestFirst) {
  std::vector<float> half = Ions(kResidues, kPeptidek);
  // Keeps the first 7 of the 14 ions, so this spectrum fits the peptide less well. It gets slot 0
  // and is matched first, which means that the expected order can come only from sorting by
  // distance.
  half.resize(7);
  Load(MgfRecord("partial", half, PeptideMass(kResidues, 0, 7), 1) + MgfOf("exact", kPeptidek));
  for (std::uint32_t slot : {0u, 1u}) {
    Slot(slot).SetState(3);
    AddHit(slot, kPeptidek, 0.0);
    Match(0, kPeptidek, slot);
  }
  AddCandidate(0);
  const std::string page = Page();
  // The ids count the blocks in the order they are written, so spid0 belongs to the exact spectrum
  // although it sits in slot 1.
  const std::size_t exact = page.find("onclick=\"showHide('spid0');\">exact</span>");
  const std::size_t partial = page.find("onclick=\"showHide('spid1');\">partial</span>");
  ASSERT_NE(exact, std::string::npos);
  ASSERT_NE(partial, std::string::npos);
  EXPECT_LT(exact, partial);
  EXPECT_EQ(CountOf(page, "<div class=\"dhp\">"), 2);
  // The match's own list is reordered, not just the output, and the distances are stored in the
  // spectra as their report scores.
  const QEL::cArray<cQuerySpectrum*>& spectra = mProteins[0].GetMatches()[0].GetSpectra();
  EXPECT_EQ(spectra[0], &Slot(1));
  EXPECT_EQ(spectra[1], &Slot(0));
  EXPECT_EQ(Slot(1).GetReportScore(), 0.0f);
  EXPECT_GT(Slot(0).GetReportScore(), 0.0f);
}

TEST_F(HtmlReportTest, SpectraDetailsShowReportedSlotsWithUpToReportPeptidesCandidates) {
  struct cCase {
    int state;
    int hits;
    int reportPeptides;
    int candidates;  // -1: the spectrum is not written
  };
  // Spectra in states 3 and 4 are written, those in 6, 7 and 8 are not. reportPeptides caps the
  // candidates: 2 of 5 hits are shown for 2, all five for 10, and -1 sets no limit. With a limit
  // of 0, or without hits, the spectrum is left out entirely.
  const cCase cases[] = {
      {3, 5, 2, 2},  {3, 5, 10, 5}, {4, 5, -1, 5}, {3, 5, 0, -1},
      {7, 5, 10, -1}, {8, 5, 10, -1}, {6, 5, 10, -1}, {3, 0, 10, -1},
  };
  const cRange ranges[] = {kPeptidek, kAgmstr, kGgwllk, {0, 3}, {9, 13}};
  mJob.singlePeptides.value = 1;
  for (const cCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.hits << " " << c.reportPeptides);
    // Loading again gives an empty slot, so the hits of the previous case do not add up.
    Load(MgfOf("only", kPeptidek));
    Slot(0).SetState(c.state);
    for (int i = 0; i < c.hits; ++i) {
      AddHit(0, ranges[i], 0.1 * i);
    }
    mJob.reportPeptides.value = c.reportPeptides;
    const std::string page = Page();
    EXPECT_EQ(CountOf(page, "<div class=\"spectrum\">"), c.candidates < 0 ? 0 : 1);
    EXPECT_EQ(CountOf(page, "<div class=\"candidate\">"), std::max(c.candidates, 0));
    if (c.candidates > 0) {
      EXPECT_THAT(page, HasSubstr("<div class=\"candidates\"><div class=\"candidate\">PEPTIDEK</div>"
                                  "<div>Precursor: 928.462810</div><div class=\"dhp\">"));
    }
  }
}

TEST_F(HtmlReportTest, ValidationModeNamesTheCorrectSequenceOfAWrongCandidate) {
  Load(MgfOf("known", kPeptidek, 1, "PEPTIDEK"));
  Slot(0).SetState(3);
  AddHit(0, kPeptidek, 0.0);
  AddHit(0, kAgmstr, 0.5);
  mJob.singlePeptides.value = 1;
  mJob.validationMode.value = 1;
  // The count of identified spectra is an input of the page and is not derived from the hits: 1 of
  // 1 spectrum gives the 100.00% below.
  mIdentified = 1;
  const std::string page = Page();
  EXPECT_EQ(CountOf(page, "Correct result: yes</div>"), 1);
  // Counter 0 went to the first candidate's table, 1 to the second's, 2 to the correct
  // sequence's.
  EXPECT_THAT(page,
              HasSubstr("Correct result: no</div><div class=\"validation\">Correct sequence: "
                        "PEPTIDEK<br/>Precursor: 928.462810</div>"
                        "<div class=\"dhp_val\">d<sub>A</sub>: 0.000000<br>d<sub>SPC</sub>: "
                        "0.758621</div><div class=\"matchedions_val\">Matched ions: <span "
                        "class=\"expand\" id=\"matchedions2\" onclick=\"showHide('iontab2');\">16"
                        "</span></div><div class=\"ions_val\" id=\"iontab2\" "
                        "style=\"display:none\"><table class=\"peptidetab_val\">"));
  // The suffix marks the correct sequence's block: its distances, its matched ions, its ions
  // element and the table in it. Four uses mean that one such block was written, for the wrong
  // candidate alone.
  EXPECT_EQ(CountOf(page, "_val"), 4);
  EXPECT_THAT(page, EndsWith(std::string(kRule) +
                             "<div class=\"validation\">Spectra interpreted: 1</div>"
                             "<div class=\"validation\">Correctness of interpretation: "
                             "100.00%</div>" +
                             kTail));
}

// A spectrum without a PEPTIDE line was shown as a wrong interpretation: "Correct result: no",
// an empty correct sequence of precursor 19.018390 and distances of 1.000000.
TEST_F(HtmlReportTest, ValidationModeJudgesNoCandidateOfASpectrumWithoutAKnownPeptide) {
  for (const std::string& known : {std::string(), std::string("PEPTIDEK")}) {
    SCOPED_TRACE(known);
    // The matches point at slots of the previous set and the candidates would be listed twice, so
    // all three are emptied before the next round.
    mSet.Clear();
    mProteins[0].GetMatches().Clear();
    mCandidates.Clear();
    Load(MgfOf("first", kPeptidek, 1, known));
    Slot(0).SetState(3);
    AddHit(0, kPeptidek, 0.0);
    AddHit(0, kAgmstr, 0.5);
    Match(0, kPeptidek, 0);
    AddCandidate(0);
    mJob.reportSpectraDetails.value = 1;
    mJob.validationMode.value = 1;
    const std::string page = Page();
    // The protein section's candidate and the two of the details section.
    EXPECT_EQ(CountOf(page, "<div class=\"dhp\">"), 3);
    // With a known peptide, PEPTIDEK is judged correct in both sections and AGMSTR wrong in the
    // details: three verdicts, one of them "no", and so one block of the correct sequence.
    EXPECT_EQ(CountOf(page, "Correct result: "), known.empty() ? 0 : 3);
    EXPECT_EQ(CountOf(page, "Correct result: no</div>"), known.empty() ? 0 : 1);
    EXPECT_EQ(CountOf(page, "_val"), known.empty() ? 0 : 4);
    EXPECT_THAT(page, Not(HasSubstr("19.018390")));
  }
}

// The correct sequence lives in a buffer of its own: its letters, not the database's at the same
// offsets, decide where a variable modification goes (the database holds no M at 0..5).
TEST_F(HtmlReportTest, CorrectSequenceIsScoredOverItsOwnLetters) {
  SetVariableModifications("M(Oxidation)15.994915");
  // One shift for each residue of AGMSTR; the M is its third residue, index 2.
  const std::vector<float> shifts = {0.0f, 0.0f, 15.994915f, 0.0f, 0.0f, 0.0f};
  Load(MgfRecord("oxidised", Ions(kResidues, kAgmstr, shifts),
                 PeptideMass(kResidues, 8, 13) + 15.994915, 2, "AGMSTR"));
  // The spectrum has two slots, unmodified and oxidised. State 7 keeps slot 0 off the page, and
  // state 4 has slot 1 written.
  Slot(0).SetState(7);
  Slot(1).SetState(4);
  // A wrong candidate is needed, because the correct sequence is shown only beside one.
  AddHit(1, kGgwllk, 0.5);
  mJob.singlePeptides.value = 1;
  mJob.validationMode.value = 1;
  const std::string page = Page();
  // The precursor shown is that of the bare sequence, without the 15.994915 of the modification,
  // while the distance 0 shows that the shift was applied to the ions.
  EXPECT_THAT(page, HasSubstr("Correct sequence: AGMSTR<br/>Precursor: 622.298305</div>"
                              "<div class=\"dhp_val\">d<sub>A</sub>: 0.000000<br>"));
}

TEST_F(HtmlReportTest, CorrectSequenceLongerThanTheDatabase) {
  // Forty residues are twice the length of kResidues, so using the known sequence's offsets in the
  // database text would run past its end.
  const std::string known(40, 'W');
  Load(MgfOf("long", kPeptidek, 1, known));
  Slot(0).SetState(3);
  AddHit(0, kPeptidek, 0.0);
  mJob.singlePeptides.value = 1;
  mJob.validationMode.value = 1;
  const std::string page = Page();
  EXPECT_THAT(page, HasSubstr("Correct sequence: " + known + "<br/>"));
  const std::size_t table = page.find("<table class=\"peptidetab_val\">");
  ASSERT_NE(table, std::string::npos);
  // The search starts at this table because the candidate's own table comes before it. It has a
  // header and 40 rows, and a row names its residue at both ends, which gives 80 cells with W.
  EXPECT_EQ(CountOf(page.substr(table), "<tr>"), 41);
  EXPECT_EQ(CountOf(page.substr(table), "<td><b>W</b></td>"), 80);
}

TEST_F(HtmlReportTest, DataFromTheInputIsEscaped) {
  Load(MgfOf("t<script>x</script>", kPeptidek));
  Slot(0).SetState(3);
  AddHit(0, kPeptidek, 0.0, "PEPTIDEK(<b>)");
  Match(0, kPeptidek, 0);
  mProteins[0].SetName("<A&B>");
  AddCandidate(0);
  // Turns on the details next to the protein section, so the title and the MGF text are written
  // twice and both places are checked.
  mJob.reportSpectraDetails.value = 1;
  const std::string page = Page();
  EXPECT_THAT(page, Not(HasSubstr("<script>x")));
  EXPECT_THAT(page, Not(HasSubstr("<b>)")));
  EXPECT_THAT(page, HasSubstr("1. protein: &lt;A&amp;B&gt;</div>"));
  EXPECT_EQ(CountOf(page, "t&lt;script&gt;x&lt;/script&gt;</span>"), 2);
  EXPECT_EQ(CountOf(page, "TITLE=t&lt;script&gt;x&lt;/script&gt;\n"), 2);
  EXPECT_THAT(page, HasSubstr("<div class=\"candidate\">PEPTIDEK(&lt;b&gt;)</div>"));
}

TEST_F(HtmlReportTest, ResiduesOfTheDatabaseAreEscaped) {
  const char* const residues = "AB<C>&D";
  // The destructor restores the pointer saved by the constructor, so the test need not do so. It
  // has to be set before Context, which passes residueBuffer to the distances.
  residueBuffer = residues;
  cProtein protein;
  protein.SetStart(0);
  protein.SetEnd(6);
  // A match without a spectrum is enough to highlight the residues at 2..4, "<C>". The escaped
  // signs must stay inside the highlighted span.
  protein.AddMatch(cPeptide(2, 4), nullptr);
  protein.ComputeCoverage();
  cHTMLReport report;
  report.WriteSequenceCoverage(protein, 0);
  EXPECT_THAT(report.Pieces()[0],
              EndsWith("style=\"display:none\">AB<span class=\"hlight\">&lt;C&gt;</span>&amp;D"
                       "</div>"));
  cHTMLPage page = Context();
  cHTMLReport peptides;
  WritePeptideBlock(page, peptides, protein);
  EXPECT_THAT(peptides.Pieces()[0], StartsWith("<div class=\"peptideseq\">&lt;C&gt;</div>"));
}

// A block without an ion table advanced no counter: the next block got the same ids, and its
// expander opened the first block's element.
TEST_F(HtmlReportTest, BlocksWithoutIonTablesKeepTheirIdsApart) {
  SetUpOneMatch();
  mCandidates.Clear();
  AddCandidate(1);  // no matched peptide
  AddCandidate(0);
  std::string page = Page();
  EXPECT_THAT(page, HasSubstr("1. protein: PROT_B</div><div class=\"proteinsize\">Protein size: "
                              "6</div><div class=\"digestedpeptides\">Digested peptides: 1</div>"
                              "<div class=\"seqcovering\">Sequence coverage: <span "
                              "class=\"expand\" onclick=\"showHide('seq0');\">"));
  EXPECT_THAT(page, HasSubstr("2. protein: PROT_A</div><div class=\"proteinsize\">Protein size: "
                              "14</div><div class=\"digestedpeptides\">Digested peptides: 2</div>"
                              "<div class=\"seqcovering\">Sequence coverage: <span "
                              "class=\"expand\" onclick=\"showHide('seq1');\">"));
  // PROT_B has no matched peptide and no ion table, yet its block used up number 0, so the
  // spectrum of PROT_A gets 1.
  EXPECT_THAT(page, HasSubstr("showHide('spid1');\">first</span>"));

  // Two matched peptides without spectra.
  mProteins[1].AddMatch(Peptide(kGgwllk), nullptr);
  mProteins[1].AddMatch(cPeptide(16, 19), nullptr);
  page = Page();
  EXPECT_EQ(CountOf(page, "id=\"matchedspectra0\""), 1);
  EXPECT_EQ(CountOf(page, "id=\"matchedspectra1\""), 1);
  // The two peptides of PROT_B now take the numbers 0 and 1, so PROT_A continues with 2.
  EXPECT_THAT(page, HasSubstr("showHide('seq2');"));
}

// Program mode 8 keeps one slot per spectrum, whatever the number of combinations.
TEST_F(HtmlReportTest, SpectraTestedCountsSpectraNotSlots) {
  SetVariableModifications("M(Oxidation)15.994915");
  mJob.programMode.value = 8;
  // Two spectra in two slots, although there is a combination: dividing by the number of variants
  // would give 1.
  Load(MgfOf("one", kPeptidek) + MgfOf("two", kAgmstr), 1);
  EXPECT_THAT(Page(), HasSubstr("Spectra tested: 2</div>"));
  mJob.programMode.value = 0;
  // The same two spectra now take two slots each, four in total, and must still count as two.
  Load(MgfOf("one", kPeptidek) + MgfOf("two", kAgmstr));
  EXPECT_THAT(Page(), HasSubstr("Spectra tested: 2</div>"));
}

// --- Blocks ----------------------------------------------------------------------------------

TEST_F(HtmlReportTest, MgfBlockListsTheMeasuredPeaksOnly) {
  cQuerySpectrum spectrum = ReadSpectrum(
      "BEGIN IONS\nPEPMASS=500.25\nCHARGE=2+\nTITLE=a<b\n100 50\n200 70\n300 100\nEND IONS\n");
  // The peak at 200 is relabelled, so the listing below must go from 100 to 300.
  spectrum.MutablePeaks()[1].SetLabel(0);  // a copy shifted for combination 0
  cHTMLReport report;
  report.WriteMGFBlock(spectrum);
  EXPECT_EQ(report.Pieces()[0],
            "BEGIN IONS\nPEPMASS=500.25\nCHARGE=2+\nTITLE=a&lt;b\n100.00 50.00\n300.00 100.00\n"
            "END IONS\n");
}

TEST_F(HtmlReportTest, IonTableOfAShortPeptide) {
  const std::string header1 =
      "<tr><th></th><th></th>"
      "<th>a</th><th>a-H<sub>2</sub>O</th><th>a-NH<sub>3</sub></th>"
      "<th>a-H<sub>2</sub>O-H<sub>2</sub>O</th><th>a-NH<sub>3</sub>-NH<sub>3</sub></th>"
      "<th>a-H<sub>2</sub>O-NH<sub>3</sub></th>"
      "<th>b</th><th>b-H<sub>2</sub>O</th><th>b-NH<sub>3</sub></th>"
      "<th>b-H<sub>2</sub>O-H<sub>2</sub>O</th><th>b-NH<sub>3</sub>-NH<sub>3</sub></th>"
      "<th>b-H<sub>2</sub>O-NH<sub>3</sub></th>"
      "<th>y</th><th>y-H<sub>2</sub>O</th><th>y-NH<sub>3</sub> / z </th>"
      "<th>y-H<sub>2</sub>O-H<sub>2</sub>O</th><th>y-NH<sub>3</sub>-NH<sub>3</sub></th>"
      "<th>y-H<sub>2</sub>O-NH<sub>3</sub></th>"
      "<th></th><th></th></tr>";
  // GK: b1 = 58.03 (matched by the spectrum's peak), y1 = 147.11.
  const std::string rows1 =
      "<tr><td>1</td><td><b>G</b></td><td>30.03</td><td>12.02</td><td>13.01</td><td>-</td>"
      "<td>-</td><td>-</td><td><span class=\"colorion\">58.03</span></td><td>40.02</td>"
      "<td>41.00</td><td>22.01</td><td>23.98</td><td>22.99</td><td>-</td><td>-</td><td>-</td>"
      "<td>-</td><td>-</td><td>-</td><td><b>G</b></td><td>2</td></tr>"
      "<tr><td>2</td><td><b>K</b></td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>"
      "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>147.11</td>"
      "<td>129.10</td><td>130.09</td><td>111.09</td><td>113.06</td><td>112.08</td>"
      "<td><b>K</b></td><td>1</td></tr>";
  // For charge 2, four columns are added to each series: the doubly charged ion, its two losses
  // and the triply charged ion. With y1 = 147.11 they start at (147.11 + 1.0078) / 2 = 74.06 and
  // end at (147.11 + 2 * 1.0078) / 3 = 49.71. That makes 3 * 10 = 30 ion columns.
  const std::string rows2 =
      "<tr><td>1</td><td><b>G</b></td><td>30.03</td><td>12.02</td><td>13.01</td><td>-</td>"
      "<td>-</td><td>-</td><td>15.52</td><td>6.52</td><td>7.01</td><td>10.68</td>"
      "<td><span class=\"colorion\">58.03</span></td><td>40.02</td><td>41.00</td><td>22.01</td>"
      "<td>23.98</td><td>22.99</td><td>29.52</td><td>20.51</td><td>21.01</td><td>20.01</td>"
      "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>"
      "<td>-</td><td>-</td><td><b>G</b></td><td>2</td></tr>"
      "<tr><td>2</td><td><b>K</b></td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>"
      "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>"
      "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>147.11</td>"
      "<td>129.10</td><td>130.09</td><td>111.09</td><td>113.06</td><td>112.08</td>"
      "<td>74.06</td><td>65.06</td><td>65.55</td><td>49.71</td><td><b>K</b></td><td>1</td>"
      "</tr>";
  const char* const residues = "GK";
  const cPeptide peptide = cPeptide::InBuffer(0, 1, residues);
  for (int charge : {1, 2}) {
    SCOPED_TRACE(charge);
    cQuerySpectrum spectrum = ReadSpectrum(QEL::Format(
        "BEGIN IONS\nPEPMASS=300\nCHARGE=%i\n58.0293 10\n400 20\nEND IONS\n", charge));
    cHTMLPage page = Context();
    // A start other than 0 shows that the id is taken from the page's counter, which then moves on
    // by one.
    page.counter = 5;
    cHTMLReport report;
    report.Append("x");
    // The result is the number of highlighted cells: b1 meets the peak at 58.0293, and the peak at
    // 400 meets none.
    EXPECT_EQ(WriteIonTable(page, report, spectrum, peptide, residues, false), 1);
    EXPECT_EQ(page.counter, 6);
    const std::string header =
        charge == 1 ? header1 : std::string();  // the 30-column header is counted below
    const std::string text = report.Pieces()[0];
    EXPECT_THAT(text, StartsWith("x<div class=\"ions\" id=\"iontab5\" style=\"display:none\">"
                                 "<table class=\"peptidetab\">" + header));
    EXPECT_THAT(text, EndsWith((charge == 1 ? rows1 : rows2) + "</table></div>"));
    // Four header cells are blank, two on either side for number and residue: 18 + 4 = 22, and 30
    // + 4 = 34.
    EXPECT_EQ(CountOf(text, "<th>"), charge == 1 ? 22 : 34);
    EXPECT_EQ(CountOf(text, "<th>b<sup>2+</sup>-NH<sub>3</sub></th>"), charge == 1 ? 0 : 1);
  }
}

// An ion above pepMaxMass is not produced and enters its cells as 0: only the charged
// formulas that add hydrogen stay positive.
TEST_F(HtmlReportTest, IonTableCellsOfAnIonNotProduced) {
  // Leaves out y1 at 147.11 but keeps b1 at 58.03. The limit must be lowered before Context, which
  // copies it into the page.
  mJob.pepMaxMass.value = 100.0f;
  const char* const residues = "GK";
  const cPeptide peptide = cPeptide::InBuffer(0, 1, residues);
  cQuerySpectrum spectrum =
      ReadSpectrum("BEGIN IONS\nPEPMASS=300\nCHARGE=2\n400 20\n500 10\nEND IONS\n");
  cHTMLPage page = Context();
  cHTMLReport report;
  EXPECT_EQ(WriteIonTable(page, report, spectrum, peptide, residues, true), 0);
  EXPECT_THAT(report.Pieces()[0], StartsWith("<div class=\"ions_val\" id=\"iontab0\" "
                                             "style=\"display:none\"><table "
                                             "class=\"peptidetab_val\">"));
  // With the ion at 0, the doubly charged cell is (0 + 1.0078) / 2 = 0.50 and the triply charged
  // one (0 + 2 * 1.0078) / 3 = 0.67. The plain ion and the losses are not positive and become
  // dashes.
  EXPECT_THAT(report.Pieces()[0],
              HasSubstr("<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>"
                        "<td>0.50</td><td>-</td><td>-</td><td>0.67</td><td><b>K</b></td>"));
  EXPECT_THAT(report.Pieces()[0], HasSubstr("<td><b>G</b></td><td>30.03</td>"));
}

TEST_F(HtmlReportTest, IonCellClassesTellMeasuredFromShiftedPeaks) {
  SetVariableModifications("M(Oxidation)15.994915");
  const QEL::cArray<cModificationTable> none;
  cQuerySpectrum spectrum = ReadSpectrum(
      "BEGIN IONS\nPEPMASS=300\nCHARGE=2\n100 1\n200 1\n300 1\n300.2 1\nEND IONS\n");
  // The peaks at 200 and 300.2 become shifted copies; 100 and 300 stay measured.
  spectrum.MutablePeaks()[1].SetLabel(0);
  spectrum.MutablePeaks()[3].SetLabel(0);
  struct cCase {
    bool combinations;
    bool charged;
    bool show;
    double mass;
    const char* cell;
  };
  // With the tolerance of 0.5, mass 300.1 meets both the measured 300 and the shifted 300.2, and
  // the shifted class is the result. The charged flag or an empty list of combinations gives the
  // measured class even at 200. A mass of 150 meets no peak and is printed plainly, while a hidden
  // cell or a mass of 0 or below gives a dash.
  const cCase cases[] = {
      {true, false, true, 100.1, "<td><span class=\"colorion\">100.10</span></td>"},
      {true, false, true, 200.1, "<td><span class=\"colorptm\">200.10</span></td>"},
      {true, true, true, 200.1, "<td><span class=\"colorion\">200.10</span></td>"},
      {false, false, true, 200.1, "<td><span class=\"colorion\">200.10</span></td>"},
      {true, false, true, 300.1, "<td><span class=\"colorptm\">300.10</span></td>"},
      {true, false, true, 150.0, "<td>150.00</td>"},
      {true, false, false, 100.1, "<td>-</td>"},
      {true, false, true, 0.0, "<td>-</td>"},
      {true, false, true, -3.0, "<td>-</td>"},
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(c.cell);
    cHTMLReport report;
    // Starts at 7 to show that the counter is increased by a match and otherwise left alone.
    int matched = 7;
    report.WriteIonCell(spectrum, c.show, matched, c.combinations ? mCombinations : none,
                        c.charged, c.mass, 0.5);
    EXPECT_EQ(report.Pieces()[0], c.cell);
    EXPECT_EQ(matched, std::string(c.cell).find("span") != std::string::npos ? 8 : 7);
  }
}

// Program mode 8 searches a variant without shifted peak copies: its modification goes onto the
// ions of the table.
TEST_F(HtmlReportTest, IonTableOfAVariantInProgramModeEightCarriesTheShifts) {
  SetVariableModifications("M(Oxidation)15.994915");
  const char* const residues = "GMK";
  const cPeptide peptide = cPeptide::InBuffer(0, 2, residues);
  struct cCase {
    int programMode;
    int index;
    const char* b2;
  };
  // b2 covers G and M: 189.07 without the modification and 189.07 + 15.99 = 205.06 with it. Index
  // 0 is the unmodified variant, and in mode 0 the table keeps the plain masses for index 1 too.
  const cCase cases[] = {{8, 1, "205.06"}, {8, 0, "189.07"}, {0, 1, "189.07"}};
  for (const cCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.programMode << " " << c.index);
    mJob.programMode.value = c.programMode;
    // The peaks lie far from the ions of this peptide, so no cell gets a highlighting span and the
    // fixed cell lengths used below hold.
    cQuerySpectrum spectrum =
        ReadSpectrum("BEGIN IONS\nPEPMASS=300\nCHARGE=1\n900 1\n950 1\nEND IONS\n");
    spectrum.SetIndex(c.index);
    cHTMLPage page = Context();
    cHTMLReport report;
    WriteIonTable(page, report, spectrum, peptide, residues, false);
    const std::string& text = report.Pieces()[0];
    const std::size_t row = text.find("<tr><td>2</td><td><b>M</b></td>");
    ASSERT_NE(row, std::string::npos);
    // The row's opening text is 31 characters long, and the six cells have 15 each, such as
    // <td>161.07</td>: 31 + 6 * 15 = 121. Masses with another number of digits would change this
    // offset.
    EXPECT_EQ(text.find(std::string("<td>") + c.b2 + "</td>", row), row + 121);  // the b cell follows the six a cells
  }
}

}  // namespace
