/*
 * Carries one search job from reading the spectra to printing the statistics, while a background
 * task prepares the tables for the idXML output. ProcessQuerySet passes a single cJobRun through
 * reading, optional clustering, searching, refining and reporting, so later phases work on what
 * earlier ones left in it. The background task has to be waited for before the reports are written
 * and before the driver goes away.
 */
#include "app/driver.h"

#include "app/idxml_writer.h"
#include "app/query_phase.h"
#include "app/refinement.h"
#include "app/report_phase.h"
#include "app/run_statistics.h"
#include "foundation/fatal.h"
#include "foundation/phase_log.h"

using QEL::Fatal;

namespace {

// A run has one search job.
constexpr int kJobCount = 1;

}  // namespace

std::unique_ptr<iSearchRun> MakeSearchRun() { return std::make_unique<cSearchDriver>(); }

cSearchDriver::cSearchDriver() {
  for (int job = 0; job < kJobCount; ++job) {
    mJobs.push_back(std::make_unique<cSearchJob>());
  }
}

// The wait comes first because a tbb::task_group must not be destroyed while its tasks are
// unfinished. LP is cleared only when it points at this driver's own settings, which are about to
// be freed.
cSearchDriver::~cSearchDriver() {
  WaitForIdXMLPreparation();
  if (LP == mSettings.get()) {
    LP = nullptr;
  }
}

void cSearchDriver::StartIdXMLPreparation() {
  if (!mIdXMLPreparation) {
    mIdXMLPreparation = std::make_unique<tbb::task_group>();
    mIdXMLPreparation->run([] { PrepareIdXMLWriting(); });
  }
}

void cSearchDriver::WaitForIdXMLPreparation() {
  if (mIdXMLPreparation) {
    mIdXMLPreparation->wait();
    mIdXMLPreparation.reset();
  }
}

void cSearchDriver::ProcessQuerySet(int jobIndex) {
  cSearchJob& job = Job(jobIndex);
  cJobRun run(job);
  if (mSettings->programMode.value == 2) {
    if (mSettings->gwt.value == 0) {
      // Outside the front-end mode there is a single tree, so the selection is reset before
      // SelectedTree is asked.
      job.settings.selectedIndex.value = 0;
    }
    run.indexSettings = mTreeSettings[SelectedTree()].get();
  }
  {
    const QEL::cActivity activity("reading the spectra");
    StartSearchJob(run);
  }
  if (run.settings.enableClustering.value == 1) {
    const QEL::cActivity activity("clustering the spectra");
    RunClustering(run);
  }

  QEL::Index::cSimilarityIndex* index = SelectedIndex();
  QEL::Index::cSimilarityIndexMetadata* metadata = SelectedMetadata();
  if (index == nullptr || metadata == nullptr) {
    Fatal("Invalid programMode\n.");
  }
  {
    const QEL::cActivity activity("searching the spectra");
    // A false result ends the job early: no reports, no statistics, and progress is not set to
    // 3.0.
    if (!RunQueryPhase(run, *index, *metadata)) {
      return;
    }
  }
  {
    const QEL::cActivity activity("refining the candidates");
    if (!RunRefinementPhase(run)) {
      return;
    }
  }
  {
    const QEL::cPhaseTimer phase("OpenMS tables (wait)");
    WaitForIdXMLPreparation();
  }
  const QEL::cActivity activity("writing the results");
  if (!RunReportPhase(run, mFixedModifications, metadata)) {
    return;
  }
  cRunStatistics& statistics = run.statistics;
  statistics.slots = static_cast<std::uint64_t>(job.querySet.Count());
  statistics.spectra = static_cast<std::uint64_t>(run.spectraCount);
  statistics.proteinsCount = run.settings.proteinsCount.value;
  statistics.peptidesCount = run.settings.peptidesCount.value;
  statistics.validationMode = run.settings.validationMode.value != 0;
  PrintStatistics(*run.sink, statistics);

  const QEL::cPhaseTimer phase("free results");
  FreeQueryResults(run);
  job.progress = 3.0f;
}
