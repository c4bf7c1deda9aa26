#pragma once

// The blocks of the HTML report's body and what they share while one page is built.
//
// Element ids are an id word followed by the page's expander counter ("seq3", "iontab3"). The
// counter starts at 0 for a page and advances at the end of every ion table, so the blocks that
// follow get ids of their own; a protein or peptide block that wrote no ion table advances it
// once at its end, so that two such blocks never share an id.

#include <string>
#include <vector>

#include "app/html_report.h"
#include "foundation/array.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/protein.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

// One page under construction. Main thread only.
struct cHTMLPage {
  const spectrometrySettings& job;
  cQuerySet& querySet;
  const QEL::cArray<cModificationTable>& combinations;  // K combinations
  cMassSpecDistance& primary;
  cMassSpecDistance& secondary;
  // Front-end mode: the ion tables go here instead of into the page.
  std::vector<std::string>& ionTables;
  int counter = 0;
  bool validation = false;  // `validationMode` set
  double tolerance = 0.0;   // `massErrorTolerance`, Da
  double maxMass = 0.0;     // `pepMaxMass`, Da: the largest ion of the tables
};

// The protein section: one block per candidate protein in list order, each with its matched
// peptides, their spectra best first (spectrum lists re-sorted in place by report score) and the
// candidate details of every spectrum.
void WriteProteinBlock(cHTMLPage& page, cHTMLReport& report,
                       const QEL::cArray<cProtein*>& proteins);
void WritePeptideBlock(cHTMLPage& page, cHTMLReport& report, cProtein& protein);
void WriteMatchedSpectra(cHTMLPage& page, cHTMLReport& report, cPeptideMatch& match);

// The spectra details section: every reported slot (state 3 or 4) with hits, with its first
// `reportPeptides` candidates (a negative value sets no limit). Empty slots are left empty.
void WriteSpectraDetails(cHTMLPage& page, cHTMLReport& report);

// The header of one spectrum (ids "spid" + counter, with "_" + slot index in front-end mode)
// and its MGF text, hidden (left empty in front-end mode).
void WriteSpectrumBlock(cHTMLPage& page, cHTMLReport& report, const cQuerySpectrum& spectrum);

// Distances and matched ions of a candidate peptide of residueBuffer and, in validation mode for
// a spectrum with a PEPTIDE text, whether it is that text, and when not, the same details for
// that text.
void WriteCandidateDetails(cHTMLPage& page, cHTMLReport& report, cQuerySpectrum& spectrum,
                           const cPeptide& peptide);
// The primary and secondary distance of the peptide (offsets into residues) to the spectrum,
// over the admissible placements of the spectrum's combination; classes with "_val" when
// validationSuffix is set.
void WriteDistances(cHTMLPage& page, cHTMLReport& report, const char* residues,
                    cQuerySpectrum& spectrum, const cPeptide& peptide, bool validationSuffix);
// "Matched ions: " with the count as the expander of the ion table that follows.
void WriteMatchedIons(cHTMLPage& page, cHTMLReport& report, cQuerySpectrum& spectrum,
                      const cPeptide& peptide, const char* residues, bool validationSuffix);

// The hidden ion table of the peptide (offsets into residues) against the spectrum: one row per
// residue with b(i+1) and y(n-i) and their derived ions (html_ion_table.cpp). Advances the
// counter; returns the number of highlighted cells.
int WriteIonTable(cHTMLPage& page, cHTMLReport& report, cQuerySpectrum& spectrum,
                  const cPeptide& peptide, const char* residues, bool validationSuffix);
