// Throughput of the two heaviest generic distances: the Earth Mover's Distance (transportation
// simplex) by signature size, and banded dynamic time warping by series length and band.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "distances/dtw_distance.h"
#include "distances/earth_movers_distance.h"

namespace {

using QEL::Index::cDescriptorObject;

// n features of weight 1..9 at random 7-D positions in [0, 100).
cDescriptorObject Signature(std::mt19937& random, int n) {
  std::uniform_real_distribution<float> position(0, 100);
  std::uniform_int_distribution<int> weight(1, 9);
  // The layout is a header of feature count and dimension, then eight floats per feature, its
  // weight before its seven coordinates. For n = 10 that is 2 + 10 * 8 = 82 floats, or 328 bytes.
  std::vector<float> values = {static_cast<float>(n), 7.0f};
  for (int i = 0; i < n; ++i) {
    values.push_back(static_cast<float>(weight(random)));
    for (int k = 0; k < 7; ++k) values.push_back(position(random));
  }
  return cDescriptorObject(0, values.data(), static_cast<std::uint32_t>(values.size() * 4));
}

void BM_EarthMoversDistance(benchmark::State& state) {
  // The fixed seed repeats the inputs from run to run. Both signatures draw from this one
  // generator in turn, so b differs from a.
  std::mt19937 random(1);
  const int n = static_cast<int>(state.range(0));
  const cDescriptorObject a = Signature(random, n);
  const cDescriptorObject b = Signature(random, n);
  QEL::Index::cEarthMoversDistance emd;
  for (auto _ : state) {
    benchmark::DoNotOptimize(emd.Compute(a, b));
  }
  state.counters["features"] = n;
  state.counters["distances/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EarthMoversDistance)->Arg(10)->Arg(40)->Arg(120);

// Each value adds a standard normal step to the one before, the first already one step from 0.
// Unlike a signature, the series carries no header, just its samples.
cDescriptorObject RandomWalk(std::mt19937& random, int length) {
  std::normal_distribution<float> step(0, 1);
  std::vector<float> values(length);
  float value = 0;
  for (float& v : values) v = value += step(random);
  return cDescriptorObject(0, values.data(), static_cast<std::uint32_t>(values.size() * 4));
}

void BM_DynamicTimeWarping(benchmark::State& state) {
  std::mt19937 random(2);
  const int length = static_cast<int>(state.range(0));
  const cDescriptorObject a = RandomWalk(random, length);
  const cDescriptorObject b = RandomWalk(random, length);
  QEL::Index::cDTW<float, double>::cOptions options;
  options.mWindow = static_cast<std::int32_t>(state.range(1));
  // The configured object is a temporary that ends with this statement, so the loop runs on its
  // clone.
  auto dtw = QEL::Index::cDTW<float, double>(options).Clone();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dtw->Compute(a, b));
  }
  // Nominal work is the full band width at every position, its clipped ends included: length 1000
  // and band 10 count 1000 * 21 = 21000 cells per distance.
  state.counters["cells/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * length * (2 * state.range(1) + 1),
      benchmark::Counter::kIsRate);
}
// Each pair is length, then band; successive cases raise one of them tenfold.
BENCHMARK(BM_DynamicTimeWarping)->Args({1000, 10})->Args({1000, 100})->Args({10000, 100});

}  // namespace

BENCHMARK_MAIN();
