// Reading MGF text from memory: the bundled run (1120 records) thirty times over with titles
// made unique, about 108 MB, as a large run of an instrument gives it.
//   BM_ReadMgfRecords  the record reader alone (peaks parsed, sorted, normalised), one thread;
//   BM_LoadMgf         the query set's whole load with the demo's peak selection, at 1 thread
//                      and on every core: the "parse MGF" step of a search.
// bytes_per_second is MGF text per wall second; per_core divides it by the threads used.

#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <string>

#include "bench/generated_database.h"
#include "foundation/runtime.h"
#include "massspec/modification.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"

namespace {

constexpr int kCopies = 30;

// The bundled run kCopies times, each copy's titles prefixed "r<copy>."; empty when the
// bundled file is missing.
const std::string& LargeRun() {
  static const std::string text = [] {
    const std::string one = bench_support::ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf");
    std::string all;
    if (one.empty()) {
      return all;
    }
    all.reserve(kCopies * (one.size() + one.size() / 100));
    for (int copy = 0; copy < kCopies; ++copy) {
      const std::string prefix = "TITLE=r" + std::to_string(copy) + ".";
      for (std::size_t begin = 0; begin < one.size();) {
        const std::size_t title = one.find("TITLE=", begin);
        const std::size_t end = title == std::string::npos ? one.size() : title;
        all.append(one, begin, end - begin);
        if (title == std::string::npos) {
          break;
        }
        all += prefix;
        begin = title + 6;
      }
    }
    return all;
  }();
  return text;
}

void CountBytes(benchmark::State& state, std::size_t bytes, int threads) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["per_core"] =
      benchmark::Counter(total / threads, benchmark::Counter::kIsRate,
                         benchmark::Counter::OneK::kIs1024);
}

void BM_ReadMgfRecords(benchmark::State& state) {
  const std::string& text = LargeRun();
  if (text.empty()) {
    state.SkipWithError("BSA1.mgf not found");
    return;
  }
  std::int64_t records = 0;
  for (auto _ : state) {
    cQuerySpectrum spectrum;
    std::size_t cursor = 0;
    while (spectrum.ReadMgfRecord(text, cursor, true)) {
      ++records;
    }
    benchmark::DoNotOptimize(spectrum);
  }
  state.SetItemsProcessed(records);
  CountBytes(state, text.size(), 1);
}
BENCHMARK(BM_ReadMgfRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

// The demo's spectrum settings (examples/demo/demo.settings).
void SetDemoSpectrumLimits(spectrometrySettings& settings) {
  settings.peakSelectionHeuristic.value = 1;
  settings.peaksInWindow.value = 12;
  settings.peakSelectionWindow.value = 100.0f;
  settings.maxQueryPeaks.value = 100;
  settings.minPeaks.value = 10;
  settings.minPeakMass.value = 200.0f;
  settings.maxPeakMass.value = 2000.0f;
}

// Argument: threads, 0 for every core.
void BM_LoadMgf(benchmark::State& state) {
  const std::string& text = LargeRun();
  if (text.empty()) {
    state.SkipWithError("BSA1.mgf not found");
    return;
  }
  const int threads =
      state.range(0) > 0 ? static_cast<int>(state.range(0)) : QEL::AvailableThreadCount();
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(threads));
  spectrometrySettings settings;
  SetDemoSpectrumLimits(settings);
  const QEL::cArray<cModificationTable> combinations;
  std::int64_t spectra = 0;
  for (auto _ : state) {
    cQuerySet set;
    spectra += set.LoadMgf(text, settings, combinations, -1, 0).slots;
    state.PauseTiming();
    set.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(spectra);
  state.SetLabel(std::to_string(threads) + " threads");
  CountBytes(state, text.size(), threads);
}
BENCHMARK(BM_LoadMgf)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
