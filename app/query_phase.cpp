/*
 * Runs the spectra of a search job against the peptide index and turns the neighbours found into
 * scored hits, pass by pass. RunQueryPhase takes the pending spectra, a parallel searcher fills
 * one result list per query, and a parallel candidate filter then reads these lists and offers the
 * peptides that pass the mass and modification tests to their spectrum. Both share arrays in
 * cJobRun in which a query has the same position everywhere. EndPass closes a pass and prepares
 * the variants of the next one. Clustering wraps around this: RunClustering sets how many queries
 * are to run, and FinishClustering copies results through the clusters and frees them.
 */
#include "app/query_phase.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <numeric>
#include <ostream>

#include <tbb/parallel_for.h>

#include "app/refinement.h"
#include "foundation/fatal.h"
#include "foundation/parallel.h"
#include "foundation/phase_log.h"
#include "massspec/distance_factory.h"
#include "massspec/peptide.h"
#include "massspec/peptide_hit.h"
#include "massspec/variant_scoring.h"

using QEL::Index::cDescriptorObject;
using QEL::Index::cResultItem;
using QEL::Index::cResultList;
using QEL::Index::cSimilarityIndex;

// Units 0 mean parts per million of the larger of the two masses, so swapping them gives the same
// answer; any other value takes the tolerance as an absolute difference. With 10 ppm and a larger
// mass of 2000 the window is 10 * 2000 * 1e-6 = 0.02. The border itself is inside, and a NaN
// precursor matches nothing because the comparison is false.
bool IsInPrecursorWindow(double candidate, float precursor,
                         const spectrometrySettings& settings) {
  float tolerance = settings.precursorMassTolerance.value;
  if (settings.precursorUnits.value == 0) {
    const auto larger = static_cast<float>(std::max(candidate, static_cast<double>(precursor)));
    tolerance = tolerance * larger * 1e-6f;
  }
  return std::fabs(candidate - static_cast<double>(precursor)) <=
         static_cast<double>(tolerance);
}

// The type must map to a distance derived from cMassSpecDistance, since the static cast below
// relies on it. Ownership moves from the factory's pointer to the typed one, and Init runs before
// the caller sees the object.
std::unique_ptr<cMassSpecDistance> MakeMassSpecDistance(
    int distanceType, const spectrometrySettings& settings, const char* residues,
    const QEL::Index::TriGen::cSPModifier* modifier, float weight) {
  const int id = GetMassSpecDistanceId(distanceType);
  std::unique_ptr<QEL::Index::iDistance> made =
      QEL::Index::cDistanceFactory::ConstructDistance(id);
  // Ids 13 to 19 are the mass-spectrometry distances.
  assert(dynamic_cast<cMassSpecDistance*>(made.get()) != nullptr);
  std::unique_ptr<cMassSpecDistance> distance(static_cast<cMassSpecDistance*>(made.release()));
  distance->Init(settings, residues, modifier, weight);
  return distance;
}

// Caps kNN so that no query asks for more neighbours than can matter. With kNN 100, 30 indexed
// peptides and 50 used neighbours the cap is 30 + 50, giving 80; with 100 or more used it is 30.
// Negative kNN and used settings count as 0.
std::uint32_t QueryNeighbourCount(const spectrometrySettings& settings) {
  const auto k = static_cast<std::uint64_t>(std::max(0, settings.kNN.value));
  // Through 32 bits first, so that a negative int is not sign-extended to a huge 64-bit number;
  // the 64-bit sum with used then cannot wrap.
  const auto indexed =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(settings.peptidesCount.value));
  const auto used = static_cast<std::uint64_t>(std::max(0, settings.numOfUsedkNN.value));
  return static_cast<std::uint32_t>(std::min(k, used >= k ? indexed : indexed + used));
}

// Adapts a finished label list to the overload that asks for labels through a callback. The
// scratch vector lives for this one call, so callers in a hot loop do better with the other
// overload and a reused vector.
bool OfferScoredCandidate(cQuerySpectrum& query, const cPeptide& peptide, double score,
                          const std::vector<std::string>& labels,
                          const spectrometrySettings& settings, const cProtein* proteins) {
  std::vector<std::string> scratch;
  return OfferScoredCandidate(
      query, peptide, score, !labels.empty(),
      [&labels](std::vector<std::string>& out) { out = labels; }, scratch, settings, proteins,
      /*bestOnly=*/false);
}

// Expects the hits sorted with the lowest score first, because it compares the last with the first
// and stops at the first tie. Scores 1.0, 1.0, 1.5 leave the two hits of 1.0; an empty list or a
// single hit stays as it is.
void KeepBestHits(std::vector<cPeptideHit>& hits) {
  while (hits.size() > 1 && hits.back().GetScore() > hits.front().GetScore()) {
    hits.pop_back();
  }
}

// --- cParallelQuerySearcher ----------------------------------------------------------------------

cParallelQuerySearcher::cParallelQuerySearcher(cSimilarityIndex* index,
                                               cQuerySpectrum* const* queries,
                                               cResultList* results, cQueryCounter* counters,
                                               std::int32_t idBase,
                                               const spectrometrySettings& settings,
                                               cProgress* progress,
                                               const std::atomic<bool>* abort)
    : mIndex(index),
      mSettings(&settings),
      mQueries(queries),
      mResults(results),
      mCounters(counters),
      mIdBase(idBase),
      mKnn(settings.queryType.value != 0),
      mK(QueryNeighbourCount(settings)),
      mRadius(static_cast<double>(settings.range.value)),
      mProgress(progress),
      mAbort(abort),
      mBatchIndex(mKnn ? dynamic_cast<QEL::Index::SeqIndex::cSeqIndex*>(index) : nullptr) {}

// Switches operator() to the filter's path, which is tested before the batch and single-query
// paths. The pointers are kept, not owned, and must stay valid until the search has ended. Call it
// before the searcher goes to parallel_for, which copies the body.
void cParallelQuerySearcher::SearchWithFilter(
    QEL::Index::PrecursorFilter::cPrecursorFilter* filter, const cQuerySet* querySet,
    const QEL::cArray<cModificationTable>* combinations) {
  mFilter = filter;
  mQuerySet = querySet;
  mCombinations = combinations;
}

// Called by several threads at once on separate blocks. What it writes is indexed by the query's
// position, so two blocks do not touch the same result list or counter.
void cParallelQuerySearcher::operator()(const tbb::blocked_range<unsigned>& range) const {
  if (mFilter != nullptr) {
    // One distance serves the whole block, as a distance is not shared between blocks running at
    // the same time.
    QEL::Index::cDistancePool::cLease lease(mFilter->DistancePool());
    for (unsigned k = range.begin(); k != range.end(); ++k) {
      // Relaxed is enough, as the flag only asks for a stop and hands over no data. RunQueryPhase
      // reads it again once the workers are done.
      if (mAbort->load(std::memory_order_relaxed)) {
        return;
      }
      // k is the place in the visiting order, i the query's position in the arrays. Storing by i
      // keeps the results independent of the order in which queries are visited.
      const unsigned i = Position(k);
      cResultList& result = mResults[i];
      result.SetCount(0);
      std::vector<cPeptideScore>* scores = nullptr;
      if (mWindowScores != nullptr) {
        // The list is written without a lock, so two queries of one pass must not share a slot
        // group. RunQueryPhase asks for the scores only when no variant pass will run.
        scores = &(*mWindowScores)[static_cast<std::size_t>(
            GetSlotGroup(*mQueries[i], mCombinations->Count()))];
      }
      mCounters[i].SetCount(mFilter->SearchWithModifications(*mQueries[i], mK, &result,
                                                             *mQuerySet, *mCombinations,
                                                             lease.Distance(), *mSettings, scores));
      if (scores != nullptr) {
        std::sort(scores->begin(), scores->end());
      }
      mProgress->Step();
    }
    return;
  }
  // Set by the constructor for a kNN search on a cSeqIndex; range queries and other indexes go on
  // to the loop below.
  if (mBatchIndex != nullptr) {
    SearchInBatches(range);
    return;
  }
  cDescriptorObject query;
  for (unsigned k = range.begin(); k != range.end(); ++k) {
    if (mAbort->load(std::memory_order_relaxed)) {
      return;
    }
    const unsigned i = Position(k);
    // The position added to the base gives each query of a pass an id of its own.
    mQueries[i]->ToDescriptor(query, mIdBase + static_cast<std::int32_t>(i));
    cResultList& result = mResults[i];
    result.SetCount(0);
    const std::uint32_t computed = mKnn ? mIndex->kNNQuery(&query, mK, &result)
                                        : mIndex->RangeQuery(&query, &result, mRadius);
    mCounters[i].SetCount(static_cast<std::int32_t>(computed));
    mProgress->Step();
  }
}

// Hands the index up to kBatch queries per call. A block of 2 * kBatch + 3 queries makes two full
// batches and one of 3, and a block smaller than kBatch is one short batch.
void cParallelQuerySearcher::SearchInBatches(const tbb::blocked_range<unsigned>& range) const {
  std::array<cDescriptorObject, kBatch> queries;
  std::array<const cDescriptorObject*, kBatch> pointers{};
  std::array<cResultList*, kBatch> results{};
  std::array<std::uint32_t, kBatch> computed{};
  std::array<unsigned, kBatch> positions{};
  for (unsigned begin = range.begin(); begin < range.end();) {
    // Tested between batches, so a batch that has started is finished and counted.
    if (mAbort->load(std::memory_order_relaxed)) {
      return;
    }
    const unsigned n = std::min<unsigned>(kBatch, range.end() - begin);
    for (unsigned j = 0; j < n; ++j) {
      const unsigned i = Position(begin + j);
      positions[j] = i;
      mQueries[i]->ToDescriptor(queries[j], mIdBase + static_cast<std::int32_t>(i));
      // The pointers lead into the local array, whose descriptors are refilled for the next batch;
      // they are valid only until then.
      pointers[j] = &queries[j];
      results[j] = &mResults[i];
    }
    mBatchIndex->kNNQueries(pointers.data(), n, mK, results.data(), computed.data());
    for (unsigned j = 0; j < n; ++j) {
      mCounters[positions[j]].SetCount(static_cast<std::int32_t>(computed[j]));
      mProgress->Step();
    }
    begin += n;
  }
}

// Returns positions into queries and leaves the queries where they are. Masses 900, NaN, 500, 900
// give the order 2, 0, 3, 1.
std::vector<unsigned> PrecursorOrder(cQuerySpectrum* const* queries, unsigned count) {
  std::vector<unsigned> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // A NaN precursor goes last; equal precursors keep their positions' order.
  std::sort(order.begin(), order.end(), [queries](unsigned a, unsigned b) {
    const float x = queries[a]->GetPrecursorMH();
    const float y = queries[b]->GetPrecursorMH();
    // std::sort needs a strict weak ordering, which plain < does not give once a NaN is among the
    // values. Two NaNs are ordered by position, and a NaN comes after any number.
    if (std::isnan(x) || std::isnan(y)) {
      return std::isnan(x) == std::isnan(y) ? a < b : std::isnan(y);
    }
    return x != y ? x < y : a < b;
  });
  return order;
}

// --- cParallelCandidateFilter --------------------------------------------------------------------

cParallelCandidateFilter::cParallelCandidateFilter(cJobRun& run,
                                                   const cMassSpecDistance& prototype,
                                                   bool resultsScored)
    : mRun(run),
      mPrototype(prototype),
      mResultsScored(resultsScored),
      mWorkers(std::make_shared<tbb::enumerable_thread_specific<cWorker>>()) {}

// parallel_for copies this body, and the copies share one set of per-thread workers through
// mWorkers. A thread therefore clones the prototype distance once, on its first block, and keeps
// the clone for later blocks and passes.
void cParallelCandidateFilter::operator()(const tbb::blocked_range<unsigned>& range) const {
  cWorker& worker = mWorkers->local();
  if (!worker.distance) {
    std::unique_ptr<QEL::Index::iDistance> clone = mPrototype.Clone();
    worker.distance.reset(static_cast<cMassSpecDistance*>(clone.release()));
  }
  for (unsigned i = range.begin(); i != range.end(); ++i) {
    Filter(i, worker);
  }
}

// Turns one query's result list into hits of its spectrum. It touches the query, its own list and
// the calling thread's worker, so different positions can run at the same time.
void cParallelCandidateFilter::Filter(unsigned position, cWorker& worker) const {
  const spectrometrySettings& settings = mRun.settings;
  cQuerySpectrum& query = *mRun.queries[position];
  const cResultList& results = mRun.results[position];
  const int combination = GetSlotCombination(query, mRun.combinations.Count());
  // Caps the results read, not the hits made: a result skipped below still uses up one of these
  // places. A negative setting reads none.
  const std::size_t used =
      std::min(static_cast<std::size_t>(std::max(0, settings.numOfUsedkNN.value)),
               results.Count());
  cVariantScorer& scorer = worker.scorer;
  cMassSpecDistance& distance = *worker.distance;
  // The scorer is reused from query to query, so it has to be prepared for this one before the
  // first candidate is offered.
  scorer.Prepare(mRun.job.querySet, query, settings, mRun.combinations);
  for (std::size_t r = 0; r < used; ++r) {
    // Fetches the residues of a later peptide into the cache while this one is scored. It changes
    // speed, not results; the size test keeps the payload from being read as a peptide when it is
    // not one.
    if (r + kResiduesAhead < used) {
      const cResultItem& ahead = results[r + kResiduesAhead];
      if (ahead.mObject.size() == kPeptidePayloadSize) {
        PrefetchPayloadResidues(residueBuffer, ahead.mObject.data());
      }
    }
    const cResultItem& item = results[r];
    // Id -1 marks an entry without an object, and FromPayload may only read a payload of exactly
    // the peptide size.
    if (item.mObjectId == -1 || item.mObject.size() != kPeptidePayloadSize) {
      continue;
    }
    const cPeptide peptide = cPeptide::FromPayload(item.mObject.data());
    // The neighbours come from a search by distance, so their mass may lie outside the precursor
    // window. The cheap mass test runs first, and the modification test is skipped when it fails.
    if (!IsInPrecursorWindow(peptide.GetMass(), query.GetPrecursorMH(), settings) ||
        peptide.IsModificationInapplicable(mRun.combinations, combination)) {
      continue;
    }
    // In mode 8 the index has already scored with clones of the same secondary distance, so its
    // value is passed on. Otherwise nullopt leaves the scoring to the worker's scorer and
    // distance.
    OfferCandidate(query, peptide,
                   mResultsScored ? std::optional<double>(item.mDistance) : std::nullopt, scorer,
                   distance, worker.labels, settings, mRun.proteins.data(), /*bestOnly=*/false);
  }
  // Nothing reads the list again: freed here, on every core, instead of with the job.
  mRun.results[position] = cResultList();
}

// --- Clustering ----------------------------------------------------------------------------------

void RunClustering(cJobRun& run) {
  // Has to run before RunQueryPhase, which sizes its progress by the queriesToRun set here. The
  // clusters and their distance stay in the run because FinishClustering needs both after the
  // queries.
  const spectrometrySettings& settings = run.settings;
  cTeeStream& sink = *run.sink;
  cQuerySet& querySet = run.job.querySet;
  sink << std::endl << "Clustering..." << std::endl;
  const QEL::Index::TriGen::cFractionalPowerModifier modifier(
      static_cast<double>(settings.distanceModifier.value));
  run.clusterDistance =
      MakeMassSpecDistance(settings.clusteringDistanceType.value, settings, residueBuffer,
                           &modifier, settings.clusteringDistanceWeight.value);
  cMassSpecDistance& distance = *run.clusterDistance;
  run.clusters = MakeSpectrumClusters(querySet);
  run.clustered = true;

  const cStopwatch watch;
  const int cycles = settings.clustersCycles.value;
  // Merging and rearranging both change which spectra belong together, so the centroids are
  // computed anew after each of them. With 0 cycles the clusters stay as MakeSpectrumClusters
  // built them.
  for (int m = 1; m <= cycles; ++m) {
    sink << "Cycle " << m << " of " << cycles << std::endl;
    sink << "Merging clusters..." << std::endl;
    MergeClusters(querySet, settings, run.clusters, run.queryIds, distance);
    sink << std::endl << "Merged: " << CountClusters(run.clusters, 0) << std::endl;
    sink << "Computing centroids..." << std::endl;
    ComputeClusterCentroids(querySet, settings, run.clusters, run.queryIds, distance);
    sink << "Rearranging clusters..." << std::endl;
    RearrangeClusters(querySet, settings, run.clusters, run.queryIds, distance);
    sink << std::endl << "Rearranged: " << CountClusters(run.clusters, 0) << std::endl;
    sink << "Computing centroids..." << std::endl;
    ComputeClusterCentroids(querySet, settings, run.clusters, run.queryIds, distance);
  }
  run.statistics.clusteringMs = watch.ElapsedMs();

  run.queriesToRun =
      MarkClusteredSpectra(querySet, settings, run.clusters, run.combinations, 0);
  sink << "queriesPerformed: " << run.queriesToRun << std::endl;
  sink << "singlesMissed: " << CountMissedSingles(querySet, run.clusters) << std::endl;
  sink << "clusteringTime: " << static_cast<float>(run.statistics.clusteringMs) / 1000.0f
       << std::endl;
}

// Does nothing without a preceding RunClustering, and nothing on a second call, as the flag is
// cleared at the end. The copy comes first because it still reads the clusters and the distance
// freed below.
void FinishClustering(cJobRun& run) {
  if (!run.clustered) {
    return;
  }
  CopyClusterResults(run.job.querySet, run.settings, run.clusters, run.combinations,
                     *run.clusterDistance);
  run.clusters.clear();
  run.clusters.shrink_to_fit();
  run.clusterDistance.reset();
  run.clustered = false;
}

// Appends the hits of the finished pass to those of earlier passes. Resizing to the same count
// keeps what is there, and index i writes only its own vector, so no lock is needed. Empty slots
// are skipped.
void KeepPassHits(cJobRun& run) {
  const cQuerySet& querySet = run.job.querySet;
  run.queryPassHits.resize(static_cast<std::size_t>(run.spectraCount));
  QEL::ForEachIndex(static_cast<std::size_t>(run.spectraCount), QEL::kParallelItems,
                    [&](std::size_t i) {
                      const cQuerySpectrum* spectrum =
                          querySet.Peek(static_cast<std::uint32_t>(i));
                      if (spectrum != nullptr) {
                        std::vector<cPeptideHit>& kept = run.queryPassHits[i];
                        kept.insert(kept.end(), spectrum->Hits().begin(),
                                    spectrum->Hits().end());
                      }
                    });
}

// The order matters: the best hits are saved before PrepareVariants sets up the slots for the next
// pass. With 2 combinations there are passes 0, 1 and 2; variants 1 and 2 are prepared after
// passes 0 and 1, and none after pass 2.
void EndPass(cJobRun& run, unsigned queries, int pass, bool variantPasses) {
  const spectrometrySettings& settings = run.settings;
  cQuerySet& querySet = run.job.querySet;
  if (settings.programMode.value == 8) {
    // Each spectrum has its own filled slot: Get only reads the set.
    QEL::ForEachIndex(static_cast<std::size_t>(run.spectraCount), QEL::kParallelItems,
                      [&querySet](std::size_t i) {
                        querySet.Get(static_cast<std::uint32_t>(i))->SaveBest();
                      });
  }
  if (variantPasses && pass + 1 < run.combinationCount + 1) {
    querySet.PrepareVariants(settings, run.combinations, -1, pass + 1);
  }
  // The next pass reuses the counters from position 0, so they are added up and cleared here. The
  // cast undoes the searcher's cast to int32_t, so a count above 2147483647 is not added as a
  // negative number.
  for (unsigned i = 0; i < queries; ++i) {
    run.statistics.distanceComputations += static_cast<std::uint32_t>(run.counters[i].GetCount());
    run.counters[i].Reset();
  }
}

// --- The query phase -----------------------------------------------------------------------------

bool RunQueryPhase(cJobRun& run, cSimilarityIndex& index,
                   QEL::Index::cSimilarityIndexMetadata& metadata) {
  // Returns true when no pending query is left, also when there was none to begin with, and false
  // after an abort, with the query results freed.
  cSearchJob& job = run.job;
  const spectrometrySettings& settings = run.settings;
  cTeeStream& sink = *run.sink;
  cQuerySet& querySet = job.querySet;
  cRunStatistics& statistics = run.statistics;

  // A pass can take at most all slots, so the arrays get their full size once. The searcher holds
  // raw pointers into them, and resizing them later would leave it with dangling ones.
  const std::size_t slots = static_cast<std::size_t>(querySet.Count());
  run.queries.assign(slots, nullptr);
  run.results.clear();
  run.results.resize(slots);
  run.counters.assign(slots, cQueryCounter());
  metadata.ResetDistanceComputations();

  const bool variantPasses = settings.queryPhasePTMsEnabled.value != 0;
  const int passes = run.combinationCount + 1;
  // One step per query and pass: 500 queries with 2 combinations make 500 * 3 = 1500 steps, or 500
  // when variant passes are off.
  cProgress progress(job.progress, run.queriesToRun * (variantPasses ? passes : 1));

  run.secondaryDistance =
      MakeMassSpecDistance(LP->secondaryDistanceType.value, settings, residueBuffer, nullptr,
                           settings.secondaryDistanceWeight.value);
  cParallelQuerySearcher searcher(&index, run.queries.data(), run.results.data(),
                                  run.counters.data(), run.queryIds, settings, &progress,
                                  &job.abort);
  if (settings.programMode.value == 8) {
    // The filter scores with clones of the secondary distance.
    auto* filter = dynamic_cast<QEL::Index::PrecursorFilter::cPrecursorFilter*>(&index);
    assert(filter != nullptr);
    filter->DistancePool().SetPrototype(*run.secondaryDistance);
    searcher.SearchWithFilter(filter, &querySet, &run.combinations);
    // The refinement's first pass scores the measured spectra again, with clones of the same
    // distance, against peptides of these windows: it takes their scores from here, as long as
    // no variant pass changes a slot in between and the filter scores over the same residues.
    if (RefinementRuns(settings) && !(variantPasses && run.combinationCount > 0) &&
        filter->FilterMetadata()->Residues() == residueBuffer) {
      // One empty list per measured spectrum, made before the searcher gets the address; its
      // workers index the lists by slot group.
      run.windowScores.assign(static_cast<std::size_t>(run.spectraCount), {});
      searcher.KeepWindowScores(&run.windowScores);
    }
  }
  const cParallelCandidateFilter filter(run, *run.secondaryDistance,
                                        /*resultsScored=*/settings.programMode.value == 8);

  // Fills the front of run.queries and returns how many it wrote; positions from pending on are
  // not read in this pass.
  auto pending = static_cast<unsigned>(querySet.TakeAllPending(run.queries.data()));
  statistics.queriesPerformed = pending;
  for (int pass = 0; pending != 0; ++pass) {
    sink << std::endl << "setSize: " << pending << std::endl;
    sink << "query type: " << pass << std::endl;

    {
      const QEL::cPhaseTimer phase("query");
      const cStopwatch watch;
      // Queries of similar mass are visited next to each other. The vector must live until
      // parallel_for returns, as the searcher is given a pointer to its data.
      const std::vector<unsigned> order = PrecursorOrder(run.queries.data(), pending);
      searcher.VisitInOrder(order.data());
      // A grain of 1 lets blocks shrink to a single query, so that a few slow queries do not hold
      // up the other threads.
      tbb::parallel_for(tbb::blocked_range<unsigned>(0, pending, 1), searcher);
      statistics.queryRealMs += watch.ElapsedMs();
      statistics.queryProcessSeconds += watch.ElapsedProcessSeconds();
    }
    {
      const QEL::cPhaseTimer phase("candidate filter");
      // Starts after the whole search has returned, so the result lists it reads are complete
      // unless the job was aborted.
      tbb::parallel_for(tbb::blocked_range<unsigned>(0, pending, 1), filter);
    }
    // After an abort some queries were never searched, so the hits of this pass are incomplete and
    // the phase ends before EndPass counts them.
    if (job.abort.load()) {
      FreeQueryResults(run);
      return false;
    }
    // A single pass leaves its hits in the slots, which stand for themselves.
    if (settings.programMode.value == 8 && variantPasses && run.combinationCount > 0) {
      // Must come before EndPass, which may prepare the slots for the next variants.
      KeepPassHits(run);
    }
    EndPass(run, pending, pass, variantPasses);
    if (!variantPasses) {
      break;
    }
    // Overwrites the query pointers of the finished pass with the variants EndPass has just
    // prepared; a count of 0 ends the loop.
    pending = static_cast<unsigned>(querySet.TakeAllPending(run.queries.data()));
    statistics.queriesPerformed += pending;
  }
  return true;
}
