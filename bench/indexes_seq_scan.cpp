// The sequential file on a generated database of over two million peptides (40000 random
// tryptic proteins of 300 residues, one missed cleavage), held entirely in its block cache, with
// blocks of 8192 bytes (409 peptides, the usual setting) and of 65536 bytes:
//
//   BM_Build            peptides indexed per second (digestion, insertion, writing the blocks)
//   BM_kNN              k = 20 queries per second, the bundled real spectra (BSA1.mgf) under
//                       the angle distance, at 1 thread and at every core (one query per call,
//                       queries in parallel as the search runs them); window 10 ppm (the
//                       realistic case: about 70 distances per query, the rest of the scan a
//                       search of each block's mass order) or 0.5 Da (about 1300 distances
//                       per query)
//   BM_kNNBatches       the same queries 8 per call (kNNQueries, as the query phase sends
//                       them): each block is taken once per batch
//   BM_ParallelkNN      one query at a time split over every core
//   BM_MemoryRead       the machine's streaming read bandwidth, the bound of a plain scan
//
// Bytes scanned: every query considers every stored peptide. scan_B/s is the rate at which a
// plain scan would have to read the 4-byte rough masses to keep up, index_B/s the 20-byte
// entries they stand for; a block held in the cache is searched through its mass order and
// reads only a few cache lines per query, so both can exceed the memory bandwidth.

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "foundation/results.h"
#include "indexes/seq_index.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

#include "generated_database.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;

constexpr int kProteins = 40000;
constexpr int kProteinLength = 300;
constexpr std::uint32_t kK = 20;

// The database, the settings and the queries, shared by the indexes.
struct cWorkload {
  spectrometrySettings settings;
  cFastaSource source;
  std::string directory;
  std::unique_ptr<QEL::Index::iDistance> distance;
  std::vector<cDescriptorObject> queries;
};

struct cBenchIndex {
  std::unique_ptr<cSeqIndexMetadata> metadata;
  std::unique_ptr<cSeqIndex> index;
  std::uint64_t peptides = 0;
  double buildSeconds = 0.0;
};

cWorkload& Workload() {
  static cWorkload* workload = [] {
    auto* w = new cWorkload();
    spectrometrySettings& s = w->settings;
    w->distance =
        bench_support::LoadGeneratedDatabase(s, w->source, kProteins, kProteinLength);

    w->directory = bench_support::MakeScratchDirectory();

    cQuerySet set;
    set.LoadMgf(bench_support::ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf"), s, {}, -1,
                0);
    for (int i = 0; i < set.Count(); ++i) {
      w->queries.emplace_back();
      set.Peek(static_cast<std::uint32_t>(i))->ToDescriptor(w->queries.back(), 500000000 + i);
    }
    return w;
  }();
  return *workload;
}

// The index of the given block size, built on first use (and timed), then opened read-only.
cBenchIndex& Index(std::uint32_t blockSize) {
  static std::map<std::uint32_t, std::unique_ptr<cBenchIndex>> indexes;
  std::unique_ptr<cBenchIndex>& slot = indexes[blockSize];
  if (slot) {
    return *slot;
  }
  cWorkload& w = Workload();
  slot = std::make_unique<cBenchIndex>();
  cBenchIndex& b = *slot;
  b.metadata = std::make_unique<cSeqIndexMetadata>();
  b.index = std::make_unique<cSeqIndex>();
  if (!b.metadata->SetParameters(blockSize, {20, 3})) {
    std::abort();
  }
  b.metadata->SetResidues(w.source.GetResidues(), w.source.GetResidueCount());
  const std::string name = "bench" + std::to_string(blockSize);
  const QEL::cString path((w.directory + "/" + name + ".mseq").c_str());
  const std::uint64_t cacheBytes = std::uint64_t{1} << 30;
  w.source.Rewind(&w.settings);

  const auto start = std::chrono::steady_clock::now();
  bench_support::Quietly([&] {
    const std::string directories = w.directory + "," + w.directory + "," + w.directory;
    if (!b.index->Create(QEL::cString(name.c_str()), QEL::cString(directories.c_str()),
                         QEL::cString(cSeqIndex::kExtensions), b.metadata.get()) ||
        !b.index->Open(path, cacheBytes, b.metadata.get(), false, true) ||
        !b.index->SetQueryDistance(*w.distance) ||
        b.index->InsertFromSource(&w.source, 0, 0) != 0) {
      std::abort();
    }
    b.index->Close();
  });
  b.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!b.index->Open(path, cacheBytes, b.metadata.get(), true, true)) {
    std::abort();
  }
  b.peptides = b.index->EntryCount();
  return b;
}

void SetWindow(cWorkload& w, std::int64_t window) {
  if (window == 0) {
    w.settings.precursorUnits.value = 0;
    w.settings.precursorMassTolerance.value = 10.0f;
  } else {
    w.settings.precursorUnits.value = 1;
    w.settings.precursorMassTolerance.value = 0.5f;
  }
}

// queriesPerIteration: the queries one iteration answers.
void ReportScan(benchmark::State& state, const cBenchIndex& b, std::uint64_t computed,
                std::uint32_t queriesPerIteration = 1) {
  const double queries = static_cast<double>(state.iterations()) * queriesPerIteration;
  const double entries = queries * static_cast<double>(b.peptides);
  state.SetItemsProcessed(static_cast<std::int64_t>(queries));
  state.counters["scan_B/s"] = benchmark::Counter(entries * 4, benchmark::Counter::kIsRate);
  state.counters["index_B/s"] = benchmark::Counter(entries * 20, benchmark::Counter::kIsRate);
  state.counters["distances/query"] =
      benchmark::Counter(static_cast<double>(computed) / queriesPerIteration,
                         benchmark::Counter::kAvgIterations);
  state.counters["peptides"] =
      benchmark::Counter(static_cast<double>(b.peptides), benchmark::Counter::kAvgThreads);
  state.SetLabel(std::string(state.range(0) == 0 ? "10 ppm" : "0.5 Da") + ", blocks of " +
                 std::to_string(state.range(1)) + " B");
}

void BM_Build(benchmark::State& state) {
  const cBenchIndex& b = Index(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.SetIterationTime(b.buildSeconds);
  }
  state.counters["peptides/s"] = static_cast<double>(b.peptides) / b.buildSeconds;
  state.counters["peptides"] = static_cast<double>(b.peptides);
  state.counters["blocks"] = static_cast<double>(b.metadata->BlockCount());
}
BENCHMARK(BM_Build)->Arg(8192)->Arg(65536)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// One kNN query per iteration; every thread walks the spectra from its own offset.
void BM_kNN(benchmark::State& state) {
  cWorkload& w = Workload();
  cBenchIndex& b = Index(static_cast<std::uint32_t>(state.range(1)));
  if (state.thread_index() == 0) {
    SetWindow(w, state.range(0));
  }
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % w.queries.size();
  cResultList result;
  std::uint64_t computed = 0;
  for (auto _ : state) {
    computed += b.index->kNNQuery(&w.queries[next], kK, &result);
    if (++next == w.queries.size()) {
      next = 0;
    }
  }
  ReportScan(state, b, computed);
}
const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
BENCHMARK(BM_kNN)
    ->ArgsProduct({{0, 1}, {8192, 65536}})
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// kBatch queries per iteration through kNNQueries; items are queries.
void BM_kNNBatches(benchmark::State& state) {
  constexpr std::uint32_t kBatch = 8;
  cWorkload& w = Workload();
  cBenchIndex& b = Index(static_cast<std::uint32_t>(state.range(1)));
  if (state.thread_index() == 0) {
    SetWindow(w, state.range(0));
  }
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % w.queries.size();
  std::vector<cResultList> results(kBatch);
  std::vector<cResultList*> resultPointers;
  for (cResultList& result : results) {
    resultPointers.push_back(&result);
  }
  std::vector<const cDescriptorObject*> queries(kBatch);
  std::vector<std::uint32_t> counts(kBatch);
  std::uint64_t computed = 0;
  for (auto _ : state) {
    for (std::uint32_t j = 0; j < kBatch; ++j) {
      queries[j] = &w.queries[next];
      if (++next == w.queries.size()) {
        next = 0;
      }
    }
    b.index->kNNQueries(queries.data(), kBatch, kK, resultPointers.data(), counts.data());
    for (const std::uint32_t count : counts) {
      computed += count;
    }
  }
  ReportScan(state, b, computed, kBatch);
}
BENCHMARK(BM_kNNBatches)
    ->ArgsProduct({{0}, {8192, 65536}})
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ParallelkNN(benchmark::State& state) {
  cWorkload& w = Workload();
  cBenchIndex& b = Index(static_cast<std::uint32_t>(state.range(1)));
  SetWindow(w, state.range(0));
  std::size_t next = 0;
  cResultList result;
  std::uint64_t computed = 0;
  for (auto _ : state) {
    computed += b.index->ParallelkNNQuery(&w.queries[next], kK, &result, kCores);
    if (++next == w.queries.size()) {
      next = 0;
    }
  }
  ReportScan(state, b, computed);
}
BENCHMARK(BM_ParallelkNN)
    ->Args({0, 8192})
    ->Args({0, 65536})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Sums 256 MiB of doubles with the given number of threads.
void BM_MemoryRead(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  static const std::vector<double> data(std::size_t{32} << 20, 1.0);
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    const double sum = arena.execute([&] {
      return tbb::parallel_reduce(
          tbb::blocked_range<std::size_t>(0, data.size(), 1 << 16), 0.0,
          [&](const tbb::blocked_range<std::size_t>& range, double partial) {
            return std::accumulate(data.begin() + range.begin(), data.begin() + range.end(),
                                   partial);
          },
          [](double a, double b) { return a + b; });
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size() * 8));
}
BENCHMARK(BM_MemoryRead)->Arg(1)->Arg(kCores)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
