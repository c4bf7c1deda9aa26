#pragma once

// The tail of a search job after the refinement: the reported slot of every spectrum, the hits
// mapped to the candidate proteins, the proteins accepted, sorted and cut, the validation counts
// against the peptides the MGF file names, and the output files. All of it runs on the driver's
// thread.

#include <ostream>
#include <vector>

#include "app/idxml_writer.h"
#include "app/search_job.h"
#include "foundation/array.h"
#include "foundation/index_metadata.h"
#include "massspec/modification.h"
#include "massspec/protein.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

// Query states that the reports read: the reported measured spectrum, the reported variant, and a
// measured slot and a variant slot that are not reported.
inline constexpr int kReportedMeasuredState = 3;
inline constexpr int kReportedVariantState = 4;
inline constexpr int kUnreportedMeasuredState = 7;
inline constexpr int kUnreportedVariantState = 8;

inline bool IsReportedState(int state) {
  return state == kReportedMeasuredState || state == kReportedVariantState;
}

// Chooses which slot of every spectrum is reported. In programMode 8 every spectrum's one slot
// gets back the best hits saved over the passes (RestoreBest with K + 1). Otherwise, with at
// least two slots per spectrum, every slot of a spectrum is first marked unreported (7 for the
// measured slot, 8 for a variant); the slot whose first hit has the smallest score (the earliest
// on ties) becomes 3 (measured) or 4 (variant); a spectrum without hits keeps only 7 and 8. With
// one slot per spectrum the states stay as the phases left them.
void ChooseReportedSlots(cQuerySet& querySet, int combinationCount, int programMode);

// Records on every candidate protein, afresh, the spectra whose hits name its digested peptides:
// for each peptide of the protein in digestion order and each slot in slot order whose hit list
// holds a hit with the same residue sequence, one match of the peptide with that spectrum. The
// candidates must be distinct (the proteins are matched in parallel).
void MapHitsToProteins(cQuerySet& querySet, QEL::cArray<cProtein*>& candidates);

// Keeps the candidate proteins that pass acceptance (IsAccepted with proteinScore, limit, 0 and
// coverage; a protein that fails gets coverage 0 and leaves the list whatever coverage is) and
// whose coverage is at least `coverage`, sorted by coverage (larger first), then by matched
// peptides (more first), both stable. The candidates must be distinct (they are tested in
// parallel).
void AcceptProteins(QEL::cArray<cProtein*>& candidates, const spectrometrySettings& settings);

// The validation counts: for every slot, the first of its best bestPeptides hits whose residues
// are the spectrum's known peptide (the MGF "PEPTIDE=" text) counts in histogram entry rank
// (when rank < numOfUsedkNN) and marks its spectrum identified. Returns the number of identified
// spectra. The histogram grows to the highest rank counted: entries it lacks count 0.
int CountIdentifiedSpectra(const cQuerySet& querySet, const spectrometrySettings& settings,
                           std::vector<int>& histogram);

// The validation lines: "kNN histogram:", the running sums at ranks 1, 10, 100, 1000, 2000, 5000
// and 10000 (those below numOfUsedkNN), "total: " and "quality: ". Percentages of 0 spectra
// print 0.
void PrintValidation(std::ostream& sink, const std::vector<int>& histogram, int numOfUsedkNN,
                     int identified, int spectra);

// What the idXML writers receive of a finished search: every slot in state 3 or 4 in slot order,
// its hits best first, each naming the protein that contains its peptide (by index into the
// job's proteins), and the charges of all the spectra searched. The lists are not owned and
// must outlive the result.
cIdXMLSearch MakeIdXMLSearch(const cQuerySet& querySet, const std::vector<cProtein>& proteins,
                             const spectrometrySettings& settings,
                             const QEL::cArray<cModification>* fixedModifications,
                             const QEL::cArray<cModification>* variableModifications);

// The job after the refinement: the reported slots; with singlePeptides 0 the hits mapped to the
// candidate proteins and the proteins accepted ("mapping to proteins", "scoring", "sorting",
// "clearing", "sorting"); the validation counts (validationMode); then, unless the abort flag is
// set, progress 2, "Generating idXML... " with the one file (or with generateMoreIdXMLFiles the
// K + 1 files, which carry one run id) and "ok", one warning line per modification OpenMS does
// not know, with generateHTMLReport "Generating HTML report... ", the page (written to the HTML
// report file when there is one, with its style sheet) and "ok", and the validation lines. The
// files wait in the job's outputs, published at its end. In programMode 1 the statistics'
// distance computations become those the index metadata counted. `fixedModifications` is
// setup's list. False when the abort flag was set: the job's results have been freed and no
// statistics must follow. An output file that cannot be written ends the process (exit code 1).
[[nodiscard]] bool RunReportPhase(cJobRun& run,
                                  const QEL::cArray<cModification>& fixedModifications,
                                  const QEL::Index::cSimilarityIndexMetadata* metadata);
