#pragma once

// The HTML report of a search job: one page with the candidate proteins (their matched peptides,
// the spectra matched to each peptide, the candidate details of each spectrum with a fragment-ion
// table) and, when asked, the interpretation of every reported spectrum. The page links the
// style sheet report.css (ReportStyleSheet, which the program writes beside the page) and carries
// a showHide script that the expanders call with element ids.
//
// Everything taken from the input files or the settings (accessions, residues, titles, PEPTIDE
// texts, sequence texts with their modification labels) is written HTML-escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "massspec/modification.h"
#include "massspec/protein.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

// The last text of the page (WriteTail), which a page written whole ends with.
inline constexpr std::string_view kHTMLPageEnd = "</body></html>";

// The text of a page under construction: a list of pieces, every append going to the last one.
// A report starts with one empty piece. Numbers are formatted as printf would.
//
// Used by the main thread only.
class cHTMLReport {
 public:
  cHTMLReport() : mPieces(1) {}

  // Each appends to the last piece and returns the report.
  cHTMLReport& Append(std::string_view text);
  // The text with & < > " ' written as entities.
  cHTMLReport& AppendEscaped(std::string_view text);
  cHTMLReport& AppendInt(int value);            // "%i"
  cHTMLReport& AppendUnsigned(unsigned value);  // "%u"
  cHTMLReport& AppendUnsigned64(std::uint64_t value);
  cHTMLReport& AppendFloat(float value);     // "%.2f"
  cHTMLReport& AppendDouble(double value);   // "%.2f"
  cHTMLReport& AppendPrecise(double value);  // "%.6f"

  // Pushes a copy of the text as a new last piece, or a new empty last piece.
  cHTMLReport& AddString(std::string_view text);
  cHTMLReport& AddEmptyString();
  // Appends the pieces of another report, keeping its piece boundaries: its first piece joins
  // this report's last piece, and an empty piece is pushed after each of its pieces but the last.
  cHTMLReport& AppendReport(const cHTMLReport& other);
  // Rebuilds the pieces so that each holds exactly n characters except a shorter last one; a
  // text whose length is a multiple of n ends with a full piece, an empty text leaves one empty
  // piece. n must be positive.
  void SplitIntoChunks(std::size_t n);
  // All pieces joined.
  std::string Joined() const;

  const std::vector<std::string>& Pieces() const { return mPieces; }
  // Hands the pieces over and starts again with one empty piece.
  std::vector<std::string> ReleasePieces();
  // The last piece, for the model's helpers that append to a text.
  std::string& Last() { return mPieces.back(); }

  // Page parts.
  void WriteHead();
  void WriteTail();
  void WriteRule();
  void WriteProteinSummary(int proteinsSearched, int peptidesSearched, int proteinsFound,
                           int spectraTested);
  // "Spectra interpreted": the spectra none of whose slots is pending (a spectrum with
  // modification variants counts once); "Correctness of interpretation": the identified spectra
  // (those whose known peptide is among their best hits, the count of the text report's
  // validation lines) as a percentage of all spectra, 0.00 for a query set without spectra.
  void WriteValidationSummary(const cQuerySet& querySet, int identified);
  // Not part of the page this program writes.
  void WriteProgramSettings();

  // Blocks (html_blocks.cpp): the coverage line of a protein with its hidden, highlighted
  // sequence (expander id "seq" + counter); the MGF text of a spectrum (measured peaks only);
  // one peak line; the sequence text of a candidate; the abbreviation of a distance type (any
  // type outside 0 to 6 ends the process: "No distance abbreviation selected.").
  void WriteSequenceCoverage(const cProtein& protein, int counter);
  void WriteMGFBlock(const cQuerySpectrum& spectrum);
  void WritePeak(const cPeak& peak);
  void WriteCandidatePeptide(const cPeptideHit& hit);
  void AppendDistanceAbbreviation(int distanceType);

  // Ion-table rows (html_ion_table.cpp). Charges above 1 add the doubly and triply charged
  // columns. A cell shows "-" when not shown or when its mass is not above 0, otherwise its mass,
  // highlighted when a peak lies within tolerance (Da): class colorptm when the match is through
  // a peak copy shifted for a modification combination (uncharged columns of a search with
  // combinations only), else colorion; each highlighted cell adds 1 to matched.
  void WriteIonTableHeader(const cQuerySpectrum& spectrum);
  void WriteABIonCells(cQuerySpectrum& spectrum, bool show, int& matched,
                       const QEL::cArray<cModificationTable>& combinations, double b,
                       double tolerance);
  void WriteYIonCells(cQuerySpectrum& spectrum, bool show, int& matched,
                      const QEL::cArray<cModificationTable>& combinations, double y,
                      double tolerance);
  void WriteIonCell(cQuerySpectrum& spectrum, bool show, int& matched,
                    const QEL::cArray<cModificationTable>& combinations, bool charged,
                    double mass, double tolerance);

 private:
  template <typename T>
  cHTMLReport& AppendFormatted(const char* format, T value);
  void WriteIonGroup(cQuerySpectrum& spectrum, bool show, int& matched,
                     const QEL::cArray<cModificationTable>& combinations, double x,
                     double tolerance);

  std::vector<std::string> mPieces;
  std::vector<int> mLabels;  // scratch of WriteIonCell
};

// The text of report.css, compiled in from app/report.css: plain CSS over the page's classes,
// nothing loaded from elsewhere, so that a page and its style sheet work offline.
std::string_view ReportStyleSheet();

// Builds the page of a search job into `report` (its content replaced: one piece, or in
// front-end mode `gwt` pieces of 8192 characters). In front-end mode the ion tables are left out
// of the page and appended to `ionTables` instead, one piece each, in page order.
// `identified`: the validation count of identified spectra (CountIdentifiedSpectra), shown by
// the validation summary.
//
// job: the job's settings (title, singlePeptides, reportSpectraDetails, validationMode,
// reportPeptides, gwt, the distance weights and the abbreviations of distanceType and
// secondaryDistanceType, massErrorTolerance, pepMaxMass, programMode, proteinsCount,
// peptidesCount); the two distances shown per candidate are made from the types in the global
// settings LP, over residueBuffer. proteins: the candidate proteins as the acceptance step left
// them (sorted and cut); their matched peptides' spectrum lists are sorted best first in place.
// querySet: the job's query set; the reported slots are those in state 3 or 4, and the report
// scores and peak marks of its spectra are overwritten. combinations: the K combinations of
// variable modifications.
//
// Main thread only, after the parallel phases.
void GenerateHTMLReport(const spectrometrySettings& job, const QEL::cArray<cProtein*>& proteins,
                        cQuerySet& querySet, const QEL::cArray<cModificationTable>& combinations,
                        int identified, std::vector<std::string>& report,
                        std::vector<std::string>& ionTables);
