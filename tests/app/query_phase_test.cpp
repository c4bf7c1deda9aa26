// The bodies of the query phase on plain threads (which ThreadSanitizer follows, unlike the
// hand-offs inside the TBB library): many workers querying one index and filtering their
// candidates at once give the answers of one thread.

#include "app/query_phase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.h"
#include "app_test_support.h"
#include "search_fixture.h"

namespace {

using app_test::cCandidate;
using app_test::cTempDir;

TEST(QueryPhaseConcurrency, SearcherAndFilterOnEightThreadsGiveTheAnswersOfOne) {
  cTempDir dir;
  app_test::WriteFixtureInputs(dir.Path());
  {
    // Every record 15 more times: 64 queries for 8 workers.
    std::ofstream mgf(dir.File("spectra.mgf"), std::ios::app);
    for (int copy = 0; copy < 15; ++copy) {
      mgf << app_test::FixtureMgf();
    }
  }
  app_test::cSearchSettings(dir.Path()).Write(dir.File("search.settings"));
  const app_test::cProgramArguments arguments(dir.File("search.settings"), 8);
  testing::internal::CaptureStdout();
  cSearchDriver driver;
  driver.LoadSettingsAndOpenIndex(arguments.CommandLine());
  cSearchJob& job = driver.Job(0);
  cJobRun run(job);
  StartSearchJob(run);
  const std::size_t slots = static_cast<std::size_t>(job.querySet.Count());
  run.queries.assign(slots, nullptr);
  run.results.resize(slots);
  run.counters.assign(slots, cQueryCounter());
  const auto pending = static_cast<unsigned>(job.querySet.TakeAllPending(run.queries.data()));
  ASSERT_EQ(pending, 64u);
  run.secondaryDistance = MakeMassSpecDistance(run.settings.secondaryDistanceType.value,
                                               run.settings, residueBuffer, nullptr, 0.0f);
  cProgress progress(job.progress, static_cast<int>(pending));
  const cParallelQuerySearcher searcher(driver.SelectedIndex(), run.queries.data(),
                                        run.results.data(), run.counters.data(), run.queryIds,
                                        run.settings, &progress, &job.abort);
  const cParallelCandidateFilter filter(run, *run.secondaryDistance,
                                        run.settings.programMode.value == 8);

  const auto answers = [&]() {
    std::vector<std::vector<cCandidate>> all;
    for (unsigned i = 0; i < pending; ++i) {
      all.push_back(app_test::CandidatesOf(*run.queries[i]));
      run.queries[i]->Hits().clear();
    }
    return all;
  };

  searcher(tbb::blocked_range<unsigned>(0, pending));
  filter(tbb::blocked_range<unsigned>(0, pending));
  const std::vector<std::vector<cCandidate>> serial = answers();
  EXPECT_FLOAT_EQ(job.progress, 1.0f);

  // Worker t takes positions t, t + 8, ...: neighbouring queries run at the same time.
  constexpr unsigned kWorkers = 8;
  const auto work = [&](const auto& body) {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < kWorkers; ++t) {
      workers.emplace_back([&, t] {
        for (unsigned i = t; i < pending; i += kWorkers) {
          body(tbb::blocked_range<unsigned>(i, i + 1));
        }
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
  };
  work(searcher);
  work(filter);
  const std::vector<std::vector<cCandidate>> parallel = answers();

  EXPECT_TRUE(serial == parallel);
  for (unsigned i = 0; i < pending; ++i) {
    ASSERT_FALSE(serial[i].empty());
    EXPECT_EQ(serial[i][0].sequence, app_test::kFixtureSequences[i % 4]);
  }
  EXPECT_FLOAT_EQ(job.progress, 2.0f);
  FreeQueryResults(run);
  driver.CloseIndexes();
  testing::internal::GetCapturedStdout();
}

}  // namespace
