/*
 * Collects the text of an HTML page in a list of strings and builds the result page from it.
 * Appends go to the last string, so the list must not be empty, and the methods that clear or move
 * it leave at least one string behind. GenerateHTMLReport creates the two distances and a shared
 * context, then has the block writers append to one report in page order while they use that
 * context and its running id counter. At the end the text is either closed with the tail or cut
 * into pieces, and then handed to the caller.
 */
#include "app/html_report.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/html_page.h"
#include "app/text_helpers.h"
#include "massspec/distance_factory.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"

// --- Text buffer ---------------------------------------------------------------------------------

template <typename T>
cHTMLReport& cHTMLReport::AppendFormatted(const char* format, T value) {
  // Room for any double in "%.6f" (DBL_MAX has 309 integer digits).
  char buffer[400];
  // The longest text, a negative double in "%.6f", takes 1 + 309 + 1 + 6 = 317 characters and the
  // terminator. snprintf is variadic, so T has to match the conversion in the format; each caller
  // passes the two as a pair.
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  assert(length >= 0 && static_cast<std::size_t>(length) < sizeof buffer);
  mPieces.back().append(buffer, static_cast<std::size_t>(length));
  return *this;
}

cHTMLReport& cHTMLReport::Append(std::string_view text) {
  mPieces.back() += text;
  return *this;
}

cHTMLReport& cHTMLReport::AppendEscaped(std::string_view text) {
  AppendHtmlEscaped(mPieces.back(), text);
  return *this;
}

cHTMLReport& cHTMLReport::AppendInt(int value) { return AppendFormatted("%i", value); }

cHTMLReport& cHTMLReport::AppendUnsigned(unsigned value) { return AppendFormatted("%u", value); }

cHTMLReport& cHTMLReport::AppendUnsigned64(std::uint64_t value) {
  return AppendFormatted("%" PRIu64, value);
}

cHTMLReport& cHTMLReport::AppendFloat(float value) {
  return AppendFormatted("%.2f", static_cast<double>(value));
}

cHTMLReport& cHTMLReport::AppendDouble(double value) { return AppendFormatted("%.2f", value); }

cHTMLReport& cHTMLReport::AppendPrecise(double value) { return AppendFormatted("%.6f", value); }

cHTMLReport& cHTMLReport::AddString(std::string_view text) {
  // Adding a piece may reallocate the vector, so a reference obtained from Last() must not be used
  // afterwards.
  mPieces.emplace_back(text);
  return *this;
}

cHTMLReport& cHTMLReport::AddEmptyString() {
  mPieces.emplace_back();
  return *this;
}

cHTMLReport& cHTMLReport::AppendReport(const cHTMLReport& other) {
  assert(&other != this);
  const std::size_t count = other.mPieces.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Pieces a, b, c appended to a report holding x, y give x, ya, b, c. Appending a report to
    // itself is ruled out because the loop changes mPieces while it reads the other list.
    mPieces.back() += other.mPieces[i];
    if (i + 1 < count) {
      AddEmptyString();
    }
  }
  return *this;
}

std::string cHTMLReport::Joined() const {
  std::size_t length = 0;
  for (const std::string& piece : mPieces) {
    length += piece.size();
  }
  std::string text;
  text.reserve(length);
  for (const std::string& piece : mPieces) {
    text += piece;
  }
  return text;
}

std::vector<std::string> cHTMLReport::ReleasePieces() {
  std::vector<std::string> pieces = std::move(mPieces);
  // A moved-from vector has no dependable content, so the one empty piece that back() relies on is
  // set up again.
  mPieces.assign(1, std::string());
  return pieces;
}

void cHTMLReport::SplitIntoChunks(std::size_t n) {
  assert(n > 0);
  const std::string text = Joined();
  mPieces.clear();
  // With n = 4, ten characters become pieces of 4, 4 and 2. The cuts ignore tags and multi-byte
  // characters, so the pieces make sense only when joined in order. An n of 0 would never advance
  // the loop.
  for (std::size_t at = 0; at < text.size(); at += n) {
    mPieces.push_back(text.substr(at, n));
  }
  if (mPieces.empty()) {
    mPieces.emplace_back();
  }
}

// --- Page parts ----------------------------------------------------------------------------------

void cHTMLReport::WriteHead() {
  // showHide looks at the inline style only: a block written with display:none opens at the first
  // call, while one without an inline display value is hidden by it.
  Append("<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"report.css\">")
      .Append("<script language=\"JavaScript\">")
      .Append("function showHide(id) {")
      .Append("if (document.getElementById(id).style.display != 'none') "
              "document.getElementById(id).style.display = 'none';")
      .Append("else document.getElementById(id).style.display = 'block'; }")
      .Append("</script>")
      .Append("</head><body>");
}

void cHTMLReport::WriteTail() { Append(kHTMLPageEnd); }

void cHTMLReport::WriteRule() { Append("<hr class=\"hrule\">"); }

void cHTMLReport::WriteProteinSummary(int proteinsSearched, int peptidesSearched,
                                      int proteinsFound, int spectraTested) {
  Append("<div class=\"summary\">")
      .Append("<div class=\"sumhead\">Protein Identification Summary:</div>")
      .Append("<div class=\"proteinssearched\">Proteins searched: ")
      .AppendInt(proteinsSearched)
      .Append("</div>")
      .Append("<div class=\"peptidessearched\">Peptides searched: ")
      .AppendInt(peptidesSearched)
      .Append("</div>")
      .Append("<div class=\"proteinsfound\">Proteins found: ")
      .AppendInt(proteinsFound)
      .Append("</div>")
      .Append("<div class=\"spectratested\">Spectra tested: ")
      .AppendInt(spectraTested)
      .Append("</div>")
      .Append("</div>");
}

void cHTMLReport::WriteValidationSummary(const cQuerySet& querySet, int identified) {
  const int spectra = querySet.GetSpectraCount().first;
  const int interpreted = querySet.CountSpectraDone();
  Append("<div class=\"validation\">Spectra interpreted: ")
      .AppendUnsigned(static_cast<unsigned>(interpreted))
      .Append("</div>")
      .Append("<div class=\"validation\">Correctness of interpretation: ")
      .AppendDouble(static_cast<double>(Percent(identified, spectra)))
      .Append("%</div>");
}

void cHTMLReport::WriteProgramSettings() {
  Append("<div class=\"settings\">")
      .Append("<div class=\"sumhead\">Program Settings:</div>")
      .Append("</div>");
  WriteRule();
}

// --- The page ------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kFrontEndPieceLength = 8192;

std::unique_ptr<cMassSpecDistance> MakeReportDistance(int distanceType,
                                                      const spectrometrySettings& job,
                                                      float weight) {
  std::unique_ptr<QEL::Index::iDistance> made =
      QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(distanceType));
  // Ids 13 to 19 are the mass-spectrometry distances.
  assert(dynamic_cast<cMassSpecDistance*>(made.get()) != nullptr);
  // Ownership passes from the base pointer to the derived one. The static_cast is valid only for
  // an object that really is a cMassSpecDistance, which the assert above checks in debug builds
  // alone.
  std::unique_ptr<cMassSpecDistance> distance(static_cast<cMassSpecDistance*>(made.release()));
  distance->Init(job, residueBuffer, nullptr, weight);
  return distance;
}

}  // namespace

void GenerateHTMLReport(const spectrometrySettings& job, const QEL::cArray<cProtein*>& proteins,
                        cQuerySet& querySet, const QEL::cArray<cModificationTable>& combinations,
                        int identified, std::vector<std::string>& report,
                        std::vector<std::string>& ionTables) {
  assert(LP != nullptr);
  cHTMLReport page;
  // The distance types come from the global LP, the weights from the job. Both objects are owned
  // here and must outlive context, which only refers to them.
  const std::unique_ptr<cMassSpecDistance> primary =
      MakeReportDistance(LP->distanceType.value, job, job.distanceWeight.value);
  const std::unique_ptr<cMassSpecDistance> secondary =
      MakeReportDistance(LP->secondaryDistanceType.value, job, job.secondaryDistanceWeight.value);
  // The members are initialised by position. The primary and secondary distance have the same
  // type, so swapping them would compile and silently exchange the two in the report.
  cHTMLPage context{job, querySet, combinations, *primary, *secondary, ionTables};
  context.counter = 0;
  context.validation = job.validationMode.value != 0;
  context.tolerance = static_cast<double>(job.massErrorTolerance.value);
  context.maxMass = static_cast<double>(job.pepMaxMass.value);

  const bool frontEnd = job.gwt.value != 0;
  if (frontEnd) {
    page.Append("<div class=\"reload\"><a href=\"javascript: window.location.reload()\">"
                "<< back to the form</a></div>");
  } else {
    page.WriteHead();
  }
  if (!job.title.value.empty()) {
    page.Append("<div class=\"mytitle\">").AppendEscaped(job.title.value).Append("</div>");
  }
  page.WriteRule();

  if (job.singlePeptides.value == 0) {
    // Spectra, not slots: in program mode 8 a spectrum has one slot, elsewhere K + 1.
    const int spectra = querySet.GetSpectraCount().first;
    page.WriteProteinSummary(job.proteinsCount.value, job.peptidesCount.value,
                             static_cast<int>(proteins.Count()), spectra);
    WriteProteinBlock(context, page, proteins);
    page.WriteRule();
  }
  // When singlePeptides and reportSpectraDetails are both 0, this section is left out and the
  // validation summary with it. It shares the context with the protein block, so the id counter
  // runs on from there.
  if (job.singlePeptides.value > 0 || job.reportSpectraDetails.value != 0) {
    WriteSpectraDetails(context, page);
    page.WriteRule();
    if (context.validation) {
      page.WriteValidationSummary(querySet, identified);
    }
  }

  if (frontEnd) {
    // Cutting has to follow the last append because it rebuilds all pieces: 20000 characters
    // become 8192, 8192 and 3616. No tail is written in this mode, just as the head was skipped
    // above.
    page.SplitIntoChunks(kFrontEndPieceLength);
  } else {
    page.WriteTail();
  }
  report = page.ReleasePieces();
}
