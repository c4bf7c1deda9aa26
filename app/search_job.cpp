#include "app/search_job.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/report_sink.h"
#include "app/run_statistics.h"
#include "app/text_helpers.h"
#include "foundation/fatal.h"
#include "foundation/parallel.h"
#include "foundation/phase_log.h"
#include "foundation/text_stream.h"
#include "massspec/fasta_source.h"

using QEL::Fatal;
using QEL::Format;

namespace {

constexpr const char* kCreateRefusal = "Could not create the report file";

// Bytes of the MGF text a worker cleans of '\r' at once.
constexpr std::size_t kCleanPieceBytes = std::size_t{1} << 22;

// The MGF file whole, its bytes read on every core and '\r' made a blank, then two line ends
// (one ends a last line that has none). A file that cannot be read ends the process.
void ReadMgfFile(const std::string& path, cTextBuffer& text) {
  switch (ReadFileText(path, 2, text)) {
    case eFileRead::kRead:
      break;
    case eFileRead::kCannotOpen:
      Fatal(Format("Could not open file '%s'", path.c_str()));
    case eFileRead::kCannotRead:
      Fatal(Format("Could not read file '%s'", path.c_str()));
  }
  const std::size_t size = text.Size() - 2;
  char* bytes = text.Data();
  QEL::ForEachIndex((size + kCleanPieceBytes - 1) / kCleanPieceBytes, 2, [&](std::size_t i) {
    const std::size_t begin = i * kCleanPieceBytes;
    ReplaceChar(bytes + begin, std::min(kCleanPieceBytes, size - begin), '\r', ' ');
  });
  bytes[size] = '\n';
  bytes[size + 1] = '\n';
}

// Empties the vector, freeing what its elements hold on every core (a search job's result
// lists and protein copies are millions of small allocations).
template <typename T>
void ParallelRelease(std::vector<T>& items) {
  QEL::ForEachIndex(items.size(), QEL::kParallelItems, [&items](std::size_t i) { items[i] = T(); });
  items = {};
}

// The warning of a run whose database gave no peptide, naming the limit that admits none when
// one does so by itself (the lengths are compared unsigned, as the digestion does).
std::string NoPeptideWarning(const spectrometrySettings& settings) {
  std::string reason;
  const auto minLength = static_cast<std::uint32_t>(settings.minPeptideLength.value);
  const auto maxLength = static_cast<std::uint32_t>(settings.maxPeptideLength.value);
  if (settings.minPeptideLength.value < 0) {
    reason = Format("minPeptideLength %d admits no length", settings.minPeptideLength.value);
  } else if (minLength > maxLength) {
    reason = Format("minPeptideLength %d is above maxPeptideLength %d",
                    settings.minPeptideLength.value, settings.maxPeptideLength.value);
  } else if (!(settings.pepMinMass.value <= settings.pepMaxMass.value)) {
    reason = Format("pepMinMass %.3f is above pepMaxMass %.3f",
                    static_cast<double>(settings.pepMinMass.value),
                    static_cast<double>(settings.pepMaxMass.value));
  } else {
    reason = "no peptide of the database meets the enzyme, missed-cleavage, length and mass "
             "limits";
  }
  return "warning - the database gave no peptide, so no spectrum can be identified: " + reason +
         ".";
}

// The warning of a run that loaded no spectrum.
std::string NoSpectrumWarning(const spectrometrySettings& settings, std::string_view text) {
  const char* reason = text.find("BEGIN IONS") == std::string_view::npos
                           ? "it holds no BEGIN IONS record"
                           : "every spectrum in it was left out by the spectrum limits (peaks, "
                             "peak masses, charge, precursor)";
  return Format("warning - no spectrum was loaded from '%s', so nothing is searched: %s.",
                settings.mgfFile.value.c_str(), reason);
}

}  // namespace

bool ContainsProtein(const QEL::cArray<cProtein*>& proteins, std::uint32_t proteinIndex) {
  return std::any_of(proteins.begin(), proteins.end(), [proteinIndex](const cProtein* protein) {
    return protein->GetIndex() == proteinIndex;
  });
}

void CheckMgfFile(const std::string& path) {
  // The text the MGF reader starts a record at.
  switch (ScanFileStart(path, "BEGIN IONS")) {
    case eFileStart::kMark:
    case eFileStart::kBlank:
    case eFileStart::kNotScanned:
      return;
    case eFileStart::kNoMark:
      Fatal(Format("Not an MGF file: '%s' holds no BEGIN IONS record.", path.c_str()));
    case eFileStart::kCannotOpen:
      Fatal(Format("Could not open file '%s'", path.c_str()));
    case eFileStart::kCannotRead:
      Fatal(Format("Could not read file '%s'", path.c_str()));
  }
}

void FreeQueryResults(cJobRun& run) {
  run.queryPassHits = {};
  ParallelRelease(run.windowScores);
  run.queries = {};
  ParallelRelease(run.results);
  run.counters = {};
  run.knnHistogram = {};
  // The candidates point into the job's proteins.
  run.candidateProteins.Clear();
  run.candidatePeptides = {};
  ParallelRelease(run.proteins);
  run.htmlReportFile.reset();
  if (run.reportFile) {
    run.reportFile->Finish(run.outputs, "Could not write the report file");
  }
  if (!run.outputs.Publish()) {
    Fatal(run.outputs.Error());
  }
  run.sink.reset();
  run.reportFile.reset();
}

void StartSearchJob(cJobRun& run) {
  std::optional<QEL::cPhaseTimer> phase(std::in_place, "job start");
  cSearchJob& job = run.job;
  spectrometrySettings& settings = run.settings;
  job.progress = 0.0f;
  job.abort = false;
  job.htmlReport.clear();
  job.querySet.Clear();

  if (settings.distanceType.value < 0 || settings.distanceType.value > 6) {
    Fatal("Modifiers not initialized !");
  }
  // The counts of the index the builder opened (program modes 0, 1 and 8 build on LP, the
  // PM-trees on their own settings copies).
  const spectrometrySettings& built = run.IndexSettings();
  settings.peptidesCount.value = built.peptidesCount.value;
  settings.proteinsCount.value = built.proteinsCount.value;

  const int arrays = static_cast<int>(proteinArrays.size());
  const int selected = ((settings.selectedIndex.value % arrays) + arrays) % arrays;
  const std::vector<cProtein>& source = proteinArrays[static_cast<std::size_t>(selected)];
  const auto count = std::min(source.size(),
                              static_cast<std::size_t>(std::max(0, settings.proteinsCount.value)));
  // Deep copies (every peptide's mass is recomputed), one protein per iteration on every core.
  run.proteins.clear();
  run.proteins.resize(count);
  QEL::ForEachIndex(count, QEL::kParallelItems / 2,
                    [&](std::size_t i) { run.proteins[i] = cProtein(source[i]); });

  run.startTime = GetTimeMs();
  // The report file is created before anything is searched: a search must not run only to lose
  // its report. An empty name asks for no file.
  if (settings.gwt.value == 0 && !settings.simpleReportFile.value.empty()) {
    run.reportPath = MakeReportFileName(settings.simpleReportFile.value,
                                        settings.overwriteReports.value, run.startTime);
    run.reportFile = std::make_unique<cReportFile>(run.reportPath, kCreateRefusal);
  }
  if (settings.gwt.value == 0 && settings.generateHTMLReport.value != 0 &&
      !settings.htmlReportFile.value.empty()) {
    run.htmlReportPath = MakeReportFileName(settings.htmlReportFile.value,
                                            settings.overwriteReports.value, run.startTime);
    run.htmlReportFile = std::make_unique<cReportFile>(run.htmlReportPath, kCreateRefusal);
  }
  run.sink = std::make_unique<cTeeStream>(/*console=*/true,
                                          run.reportFile ? &run.reportFile->Stream() : nullptr);
  cTeeStream& sink = *run.sink;

  for (const spectrometryParameter* parameter : settings.registry) {
    parameter->Print(sink);
  }
  ParsePTMs(settings.variablePTMs.value, run.variableModifications, /*isVariable=*/true);
  sink << "peptides count: " << settings.peptidesCount.value << std::endl;
  if (settings.peptidesCount.value == 0) {
    sink << NoPeptideWarning(settings) << std::endl;
  }
  sink << std::endl;
  run.knnHistogram.clear();

  phase.reset();
  {
    const QEL::cPhaseTimer phase("read MGF");
    if (settings.gwt.value == 0 || settings.demo.value != 0) {
      sink << "Loading the query set... " << std::flush;
      ReadMgfFile(settings.mgfFile.value, job.mgfText);
      sink << "ok" << std::endl << std::endl;
    } else {
      // The front end gives no file: an empty text.
      job.mgfText.Allocate(1);
      job.mgfText.Data()[0] = '\n';
    }
  }

  phase.emplace("combinations");
  cModificationTable::GenerateCombinations(run.variableModifications,
                                           settings.maxVariableModificationsPerSpectrum.value,
                                           run.combinations, run.combinationLevelEnds);
  run.combinationCount = static_cast<int>(run.combinations.Count());
  sink << "PTM queries:" << std::endl;
  sink << "0: unmodified" << std::endl;
  for (int k = 0; k < run.combinationCount; ++k) {
    sink << k + 1 << ": ";
    for (const cModification& definition : run.combinations[k].GetDefinitions()) {
      sink << definition.mMass << " ";
    }
    sink << std::endl;
  }
  for (cModificationTable& combination : run.combinations) {
    combination.FillShifts();
  }
  run.variantsPerSpectrum = settings.programMode.value == 8 ? 1 : run.combinationCount + 1;
  job.querySet.SetVariantsPerSpectrum(run.variantsPerSpectrum);
  sink << "Combinations of theoretical spectra: " << run.combinationCount + 1 << std::endl
       << std::endl;

  sink << "Parsing the query set... " << std::flush;
  phase.emplace("parse MGF");
  const cMgfLoadResult loaded = job.querySet.LoadMgf(
      job.mgfText.View(), settings, run.combinations, -1, settings.numberOfSpectraLoaded.value);
  sink << "ok" << std::endl;
  if (loaded.skipped.Total() > 0) {
    sink << DescribeMgfSkips(loaded.skipped, settings.minPeaks.value) << std::endl;
  }
  if (loaded.severalCharges > 0) {
    sink << SeveralChargesWarning(loaded) << std::endl;
  }
  run.spectraCount = job.querySet.GetSpectraCount().first;
  sink << "Number of queries: " << run.spectraCount << std::endl;
  if (run.spectraCount == 0) {
    sink << NoSpectrumWarning(settings, job.mgfText.View()) << std::endl;
  }

  run.queryIds = 500000000;
  run.queriesToRun = run.spectraCount;
}
