/*
 * Narrows the search to the proteins that the query phase's hits point to, then scores the spectra
 * again against those proteins' peptides alone. RunRefinementPhase drives the order: map hits to
 * proteins, digest the proteins that have no peptides yet, copy and sort the peptides by mass,
 * finish the clustering, then run the rescoring passes. The stages hand their results on through
 * cJobRun, so each relies on the one before it having filled its part. During a pass the sorted
 * peptide list is only read, while the checker bodies write to the hit list and counter of their
 * own queries.
 */
#include "app/refinement.h"

#include <algorithm>
#include <cassert>
#include <ostream>

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "app/query_phase.h"
#include "foundation/parallel.h"
#include "foundation/phase_log.h"
#include "foundation/runtime.h"
#include "massspec/fasta_source.h"
#include "massspec/peptide_hit.h"
#include "massspec/variant_scoring.h"

// The sum is taken in 64 bits so that a large index plus half the count cannot wrap before the
// modulo. With count 10, protein 3 gives 8, and 8 gives 13 mod 10 = 3 again. With count 5, protein
// 3 gives 0 but 0 gives 2, so an odd count does not pair proteins mutually.
std::uint32_t PartnerProteinIndex(std::uint32_t index, std::uint32_t count) {
  assert(count > 0);
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(index) + count / 2) % count);
}

void CollectCandidateProteins(const cQuerySet& querySet,
                              const std::vector<std::vector<cPeptideHit>>& passHits,
                              const spectrometrySettings& settings, cProtein* proteins,
                              QEL::cArray<cProtein*>& candidates) {
  const int count = settings.proteinsCount.value;
  if (count <= 0) {
    return;  // no protein to map to
  }
  // Every hit's peptide, in the order of the mapping.
  std::vector<const cPeptide*> hits;
  // Only pointers into the hit lists are gathered, so those lists must not change until the
  // mapping below has finished.
  const auto gather = [&hits](const std::vector<cPeptideHit>& list) {
    for (const cPeptideHit& hit : list) {
      hits.push_back(&hit.GetPeptide());
    }
  };
  if (!passHits.empty()) {
    for (const std::vector<cPeptideHit>& list : passHits) {
      gather(list);
    }
  } else {
    for (int slot = 0; slot < querySet.Count(); ++slot) {
      // An empty slot has no hits.
      const cQuerySpectrum* spectrum = querySet.Peek(static_cast<std::uint32_t>(slot));
      if (spectrum != nullptr) {
        gather(spectrum->Hits());
      }
    }
  }
  const auto proteinCount = static_cast<std::uint32_t>(count);
  std::vector<int> owners(hits.size());
  // Each lookup writes only its own entry of owners. A negative owner means the hit has no
  // protein, and both counting loops below skip it.
  QEL::ForEachIndex(hits.size(), QEL::kParallelItems, [&](std::size_t h) {
    owners[h] = hits[h]->FindProtein(proteins, proteinCount);
  });
  // The hits of each protein in mapping order (a counting sort), so that every protein takes
  // its own matches on its own, on every core: a protein's matches and acceptance depend on its
  // own hits alone, and the order it is listed in is that of the hit that let it pass.
  std::vector<std::size_t> firsts(proteinCount + 1, 0);
  // Counts are stored one place to the right, so that the running sum turns them into start
  // positions. For three proteins and owners 2, 0, 2 the counts are 0, 1, 0, 2 and the sums 0, 1,
  // 1, 3: the hits of protein p then occupy firsts[p] up to, but not including, firsts[p + 1].
  for (const int owner : owners) {
    if (owner >= 0) {
      ++firsts[static_cast<std::size_t>(owner) + 1];
    }
  }
  std::vector<std::uint32_t> mapped;  // the proteins hit, ascending
  for (std::uint32_t p = 0; p < proteinCount; ++p) {
    // This test has to come before the addition below: until then firsts[p + 1] is still the
    // protein's own count, afterwards it includes all earlier proteins.
    if (firsts[p + 1] != 0) {
      mapped.push_back(p);
    }
    firsts[p + 1] += firsts[p];
  }
  std::vector<std::size_t> grouped(firsts.back());
  {
    // A moving copy of the start positions, as firsts is still needed to delimit the groups. Hits
    // are placed in ascending order, so each group keeps the mapping order; owners 2, 0, 2 give
    // grouped 1, 0, 2.
    std::vector<std::size_t> next(firsts.begin(), firsts.end() - 1);
    for (std::size_t h = 0; h < hits.size(); ++h) {
      if (owners[h] >= 0) {
        grouped[next[static_cast<std::size_t>(owners[h])]++] = h;
      }
    }
  }
  constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
  std::vector<std::size_t> listedAt(mapped.size(), kNotListed);
  // Each protein occurs once in mapped, so no two iterations work on the same record or the same
  // listedAt entry. Within one protein the hits must stay sequential, because the hit that makes
  // RecordMappedMatch return true decides the protein's place in the list.
  QEL::ForEachIndex(mapped.size(), QEL::kParallelItems / 16, [&](std::size_t m) {
    const std::uint32_t p = mapped[m];
    cProtein& protein = proteins[p];
    for (std::size_t g = firsts[p]; g != firsts[p + 1]; ++g) {
      const std::size_t h = grouped[g];
      if (RecordMappedMatch(settings, protein, *hits[h])) {
        listedAt[m] = h;
      }
    }
  });
  std::vector<std::pair<std::size_t, std::uint32_t>> listed;  // (hit, protein)
  for (std::size_t m = 0; m < mapped.size(); ++m) {
    if (listedAt[m] != kNotListed) {
      listed.emplace_back(listedAt[m], mapped[m]);
    }
  }
  // Sorting by hit position makes the list independent of how the threads were scheduled. If
  // protein 7 passed at hit 2 and protein 3 at hit 5, protein 7 comes first. A hit has one owner,
  // so positions never tie.
  std::sort(listed.begin(), listed.end());
  for (const auto& [hit, p] : listed) {
    candidates.PushBack(&proteins[p]);
  }
  // Listed proteins carry the collected flag, so the membership test is the flag.
  const std::size_t listedCount = candidates.Count();
  // The bound is fixed before the loop because PushBack lengthens the list; appended partners do
  // not bring in partners of their own. With 10 proteins, a listed protein 3 appends 8, but if
  // both 3 and 8 are listed already, neither is appended again.
  for (std::size_t i = 0; i < listedCount; ++i) {
    cProtein& partner = proteins[PartnerProteinIndex(candidates[i]->GetIndex(), proteinCount)];
    if (!partner.IsCollected()) {
      candidates.PushBack(&partner);
      partner.SetCollected(true);
    }
  }
}

std::vector<cPeptide> CollectCandidatePeptides(const QEL::cArray<cProtein*>& candidates) {
  // Where each protein's peptides go, so that they are gathered protein by protein on every
  // core. The proteins' peptides carry the masses a copy would compute over residueBuffer (the
  // digestion computes them the same way): assignment takes them as they are.
  std::vector<std::size_t> offsets(candidates.Count() + 1, 0);
  // Running sums of the peptide counts: counts 3, 0, 2 give offsets 0, 3, 3, 5. Protein i fills
  // only the places from offsets[i] to just before offsets[i + 1], so the parallel copy below
  // needs no lock.
  for (std::size_t i = 0; i < candidates.Count(); ++i) {
    offsets[i + 1] = offsets[i] + candidates[i]->GetPeptides().Count();
  }
  const std::size_t total = offsets.back();
  std::vector<cPeptide> gathered(total);
  // Ascending mass, equal masses in collection order (a stable sort's order), as one parallel
  // sort of (mass, position) pairs, which are all distinct.
  std::vector<std::pair<double, std::size_t>> order(total);
  QEL::ForEachIndex(candidates.Count(), QEL::kParallelItems / 16, [&](std::size_t i) {
    std::size_t at = offsets[i];
    for (const cPeptide& peptide : candidates[i]->GetPeptides()) {
      gathered[at] = peptide;
      order[at] = {peptide.GetMass(), at};
      ++at;
    }
  });
  // tbb::parallel_sort is not stable, but the position in each pair settles equal masses, so both
  // branches give the same order: (1000.5, 4) and (1000.5, 1) always end with position 1 first.
  if (total >= QEL::kParallelItems) {
    tbb::parallel_sort(order.begin(), order.end());
  } else {
    std::sort(order.begin(), order.end());
  }
  std::vector<cPeptide> peptides(total);
  QEL::ForEachIndex(total, QEL::kParallelItems,
                    [&](std::size_t i) { peptides[i] = gathered[order[i].second]; });
  return peptides;
}

// Works with the window test itself rather than with computed mass bounds, so it agrees exactly
// with IsInPrecursorWindow. For masses 999.99, 1000.00, 1000.01, 1000.50, precursor 1000 and a
// tolerance of 0.02 Da, the first middle is position 1, which is inside; widening reaches 0 and 2
// and stops at 3, giving the run 0 to 2.
cPeptideRun FindPrecursorWindow(const std::vector<cPeptide>& peptides, float precursor,
                                const spectrometrySettings& settings) {
  const auto inWindow = [&](std::ptrdiff_t i) {
    return IsInPrecursorWindow(peptides[static_cast<std::size_t>(i)].GetMass(), precursor, settings);
  };
  std::ptrdiff_t lo = 0;
  std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(peptides.size()) - 1;
  while (hi >= lo) {
    const std::ptrdiff_t mid = lo + (hi - lo) / 2;
    if (inWindow(mid)) {
      cPeptideRun run{mid, mid};
      while (run.first > 0 && inWindow(run.first - 1)) {
        --run.first;
      }
      while (run.last + 1 < static_cast<std::ptrdiff_t>(peptides.size()) &&
             inWindow(run.last + 1)) {
        ++run.last;
      }
      return run;
    }
    // The middle peptide is outside the window here, so its mass tells on which side the window
    // lies. Either bound moves past mid, so the loop also ends when no peptide is in the window.
    if (peptides[static_cast<std::size_t>(mid)].GetMass() <= static_cast<double>(precursor)) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return {};
}

// --- cQueryDistancePool ------------------------------------------------------------------------

void cQueryDistancePool::Fill(const cMassSpecDistance& prototype, unsigned threads) {
  if (mFilled) {
    return;
  }
  // Set before the thread count is looked at, so a first call with 0 threads uses up the one
  // filling: a later call with more threads leaves the pool empty, and Acquire requires a filled
  // one.
  mFilled = true;
  if (threads == 0) {
    return;
  }
  mPool = std::make_unique<QEL::Index::cDistancePool>(2 * threads);
  mPool->SetPrototype(prototype);
}

cQueryDistancePool::cLease cQueryDistancePool::Acquire() {
  assert(mPool != nullptr && "the refinement pool holds no distance");
  return cLease(*mPool);
}

// --- cParallelQueryFinalChecker ----------------------------------------------------------------

cParallelQueryFinalChecker::cParallelQueryFinalChecker(
    cQueryDistancePool& pool, cQuerySpectrum* const* queries, cQueryCounter* counters,
    const cQuerySet& querySet, const cProtein* proteins, const spectrometrySettings& settings,
    const QEL::cArray<cModificationTable>& combinations, const std::vector<cPeptide>& candidates)
    : mPool(&pool),
      mQueries(queries),
      mCounters(counters),
      mQuerySet(&querySet),
      mProteins(proteins),
      mSettings(&settings),
      mCombinations(&combinations),
      mCandidates(&candidates) {}

void cParallelQueryFinalChecker::operator()(const tbb::blocked_range<unsigned>& range) const {
  // Borrowed once for the whole range and given back when the lease goes out of scope, so a
  // running body holds one distance at a time and takes the pool's lock per range, not per query.
  const cQueryDistancePool::cLease lease = mPool->Acquire();
  // Kept by the thread, so that its storage serves every range it runs.
  thread_local cVariantScorer scorer;
  thread_local std::vector<std::string> labels;
  for (unsigned i = range.begin(); i != range.end(); ++i) {
    Refine(*mQueries[i], mCounters[i], lease.Distance(), scorer, labels);
  }
}

// Finds the query's run of candidates first and returns early when it is empty, before the scorer
// is prepared. Each applicable candidate then goes through OfferCandidate, either with a score the
// query phase left or to be scored here.
void cParallelQueryFinalChecker::Refine(cQuerySpectrum& query, cQueryCounter& counter,
                                        cMassSpecDistance& distance, cVariantScorer& scorer,
                                        std::vector<std::string>& labels) const {
  const int state = query.GetState();
  if (state == 7 || state == 8) {
    return;
  }
  const spectrometrySettings& settings = *mSettings;
  const std::vector<cPeptide>& candidates = *mCandidates;
  const float precursor = query.GetPrecursorMH();
  const cPeptideRun run = FindPrecursorWindow(candidates, precursor, settings);
  if (run.Empty()) {
    return;
  }
  const int combination = GetSlotCombination(query, mCombinations->Count());
  // The scorer belongs to the thread and may still be set up for the previous query, so it must be
  // prepared before any candidate is offered.
  scorer.Prepare(*mQuerySet, query, settings, *mCombinations);
  const std::vector<cPeptideScore>* known = nullptr;
  if (mWindowScores != nullptr && state == 3) {
    // Slots count spectra, not query indexes: with K = 3, index 8 belongs to slot 2. A slot beyond
    // the end of the kept scores leaves known null, and every candidate is then scored here.
    const auto slot = static_cast<std::size_t>(GetSlotGroup(query, mCombinations->Count()));
    known = slot < mWindowScores->size() ? &(*mWindowScores)[slot] : nullptr;
  }
  for (std::ptrdiff_t p = run.first; p <= run.last; ++p) {
    // Neighbours in mass order can have residues far apart in the buffer, so those of a later
    // peptide are requested early. This affects speed only; the check keeps the position inside
    // the run.
    if (p + kResiduesAhead <= run.last) {
      const cPeptide& ahead = candidates[static_cast<std::size_t>(p + kResiduesAhead)];
      PrefetchResidues(residueBuffer, ahead.GetBegin(), ahead.GetEnd());
    }
    const cPeptide& peptide = candidates[static_cast<std::size_t>(p)];
    if (peptide.IsModificationInapplicable(*mCombinations, combination)) {
      continue;
    }
    // Comes after the applicability test, so skipped peptides are not counted. A candidate whose
    // score is taken from the query phase still counts, so the reported number does not depend on
    // whether such scores were kept.
    if (state == 3) {
      counter.Increment();
    }
    const cPeptideScore* found = known != nullptr ? FindPeptideScore(*known, peptide) : nullptr;
    // Only the hits of the best score stay.
    OfferCandidate(query, peptide,
                   found != nullptr ? std::optional<double>(found->score) : std::nullopt, scorer,
                   distance, labels, settings, mProteins, /*bestOnly=*/true);
  }
}

// --- The phase ---------------------------------------------------------------------------------

void RestoreMeasuredSlots(cQuerySet& querySet, int combinationCount) {
  // With K = 2, slot 3 has the measured index 9, so a slot left at index 11 is put back to 9, its
  // precursor recomputed and its hits dropped. A slot already at its measured index is left as it
  // is, hits included.
  const int spectra = querySet.GetSpectraCount().first;
  for (int i = 0; i < spectra; ++i) {
    cQuerySpectrum* spectrum = querySet.Get(static_cast<std::uint32_t>(i));
    const int measured = (combinationCount + 1) * i;
    if (spectrum->GetIndex() != measured) {
      spectrum->SetIndex(measured);
      spectrum->SetPrecursorMH(spectrum->ComputePrecursorMH());
      spectrum->Hits().clear();
    }
  }
}

namespace {

void Refine(cJobRun& run) {
  cSearchJob& job = run.job;
  const spectrometrySettings& settings = run.settings;
  cTeeStream& sink = *run.sink;
  cQuerySet& querySet = job.querySet;
  cRunStatistics& statistics = run.statistics;
  const bool filterMode = settings.programMode.value == 8;

  // The number printed includes the partners appended by CollectCandidateProteins, not just the
  // proteins that hits map to.
  sink << std::endl << "proteins matched: " << run.candidateProteins.Count() << std::endl;
  if (filterMode) {
    RestoreMeasuredSlots(querySet, run.combinationCount);
  }
  // At least 1, as a step of 0 would never end the loop below. With 4 variants per spectrum, slots
  // 0, 4, 8 and so on are made to wait again and the variant slots between them are left alone.
  const int variants = std::max(1, querySet.GetVariantsPerSpectrum());
  for (int slot = 0; slot < querySet.Count(); slot += variants) {
    querySet.Get(static_cast<std::uint32_t>(slot))->SetState(1);
  }
  auto pending = static_cast<unsigned>(querySet.TakeAllPending(run.queries.data()));
  sink << "refinement started" << std::endl;

  // The query phase made the secondary distance, the prototype of the pool.
  assert(run.secondaryDistance != nullptr);
  cQueryDistancePool pool;
  pool.Fill(*run.secondaryDistance, static_cast<unsigned>(QEL::EffectiveThreadCount()));
  // The checker keeps raw pointers into the run's arrays and serves every pass, so queries and
  // counters must not be reallocated during the phase; each TakeAllPending refills the same query
  // array.
  cParallelQueryFinalChecker checker(pool, run.queries.data(), run.counters.data(),
                                           querySet, run.proteins.data(), settings,
                                           run.combinations, run.candidatePeptides);
  const bool variantPasses = settings.rerankingPhasePTMsEnabled.value != 0;
  // Ends when a pass leaves nothing waiting. EndPass must come before the next TakeAllPending,
  // because it prepares the variants that call collects: with K = 2 and variant passes on, passes
  // 0, 1 and 2 can run; with them off, EndPass prepares nothing further.
  for (int pass = 0; pending != 0; ++pass) {
    sink << std::endl << "setSize: " << pending << std::endl;
    sink << "query type: " << pass << std::endl;

    // The query phase's scores serve the measured spectra of this first pass only: the next
    // passes' variants change the slots.
    checker.TakeScores(pass == 0 && !run.windowScores.empty() ? &run.windowScores : nullptr);
    const cStopwatch watch;
    // TBB copies the checker for its tasks, so TakeScores has to be called before the loop starts.
    tbb::parallel_for(tbb::blocked_range<unsigned>(0, pending, kRefinementGrain), checker);
    statistics.refinementMs += watch.ElapsedMs();

    EndPass(run, pending, pass, variantPasses);
    pending = static_cast<unsigned>(querySet.TakeAllPending(run.queries.data()));
  }
  sink << "refinement finished" << std::endl;
}

}  // namespace

void DigestCandidateProteins(cJobRun& run) {
  const cFastaSource* source = run.job.source;
  // With fewer job records than the source has proteins, a source index could fall outside the
  // job's array, so nothing is digested.
  if (source == nullptr || run.proteins.size() < source->GetProteinCount()) {
    return;
  }
  std::vector<std::uint32_t> indexes;
  for (const cProtein* protein : run.candidateProteins) {
    if (protein->GetPeptides().Count() == 0) {
      // The candidates point into run.proteins, so the pointer difference is the protein's index.
      indexes.push_back(static_cast<std::uint32_t>(protein - run.proteins.data()));
    }
  }
  source->DigestProteins(indexes, run.IndexSettings(), run.proteins.data());
}

bool RefinementRuns(const spectrometrySettings& settings) {
  return settings.singlePeptides.value == 0 || settings.singlePeptides.value == 2;
}

bool RunRefinementPhase(cJobRun& run) {
  cSearchJob& job = run.job;
  const bool refine = RefinementRuns(run.settings);
  if (refine) {
    const QEL::cPhaseTimer phase("refinement candidates");
    CollectCandidateProteins(job.querySet, run.queryPassHits, run.settings, run.proteins.data(),
                             run.candidateProteins);
    // Has to run before the peptides are collected, since a protein without digested peptides
    // would add none to the list.
    DigestCandidateProteins(run);
    run.candidatePeptides = CollectCandidatePeptides(run.candidateProteins);
  }
  run.queryPassHits = {};
  // The members' copies of their representatives' hits come after the candidates were taken.
  FinishClustering(run);
  if (job.abort.load()) {
    FreeQueryResults(run);
    return false;
  }
  job.progress = 1.0f;
  if (refine) {
    const QEL::cPhaseTimer phase("refinement");
    Refine(run);
  }
  // Released only now because the refinement's checker reads the window scores and its pool is
  // cloned from the secondary distance. Both are also dropped here when the refinement was not
  // run.
  run.windowScores = {};
  run.secondaryDistance.reset();
  return true;
}
