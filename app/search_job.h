#pragma once

// The state of a search job: what the run keeps per job from setup to close (cSearchJob), and
// what one pass of ProcessQuerySet makes and frees (cJobRun), shared by the phases of the job.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/report_sink.h"
#include "app/run_statistics.h"
#include "app/text_helpers.h"
#include "foundation/array.h"
#include "foundation/pending_file.h"
#include "foundation/results.h"
#include "massspec/clustering.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide_hit.h"
#include "massspec/protein.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/variant_scoring.h"

// Per-job state, made before setup and released after close. A run has one job (job 0).
class cFastaSource;

struct cSearchJob {
  // 0 at the job's start, rising to 1 during the query phase, then 1, 2, 3 at the phase ends.
  float progress = 0.0f;
  // Tested by the query workers and after every pass; nothing in the program sets it.
  std::atomic<bool> abort{false};
  // The HTML report pieces; the first one is written to the HTML report file.
  std::vector<std::string> htmlReport;
  // The job's copy of the settings, assigned from LP by setup.
  spectrometrySettings settings;
  // The whole MGF file, each line ended by "\n" and '\r' made a blank, then one more "\n".
  cTextBuffer mgfText;
  cQuerySet querySet;
  // The HTML ion tables of the front-end mode.
  std::vector<std::string> ionTables;
  // The FASTA source of the run, set by setup, which the index was built from: it digests the
  // refinement's candidate proteins. Null: none, their peptides were recorded before. Not owned.
  const cFastaSource* source = nullptr;
};

// What one ProcessQuerySet makes for its job and frees at its end (FreeQueryResults). Built and
// changed on the main thread; the parallel loops of the phases read it and each of their
// iterations writes only its own query's slot (hit list, result list, counter).
struct cJobRun {
  explicit cJobRun(cSearchJob& job) : job(job), settings(job.settings) {}
  cJobRun(const cJobRun&) = delete;
  cJobRun& operator=(const cJobRun&) = delete;

  cSearchJob& job;
  spectrometrySettings& settings;  // the job's
  // The settings the open index was built with, whose peptide and protein counts the job takes:
  // LP, or in program mode 2 the settings copy of the selected tree. Not owned.
  const spectrometrySettings* indexSettings = nullptr;
  const spectrometrySettings& IndexSettings() const {
    return indexSettings != nullptr ? *indexSettings : *LP;
  }

  // Deep copies of the global protein array of the job: proteinsCount records.
  std::vector<cProtein> proteins;

  // The job's output files, finished as they are written and published together at the job's
  // end (FreeQueryResults): the idXML files, the HTML report with its style sheet, then the
  // text report. A run that fails on the way leaves the outputs of the run before as they were.
  // Declared before the files that go into it, so that it goes last.
  QEL::cPendingSet outputs;
  // The plain-text report (none in the front-end mode) and the sink the report lines go
  // through. The sink is declared after the file it writes to, so it goes first.
  std::string reportPath;
  std::unique_ptr<cReportFile> reportFile;
  // The HTML report file (generateHTMLReport set, a name given, not the front-end mode), created
  // with the text report so that its folder is known to take it before the search.
  std::string htmlReportPath;
  std::unique_ptr<cReportFile> htmlReportFile;
  std::unique_ptr<cTeeStream> sink;

  // The variable modifications and their K combinations, each with its peak shifts.
  QEL::cArray<cModification> variableModifications;
  QEL::cArray<cModificationTable> combinations;
  std::vector<int> combinationLevelEnds;
  int combinationCount = 0;     // K
  int variantsPerSpectrum = 1;  // V: K + 1, or 1 in program mode 8
  int spectraCount = 0;         // query-set slots / V
  int queriesToRun = 0;         // N: the spectra, fewer after clustering

  // Entry r counts the spectra whose known peptide is their hit of rank r; as long as the
  // highest rank counted (never sized by kNN or numOfUsedkNN, which may be far beyond the hits).
  std::vector<int> knnHistogram;

  // Program mode 8 with variant passes: per spectrum, the hits of each of its query passes in
  // pass order, taken before the next pass's variant replaces them in the spectrum's one slot;
  // they stand for the variant slots of the other modes when the refinement's candidate
  // proteins are collected. Empty after a single pass, whose hits stay in the slots.
  std::vector<std::vector<cPeptideHit>> queryPassHits;

  // Program mode 8 when the refinement follows and no variant pass comes before it: by slot,
  // the scores of every peptide of the spectrum's precursor window from the first query pass,
  // sorted by range, which the refinement's first pass looks up instead of scoring again (the
  // same slot, peptide and distance give the same score). Empty otherwise.
  std::vector<std::vector<cPeptideScore>> windowScores;

  // One entry per query-set slot; a pass uses the first S of each for its S queries.
  std::vector<cQuerySpectrum*> queries;
  std::vector<QEL::Index::cResultList> results;
  std::vector<cQueryCounter> counters;

  // The rescoring distance of the query phase, the prototype of the refinement's clones.
  std::unique_ptr<cMassSpecDistance> secondaryDistance;

  // The refinement's candidates: the proteins the hits point to and their partners (pointers
  // into `proteins`; after protein acceptance the accepted ones, sorted, which the HTML report
  // shows), and copies of all their digested peptides, ascending by [M+H]+.
  QEL::cArray<cProtein*> candidateProteins;
  std::vector<cPeptide> candidatePeptides;

  // Clustering (enableClustering 1): the clusters and their distance live until the members
  // have been given their representatives' results.
  std::vector<cSpectrumCluster> clusters;
  std::unique_ptr<cMassSpecDistance> clusterDistance;
  bool clustered = false;

  // The next query-object id: 500000000, advanced by the clustering.
  std::int32_t queryIds = 500000000;
  // Wall-clock milliseconds when the job started; stamps the report file names.
  std::uint32_t startTime = 0;

  cRunStatistics statistics;
};

// Whether a protein of the list has that protein index (cProtein::GetIndex); false for an
// empty list.
bool ContainsProtein(const QEL::cArray<cProtein*>& proteins, std::uint32_t proteinIndex);

// The MGF file of a search, checked before the database is loaded and the index built: a file
// that cannot be opened ("Could not open file '<path>'"), or that holds more than blanks but no
// BEGIN IONS record ("Not an MGF file: ..."), ends the process with one line (exit code 1). An
// empty file passes (the search warns that it loaded no spectrum). A regular file is read up to
// its first record only; a pipe is not read.
void CheckMgfFile(const std::string& path);

// The start of a search job, up to the parsed query set: resets the job, takes the counts of
// LP, copies the proteins, creates the report files under their temporary names (a folder that
// takes none ends the process) and the sink, dumps the settings, parses the variable
// modifications, reads the MGF file (one that cannot be read ends the process), builds the
// combinations with their peak shifts and loads the query set. Prints through the sink as it
// goes.
void StartSearchJob(cJobRun& run);

// Releases what a search job allocated: the query pointers, result lists, counters, histogram
// and job proteins, then finishes the text report, publishes the job's outputs and deletes the
// sink. A report file that could not be written completely, or an output that cannot be
// renamed over its name, ends the process with a one-line message naming it (exit code 1).
void FreeQueryResults(cJobRun& run);
