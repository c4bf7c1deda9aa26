// The bodies of the query phase on plain threads (which ThreadSanitizer follows, unlike the
// hand-offs inside the TBB library): many workers querying one index and filtering their
// candidates at once give the answers of one thread.

#include "app/query_phase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.h"
#include "app_test_support.h"
#include "search_fixture.h"

namespace {

using app_test::cCandidate;
using app_test::cTempDir;

// In both modes, and in the filter mode also with the filter's scores taken as they stand
// instead of rescored, and with the queries visited in precursor order.
TEST(QueryPhaseConcurrency, SearcherAndFilterOnEightThreadsGiveTheAnswersOfOne) {
  for (const int mode : {0, 8}) {
    SCOPED_TRACE(testing::Message() << "programMode " << mode);
    cTempDir dir;
    app_test::WriteFixtureInputs(dir.Path());
    {
      // Every record 15 more times: 64 queries for 8 workers.
      std::ofstream mgf(dir.File("spectra.mgf"), std::ios::app);
      // The inputs already hold the four records once and the file is opened for appending, so 4 +
      // 15 * 4 = 64 spectra result.
      for (int copy = 0; copy < 15; ++copy) {
        mgf << app_test::FixtureMgf();
      }
    }
    app_test::cSearchSettings(dir.Path())
        .Set("programMode", std::to_string(mode))
        .Set("precursorfilterFileName", "fixture")
        .Write(dir.File("search.settings"));
    const app_test::cProgramArguments arguments(dir.File("search.settings"), 8);
    testing::internal::CaptureStdout();
    cSearchDriver driver;
    driver.LoadSettingsAndOpenIndex(arguments.CommandLine());
    cSearchJob& job = driver.Job(0);
    cJobRun run(job);
    StartSearchJob(run);
    // The three arrays get their full size here because the searcher below keeps raw pointers into
    // them; resizing one later would leave it with dangling pointers.
    const std::size_t slots = static_cast<std::size_t>(job.querySet.Count());
    run.queries.assign(slots, nullptr);
    run.results.resize(slots);
    run.counters.assign(slots, cQueryCounter());
    const auto pending = static_cast<unsigned>(job.querySet.TakeAllPending(run.queries.data()));
    ASSERT_EQ(pending, 64u);
    run.secondaryDistance = MakeMassSpecDistance(run.settings.secondaryDistanceType.value,
                                                 run.settings, residueBuffer, nullptr, 0.0f);
    // The total is one pass over the queries, so the value reaches 1 after the serial pass and 2
    // after the parallel one.
    cProgress progress(job.progress, static_cast<int>(pending));
    cParallelQuerySearcher searcher(driver.SelectedIndex(), run.queries.data(),
                                    run.results.data(), run.counters.data(), run.queryIds,
                                    run.settings, &progress, &job.abort);
    if (mode == 8) {
      auto* filter =
          dynamic_cast<QEL::Index::PrecursorFilter::cPrecursorFilter*>(driver.SelectedIndex());
      ASSERT_NE(filter, nullptr);
      // The filter's pool gets its distance before the first query runs.
      filter->DistancePool().SetPrototype(*run.secondaryDistance);
      searcher.SearchWithFilter(filter, &job.querySet, &run.combinations);
    }
    // The two filters differ only in the last argument: false computes the scores again, true
    // takes those the precursor filter left.
    const cParallelCandidateFilter rescoring(run, *run.secondaryDistance, false);
    const cParallelCandidateFilter reusing(run, *run.secondaryDistance, true);

    // Reading the answers also empties each query's hits, so the second pass starts from nothing
    // and cannot pass on candidates left by the first.
    const auto answers = [&]() {
      std::vector<std::vector<cCandidate>> all;
      for (unsigned i = 0; i < pending; ++i) {
        all.push_back(app_test::CandidatesOf(*run.queries[i]));
        run.queries[i]->Hits().clear();
      }
      return all;
    };

    // The reference answers: one range over all queries on this thread, the search first because
    // the filter works on the candidates it leaves.
    searcher(tbb::blocked_range<unsigned>(0, pending));
    rescoring(tbb::blocked_range<unsigned>(0, pending));
    const std::vector<std::vector<cCandidate>> serial = answers();
    EXPECT_FLOAT_EQ(job.progress, 1.0f);

    // Worker t takes positions t, t + 8, ...: neighbouring queries run at the same time.
    constexpr unsigned kWorkers = 8;
    // With 64 queries worker 3 takes 3, 11, 19 and so on up to 59, each as a range of one. All
    // workers are joined before this returns, so the filtering starts only when every search has
    // ended.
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
    // The searcher receives a bare pointer, so this vector must live until the search is over. The
    // answers are still read by query position, which keeps them comparable with the serial ones.
    const std::vector<unsigned> order = PrecursorOrder(run.queries.data(), pending);
    searcher.VisitInOrder(order.data());
    work(searcher);
    // In mode 8 the reused scores are compared with the serial pass that rescored, so both ways
    // must give equal candidates.
    work(mode == 8 ? reusing : rescoring);
    const std::vector<std::vector<cCandidate>> parallel = answers();

    EXPECT_TRUE(serial == parallel);
    for (unsigned i = 0; i < pending; ++i) {
      ASSERT_FALSE(serial[i].empty());
      // The copies repeat the four records in order: query 5 is record 1 again and must find the
      // second sequence.
      EXPECT_EQ(serial[i][0].sequence, app_test::kFixtureSequences[i % 4]);
    }
    EXPECT_FLOAT_EQ(job.progress, 2.0f);
    FreeQueryResults(run);
    driver.CloseIndexes();
    testing::internal::GetCapturedStdout();
  }
}

TEST(QueryPhaseOrder, PositionsAscendByPrecursorWithTiesAndNaNInPositionOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 500 stands at 2 and 6, 700 at 4, 900 at 0 and 3, and NaN at 1 and 5, which gives 2, 6, 4, 0,
  // 3, 1, 5. NaN compares false with everything, so a plain less-than would not be a valid sort
  // order here.
  const std::vector<float> precursors = {900.0f, nan, 500.0f, 900.0f, 700.0f, nan, 500.0f};
  // Sized up front, so the addresses collected below stay valid.
  std::vector<cQuerySpectrum> spectra(precursors.size());
  std::vector<cQuerySpectrum*> queries;
  for (std::size_t i = 0; i < precursors.size(); ++i) {
    spectra[i].SetPrecursorMH(precursors[i]);
    queries.push_back(&spectra[i]);
  }
  EXPECT_EQ(PrecursorOrder(queries.data(), static_cast<unsigned>(queries.size())),
            (std::vector<unsigned>{2, 6, 4, 0, 3, 1, 5}));
  EXPECT_TRUE(PrecursorOrder(queries.data(), 0).empty());
}

}  // namespace
