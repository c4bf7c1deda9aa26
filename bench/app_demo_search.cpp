// The search program on the bundled demo run: the whole search (setup, search job, close) as a
// user runs it, and the query phase alone, at 1 thread and at all threads, over the demo
// database and over a generated database of a few thousand proteins where the phase has real
// work. Counters: peak RSS of the process so far (MiB), spectra per second of the query phase,
// the speed-up of all threads over 1 thread, and for the query phase its processor time
// (cpu_ms, all threads) and the cores it kept busy (busy_cores: processor over wall time).
// BM_MachineReference gives the speed-up the machine itself offers in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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
// The demo spectra this many times over, for a query phase long enough that the few
// milliseconds the scheduler's workers may take to start on a virtual machine (measured up to
// 8 ms after a serial stretch) are not most of it.
constexpr int kSpectraRepeats = 4;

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

// Processor seconds (user and system) of every thread of the process so far.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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
    // The relative output names of the demo settings land there.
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
    {
      std::ifstream spectra(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf");
      std::stringstream text;
      text << spectra.rdbuf();
      std::ofstream repeated(mDirectory + "/repeated.mgf");
      for (int r = 0; r < kSpectraRepeats; ++r) {
        repeated << text.str() << "\n";
      }
    }
    std::ofstream(mDirectory + "/search-repeated.settings")
        << settings.str() << "mgfFile=" << mDirectory << "/repeated.mgf\ncreateOrSearch=0\n";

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
  const bool repeated = state.range(1) != 1;
  const int threads = static_cast<int>(state.range(2));
  cPreparedDatabase& database = Database(generated);
  QEL::Start(threads, /*verbose=*/false);
  {
    cSearchDriver driver;
    {
      const cSilencedStdout silenced;
      driver.LoadSettingsAndOpenIndex(database.CommandLine(
          repeated ? "search-repeated.settings" : "search.settings", threads));
    }
    std::int64_t spectra = 0;
    double total = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
      state.PauseTiming();
      {
        const cSilencedStdout silenced;
        cJobRun run(driver.Job(0));
        StartSearchJob(run);
        state.ResumeTiming();
        const double cpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const bool finished = RunQueryPhase(run, *driver.SelectedIndex(),
                                            *driver.SelectedMetadata());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += ProcessCpuSeconds() - cpuStart;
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
    // Processor time of the phase over its wall time: the cores it kept busy. On a machine
    // shared with other work, fewer than the threads; the processor milliseconds per phase,
    // set against the 1-thread run's, show what the parallel run costs in extra work.
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = 1000.0 * cpu / iterations;
    state.counters["busy_cores"] = total > 0.0 ? cpu / total : 0.0;
    ReportSpeedUp(state,
                  std::string(generated ? "query_phase_generated" : "query_phase_demo") +
                      (repeated ? "_repeated" : ""),
                  threads, total / static_cast<double>(state.iterations()));
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    const cSilencedStdout silenced;
    driver.CloseIndexes();
  }
  QEL::Terminate(/*verbose=*/false);
}

// The machine's own parallel speed-up, for comparison: as many tasks as the query phase has
// spectra, each pure arithmetic on its own registers (nothing shared, no memory traffic), at 1
// and at all threads under the same scheduler set-up. On a machine shared with other work this
// is what any phase can expect.
void BM_MachineReference(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr unsigned kTasks = 1120;
  QEL::Start(threads, /*verbose=*/false);
  double total = 0.0;
  double cpu = 0.0;
  for (auto _ : state) {
    const double cpuStart = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    tbb::parallel_for(tbb::blocked_range<unsigned>(0, kTasks, 1),
                      [](const tbb::blocked_range<unsigned>& range) {
                        for (unsigned t = range.begin(); t != range.end(); ++t) {
                          std::uint64_t a = t;
                          std::uint64_t b = ~a;
                          for (int i = 0; i < 20000; ++i) {
                            a = a * 6364136223846793005ULL + 1442695040888963407ULL;
                            b = (b ^ a) * 0x9E3779B97F4A7C15ULL;
                          }
                          benchmark::DoNotOptimize(a + b);
                        }
                      });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuSeconds() - cpuStart;
  }
  ReportSpeedUp(state, "machine_reference", threads,
                total / static_cast<double>(state.iterations()));
  state.counters["busy_cores"] = total > 0.0 ? cpu / total : 0.0;
  QEL::Terminate(/*verbose=*/false);
}

}  // namespace

// Thread count 0: every core.
BENCHMARK(BM_DemoSearch)->ArgName("threads")->Arg(1)->Arg(kAllThreads)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryPhase)
    ->ArgNames({"generated", "spectra_x", "threads"})
    ->Args({0, 1, 1})
    ->Args({0, 1, kAllThreads})
    ->Args({1, 1, 1})
    ->Args({1, 1, 2})
    ->Args({1, 1, 4})
    ->Args({1, 1, 8})
    ->Args({1, 1, kAllThreads})
    ->Args({1, kSpectraRepeats, 1})
    ->Args({1, kSpectraRepeats, kAllThreads})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineReference)->ArgName("threads")->Arg(1)->Arg(kAllThreads)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
