#pragma once

// The refinement phase of a search job: after the query phase, the proteins the hits point to
// (and each one's partner half the database away) give a list of candidate peptides sorted by
// [M+H]+; every spectrum is then rescored, in parallel and without the index, against every
// candidate peptide in its precursor window.
//
// Threads: cParallelQueryFinalChecker runs on TBB workers, one body per range of queries (grain
// 5); each body holds one distance of the cQueryDistancePool for its whole range, and each
// iteration writes only its own query's hit list and counter. Everything else here runs on the
// driver's thread between the parallel loops.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>

#include "app/search_job.h"
#include "foundation/array.h"
#include "foundation/distance_pool.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/protein.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/variant_scoring.h"

// The grain of the refinement loop: queries per range.
inline constexpr unsigned kRefinementGrain = 5;

// The partner of protein `index` among `count` proteins: (index + count / 2) mod count, the
// division truncating. The rule assumes a database whose second half mirrors its first (a decoy
// appended for every target, in the same order), so a protein's partner is its decoy and the
// decoy's partner the target (exactly so when count is even). count must be positive.
std::uint32_t PartnerProteinIndex(std::uint32_t index, std::uint32_t count);

// The candidate proteins of the refinement, appended to `candidates` (pointers into `proteins`,
// the job's proteinsCount records): every hit of every slot, in slot and hit order, is mapped to
// its protein (MapPeptideToProtein: the match is recorded, the protein listed once when it passes
// the preliminary acceptance xproteinScore, xlimit, xcoverage); then, for each protein listed so
// far, its partner is appended unless it is listed already (partners appended before included).
// A variant slot holds the hits of its own pass; when passHits is not empty (program mode 8,
// whose one slot per spectrum holds only the last pass's hits) its lists, each spectrum's hits
// of every query pass, stand for the slots, so that every mode draws on every pass.
void CollectCandidateProteins(const cQuerySet& querySet,
                              const std::vector<std::vector<cPeptideHit>>& passHits,
                              const spectrometrySettings& settings, cProtein* proteins,
                              QEL::cArray<cProtein*>& candidates);

// Copies of the digested peptides of the candidate proteins, protein by protein, sorted by
// ascending [M+H]+ (equal masses keep that order).
std::vector<cPeptide> CollectCandidatePeptides(const QEL::cArray<cProtein*>& candidates);
// Digests the candidate proteins whose peptides are not there yet (the job's source, with the
// settings the index was built with), each into its job copy, as a pass over the whole database
// would have recorded them. Nothing without a source.
void DigestCandidateProteins(cJobRun& run);

// A run of positions [first, last] of a mass-sorted peptide list, both inclusive; empty when last
// is below first. Signed, so that the empty run of an empty list needs no special case.
struct cPeptideRun {
  std::ptrdiff_t first = 0;
  std::ptrdiff_t last = -1;
  bool Empty() const { return last < first; }
};

// The candidate peptides in the precursor window of a spectrum of precursor [M+H]+ `precursor`
// (daltons; the window of IsInPrecursorWindow): a bisection finds one peptide in the window, the
// run then widens to both sides while its neighbours are in it. `peptides` must be sorted by
// ascending mass, so the window is one contiguous run.
cPeptideRun FindPrecursorWindow(const std::vector<cPeptide>& peptides, float precursor,
                                const spectrometrySettings& settings);

// The distances of the refinement: 2 x threads clones of the secondary distance, filled once per
// job, one lent to each checker body for its whole range. Acquire and the lease's release are
// serialised by the pool's lock; Acquire waits while every distance is lent (with at most
// `threads` bodies at once it never has to).
class cQueryDistancePool {
 public:
  cQueryDistancePool() = default;
  cQueryDistancePool(const cQueryDistancePool&) = delete;
  cQueryDistancePool& operator=(const cQueryDistancePool&) = delete;

  // Makes 2 x threads clones of the prototype the first time; later calls change nothing. With
  // threads 0 the pool stays empty (and filled). Runs while nothing is lent.
  void Fill(const cMassSpecDistance& prototype, unsigned threads);
  bool IsFilled() const { return mFilled; }
  std::uint32_t Size() const { return mPool ? mPool->Size() : 0; }
  // Distances not lent.
  std::uint32_t FreeCount() const { return mPool ? mPool->FreeCount() : 0; }

  // One distance, lent for the lifetime of the lease.
  class cLease {
   public:
    explicit cLease(QEL::Index::cDistancePool& pool) : mLease(pool) {}
    cMassSpecDistance& Distance() const {
      // Every pooled distance is a clone of the mass-spectrometry prototype.
      return static_cast<cMassSpecDistance&>(mLease.Distance());
    }

   private:
    QEL::Index::cDistancePool::cLease mLease;
  };
  // The pool must hold at least one distance.
  cLease Acquire();

 private:
  std::unique_ptr<QEL::Index::cDistancePool> mPool;  // null while empty
  bool mFilled = false;
};

// The TBB body of the refinement over positions of the current pass. For query i (a measured
// spectrum in state 3 or a variant in state 4; states 7 and 8 are left alone), every candidate
// peptide in its precursor window that its combination can be placed on is scored by its best
// modified variant under a pooled distance; counter i counts the scored candidates of a measured
// spectrum. A scored candidate is offered to the hit list (OfferScoredCandidate), which then
// keeps only its hits of the best score. Copied by the scheduler; the copies share everything
// they point to.
class cParallelQueryFinalChecker {
 public:
  cParallelQueryFinalChecker(cQueryDistancePool& pool, cQuerySpectrum* const* queries,
                             cQueryCounter* counters, const cQuerySet& querySet,
                             const cProtein* proteins, const spectrometrySettings& settings,
                             const QEL::cArray<cModificationTable>& combinations,
                             const std::vector<cPeptide>& candidates);

  void operator()(const tbb::blocked_range<unsigned>& range) const;

  // Scores to take instead of scoring measured spectra (state 3) again: by slot (the query's
  // index / (K + 1), program mode 8), each sorted by range; a peptide not found there is scored.
  // Null scores everything.
  void TakeScores(const std::vector<std::vector<cPeptideScore>>* windowScores) {
    mWindowScores = windowScores;
  }

  // One query, with a distance the caller holds, a scorer and a scratch label list.
  void Refine(cQuerySpectrum& query, cQueryCounter& counter, cMassSpecDistance& distance,
              cVariantScorer& scorer, std::vector<std::string>& labels) const;

 private:
  cQueryDistancePool* mPool;                            // not owned
  cQuerySpectrum* const* mQueries;                      // not owned
  cQueryCounter* mCounters;                             // not owned
  const cQuerySet* mQuerySet;                           // not owned
  const cProtein* mProteins;                            // not owned: proteinsCount records
  const spectrometrySettings* mSettings;                // not owned
  const QEL::cArray<cModificationTable>* mCombinations;  // not owned
  const std::vector<cPeptide>* mCandidates;             // not owned: sorted by mass
  const std::vector<std::vector<cPeptideScore>>* mWindowScores = nullptr;  // not owned
};

// In programMode 8 a spectrum's one slot leaves the query phase's variant passes as its last
// variant: index advanced, precursor less that combination's masses, that pass's hits (the best
// ones are saved). This makes every such slot its measured spectrum again (index (K + 1) x slot,
// measured precursor, no hits), so that the refinement's passes step through this spectrum's own
// combinations and never into the next spectrum's index.
void RestoreMeasuredSlots(cQuerySet& querySet, int combinationCount);

// Whether the refinement runs after the query phase: singlePeptides 0 or 2.
bool RefinementRuns(const spectrometrySettings& settings);

// The job between the query phase and the reports. With singlePeptides 0 or 2 the candidate
// proteins and peptides are collected from the hits of the queried spectra; then the cluster
// members receive their representatives' results (FinishClustering); progress 1. With
// singlePeptides 0 or 2 the refinement follows: "proteins matched: " n, every measured slot
// waiting again, "refinement started", one pass over the measured spectra and, with
// rerankingPhasePTMsEnabled, one per combination, each printing "setSize: " and "query type: ",
// then "refinement finished". The pool holds 2 x the effective thread count distances. The
// secondary distance is freed at the end. Adds the refinement time and distance computations to
// the statistics. False when the abort flag was found set: the job's results have been freed and
// no report must follow.
[[nodiscard]] bool RunRefinementPhase(cJobRun& run);
