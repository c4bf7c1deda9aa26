#pragma once

// idXML output of a search job, written through the OpenMS library. This header is free of
// OpenMS: the driver fills the plain records below from its query set, and only
// idxml_writer.cpp includes OpenMS.
//
// What lands where: one PeptideIdentification per reported spectrum with hits (score type and
// engine "Kestrum", lower score better, RT and MZ attributes); in it one PeptideHit per distinct
// sequence text of its hits (with the spectrum's charge and the best score of that text, in
// score order), whose peptide evidences name every protein the text was found in, in database
// order (a peptide two proteins share is one hit with two evidences); one ProteinHit per protein
// used in the file (accession only, in database order); and the search parameters: database,
// monoisotopic, the charges of the spectra searched ("+2, +3"), modification names
// ("Oxidation (M)", "Acetyl (N-term)"), the enzyme under OpenMS's name where its table has the
// rule and its specificity, missed cleavages, fragment tolerance in Da, precursor tolerance in
// ppm or Da.
//
// Every file is written on every core: its identifications are split into parts that OpenMS
// stores at once, each as a document of its own, and the parts' identifications are spliced into
// the first part's document in order. The bytes are those of one store of the whole file.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "foundation/pending_file.h"
#include "massspec/modification.h"
#include "massspec/settings.h"

// One candidate of a reported spectrum.
struct cIdXMLHit {
  // Residue letters, each modified residue followed by its label in parentheses
  // ("PEPM(Oxidation)K"); a label before the first residue is N-terminal.
  std::string sequence;
  double score = 0.0;     // the distance: smaller is better
  int proteinIndex = -1;  // into cIdXMLSearch::proteinAccessions; -1: no protein
};

// One reported spectrum (a query-set slot in state 3 or 4), with its hits best first.
struct cIdXMLSpectrum {
  int index = 0;  // the spectrum's slot index; WriteIdXMLFiles puts it in file index mod (K + 1)
  int charge = 0;
  float retentionTime = 0.0f;  // RTINSECONDS, seconds
  float mz = 0.0f;             // PEPMASS m/z
  std::vector<cIdXMLHit> hits;
};

// Everything one call writes. The settings give indexDir, mgfFile, fastaSrc, enzyme,
// missedCleavageSites, massErrorTolerance, precursorMassTolerance and precursorUnits.
struct cIdXMLSearch {
  const spectrometrySettings* settings = nullptr;  // not owned: the job's settings
  // The definitions parsed from fixedPTMs (setup's list) and from variablePTMs (the job's), in
  // parsed order; not owned, null for none.
  const QEL::cArray<cModification>* fixedModifications = nullptr;
  const QEL::cArray<cModification>* variableModifications = nullptr;
  std::vector<std::string> proteinAccessions;  // by protein index (the job's protein array)
  std::vector<int> charges;  // the charges of the spectra searched, ascending, each once
  std::vector<cIdXMLSpectrum> spectra;  // the reported spectra in slot order
  // Where the finished files wait to be published with the run's other outputs; not owned.
  // Null: each call publishes its files itself.
  QEL::cPendingSet* outputs = nullptr;
  // Written into the search parameters of every file (a "kestrum_run_id" user parameter), so
  // that a reader can tell the files of one run's set from another's; empty: none.
  std::string runId;
};

// Loads what OpenMS reads once per process before it can write idXML: its residue,
// modification and enzyme tables, read from its data files (about a tenth of a second, most of
// the writing of a small run). The writers call it first; a driver may call it earlier on a
// worker thread, so that the tables are ready by the time the results are. Thread-safe: a
// second caller waits for the first one to finish. OpenMS must not be used by anything else
// while it runs.
void PrepareIdXMLWriting();

// The path of an output file: indexDir/base.IdXML, or with fileNumber >= 0
// indexDir/base_NNN.IdXML (number "%03i").
std::string IdXMLPath(std::string_view indexDir, std::string_view mgfFile, int fileNumber = -1);

// Writes every spectrum of the search into one file. Spectra without hits are left out (idXML
// has no place for them). A hit whose modification label OpenMS does not know is written with
// that label in mass-delta notation ("PEPM[+15.994915]K"); the result holds one warning line per
// such label, for the caller to print. A file that cannot be written ends the process with a
// one-line message naming it (exit code 1).
//
// storesPerFile: how many parts each file is stored in; 0 lets the writer choose from the cores
// and the file's size. The bytes do not depend on it.
[[nodiscard]] std::vector<std::string> WriteIdXMLFile(const cIdXMLSearch& search,
                                                      int storesPerFile = 0);

// As WriteIdXMLFile, but into combinationCount + 1 files numbered from 000: file 0 receives the
// measured spectra, file k the variants of the k-th combination of variable modifications. Every
// file is written, also when it receives no identification.
[[nodiscard]] std::vector<std::string> WriteIdXMLFiles(const cIdXMLSearch& search,
                                                       int combinationCount,
                                                       int storesPerFile = 0);
