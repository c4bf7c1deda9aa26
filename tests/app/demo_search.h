#pragma once

// The demo searched in this process, phase by phase as ProcessQuerySet runs them, for tests that
// look at a finished job before its results are freed.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/driver.h"
#include "app/query_phase.h"
#include "app/refinement.h"
#include "app/report_phase.h"
#include "foundation/runtime.h"
#include "search_fixture.h"

namespace app_test {

// Searches the demo with the extra settings lines (indexDir and the reports in folder) and, when
// every phase ran, hands the run (its results still there, its files written) and the driver
// to inspect. Returns what the search printed.
template <typename Inspect>
std::string SearchDemoInProcess(const std::string& folder, const std::string& extra,
                                const Inspect& inspect) {
  const std::string settings = folder + "/demo.settings";
  std::ofstream(settings) << DemoSettings(folder) << extra;
  const cProgramArguments arguments(settings, 0);
  testing::internal::CaptureStdout();
  QEL::Start(0, /*verbose=*/false);
  {
    cSearchDriver driver;
    driver.LoadSettingsAndOpenIndex(arguments.CommandLine());
    cJobRun run(driver.Job(0));
    StartSearchJob(run);
    const bool done =
        RunQueryPhase(run, *driver.SelectedIndex(), *driver.SelectedMetadata()) &&
        RunRefinementPhase(run) &&
        RunReportPhase(run, driver.FixedModifications(), driver.SelectedMetadata());
    EXPECT_TRUE(done);
    if (done) {
      inspect(run, driver);
    }
    FreeQueryResults(run);
    driver.CloseIndexes();
  }
  QEL::Terminate(/*verbose=*/false);
  return testing::internal::GetCapturedStdout();
}

}  // namespace app_test
