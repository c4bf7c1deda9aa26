#pragma once

// The query phase of a search job: every waiting spectrum (and, pass by pass, each of its
// modification variants) is searched in the index in parallel, one whole index query per
// iteration; the index's candidates are then filtered by precursor mass, rescored with the
// secondary distance and kept in the spectrum's hit list. Also the optional clustering that
// comes before it and hands the members their results after it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "app/progress.h"
#include "app/search_job.h"
#include "distances/sp_modifier.h"
#include "foundation/descriptor.h"
#include "foundation/index.h"
#include "foundation/index_metadata.h"
#include "indexes/precursor_filter.h"
#include "indexes/seq_index.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"
#include "massspec/variant_scoring.h"

// Whether a candidate of [M+H]+ `candidate` lies in the precursor window of a spectrum of
// precursor [M+H]+ `precursor` (both daltons): |candidate - precursor| <= t, t being
// precursorMassTolerance in daltons, or with precursorUnits 0 that many ppm of the larger of
// the two masses (t computed in f32). Inclusive at both ends.
bool IsInPrecursorWindow(double candidate, float precursor, const spectrometrySettings& settings);

// The one rule for what enters a hit list, and so what the reports show: a candidate scored by
// FindBestModifiedVariant is inserted (InsertHit), with its sequence built from the labels and
// the fixed-modification labels added, when a variant of it scored below 1.0 (the labels are
// not empty: a candidate none of whose variants matched has no sequence to report, whatever
// finalRank allows) and the score is at most finalRank. True when it was offered to InsertHit.
//
// The labels are asked for (buildLabels(labels), labels a scratch list) only for a hit that is
// listed, so a candidate that enters no list costs no strings; hasLabels tells whether the
// labels would be non-empty. With bestOnly the list then keeps only the hits of its best score
// (the refinement's rule), and a candidate that would not stay among them is not inserted at all.
template <typename BuildLabels>
bool OfferScoredCandidate(cQuerySpectrum& query, const cPeptide& peptide, double score,
                          bool hasLabels, BuildLabels&& buildLabels,
                          std::vector<std::string>& labels, const spectrometrySettings& settings,
                          const cProtein* proteins, bool bestOnly);

// The same with labels already built.
bool OfferScoredCandidate(cQuerySpectrum& query, const cPeptide& peptide, double score,
                          const std::vector<std::string>& labels,
                          const spectrometrySettings& settings, const cProtein* proteins);

// A candidate of the query's window scored by its best modified variant and offered to the
// query's hit list (OfferScoredCandidate), with `scorer` prepared for the query. `known` is that
// score when a search under the same distance already computed it: taken as it stands (the
// labels, when asked for, through cVariantScorer::TakeScore); empty scores it here.
inline void OfferCandidate(cQuerySpectrum& query, const cPeptide& peptide,
                           std::optional<double> known, cVariantScorer& scorer,
                           cMassSpecDistance& distance, std::vector<std::string>& labels,
                           const spectrometrySettings& settings, const cProtein* proteins,
                           bool bestOnly);

// Drops hits from the back while the last scores worse than the first: a list ascending by score
// keeps only its hits of the best score.
void KeepBestHits(std::vector<cPeptideHit>& hits);

// A new mass-spectrometry distance of a distance-type setting (0 to 6; any other value prints
// "No distance selected." and ends the process), initialised with the settings, the residue
// buffer (not owned), the modifier (cloned; may be null) and the weight.
std::unique_ptr<cMassSpecDistance> MakeMassSpecDistance(
    int distanceType, const spectrometrySettings& settings, const char* residues,
    const QEL::Index::TriGen::cSPModifier* modifier, float weight);

// The k of the kNN queries: kNN, but no more than the n peptides indexed (peptidesCount, which
// the index open checked) plus numOfUsedkNN, or than n alone when numOfUsedkNN is at least kNN.
// An index fills a k-entry result from the back with the min(k, n) it found and the front with
// copies of the nearest, and the query phase rescores the first numOfUsedkNN entries, where a
// copy adds nothing to the nearest itself; so a larger k would change nothing but the memory it
// takes (a kNN of 2e9 asked for 2e9 entries per query).
std::uint32_t QueryNeighbourCount(const spectrometrySettings& settings);

// The TBB body of the query phase over positions of the current pass: query i (id base + i) is
// answered by the index into result list i, and counter i receives the number of distances the
// query computed. kNN queries (queryType non-zero) ask for QueryNeighbourCount neighbours,
// range queries for the objects within `range`. Copied by the scheduler; every copy shares the
// arrays. Each iteration writes only its own result list and counter; the index keeps its own pool of
// distance clones and takes its own locks. The sequential file answers kNN queries kBatch at a
// time (the same answers, each block taken once per batch); the abort flag is read before
// each batch.
//
// With a precursor-mass filter (program mode 8) each range takes one distance of the filter's
// pool and every query is answered by the filter's modification-aware window search instead.
class cParallelQuerySearcher {
 public:
  cParallelQuerySearcher(QEL::Index::cSimilarityIndex* index, cQuerySpectrum* const* queries,
                         QEL::Index::cResultList* results, cQueryCounter* counters,
                         std::int32_t idBase, const spectrometrySettings& settings,
                         cProgress* progress, const std::atomic<bool>* abort);
  // Program mode 8: the filter's search over the job's query set and combinations.
  void SearchWithFilter(QEL::Index::PrecursorFilter::cPrecursorFilter* filter,
                        const cQuerySet* querySet,
                        const QEL::cArray<cModificationTable>* combinations);
  // Program mode 8: every query also keeps the scores of all its window's peptides, sorted by
  // range, in windowScores[slot] (slot: the query's index / (K + 1)); null keeps none.
  void KeepWindowScores(std::vector<std::vector<cPeptideScore>>* windowScores) {
    mWindowScores = windowScores;
  }

  // The range's k-th query is the one at position order[k] (order: a permutation of the pass's
  // positions, which must outlive the loop; null visits them in position order). Which query
  // comes when changes no answer, only which index blocks and cache lines neighbours share.
  void VisitInOrder(const unsigned* order) { mOrder = order; }

  void operator()(const tbb::blocked_range<unsigned>& range) const;

 private:
  // Queries the sequential file answers together (kNN): each of its blocks is taken once per
  // batch instead of once per query.
  static constexpr unsigned kBatch = 8;

  unsigned Position(unsigned k) const { return mOrder != nullptr ? mOrder[k] : k; }

  void SearchInBatches(const tbb::blocked_range<unsigned>& range) const;

  QEL::Index::cSimilarityIndex* mIndex;  // not owned
  QEL::Index::PrecursorFilter::cPrecursorFilter* mFilter = nullptr;  // not owned
  const cQuerySet* mQuerySet = nullptr;                              // not owned
  const QEL::cArray<cModificationTable>* mCombinations = nullptr;    // not owned
  std::vector<std::vector<cPeptideScore>>* mWindowScores = nullptr;  // not owned
  const spectrometrySettings* mSettings;                             // not owned
  cQuerySpectrum* const* mQueries;       // not owned
  QEL::Index::cResultList* mResults;     // not owned
  cQueryCounter* mCounters;              // not owned
  std::int32_t mIdBase;
  bool mKnn;
  std::uint32_t mK;
  double mRadius;
  cProgress* mProgress;              // not owned
  const std::atomic<bool>* mAbort;  // not owned
  // The index as a sequential file, for kNN queries in batches; null otherwise.
  QEL::Index::SeqIndex::cSeqIndex* mBatchIndex;  // not owned
  const unsigned* mOrder = nullptr;  // not owned
};

// The positions 0 .. count - 1 of a pass ascending by the queries' precursor [M+H]+ (equal
// ones, and NaN ones at the end, in position order): neighbouring queries then search the same
// part of a mass-ordered index.
std::vector<unsigned> PrecursorOrder(cQuerySpectrum* const* queries, unsigned count);

// The candidate filtering after a pass, as a TBB body over the pass's positions: for query i,
// each of the first numOfUsedkNN results (nearest first; results without an object are
// skipped) in the precursor window and applicable to the query's combination is scored by its
// best modified variant under the secondary distance and offered to the query's hit list
// (OfferScoredCandidate). Each thread scores with its own clone of the secondary distance and its
// own scorer; an iteration writes only its own query's hit list, and frees its result list once
// filtered (nothing reads it afterwards).
//
// With resultsScored the results' distances are already those scores (the precursor filter ranks
// by the best variant under clones of the same distance): they are taken as they stand, and a
// candidate that enters the hit list gets its labels through cVariantScorer::TakeScore.
class cParallelCandidateFilter {
 public:
  cParallelCandidateFilter(cJobRun& run, const cMassSpecDistance& prototype, bool resultsScored);

  void operator()(const tbb::blocked_range<unsigned>& range) const;

 private:
  struct cWorker {
    std::unique_ptr<cMassSpecDistance> distance;
    cVariantScorer scorer;
    std::vector<std::string> labels;
  };
  void Filter(unsigned position, cWorker& worker) const;

  cJobRun& mRun;                         // not owned
  const cMassSpecDistance& mPrototype;  // not owned
  bool mResultsScored;
  // One worker per thread, made on first use; shared by the scheduler's copies of the body.
  std::shared_ptr<tbb::enumerable_thread_specific<cWorker>> mWorkers;
};

// Clustering (enableClustering 1): builds the clustering distance and the clusters, runs
// clustersCycles cycles of merging, centroids, rearranging and centroids, sets aside the
// members that are not queried and prints the counts through the sink. Sets the run's
// queriesToRun and clustering time.
void RunClustering(cJobRun& run);

// After the query phase: when the job was clustered, the members receive their
// representatives' results and the clusters and their distance are freed.
void FinishClustering(cJobRun& run);

// Program mode 8 with variant passes, after a query pass: appends every spectrum's hits to its
// queryPassHits, as the variant preparation of the next pass replaces them in the spectrum's
// one slot.
void KeepPassHits(cJobRun& run);

// The end of a pass over `queries` queries, in the query phase and in the refinement: in
// programMode 8 every spectrum's slot saves its best hits; with variant passes the variants of
// pass + 1 are prepared when that pass exists (pass + 1 <= K); the pass's counters are added to
// the distance computations and reset.
void EndPass(cJobRun& run, unsigned queries, int pass, bool variantPasses);

// The query phase on the open index of the program mode, whose metadata counts the distance
// computations. Fills the run's queries, results and counters, the hit lists of the queried
// slots, the secondary distance and the phase's statistics. False when the abort flag was found
// set after a pass: the job's results have been freed and no report must follow.
[[nodiscard]] bool RunQueryPhase(cJobRun& run, QEL::Index::cSimilarityIndex& index,
                                 QEL::Index::cSimilarityIndexMetadata& metadata);

template <typename BuildLabels>
bool OfferScoredCandidate(cQuerySpectrum& query, const cPeptide& peptide, double score,
                          bool hasLabels, BuildLabels&& buildLabels,
                          std::vector<std::string>& labels, const spectrometrySettings& settings,
                          const cProtein* proteins, bool bestOnly) {
  if (!hasLabels || score > static_cast<double>(settings.finalRank.value)) {
    return false;
  }
  std::vector<cPeptideHit>& hits = query.Hits();
  if (bestOnly && !hits.empty() && score > hits.front().GetScore()) {
    // Listed or not, it would leave again with every hit worse than the best.
    KeepBestHits(hits);
    return true;
  }
  const std::ptrdiff_t at = query.InsertHit(settings, cPeptideHit(peptide, score), proteins);
  if (at >= 0) {
    buildLabels(labels);
    cPeptideHit& hit = hits[static_cast<std::size_t>(at)];
    hit.BuildSequence(labels);
    hit.AddFixedModificationLabels();
  }
  if (bestOnly) {
    KeepBestHits(hits);
  }
  return true;
}

inline void OfferCandidate(cQuerySpectrum& query, const cPeptide& peptide,
                           std::optional<double> known, cVariantScorer& scorer,
                           cMassSpecDistance& distance, std::vector<std::string>& labels,
                           const spectrometrySettings& settings, const cProtein* proteins,
                           bool bestOnly) {
  if (known) {
    const double score = *known;
    // A best variant below the starting 1.0 is one that was found, and has labels.
    OfferScoredCandidate(
        query, peptide, score, score < 1.0 && peptide.GetLength() > 0,
        [&](std::vector<std::string>& texts) {
          scorer.TakeScore(peptide, score, distance, residueBuffer);
          scorer.BuildLabels(texts);
        },
        labels, settings, proteins, bestOnly);
    return;
  }
  const double score = scorer.Score(peptide, distance, residueBuffer, nullptr);
  OfferScoredCandidate(
      query, peptide, score, scorer.HasLabels(),
      [&scorer](std::vector<std::string>& texts) { scorer.BuildLabels(texts); }, labels,
      settings, proteins, bestOnly);
}
