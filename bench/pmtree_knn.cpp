// The PM-tree against the sequential scan on real spectra (BSA1.mgf, 1120 spectra) under the
// spectral angle distance, over two databases: the bundled standards.fasta (119 proteins) and a
// generated one of 1500 random tryptic proteins of 300 residues (trypsin, one missed cleavage):
//
//   BM_Build        peptides indexed per second: serial insertion, insertion with parallel
//                   subtree choice and split (every core), parallel bulk insertion (every core)
//   BM_kNN          k = 20 queries per second at 1 thread and at every core (queries in
//                   parallel, as the search runs them); distances/query against the database
//                   size (what a scan without precursor window computes)
//   BM_ParallelkNN  one query at a time split over the start subtrees on every core
//   BM_SeqScan      the sequential file's k = 20 queries on the same database (10 ppm window),
//                   the distances it computes per query
//
// The tree uses nodes of 4096 bytes (102 routing or 145 ground entries) and the identity as
// index modifier (toMetricModifierWeight 0). Spectrum-to-peptide angle distances crowd near
// their maximum, so covering radii prune little: distances/query shows how much of the
// database a query still measures, against the sequential file's precursor window.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_database.h"
#include "distances/sp_modifier.h"
#include "foundation/descriptor.h"
#include "foundation/lib_string.h"
#include "foundation/results.h"
#include "indexes/seq_index.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "pmtree/pmtree.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::cResultList;
using namespace QEL::Index::PMTree;  // NOLINT

constexpr std::uint32_t kK = 20;
const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));


// One database with its settings, digested peptides, distance and the queries. A FASTA load
// replaces the global residue buffer, so each database keeps a copy of its residues and its
// peptides (ranges into that copy).
struct cDatabase {
  spectrometrySettings settings;
  std::string residues;
  std::vector<cDescriptorObject> peptides;
  std::unique_ptr<QEL::Index::iDistance> distance;
  std::vector<cDescriptorObject> queries;
};

// Hands out a database's peptides in order.
class cPeptideSource : public QEL::Index::iDescriptorObjectSource {
 public:
  explicit cPeptideSource(const std::vector<cDescriptorObject>& peptides) : mPeptides(peptides) {}
  void GetNext(cDescriptorObject* object) override {
    if (mNext == mPeptides.size()) {
      object->SetId(-1);
      object->Resize(0);
      mEndOfSource = true;
      return;
    }
    *object = mPeptides[mNext++];
  }

 private:
  const std::vector<cDescriptorObject>& mPeptides;
  std::size_t mNext = 0;
};

void Configure(spectrometrySettings& s) {
  s.enzyme.value = 0;
  s.missedCleavageSites.value = 1;
  s.pepMinMass.value = 500.0f;
  s.pepMaxMass.value = 4000.0f;
  s.minPeptideLength.value = 5;
  s.maxPeptideLength.value = 40;
  s.ionTypes.value = 2;
  s.minPeakMass.value = 100.0f;
  s.maxPeakMass.value = 2000.0f;
  s.massErrorTolerance.value = 0.4f;
  s.maxQueryPeaks.value = 100;
  s.minPeaks.value = 10;
  s.precursorUnits.value = 0;
  s.precursorMassTolerance.value = 10.0f;
  s.distanceWeight.value = 0.5f;
  s.indexOfRoot.value = 1;
  s.invertedIndexOfRoot.value = 1.0f;
  s.powPrecision.value = 100;
}

// 0: the bundled database, 1: the generated one. The source's residue buffer is global and
// belongs to the last load, so every database copies its residues and points its distance there.
// Made by the first thread of a multi-threaded benchmark that asks; the others wait for it.
cDatabase& Database(int which) {
  static std::mutex made;
  const std::lock_guard<std::mutex> lock(made);
  static std::map<int, std::unique_ptr<cDatabase>> databases;
  std::unique_ptr<cDatabase>& slot = databases[which];
  if (slot) {
    return *slot;
  }
  slot = std::make_unique<cDatabase>();
  cDatabase& d = *slot;
  Configure(d.settings);
  LP = &d.settings;
  d.settings.fastaSrc.value = which == 0 ? "standards.fasta" : "generated.fasta";
  cFastaSource source;
  bench_support::Quietly([&] {
    std::istringstream in(which == 0 ? bench_support::ReadFile(std::string(KESTRUM_DEMO_DIR) + "/standards.fasta")
                                     : bench_support::GenerateFasta(800, 300));
    source.Load(&d.settings, in, 1000000);
  });
  source.SetProteins(proteinArrays[0].data(), false);
  d.residues.assign(source.GetResidues(), source.GetResidueCount());
  cDescriptorObject peptide;
  peptide.Resize(16);
  for (source.GetNext(&peptide); !source.mEndOfSource; source.GetNext(&peptide)) {
    d.peptides.push_back(peptide);
  }
  d.distance = QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(1));
  static_cast<cMassSpecDistance&>(*d.distance).Init(d.settings, d.residues.c_str(), nullptr, 0.5f);
  cQuerySet set;
  set.LoadMgf(bench_support::ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf"), d.settings, {}, -1, 0);
  for (int i = 0; i < set.Count(); ++i) {
    d.queries.emplace_back();
    set.Peek(static_cast<std::uint32_t>(i))->ToDescriptor(d.queries.back(), 500000000 + i);
  }
  return d;
}

std::string TempDirectory() {
  static const std::string directory = bench_support::MakeScratchDirectory();
  return directory;
}

// A tree of a database built one way (0 serial, 1 parallel steps, 2 bulk), timed, reopened
// read-only.
struct cBenchTree {
  std::unique_ptr<cPMTreeInnerNodeCache> innerCache = MakeInnerNodeCache(nullptr);
  std::unique_ptr<cPMTreeLeafNodeCache> leafCache = MakeLeafNodeCache(nullptr);
  std::unique_ptr<cPMTreeMetadata> metadata = std::make_unique<cPMTreeMetadata>();
  std::unique_ptr<cPMTree> tree;
  cPMTreeInsertConfig config;
  double buildSeconds = 0.0;
};

cBenchTree& Tree(int database, int way) {
  static std::mutex made;
  const std::lock_guard<std::mutex> lock(made);
  static std::map<std::pair<int, int>, std::unique_ptr<cBenchTree>> trees;
  std::unique_ptr<cBenchTree>& slot = trees[{database, way}];
  if (slot) {
    return *slot;
  }
  cDatabase& d = Database(database);
  slot = std::make_unique<cBenchTree>();
  cBenchTree& t = *slot;
  if (!t.metadata->Init(0, 4096, GetMassSpecDistanceId(1), {20, 3}, 0, 0, 1.0, nullptr)) {
    std::abort();
  }
  t.metadata->SetDistance(d.distance->Clone());
  const QEL::Index::TriGen::cFractionalPowerModifier modifier(0.0);
  cModifierList list;
  list.push_back(modifier.Clone());
  t.metadata->SetModifiers(&modifier, list);
  t.tree = std::make_unique<cPMTree>(t.innerCache.get(), t.leafCache.get());
  t.tree->mModifiersSet = true;
  const std::string name = "tree" + std::to_string(database) + std::to_string(way);
  const std::string directory = TempDirectory();
  const std::string directories = directory + "," + directory + "," + directory + "," + directory;
  const QEL::cString path((directory + "/" + name + ".navi").c_str());
  const std::uint64_t cacheBytes = std::uint64_t{1} << 30;
  const auto start = std::chrono::steady_clock::now();
  bench_support::Quietly([&] {
    if (!t.tree->Create(QEL::cString(name.c_str()), QEL::cString(directories.c_str()),
                        QEL::cString(cPMTree::kExtensions), t.metadata.get()) ||
        !t.tree->Open(path, cacheBytes, t.metadata.get(), false, false)) {
      std::abort();
    }
    cPeptideSource source(d.peptides);
    if (way == 2) {
      cPMTreeBulkInsertionBatch batch(&t.config, kCores);
      t.tree->ParallelInsertFromSource(&source, &batch, 0);
    } else {
      t.tree->InsertFromSource(&source, &t.config, 0, way == 0 ? -1 : kCores, 0);
    }
    t.tree->Close();
  });
  t.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!t.tree->Open(path, cacheBytes, t.metadata.get(), true, true)) {
    std::abort();
  }
  return t;
}

const char* kWays[] = {"serial", "parallel steps", "bulk"};

void BM_Build(benchmark::State& state) {
  const int database = static_cast<int>(state.range(0));
  const int way = static_cast<int>(state.range(1));
  const cBenchTree& t = Tree(database, way);
  for (auto _ : state) {
    state.SetIterationTime(t.buildSeconds);
  }
  const double peptides = t.metadata->mObjectCount;
  state.counters["peptides/s"] = peptides / t.buildSeconds;
  state.counters["peptides"] = peptides;
  state.counters["height"] = t.metadata->mHeight;
  state.counters["blocks"] = t.metadata->BlockCount();
  state.SetLabel(std::string(database == 0 ? "standards" : "generated") + ", " + kWays[way]);
}
BENCHMARK(BM_Build)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Report(benchmark::State& state, double peptides, std::uint64_t computed, const char* what) {
  state.SetItemsProcessed(state.iterations());
  state.counters["distances/query"] =
      benchmark::Counter(static_cast<double>(computed), benchmark::Counter::kAvgIterations);
  state.counters["peptides"] = benchmark::Counter(peptides, benchmark::Counter::kAvgThreads);
  state.SetLabel(std::string(state.range(0) == 0 ? "standards" : "generated") + ", " + what);
}

// One kNN query per iteration; every thread walks the spectra from its own offset.
void BM_kNN(benchmark::State& state) {
  cDatabase& d = Database(static_cast<int>(state.range(0)));
  cBenchTree& t = Tree(static_cast<int>(state.range(0)), 0);
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % d.queries.size();
  cResultList result;
  std::uint64_t computed = 0;
  for (auto _ : state) {
    computed += t.tree->kNNQuery(&d.queries[next], kK, &result);
    if (++next == d.queries.size()) {
      next = 0;
    }
  }
  Report(state, t.metadata->mObjectCount, computed, "PM-tree");
}
BENCHMARK(BM_kNN)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ParallelkNN(benchmark::State& state) {
  cDatabase& d = Database(static_cast<int>(state.range(0)));
  cBenchTree& t = Tree(static_cast<int>(state.range(0)), 0);
  std::size_t next = 0;
  cResultList result;
  std::uint64_t computed = 0;
  for (auto _ : state) {
    cPMTreeQueryContext context;
    context.mK = kK;
    context.mQuery = &d.queries[next];
    context.mResult = &result;
    computed += t.tree->ParallelkNNQuery(context);
    if (++next == d.queries.size()) {
      next = 0;
    }
  }
  Report(state, t.metadata->mObjectCount, computed, "PM-tree, one query on every core");
}
BENCHMARK(BM_ParallelkNN)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sequential file on the same database, for its distances per query.
struct cBenchScan {
  std::unique_ptr<QEL::Index::SeqIndex::cSeqIndexMetadata> metadata;
  std::unique_ptr<QEL::Index::SeqIndex::cSeqIndex> index;
};

cBenchScan& Scan(int database) {
  static std::mutex made;
  const std::lock_guard<std::mutex> lock(made);
  static std::map<int, std::unique_ptr<cBenchScan>> scans;
  std::unique_ptr<cBenchScan>& slot = scans[database];
  if (slot) {
    return *slot;
  }
  cDatabase& d = Database(database);
  slot = std::make_unique<cBenchScan>();
  cBenchScan& s = *slot;
  s.metadata = std::make_unique<QEL::Index::SeqIndex::cSeqIndexMetadata>();
  s.index = std::make_unique<QEL::Index::SeqIndex::cSeqIndex>();
  if (!s.metadata->SetParameters(65536, {20, 3})) {
    std::abort();
  }
  s.metadata->SetResidues(d.residues.c_str(), d.residues.size());
  const std::string name = "scan" + std::to_string(database);
  const std::string directory = TempDirectory();
  const QEL::cString path((directory + "/" + name + ".mseq").c_str());
  bench_support::Quietly([&] {
    cPeptideSource source(d.peptides);
    const std::string directories = directory + "," + directory + "," + directory;
    if (!s.index->Create(QEL::cString(name.c_str()), QEL::cString(directories.c_str()),
                         QEL::cString(QEL::Index::SeqIndex::cSeqIndex::kExtensions),
                         s.metadata.get()) ||
        !s.index->Open(path, std::uint64_t{1} << 30, s.metadata.get(), false, true) ||
        !s.index->SetQueryDistance(*d.distance) ||
        s.index->InsertFromSource(&source, 0, 0) != 0) {
      std::abort();
    }
    s.index->Close();
  });
  if (!s.index->Open(path, std::uint64_t{1} << 30, s.metadata.get(), true, true) ||
      !s.index->SetQueryDistance(*d.distance)) {
    std::abort();
  }
  return s;
}

void BM_SeqScan(benchmark::State& state) {
  cDatabase& d = Database(static_cast<int>(state.range(0)));
  cBenchScan& s = Scan(static_cast<int>(state.range(0)));
  LP = &d.settings;  // the scan reads its precursor window from LP
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 97 % d.queries.size();
  cResultList result;
  std::uint64_t computed = 0;
  for (auto _ : state) {
    computed += s.index->kNNQuery(&d.queries[next], kK, &result);
    if (++next == d.queries.size()) {
      next = 0;
    }
  }
  Report(state, static_cast<double>(s.index->EntryCount()), computed,
         "sequential file, 10 ppm window");
}
BENCHMARK(BM_SeqScan)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
