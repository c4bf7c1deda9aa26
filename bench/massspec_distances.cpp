// Distance evaluations per second on one core, on the bundled data: every spectrum of BSA1.mgf
// against every tryptic peptide of the bundled FASTA database (one missed cleavage, fixed
// carbamidomethyl C) whose [M+H]+ lies in its precursor window, in the argument order of the
// index scans (query, peptide). The window is +-3 Da, wider than the run's 10 ppm, so that the
// pairs measure the distance rather than the loop around it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/descriptor.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

namespace {

using QEL::Index::cDescriptorObject;

// Half-width in Da, applied on both sides of a query's [M+H]+. It picks the pairs on its own;
// precursorMassTolerance in the settings stays at 10.
constexpr double kWindowDa = 3.0;

// Built once by Workload() and only read afterwards. Each pair holds positions in queries and
// peptides, so neither vector may be reordered once the pairs exist. Peptides are in ascending
// order of mass.
struct cWorkload {
  spectrometrySettings settings;
  std::vector<cDescriptorObject> queries;
  std::vector<cDescriptorObject> peptides;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (query, peptide)
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// The first call builds the workload and later calls return the same object. It is never deleted,
// so references to it stay valid until the process exits.
const cWorkload& Workload() {
  static const cWorkload* workload = [] {
    auto w = new cWorkload();
    spectrometrySettings& s = w->settings;
    s.fastaSrc.value = std::string(KESTRUM_DEMO_DIR) + "/standards.fasta";
    s.enzyme.value = 0;  // trypsin
    s.missedCleavageSites.value = 1;
    s.pepMinMass.value = 400.0f;
    s.pepMaxMass.value = 6000.0f;
    s.minPeptideLength.value = 5;
    s.maxPeptideLength.value = 40;
    s.ionTypes.value = 2;
    s.minPeakMass.value = 100.0f;
    s.maxPeakMass.value = 3000.0f;
    s.massErrorTolerance.value = 0.5f;
    s.peakSelectionHeuristic.value = 0;
    s.maxQueryPeaks.value = 100;
    s.minPeaks.value = 5;
    s.precursorUnits.value = 0;
    s.precursorMassTolerance.value = 10.0f;
    s.indexOfRoot.value = 2;
    s.invertedIndexOfRoot.value = 0.5f;
    s.powPrecision.value = 100;
    SetFixedModifications("C(Carbamidomethyl)57.021464");

    cFastaSource source;
    source.Load(&s, 0);
    source.SetProteins(proteinArrays[0].data(), false);
    std::vector<std::pair<double, cDescriptorObject>> byMass;
    for (;;) {
      cDescriptorObject object;
      object.Resize(kPeptidePayloadSize);
      // The end flag is tested after the call and before the payload is read, so the object of the
      // final call is dropped. Each round needs a new object because the previous one was moved
      // into byMass.
      source.GetNext(&object);
      if (source.mEndOfSource) {
        break;
      }
      // Reading the mass beside std::move is fine: the cast moves nothing by itself, and the
      // descriptor is moved only inside emplace_back, after both arguments are evaluated.
      byMass.emplace_back(cPeptide::FromPayload(object.Data()).GetMass(), std::move(object));
    }
    // The binary searches below need ascending masses. Only the mass is compared, as descriptors
    // have no part in the order.
    std::sort(byMass.begin(), byMass.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Runs parallel to w->peptides, so an offset in masses is also the peptide's index.
    std::vector<double> masses;
    for (auto& [mass, object] : byMass) {
      masses.push_back(mass);
      w->peptides.push_back(std::move(object));
    }

    cQuerySet set;
    set.LoadMgf(ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf"), s, {}, -1, 0);
    for (int i = 0; i < set.Count(); ++i) {
      const cQuerySpectrum* query = set.Peek(static_cast<std::uint32_t>(i));
      const double mh = query->GetPrecursorMH();
      // Both ends are inclusive: for an [M+H]+ of 1000 the range covers 997 to 1003. If no peptide
      // lies there, first equals last and the spectrum adds no pair.
      auto first = std::lower_bound(masses.begin(), masses.end(), mh - kWindowDa);
      auto last = std::upper_bound(masses.begin(), masses.end(), mh + kWindowDa);
      // Taken before the query is appended, so it is the index the query is about to get. Spectra
      // without pairs are appended too and count in the "queries" counter.
      const auto q = static_cast<std::uint32_t>(w->queries.size());
      for (auto p = first; p != last; ++p) {
        w->pairs.emplace_back(q, static_cast<std::uint32_t>(p - masses.begin()));
      }
      w->queries.emplace_back();
      query->ToDescriptor(w->queries.back(), 500000000 + i);
    }
    return w;
  }();
  return *workload;
}

// One evaluation per iteration, cycling through the pairs.
void BM_Distance(benchmark::State& state) {
  const cWorkload& w = Workload();
  const int type = static_cast<int>(state.range(0));
  std::unique_ptr<QEL::Index::iDistance> made =
      QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(type));
  // The cast is unchecked, so every type registered below must construct a cMassSpecDistance.
  auto& distance = static_cast<cMassSpecDistance&>(*made);
  distance.Init(w.settings, residueBuffer, nullptr, 0.5f);
  // The loop reads pairs[0] at once, so an empty list has to leave before it.
  if (w.pairs.empty()) {
    state.SkipWithError("no query-peptide pairs");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [q, p] = w.pairs[i];
    benchmark::DoNotOptimize(distance.Compute(w.queries[q], w.peptides[p]));
    if (++i == w.pairs.size()) {
      i = 0;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["pairs"] = static_cast<double>(w.pairs.size());
  state.counters["peptides"] = static_cast<double>(w.peptides.size());
  state.counters["queries"] = static_cast<double>(w.queries.size());
  state.SetLabel("evaluations/s on one core; distanceType " + std::to_string(type));
}
// 1 angle, 4 hyperscore; the others for comparison.
BENCHMARK(BM_Distance)->Arg(1)->Arg(4)->Arg(0)->Arg(6)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
