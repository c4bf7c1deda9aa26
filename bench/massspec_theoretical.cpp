// Theoretical spectra generated per second, per ion type: the innermost work of every distance
// computation. Peptides of 7 to 30 residues from a random database; one descriptor reused
// throughout, as a distance reuses its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "massspec/theoretical_spectrum.h"

namespace {

// Each peptide is a pair of positions into residues, not text of its own, so the two members are
// only meaningful together.
struct cWorkload {
  std::string residues;
  std::vector<QEL::Index::cDescriptorObject> peptides;
};

const cWorkload& Workload() {
  static const cWorkload workload = [] {
    cWorkload w;
    // The standard fixes the output of mt19937_64 for a given seed, and the code takes plain
    // remainders rather than library distributions, so the workload is the same on every platform.
    std::mt19937_64 random(42);
    const std::string letters = "ACDEFGHIKLMNPQRSTVWY";
    w.residues.resize(1 << 20);
    for (char& r : w.residues) {
      r = letters[random() % letters.size()];
    }
    for (int i = 0; i < 4096; ++i) {
      // The remainder is 0 to 23, giving lengths 7 to 30. Since begin stays below size - length,
      // the inclusive last position is inside the buffer: for length 7, begin is at most 1048568
      // and the range ends by 1048574.
      const std::uint64_t length = 7 + random() % 24;
      const std::uint64_t begin = random() % (w.residues.size() - length);
      const std::uint64_t payload[2] = {begin, begin + length - 1};
      w.peptides.emplace_back(i, payload, static_cast<std::uint32_t>(sizeof payload));
    }
    return w;
  }();
  return workload;
}

void BM_GenerateSpectrum(benchmark::State& state) {
  // Fetched ahead of the timed loop, so building the workload on first use is not measured.
  const cWorkload& w = Workload();
  const int ionTypes = static_cast<int>(state.range(0));
  cTheoreticalSpectrumDescriptor spectrum;
  std::size_t i = 0;
  std::uint64_t ions = 0;
  for (auto _ : state) {
    const double mh = spectrum.GenerateSpectrum(w.peptides[i], ionTypes, w.residues.data(), nullptr,
                                                100.0f, 3000.0f);
    benchmark::DoNotOptimize(mh);
    ions += spectrum.GetPeakCount();
    i = (i + 1) % w.peptides.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["ions/spectrum"] =
      static_cast<double>(ions) / static_cast<double>(state.iterations());
  state.SetLabel("spectra/s; ionTypes " + std::to_string(ionTypes));
}
BENCHMARK(BM_GenerateSpectrum)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(7)->Arg(8);

// With per-position deltas, as the modified-variant scoring calls it.
void BM_GenerateSpectrumWithDeltas(benchmark::State& state) {
  const cWorkload& w = Workload();
  // The longest peptide has 30 residues, so 32 entries cover every position. The remaining
  // arguments match the run above with ionTypes 2, which makes the two rates comparable.
  std::vector<float> deltas(32, 0.0f);
  deltas[2] = 15.9949f;
  cTheoreticalSpectrumDescriptor spectrum;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(spectrum.GenerateSpectrum(w.peptides[i], 2, w.residues.data(),
                                                       deltas.data(), 100.0f, 3000.0f));
    i = (i + 1) % w.peptides.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel("spectra/s; ionTypes 2");
}
BENCHMARK(BM_GenerateSpectrumWithDeltas);

}  // namespace

BENCHMARK_MAIN();
