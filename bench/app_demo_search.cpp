// The search program on the bundled demo run: the whole search (setup, search job, close) as a
// user runs it, and the query phase alone, at 1 thread and at all threads, over the demo
// database and over a generated database of a few thousand proteins where the phase has real
// work. Counters: peak RSS of the process so far (MiB), spectra per second of the query phase,
// and the speed-up of all threads over 1 thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/program.h"
#include "app/query_phase.h"
#include "app/search_job.h"
#include "foundation/runtime.h"

namespace {

constexpr int kAllThreads = 0;
// Proteins of the generated database, besides the demo's 119.
constexpr int kGeneratedProteins = 5000;
constexpr int kGeneratedLength = 450;

// Sends standard output to /dev/null for its lifetime: the program reports every step there.
class cSilencedStdout {
 public:
  cSilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    mSaved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~cSilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(mSaved, STDOUT_FILENO);
    close(mSaved);
  }
  cSilencedStdout(const cSilencedStdout&) = delete;
  cSilencedStdout& operator=(const cSilencedStdout&) = delete;

 private:
  int mSaved = -1;
};

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A database of the demo's proteins followed by random ones (fixed seed), in FASTA form.
void WriteGeneratedDatabase(const std::string& path) {
  std::ifstream demo(std::string(KESTRUM_DEMO_DIR) + "/standards.fasta");
  std::ofstream out(path);
  out << demo.rdbuf();
  const char residues[] = "ACDEFGHIKLMNPQRSTVWY";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> residue(0, 19);
  for (int p = 0; p < kGeneratedProteins; ++p) {
    out << ">sp|G" << p << "|GEN" << p << "_RANDOM Generated protein\n";
    for (int i = 0; i < kGeneratedLength; ++i) {
      out << residues[residue(random)];
      if (i % 60 == 59) {
        out << '\n';
      }
    }
    out << '\n';
  }
}

// One database with its index, built on first use in a temporary directory; the settings of
// a search-only run over it.
class cPreparedDatabase {
 public:
  explicit cPreparedDatabase(bool generated) {
    char pattern[] = "/tmp/kestrum-bench-XXXXXX";
    mDirectory = mkdtemp(pattern);
    // The sequential file writes its "temp-seq.txt" into the working directory.
    if (chdir(mDirectory.c_str()) != 0) {
      std::perror("chdir");
    }
    std::string fasta = std::string(KESTRUM_DEMO_DIR) + "/standards.fasta";
    if (generated) {
      fasta = mDirectory + "/generated.fasta";
      WriteGeneratedDatabase(fasta);
    }
    std::ifstream demo(std::string(KESTRUM_DEMO_DIR) + "/demo.settings");
    std::stringstream settings;
    settings << demo.rdbuf() << "\nindexDir=" << mDirectory << "\nfastaSrc=" << fasta
             << "\nmgfFile=" << KESTRUM_DEMO_DIR << "/BSA1.mgf\nsimpleReportFile=\n";
    std::ofstream(mDirectory + "/build.settings") << settings.str() << "createOrSearch=2\n";
    std::ofstream(mDirectory + "/search.settings") << settings.str() << "createOrSearch=0\n";

    // Build (and open) the index once; the benchmarks search it.
    const cSilencedStdout silenced;
    QEL::Start(kAllThreads, /*verbose=*/false);
    {
      cSearchDriver driver;
      driver.LoadSettingsAndOpenIndex(CommandLine("build.settings", kAllThreads));
      driver.CloseIndexes();
    }
    QEL::Terminate(/*verbose=*/false);
  }
  ~cPreparedDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }

  // main's arguments for a run on one of the settings files.
  cCommandLine CommandLine(const char* settings, int threads) {
    mArguments = {"kestrum", mDirectory + "/" + settings, std::to_string(threads)};
    mPointers.clear();
    for (std::string& argument : mArguments) {
      mPointers.push_back(argument.data());
    }
    mPointers.push_back(nullptr);
    cCommandLine commandLine;
    commandLine.argc = 3;
    commandLine.argv = mPointers.data();
    commandLine.threadCount = threads;
    return commandLine;
  }

 private:
  std::string mDirectory;
  std::vector<std::string> mArguments;
  std::vector<char*> mPointers;
};

cPreparedDatabase& Database(bool generated) {
  static cPreparedDatabase demo(false);
  if (!generated) {
    return demo;
  }
  static cPreparedDatabase large(true);
  return large;
}

// Seconds per iteration of the 1-thread runs, by benchmark family, for the speed-up counter.
std::map<std::string, double>& SerialSeconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void ReportSpeedUp(benchmark::State& state, const std::string& family, int threads,
                   double seconds) {
  if (threads == 1) {
    SerialSeconds()[family] = seconds;
  } else if (SerialSeconds().count(family) != 0 && seconds > 0.0) {
    state.counters["speed_up"] = SerialSeconds()[family] / seconds;
  }
}

// The whole demo search, search only, as the program runs it: library start, setup, job 0,
// close, library end.
void BM_DemoSearch(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  cPreparedDatabase& database = Database(false);
  double total = 0.0;
  for (auto _ : state) {
    const cCommandLine commandLine = database.CommandLine("search.settings", threads);
    const auto start = std::chrono::steady_clock::now();
    {
      const cSilencedStdout silenced;
      RunProgram(commandLine.argc, commandLine.argv, MakeSearchRun);
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ReportSpeedUp(state, "demo_search", threads, total / static_cast<double>(state.iterations()));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// The query phase alone: the index queries of every spectrum and the filtering of their
// candidates. The job start (MGF reading and parsing) and release are not timed.
void BM_QueryPhase(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  cPreparedDatabase& database = Database(generated);
  QEL::Start(threads, /*verbose=*/false);
  {
    cSearchDriver driver;
    {
      const cSilencedStdout silenced;
      driver.LoadSettingsAndOpenIndex(database.CommandLine("search.settings", threads));
    }
    std::int64_t spectra = 0;
    double total = 0.0;
    for (auto _ : state) {
      state.PauseTiming();
      {
        const cSilencedStdout silenced;
        cJobRun run(driver.Job(0));
        StartSearchJob(run);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool finished = RunQueryPhase(run, *driver.SelectedIndex(),
                                            *driver.SelectedMetadata());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        benchmark::DoNotOptimize(finished);
        spectra += run.spectraCount;
        FreeQueryResults(run);
      }
      state.ResumeTiming();
    }
    state.counters["spectra_per_s"] =
        benchmark::Counter(static_cast<double>(spectra), benchmark::Counter::kIsRate);
    state.counters["peptides"] = driver.Job(0).settings.peptidesCount.value;
    ReportSpeedUp(state, generated ? "query_phase_generated" : "query_phase_demo", threads,
                  total / static_cast<double>(state.iterations()));
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    const cSilencedStdout silenced;
    driver.CloseIndexes();
  }
  QEL::Terminate(/*verbose=*/false);
}

}  // namespace

// Thread count 0: every core.
BENCHMARK(BM_DemoSearch)->ArgName("threads")->Arg(1)->Arg(kAllThreads)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryPhase)
    ->ArgNames({"generated", "threads"})
    ->Args({0, 1})
    ->Args({0, kAllThreads})
    ->Args({1, 1})
    ->Args({1, kAllThreads})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
