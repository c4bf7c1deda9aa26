// The precursor-mass filter on a generated database of over two million peptides (40000 random
// tryptic proteins of 300 residues, one missed cleavage), held entirely in its block cache,
// against the sequential file on the same peptides:
//
//   BM_Build             peptides indexed per second: insertion, the sort by [M+H]+ and the
//                        writing of the blocks
//   BM_FindWindow        precursor windows found per second (the bisection alone)
//   BM_WindowSearch      window searches per second (SearchWithModifications, k = 20, the angle
//                        distance, the bundled real spectra of BSA1.mgf), at 1 thread and at
//                        every core, each thread holding a distance of the filter's pool as the
//                        query workers do; window 10 ppm (the realistic case) or 0.5 Da; the
//                        spectra as measured, or their slot for one oxidised methionine
//   BM_SequentialScan    the same queries as k = 20 nearest neighbours of the sequential file,
//                        which reads every stored mass per query
//
// evaluations/query counts the variant scorings (the filter) or the distances (the scan).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/array.h"
#include "foundation/descriptor.h"
#include "foundation/distance_pool.h"
#include "foundation/lib_string.h"
#include "foundation/results.h"
#include "generated_database.h"
#include "indexes/precursor_filter.h"
#include "indexes/seq_index.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::cDistancePool;
using QEL::Index::cResultList;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;
using QEL::Index::SeqIndex::cSeqIndex;
using QEL::Index::SeqIndex::cSeqIndexMetadata;

constexpr int kProteins = 40000;
constexpr int kProteinLength = 300;
constexpr std::uint32_t kK = 20;
constexpr std::uint64_t kCacheBytes = std::uint64_t{1} << 30;

struct cWorkload {
  spectrometrySettings settings;
  cFastaSource source;
  std::string directory;
  std::unique_ptr<QEL::Index::iDistance> distance;
  QEL::cArray<cModificationTable> combinations;  // one oxidised methionine
  cQuerySet measured;                            // pass 0 of program mode 8
  cQuerySet oxidised;                            // pass 1: the slots of combination {M}
  std::vector<cDescriptorObject> queries;        // the measured spectra, for the scan
  cPrecursorFilterMetadata filterMetadata;
  std::unique_ptr<cPrecursorFilter> filter;
  cSeqIndexMetadata seqMetadata;
  std::unique_ptr<cSeqIndex> seq;
  std::uint64_t peptides = 0;
  double filterBuildSeconds = 0.0;
};

void BuildFilter(cWorkload& w) {
  w.filter = std::make_unique<cPrecursorFilter>();
  if (!w.filterMetadata.SetParameters(cPrecursorFilterMetadata::kBlockSize, {20, 3})) {
    std::abort();
  }
  w.filterMetadata.SetResidues(w.source.GetResidues(), w.source.GetResidueCount());
  const std::string directories = w.directory + "," + w.directory + "," + w.directory;
  const QEL::cString path((w.directory + "/filter.mPT").c_str());
  w.source.Rewind(&w.settings);
  const auto start = std::chrono::steady_clock::now();
  bench_support::Quietly([&] {
    if (!w.filter->Create(QEL::cString("filter"), QEL::cString(directories.c_str()),
                          QEL::cString(cPrecursorFilter::kExtensions), &w.filterMetadata) ||
        !w.filter->Open(path, kCacheBytes, &w.filterMetadata, false, true) ||
        w.filter->InsertFromSource(&w.source, 0, 0) != 0 || !w.filter->SortByPrecursorMass()) {
      std::abort();
    }
    w.filter->Close();
  });
  w.filterBuildSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!w.filter->Open(path, kCacheBytes, &w.filterMetadata, true, true)) {
    std::abort();
  }
  w.filter->DistancePool().SetPrototype(*w.distance);
  w.peptides = w.filter->GetEntryCount();
}

void BuildSequentialFile(cWorkload& w) {
  w.seq = std::make_unique<cSeqIndex>();
  if (!w.seqMetadata.SetParameters(8192, {20, 3})) {
    std::abort();
  }
  w.seqMetadata.SetResidues(w.source.GetResidues(), w.source.GetResidueCount());
  const std::string directories = w.directory + "," + w.directory + "," + w.directory;
  const QEL::cString path((w.directory + "/seq.mseq").c_str());
  w.source.Rewind(&w.settings);
  bench_support::Quietly([&] {
    if (!w.seq->Create(QEL::cString("seq"), QEL::cString(directories.c_str()),
                       QEL::cString(cSeqIndex::kExtensions), &w.seqMetadata) ||
        !w.seq->Open(path, kCacheBytes, &w.seqMetadata, false, true) ||
        !w.seq->SetQueryDistance(*w.distance) || w.seq->InsertFromSource(&w.source, 0, 0) != 0) {
      std::abort();
    }
    w.seq->Close();
  });
  if (!w.seq->Open(path, kCacheBytes, &w.seqMetadata, true, true) ||
      !w.seq->SetQueryDistance(*w.distance)) {
    std::abort();
  }
}

cWorkload& Workload() {
  static cWorkload* workload = [] {
    auto* w = new cWorkload();
    spectrometrySettings& s = w->settings;
    w->distance =
        bench_support::LoadGeneratedDatabase(s, w->source, kProteins, kProteinLength);
    s.programMode.value = 8;
    w->directory = bench_support::MakeScratchDirectory();

    QEL::cArray<cModification> definitions;
    ParsePTMs("M(Oxidation)15.994915", definitions, true);
    std::vector<int> levelEnds(1);
    cModificationTable::GenerateCombinations(definitions, 1, w->combinations, levelEnds);
    w->combinations[0].FillShifts();
    const std::string mgf = bench_support::ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf");
    for (cQuerySet* set : {&w->measured, &w->oxidised}) {
      set->SetVariantsPerSpectrum(1);
      set->LoadMgf(mgf, s, w->combinations, -1, 0);
    }
    w->oxidised.PrepareVariants(s, w->combinations, -1, 1);
    for (int i = 0; i < w->measured.Count(); ++i) {
      w->queries.emplace_back();
      w->measured.Peek(static_cast<std::uint32_t>(i))
          ->ToDescriptor(w->queries.back(), 500000000 + i);
    }
    BuildFilter(*w);
    BuildSequentialFile(*w);
    return w;
  }();
  return *workload;
}

void SetWindow(cWorkload& w, std::int64_t window) {
  w.settings.precursorUnits.value = window == 0 ? 0 : 1;
  w.settings.precursorMassTolerance.value = window == 0 ? 10.0f : 0.5f;
}

void Report(benchmark::State& state, const cWorkload& w, std::uint64_t evaluations,
            const char* what) {
  state.SetItemsProcessed(state.iterations());
  state.counters["evaluations/query"] =
      benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kAvgIterations);
  state.counters["peptides"] =
      benchmark::Counter(static_cast<double>(w.peptides), benchmark::Counter::kAvgThreads);
  state.SetLabel(std::string(state.range(0) == 0 ? "10 ppm" : "0.5 Da") + what);
}

void BM_Build(benchmark::State& state) {
  const cWorkload& w = Workload();
  for (auto _ : state) {
    state.SetIterationTime(w.filterBuildSeconds);
  }
  state.counters["peptides/s"] = static_cast<double>(w.peptides) / w.filterBuildSeconds;
  state.counters["peptides"] = static_cast<double>(w.peptides);
  state.counters["blocks"] = static_cast<double>(w.filterMetadata.BlockCount());
}
BENCHMARK(BM_Build)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FindWindow(benchmark::State& state) {
  cWorkload& w = Workload();
  SetWindow(w, state.range(0));
  std::size_t next = 0;
  std::uint64_t candidates = 0;
  for (auto _ : state) {
    candidates += w.filter->FindPrecursorWindow(w.queries[next]).Count();
    if (++next == w.queries.size()) {
      next = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["window/query"] =
      benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kAvgIterations);
  state.SetLabel(state.range(0) == 0 ? "10 ppm" : "0.5 Da");
}
BENCHMARK(BM_FindWindow)->Arg(0)->Arg(1);

// One window search per iteration; every thread walks the spectra from its own offset.
// range(1): 0 the measured spectra, 1 their slots for an oxidised methionine.
void BM_WindowSearch(benchmark::State& state) {
  cWorkload& w = Workload();
  if (state.thread_index() == 0) {
    SetWindow(w, state.range(0));
  }
  const cQuerySet& set = state.range(1) == 0 ? w.measured : w.oxidised;
  const auto slots = static_cast<std::size_t>(set.Count());
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % slots;
  cDistancePool::cLease lease(w.filter->DistancePool());
  cResultList result;
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    evaluations += static_cast<std::uint64_t>(
        w.filter->SearchWithModifications(*set.Peek(static_cast<std::uint32_t>(next)), kK, &result,
                                          set, w.combinations, lease.Distance(), w.settings));
    if (++next == slots) {
      next = 0;
    }
  }
  Report(state, w, evaluations, state.range(1) == 0 ? ", measured" : ", oxidised M");
}
const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
BENCHMARK(BM_WindowSearch)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime();

void BM_SequentialScan(benchmark::State& state) {
  cWorkload& w = Workload();
  if (state.thread_index() == 0) {
    SetWindow(w, state.range(0));
  }
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % w.queries.size();
  cResultList result;
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    evaluations += w.seq->kNNQuery(&w.queries[next], kK, &result);
    if (++next == w.queries.size()) {
      next = 0;
    }
  }
  Report(state, w, evaluations, ", measured");
}
BENCHMARK(BM_SequentialScan)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
