// Reading the bundled MGF run (1120 records) from memory: records parsed, peaks sorted and
// intensities normalised, as the query set's loading pass does.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "massspec/spectrum.h"

namespace {

void BM_ReadBundledMgf(benchmark::State& state) {
  std::ifstream file(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf");
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel("records/s over BSA1.mgf");
}
BENCHMARK(BM_ReadBundledMgf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
