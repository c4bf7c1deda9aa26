#pragma once

// idXML output of a search job, written through the OpenMS library. This header is free of
// OpenMS: the driver fills the plain records below from its query set, and only
// idxml_writer.cpp includes OpenMS.

#include <string>
#include <string_view>
#include <vector>

// One modification definition as the modification parser stores it.
struct cIdXMLModification {
  float mass = 0.0f;     // mass delta in Da
  std::string residues;  // "", one letter, "[" any N-terminal residue, "\\" any C-terminal residue
  std::string label;     // with its parentheses: "(Oxidation)"
  bool nTerm = false;
  bool cTerm = false;
};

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

// Everything one call writes: the job's settings values, the modification definitions, the
// protein accessions and the reported spectra in slot order.
struct cIdXMLSearch {
  std::string indexDir;  // output folder; empty: the current directory
  std::string mgfFile;   // names the output: its last path component without extension
  std::string fastaSrc;
  int enzyme = 0;               // 0 is trypsin; every other value is written as unknown
  int missedCleavageSites = 0;  // a negative value is written as 0
  float massErrorTolerance = 0.0f;      // fragment tolerance, Da
  float precursorMassTolerance = 0.0f;  // ppm when precursorUnits is 0, else Da
  int precursorUnits = 0;
  std::vector<cIdXMLModification> fixedModifications;     // the fixedPTMs list, parsed order
  std::vector<cIdXMLModification> variableModifications;  // the variablePTMs list, parsed order
  std::vector<std::string> proteinAccessions;  // by protein index (the job's protein array)
  std::vector<cIdXMLSpectrum> spectra;
};

// The path of an output file: indexDir/base.IdXML, or with fileNumber >= 0
// indexDir/base_NNN.IdXML (number "%03i").
std::string IdXMLPath(std::string_view indexDir, std::string_view mgfFile, int fileNumber = -1);

// Writes every spectrum of the search into one file. Spectra without hits are left out (idXML
// has no place for them). A hit whose modification label OpenMS does not know is written with
// that label in mass-delta notation ("PEPM[+15.994915]K"); the result holds one warning line per
// such label, for the caller to print. A file that cannot be written ends the process with a
// one-line message naming it (exit code 1).
[[nodiscard]] std::vector<std::string> WriteIdXMLFile(const cIdXMLSearch& search);

// As WriteIdXMLFile, but into combinationCount + 1 files numbered from 000: file 0 receives the
// measured spectra, file k the variants of the k-th combination of variable modifications. Every
// file is written, also when it receives no identification.
[[nodiscard]] std::vector<std::string> WriteIdXMLFiles(const cIdXMLSearch& search,
                                                       int combinationCount);
