// The pivot table against the sequential scan on a generated database (6000 random tryptic
// proteins of 300 residues, one missed cleavage: about 350 thousand peptides), both held in their
// block caches, queried with the bundled real spectra (BSA1.mgf), k = 20, under three primary
// distances (the first argument of every benchmark):
//
//   0  parameterized Hausdorff (distanceType 0), modifier weight 0: close to a metric
//   1  parameterized Hausdorff, modifier weight -1 (convex: spreads the distances apart, at the
//      price of triangle violations)
//   2  angle (distanceType 1), which applies no modifier: its distances from a spectrum to
//      nearly every peptide lie close to 1, and the pivot bounds exclude almost nothing
//
//   BM_Build          peptides indexed per second by batch loading on every core (10 and 30
//                     pivots; the pivot distances are the cost)
//   BM_PivotkNN       queries per second at 1 thread and at every core (one query per call,
//                     queries in parallel as the search runs them); at 1 thread also the
//                     distances computed per query (the pivots included) and the fraction of the
//                     full scan's they save
//   BM_ScankNN        the sequential scan of the same peptides with a window that lets every
//                     peptide through (what the pivot table is compared with: it applies no
//                     precursor window), and with the 10 ppm window the search usually runs
//   BM_Recall         the share of the pivot table's 20 results that are as near as the full
//                     scan's 20th (equal distances count: the angle's distances tie often): the
//                     bounds hold for a metric only, and every neighbour the table misses is one
//                     whose pivot bound exceeds its true distance (a triangle violation)
//
// The pivots are drawn as the builder draws them (minimum distance 0.1) but from a fixed seed,
// so that every run measures the same tables.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_database.h"
#include "distances/sp_modifier.h"
#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "foundation/random.h"
#include "foundation/results.h"
#include "indexes/pivot_table.h"
#include "indexes/seq_index.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/pivot_sampling.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using QEL::Index::PivotTable::cPivotTable;
using QEL::Index::PivotTable::cPivotTableMetadata;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;

constexpr int kProteins = 6000;
constexpr int kProteinLength = 300;
constexpr std::uint32_t kK = 20;
constexpr std::int32_t kBatch = 20000;
const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

struct cDistanceCase {
  int mType;
  float mWeight;
  const char* mName;
};
const cDistanceCase kDistances[] = {
    {0, 0.0f, "Hausdorff"}, {0, -1.0f, "Hausdorff, convex"}, {1, 0.0f, "angle"}};

struct cWorkload {
  spectrometrySettings settings;
  cFastaSource source;
  std::string directory;
  // One per distance case, initialised, with its modifier.
  std::vector<std::unique_ptr<QEL::Index::iDistance>> distances;
  std::vector<cDescriptorObject> queries;
};

cWorkload& Workload() {
  static cWorkload* workload = [] {
    auto* w = new cWorkload();
    spectrometrySettings& s = w->settings;
    // The generated run (LP points at s); the angle distance it returns is made again below.
    bench_support::LoadGeneratedDatabase(s, w->source, kProteins, kProteinLength);
    s.indexOfRoot.value = 2;
    s.invertedIndexOfRoot.value = 0.5f;
    s.powPrecision.value = 10;
    s.pivotsSampleSize.value = 5000;
    s.minPivotsDistances.value = 0.1f;
    for (const cDistanceCase& c : kDistances) {
      w->distances.push_back(
          QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(c.mType)));
      const QEL::Index::TriGen::cFractionalPowerModifier modifier(c.mWeight);
      static_cast<cMassSpecDistance&>(*w->distances.back()).Init(s, residueBuffer, &modifier, 0.5f);
    }

    w->directory = bench_support::MakeScratchDirectory();
    cQuerySet set;
    set.LoadMgf(bench_support::ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf"), s, {}, -1, 0);
    for (int i = 0; i < set.Count(); ++i) {
      w->queries.emplace_back();
      set.Peek(static_cast<std::uint32_t>(i))->ToDescriptor(w->queries.back(), 500000000 + i);
    }
    return w;
  }();
  return *workload;
}

const std::string& Directories(cWorkload& w) {
  static const std::string list = w.directory + "," + w.directory + "," + w.directory;
  return list;
}

struct cPivotBench {
  std::unique_ptr<cPivotTableMetadata> metadata;
  std::unique_ptr<cPivotTable> table;
  double buildSeconds = 0.0;
};

// The table of p pivots under distance case c, built on first use (and timed), then opened
// read-only.
cPivotBench& Table(std::int64_t c, std::uint32_t p) {
  static std::map<std::pair<std::int64_t, std::uint32_t>, std::unique_ptr<cPivotBench>> tables;
  std::unique_ptr<cPivotBench>& slot = tables[{c, p}];
  if (slot) {
    return *slot;
  }
  cWorkload& w = Workload();
  QEL::Index::iDistance& distance = *w.distances[static_cast<std::size_t>(c)];
  slot = std::make_unique<cPivotBench>();
  cPivotBench& b = *slot;
  b.metadata = std::make_unique<cPivotTableMetadata>();
  b.table = std::make_unique<cPivotTable>();
  const std::uint32_t blockSize = p * 40000 + 100000;
  const std::string name = "pivots" + std::to_string(c) + "-" + std::to_string(p);
  const QEL::cString path((w.directory + "/" + name + ".mPT").c_str());
  const std::uint64_t cacheBytes = std::uint64_t{4} << 30;

  std::vector<cDescriptorObject> pivots;
  bench_support::Quietly([&] {
    w.source.Rewind(&w.settings);
    std::vector<cDescriptorObject> sample(
        static_cast<std::size_t>(w.settings.pivotsSampleSize.value));
    for (cDescriptorObject& peptide : sample) {
      w.source.GetNext(&peptide);
    }
    w.source.Rewind(&w.settings);
    QEL::cUniformRandomGenerator random(7);
    float minimum = w.settings.minPivotsDistances.value;
    ChoosePivots(sample, p, distance, random, minimum, pivots);
  });
  if (!b.metadata->Set(blockSize, {20, 3}, distance, pivots.data(), p, 1.0, 0)) {
    std::abort();
  }
  b.metadata->SetResidues(w.source.GetResidues(), w.source.GetResidueCount());
  b.metadata->ComputePivotDistanceMatrix();

  const auto start = std::chrono::steady_clock::now();
  bench_support::Quietly([&] {
    std::vector<cDescriptorObject> objects(kBatch);
    std::vector<std::vector<double>> distances(kBatch);
    if (!b.table->Create(QEL::cString(name.c_str()), QEL::cString(Directories(w).c_str()),
                         QEL::cString(cPivotTable::kExtensions), b.metadata.get()) ||
        !b.table->Open(path, cacheBytes, b.metadata.get(), false, true) ||
        b.table->BulkLoad(&w.source, objects, distances, kBatch, static_cast<std::uint32_t>(kCores),
                          0) != 0) {
      std::abort();
    }
    b.table->Close();
  });
  b.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!b.table->Open(path, cacheBytes, b.metadata.get(), true, true)) {
    std::abort();
  }
  return b;
}

struct cScanBench {
  std::unique_ptr<cSeqIndexMetadata> metadata;
  std::unique_ptr<cSeqIndex> index;
};

// The sequential scan, built once, with the query distance of case c.
cScanBench& Scan(std::int64_t c) {
  static cScanBench* scan = [] {
    cWorkload& w = Workload();
    auto* b = new cScanBench();
    b->metadata = std::make_unique<cSeqIndexMetadata>();
    b->index = std::make_unique<cSeqIndex>();
    if (!b->metadata->SetParameters(65536, {20, 3})) {
      std::abort();
    }
    b->metadata->SetResidues(w.source.GetResidues(), w.source.GetResidueCount());
    const QEL::cString path((w.directory + "/scan.mseq").c_str());
    w.source.Rewind(&w.settings);
    bench_support::Quietly([&] {
      if (!b->index->Create(QEL::cString("scan"), QEL::cString(Directories(w).c_str()),
                            QEL::cString(cSeqIndex::kExtensions), b->metadata.get()) ||
          !b->index->Open(path, std::uint64_t{1} << 30, b->metadata.get(), false, true) ||
          !b->index->SetQueryDistance(*w.distances[0]) ||
          b->index->InsertFromSource(&w.source, 0, 0) != 0) {
        std::abort();
      }
      b->index->Close();
    });
    if (!b->index->Open(path, std::uint64_t{1} << 30, b->metadata.get(), true, true)) {
      std::abort();
    }
    return b;
  }();
  static std::int64_t current = -1;
  if (current != c) {
    // Between benchmarks: no query runs.
    if (!scan->index->SetQueryDistance(*Workload().distances[static_cast<std::size_t>(c)])) {
      std::abort();
    }
    current = c;
  }
  return *scan;
}

std::string Label(benchmark::State& state, const std::string& what) {
  return std::string(kDistances[state.range(0)].mName) + ", " + what;
}

// window 0: every peptide; 1: 10 ppm.
void SetWindow(cWorkload& w, std::int64_t window) {
  w.settings.precursorUnits.value = window == 0 ? 1 : 0;
  w.settings.precursorMassTolerance.value = window == 0 ? 1.0e9f : 10.0f;
}

void Report(benchmark::State& state, std::uint64_t computed, std::uint64_t peptides) {
  state.SetItemsProcessed(state.iterations());
  const double perQuery = static_cast<double>(computed) / static_cast<double>(state.iterations());
  state.counters["distances/query"] = perQuery;
  state.counters["saved"] = 1.0 - perQuery / static_cast<double>(peptides);
  state.counters["peptides"] = static_cast<double>(peptides);
}

const std::vector<std::vector<std::int64_t>> kTables = {{0, 1, 2}, {10, 30}};

void BM_Build(benchmark::State& state) {
  const cPivotBench& b = Table(state.range(0), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    state.SetIterationTime(b.buildSeconds);
  }
  const auto peptides = static_cast<double>(b.table->EntryCount());
  state.counters["peptides/s"] = peptides / b.buildSeconds;
  state.counters["peptides"] = peptides;
  state.counters["blocks"] = static_cast<double>(b.metadata->BlockCount());
  state.SetLabel(Label(state, std::to_string(state.range(1)) + " pivots"));
}
BENCHMARK(BM_Build)->ArgsProduct(kTables)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// One query per iteration; every thread walks the spectra from its own offset. The metadata's
// counter is shared by the threads: the distances per query are reported at 1 thread.
void BM_PivotkNN(benchmark::State& state) {
  cWorkload& w = Workload();
  cPivotBench& b = Table(state.range(0), static_cast<std::uint32_t>(state.range(1)));
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % w.queries.size();
  cResultList result;
  const std::uint64_t before = b.metadata->DistanceComputations();
  for (auto _ : state) {
    b.table->kNNQuery(&w.queries[next], kK, &result);
    if (++next == w.queries.size()) {
      next = 0;
    }
  }
  const std::uint64_t computed =
      state.threads() == 1 ? b.metadata->DistanceComputations() - before : 0;
  if (state.threads() == 1) {
    Report(state, computed, b.table->EntryCount());
  } else {
    state.SetItemsProcessed(state.iterations());
  }
  state.SetLabel(Label(state, std::to_string(state.range(1)) + " pivots"));
}
BENCHMARK(BM_PivotkNN)
    ->ArgsProduct(kTables)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ScankNN(benchmark::State& state) {
  cWorkload& w = Workload();
  cScanBench& b = Scan(state.range(0));
  if (state.thread_index() == 0) {
    SetWindow(w, state.range(1));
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
  if (state.threads() == 1) {
    Report(state, computed, b.index->EntryCount());
  } else {
    state.SetItemsProcessed(state.iterations());
  }
  state.SetLabel(Label(state, state.range(1) == 0 ? "every peptide" : "10 ppm window"));
}
BENCHMARK(BM_ScankNN)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Over 20 spectra, the share of the pivot table's results within the full scan's k-th distance.
void BM_Recall(benchmark::State& state) {
  cWorkload& w = Workload();
  cPivotBench& b = Table(state.range(0), static_cast<std::uint32_t>(state.range(1)));
  cScanBench& scan = Scan(state.range(0));
  SetWindow(w, 0);
  double found = 0.0;
  double wanted = 0.0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < 20 && q < w.queries.size(); ++q) {
      const std::size_t i = q * w.queries.size() / 20;
      cResultList exact;
      cResultList pivot;
      scan.index->kNNQuery(&w.queries[i], kK, &exact);
      b.table->kNNQuery(&w.queries[i], kK, &pivot);
      if (exact.Count() == 0) {
        continue;
      }
      const double kth = exact[exact.Count() - 1].mDistance;
      for (const auto& item : pivot) {
        found += item.mDistance <= kth ? 1.0 : 0.0;
      }
      wanted += static_cast<double>(exact.Count());
    }
  }
  state.counters["recall"] = found / wanted;
  state.SetLabel(Label(state, std::to_string(state.range(1)) + " pivots"));
}
BENCHMARK(BM_Recall)->ArgsProduct(kTables)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
