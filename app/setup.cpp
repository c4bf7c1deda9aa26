// Setup and program-mode dispatch, and the close step.

#include <cassert>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/experiments.h"
#include "app/file_names.h"
#include "app/idxml_writer.h"
#include "app/report_sink.h"
#include "foundation/fatal.h"
#include "foundation/pending_file.h"
#include "foundation/phase_log.h"
#include "foundation/runtime.h"
#include "foundation/text_stream.h"
#include "indexes/index_builder.h"
#include "indexes/pivot_table_builder.h"
#include "indexes/precursor_filter_builder.h"
#include "pmtree/pmtree_builder.h"
#include "massspec/query_set.h"
#include "massspec/settings_check.h"

using QEL::Fatal;
using QEL::Format;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;

namespace {

constexpr std::uint64_t kMiB = 1048576;
// The FASTA loader prints a progress line every this many proteins.
constexpr std::uint32_t kFastaProgressStep = 10000;

// Whether the run builds or searches an index (in indexDir).
bool UsesIndex(const spectrometrySettings& settings) {
  const int mode = settings.programMode.value;
  return mode == 0 || mode == 1 || mode == 2 || mode == 8;
}

// Whether the run searches and writes reports and idXML files: experiments and create-only
// runs write none.
bool WritesSearchOutputs(const spectrometrySettings& settings) {
  return UsesIndex(settings) && settings.createOrSearch.value != 1;
}

// The report files a search writes, by the names a job would give them (the longest start
// time in a name that is not overwritten: the length counts).
std::vector<std::string> ReportPaths(const spectrometrySettings& settings) {
  std::vector<std::string> paths;
  if (!WritesSearchOutputs(settings) || settings.gwt.value != 0) {
    return paths;
  }
  const std::uint32_t stamp = std::numeric_limits<std::uint32_t>::max();
  if (!settings.simpleReportFile.value.empty()) {
    paths.push_back(MakeReportFileName(settings.simpleReportFile.value,
                                       settings.overwriteReports.value, stamp));
  }
  if (settings.generateHTMLReport.value != 0 && !settings.htmlReportFile.value.empty()) {
    paths.push_back(MakeReportFileName(settings.htmlReportFile.value,
                                       settings.overwriteReports.value, stamp));
  }
  return paths;
}

// The files the run reads, checked before the database is loaded and the index built (minutes
// on a large database), so that a misspelt name or a file that is no MGF file is found at once.
void CheckInputPaths(const spectrometrySettings& settings) {
  std::ifstream database;
  if (!QEL::OpenInputFile(database, settings.fastaSrc.value)) {
    Fatal(Format("Could not open file '%s'", settings.fastaSrc.value.c_str()));
  }
  if (WritesSearchOutputs(settings) && (settings.gwt.value == 0 || settings.demo.value != 0)) {
    CheckMgfFile(settings.mgfFile.value);
  }
}

// The files a search writes at its end, checked at the same time, so that a report or idXML
// file that cannot be written (or whose temporary name would be too long) is found at once
// rather than after the work.
void CheckOutputPaths(const spectrometrySettings& settings) {
  if (!WritesSearchOutputs(settings)) {
    return;
  }
  const auto check = [](const std::string& path, const char* refusal) {
    const std::string reason = QEL::WhyFileCannotBeWritten(path);
    if (!reason.empty()) {
      Fatal(Format("%s '%s': %s", refusal, path.c_str(), reason.c_str()));
    }
  };
  for (const std::string& path : ReportPaths(settings)) {
    check(path, "Could not create the report file");
  }
  check(IdXMLPath(settings.indexDir.value, settings.mgfFile.value,
                  settings.generateMoreIdXMLFiles.value != 0 ? 0 : -1),
        "Could not write the idXML file");
}

// The temporaries that runs killed outright left in the folders this run writes to.
void RemoveStaleTemporaries(const spectrometrySettings& settings) {
  std::set<std::string> folders;
  if (UsesIndex(settings)) {
    folders.insert(settings.indexDir.value);
  }
  for (const std::string& path : ReportPaths(settings)) {
    folders.insert(path.substr(0, LastComponentStart(path)));
  }
  for (const std::string& folder : folders) {
    QEL::RemoveStalePendingFiles(folder);
  }
}

}  // namespace

std::uint64_t CacheBudgetBytes(int cacheSize) {
  const std::int64_t bytes = static_cast<std::int64_t>(cacheSize) * static_cast<std::int64_t>(kMiB);
  return bytes < static_cast<std::int64_t>(kMiB) ? kMiB : static_cast<std::uint64_t>(bytes);
}

void cSearchDriver::LoadSettingsAndOpenIndex(const cCommandLine& commandLine) {
  std::optional<QEL::cPhaseTimer> phase(std::in_place, "settings");
  mSettings = std::make_unique<spectrometrySettings>();
  LP = mSettings.get();
  if (commandLine.positional) {
    LP->LoadFromArguments(commandLine.argc, commandLine.argv);
  } else {
    std::cout << "Loading settings: " << commandLine.argv[1] << std::endl;
    LP->LoadFromFile(commandLine.argv[1], /*echo=*/false);
    std::cout << std::endl;
  }
  // Before any file is read or written: a value the run cannot use ends it here.
  CheckSettings(*LP);

  CheckInputPaths(*LP);
  CheckOutputPaths(*LP);
  RemoveStaleTemporaries(*LP);
  // A run that will write idXML loads OpenMS's tables meanwhile, from here on. Not the
  // experiments: they end the process with std::exit, whose static destructors must not meet a
  // running worker.
  if (WritesSearchOutputs(*LP)) {
    StartIdXMLPreparation();
  }

  // The thread count as the loops really get it (0 and -1 select the automatic count), so that
  // pools sized from it fit the workers.
  LP->numOfThreads.value = QEL::EffectiveThreadCount();
  LP->invertedIndexOfRoot.value = 1.0f / static_cast<float>(LP->indexOfRoot.value);

  // The per-letter tables that every peptide mass reads, before the database is loaded.
  SetFixedModifications(LP->fixedPTMs.value, &mFixedModifications);

  mCacheBytes = CacheBudgetBytes(LP->cacheSize.value);
  phase.emplace("database");
  {
    const QEL::cActivity activity("loading the database");
    mSource.Load(LP, kFastaProgressStep);
  }
  // The proteins' peptides are digested when a search first needs them (the refinement's
  // candidates), not recorded by the passes: a database's worth of them would cost memory and
  // time with the database.
  mSource.SetProteins(proteinArrays[0].data(), /*recordPeptides=*/false);
  for (const std::unique_ptr<cSearchJob>& job : mJobs) {
    job->settings.Assign(*LP);
    job->source = &mSource;
  }

  for (int type = 0; type < kDistanceTypeCount; ++type) {
    ParseFloatList(LP->ModifierList(type)->value,
                   mModifierWeights[static_cast<std::size_t>(type)]);
  }

  phase.emplace("index");
  std::cout << "Program mode: " << std::flush;
  const int mode = LP->programMode.value;
  const QEL::cActivity activity(mode >= 3 && mode <= 6 ? "running the experiment"
                                                       : "building or opening the index");
  switch (static_cast<unsigned>(mode)) {
    case 0:
      mSeqMetadata = std::make_unique<cSeqIndexMetadata>();
      mSeqIndex = std::make_unique<cSeqIndex>();
      CreateOrOpenSequentialScan(LP->createOrSearch.value, mSource, LP->indexDir.value.c_str(),
                                 LP->sequentialFileName.value.c_str(), mSeqMetadata.get(),
                                 mSeqIndex.get(),
                                 static_cast<std::uint32_t>(LP->sequentialBlockSize.value),
                                 mCacheBytes);
      return;
    case 1:
      mPivotMetadata = std::make_unique<QEL::Index::PivotTable::cPivotTableMetadata>();
      mPivotTable = std::make_unique<QEL::Index::PivotTable::cPivotTable>();
      CreateOrOpenPivotTable(LP->createOrSearch.value, mSource, LP->indexDir.value.c_str(),
                             LP->pivotTableFileName.value.c_str(), mPivotMetadata.get(),
                             mPivotTable.get(), mCacheBytes, LP->pivotTablePivotsCount.value,
                             LP->enableParallelIndexing.value,
                             LP->pivotTableParallelInsertCount.value);
      return;
    case 2:
      OpenTrees();
      return;
    // The experiments print their results and end the process with code 0.
    case 3:
      RunTriGenExperiment(mSource, LP->trigenSampleSize.value, LP->trigenSampledTriplets.value,
                          LP->trigenAnomalous.value);
    case 4:
      RunTriangleTest(mSource);
    case 5:
      RunHistogramExperiment(mSource);
    case 6:
      RunPrecursorMassExperiment(mSource);
    case 7:
      Fatal("Not implemented.");
    case 8:
      mFilterMetadata = std::make_unique<cPrecursorFilterMetadata>();
      mFilter = std::make_unique<cPrecursorFilter>();
      CreateOrOpenPrecursorFilter(LP->createOrSearch.value, mSource, LP->indexDir.value.c_str(),
                                  LP->precursorfilterFileName.value.c_str(),
                                  mFilterMetadata.get(), mFilter.get(), mCacheBytes,
                                  LP->enableParallelIndexing.value,
                                  LP->pivotTableParallelInsertCount.value);
      return;
    default:
      Fatal("No program mode has been selected.");
  }
}

void cSearchDriver::OpenTrees() {
  using namespace QEL::Index::PMTree;
  const bool frontEnd = LP->gwt.value != 0;
  const std::size_t count = frontEnd ? 4 : 1;
  mTreeConfigs.assign(count, cPMTreeInsertConfig{});
  for (std::size_t k = 0; k < count; ++k) {
    mTreeMetadata.push_back(std::make_unique<cPMTreeMetadata>());
  }
  mInnerNodeCache = MakeInnerNodeCache(QEL::DefaultAllocator());
  mLeafNodeCache = MakeLeafNodeCache(QEL::DefaultAllocator());
  for (std::size_t k = 0; k < count; ++k) {
    mTrees.push_back(std::make_unique<cPMTree>(mInnerNodeCache.get(), mLeafNodeCache.get()));
  }
  for (std::size_t k = 0; k < count; ++k) {
    mTreeSettings.push_back(std::make_unique<spectrometrySettings>());
    mTreeSettings.back()->Assign(*LP);
  }

  if (frontEnd) {
    // Trees 0 and 1 under the Hausdorff distance, 2 and 3 under the angle; even trees without
    // missed cleavages, odd ones with one, each pair over its own protein array.
    for (std::size_t k = 0; k < count; ++k) {
      spectrometrySettings& copy = *mTreeSettings[k];
      const int tree = static_cast<int>(k);
      copy.nmtreeFileName.value = LP->nmtreeFileName.value + static_cast<char>('0' + tree);
      copy.distanceType.value = tree < 2 ? 0 : 1;
      copy.missedCleavageSites.value = tree % 2;
      mSource.SetProteins(proteinArrays[k % 2].data(), /*recordPeptides=*/false);
      CreateOrOpenNMTree(copy, mSource, mTrees[k].get(), &mTreeConfigs[k], mTreeMetadata[k].get(),
                         mCacheBytes, mModifierWeights[tree < 2 ? 0 : 1]);
    }
    if (LP->createOrSearch.value == 1) {
      index_builder::EndAfterCreation();
    }
  } else {
    if (LP->distanceType.value < 0 || LP->distanceType.value > 6) {
      Fatal("Modifiers not initialized !");
    }
    CreateOrOpenNMTree(*mTreeSettings[0], mSource, mTrees[0].get(), &mTreeConfigs[0],
                       mTreeMetadata[0].get(), mCacheBytes,
                       mModifierWeights[static_cast<std::size_t>(LP->distanceType.value)]);
  }
  // The trees' nodes are read into the caches before the first query.
  mInnerNodeCache->Preload();
  mLeafNodeCache->Preload();
}

std::size_t cSearchDriver::SelectedTree() const {
  const int selected = mSettings->gwt.value != 0 ? mSettings->selectedIndex.value : 0;
  const int count = static_cast<int>(mTrees.size());
  return count == 0 ? 0 : static_cast<std::size_t>(((selected % count) + count) % count);
}

QEL::Index::cSimilarityIndex* cSearchDriver::SelectedIndex() const {
  if (!mSettings) {
    return nullptr;
  }
  switch (mSettings->programMode.value) {
    case 0:
      return mSeqIndex.get();
    case 1:
      return mPivotTable.get();
    case 2:
      return mTrees.empty() ? nullptr : mTrees[SelectedTree()].get();
    case 8:
      return mFilter.get();
    default:
      return nullptr;
  }
}

QEL::Index::cSimilarityIndexMetadata* cSearchDriver::SelectedMetadata() const {
  if (!mSettings) {
    return nullptr;
  }
  switch (mSettings->programMode.value) {
    case 0:
      return mSeqMetadata.get();
    case 1:
      return mPivotMetadata.get();
    case 2:
      return mTreeMetadata.empty() ? nullptr : mTreeMetadata[SelectedTree()].get();
    case 8:
      return mFilterMetadata.get();
    default:
      return nullptr;
  }
}

void cSearchDriver::CloseIndexes() {
  const QEL::cPhaseTimer phase("close");
  WaitForIdXMLPreparation();
  if (mSettings && mSettings->programMode.value == 0 && mSeqIndex) {
    std::cout << "\nclosing sequential file..." << std::flush;
    mSeqIndex->Close();
    // The index goes before the metadata it points to.
    mSeqIndex.reset();
    mSeqMetadata.reset();
  }
  if (mSettings && mSettings->programMode.value == 1 && mPivotTable) {
    std::cout << "\nclosing pivot table..." << std::flush;
    mPivotTable->Close();
    mPivotTable.reset();
    mPivotMetadata.reset();
  }
  if (mSettings && mSettings->programMode.value == 2 && !mTrees.empty()) {
    std::cout << "\nclosing pm-tree(s)..." << std::flush;
    // A tree still writes through its metadata when it closes; the caches go last (their
    // destructors unregister every owner and flush dirty nodes).
    for (std::unique_ptr<QEL::Index::PMTree::cPMTree>& tree : mTrees) {
      tree->Close();
      tree.reset();
    }
    mTrees.clear();
    mTreeConfigs.clear();
    mTreeMetadata.clear();
    mTreeSettings.clear();
    mInnerNodeCache.reset();
    mLeafNodeCache.reset();
  }
  if (mSettings && mSettings->programMode.value == 8 && mFilter) {
    std::cout << "\nclosing precursor filter..." << std::flush;
    mFilter->Close();
    mFilter.reset();
    mFilterMetadata.reset();
  }
  FreeProteinDatabase();
  LP = nullptr;
  mSettings.reset();
  for (std::vector<float>& weights : mModifierWeights) {
    weights.clear();
  }
  mFixedModifications.Clear();
}
