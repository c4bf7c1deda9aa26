/*
 * Turns the finished query slots of a search job into its reports. RunReportPhase drives the steps
 * in a fixed order: slot states are settled first, because the idXML records are later picked by
 * state; hits are then joined to the candidate proteins by residue sequence, and the candidate
 * list is filtered and sorted. The parallel loops give each task its own slot, protein or output
 * range, so they take no locks. The abort flag is read once, before the idXML and HTML output
 * starts.
 */
#include "app/report_phase.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include <tbb/parallel_sort.h>

#include "app/html_report.h"
#include "app/text_helpers.h"
#include "foundation/fatal.h"
#include "foundation/parallel.h"
#include "foundation/phase_log.h"

namespace {

// Tells the idXML files of one run from those of another: the process and the job's start.
std::string RunId(std::uint32_t startTime) {
  return QEL::Format("%ld-%u", static_cast<long>(::getpid()), static_cast<unsigned>(startTime));
}

// The residues of a peptide as a view into residueBuffer.
std::string_view Residues(const cPeptide& peptide) {
  // No residues are copied, so the view holds only while residueBuffer stays in place and
  // unchanged.
  return {residueBuffer + peptide.GetBegin(), peptide.GetLength()};
}

}  // namespace

void ChooseReportedSlots(cQuerySet& querySet, int combinationCount, int programMode) {
  const int spectra = querySet.GetSpectraCount().first;
  // Spectrum by spectrum on every core: each reads and changes only its own filled slots (Get
  // then fills nothing).
  if (programMode == 8) {
    // The loop index doubles as the slot number, which relies on this mode having one slot per
    // spectrum.
    QEL::ForEachIndex(static_cast<std::size_t>(spectra), QEL::kParallelItems,
                      [&](std::size_t i) {
                        querySet.Get(static_cast<std::uint32_t>(i))
                            ->RestoreBest(combinationCount + 1);
                      });
    return;
  }
  const int variants = querySet.GetVariantsPerSpectrum();
  if (variants < 2) {
    return;
  }
  QEL::ForEachIndex(static_cast<std::size_t>(spectra), QEL::kParallelItems, [&](std::size_t group) {
    const auto l = static_cast<int>(group);
    cQuerySpectrum* best = nullptr;
    bool bestMeasured = false;
    for (int m = 0; m < variants; ++m) {
      // A spectrum's slots are consecutive, the measured one first: with 3 variants, spectrum 2
      // owns slots 6, 7 and 8, and no two tasks share a slot.
      const auto slot = static_cast<std::uint32_t>(l * variants + m);
      // An empty variant slot has no hits and is not reported whatever state it gets later.
      if (querySet.Peek(slot) == nullptr) {
        continue;
      }
      cQuerySpectrum* spectrum = querySet.Get(slot);
      // Marking comes before the test for hits, so a slot without hits also loses a reported state
      // from before, and at most one slot per spectrum is raised again below.
      spectrum->SetState(m == 0 ? kUnreportedMeasuredState : kUnreportedVariantState);
      if (spectrum->Hits().empty()) {
        continue;
      }
      // The strict comparison keeps the earlier slot on a tie, so the measured spectrum wins over
      // a variant of equal score; scores 0.4, 0.2, 0.2 choose m = 1. Looking at the first hit
      // alone relies on hit lists ordered best first.
      if (best == nullptr ||
          spectrum->Hits().front().GetScore() < best->Hits().front().GetScore()) {
        best = spectrum;
        bestMeasured = m == 0;
      }
    }
    if (best != nullptr) {
      best->SetState(bestMeasured ? kReportedMeasuredState : kReportedVariantState);
    }
  });
}

void MapHitsToProteins(cQuerySet& querySet, QEL::cArray<cProtein*>& candidates) {
  // Every hit as (hash of its residues, slot), sorted by residues and then slot: the spectra
  // that hold a residue sequence are one run, in slot order. A sort on every core instead of a
  // scan of every slot for every peptide of every protein.
  struct cHitKey {
    std::size_t hash;
    std::string_view residues;
    std::uint32_t slot;
  };
  const auto slotCount = static_cast<std::size_t>(std::max(0, querySet.Count()));
  // Running totals of the hit counts: slots with 2, 0 and 3 hits give 0, 2, 2, 5, so slot s owns
  // the keys from firsts[s] up to, but not including, firsts[s + 1]. The extra entry makes back()
  // the total, and valid even without slots.
  std::vector<std::size_t> firsts(slotCount + 1, 0);
  for (std::size_t s = 0; s < slotCount; ++s) {
    const cQuerySpectrum* spectrum = querySet.Peek(static_cast<std::uint32_t>(s));
    firsts[s + 1] = firsts[s] + (spectrum != nullptr ? spectrum->Hits().size() : 0);
  }
  std::vector<cHitKey> keys(firsts.back());
  const std::hash<std::string_view> hash;
  QEL::ForEachIndex(slotCount, QEL::kParallelItems, [&](std::size_t s) {
    const cQuerySpectrum* spectrum = querySet.Peek(static_cast<std::uint32_t>(s));
    std::size_t at = firsts[s];
    // A null or empty slot has equal bounds, so the body is not entered and the null pointer is
    // not followed.
    for (std::size_t h = 0; at != firsts[s + 1]; ++h, ++at) {
      const std::string_view residues = Residues(spectrum->Hits()[h].GetPeptide());
      keys[at] = {hash(residues), residues, static_cast<std::uint32_t>(s)};
    }
  });
  const auto before = [](const cHitKey& a, const cHitKey& b) {
    // Unequal hashes settle the order without reading residues; comparing residues next keeps two
    // sequences that share a hash in separate runs.
    if (a.hash != b.hash) {
      return a.hash < b.hash;
    }
    if (a.residues != b.residues) {
      return a.residues < b.residues;
    }
    return a.slot < b.slot;
  };
  tbb::parallel_sort(keys.begin(), keys.end(), before);
  // The keys of one residue sequence are one run of the sorted keys, which a protein's peptide
  // finds by binary search.
  const auto bySequence = [](const cHitKey& a, const cHitKey& b) {
    // This must order by hash and residues exactly as the sort does and ignore the slot, or the
    // binary search could miss part of a run.
    return a.hash != b.hash ? a.hash < b.hash : a.residues < b.residues;
  };
  // Protein by protein on every core: the candidates are distinct, and each writes only its
  // own matches.
  QEL::ForEachIndex(candidates.Count(), QEL::kParallelItems / 16, [&](std::size_t i) {
    cProtein* protein = candidates[i];
    protein->GetMatches().Clear();
    protein->SetMatchCount(0);
    for (const cPeptide& peptide : protein->GetPeptides()) {
      const std::string_view residues = Residues(peptide);
      // The 0 in the probe is a filler, since bySequence does not look at slots. A sequence
      // without hits gives first == end and adds no match.
      const auto [first, end] = std::equal_range(
          keys.begin(), keys.end(), cHitKey{hash(residues), residues, 0}, bySequence);
      for (auto k = first; k != end; ++k) {
        // Each spectrum once, however many of its hits have these residues. The slot is
        // filled (it has hits), so Get only reads the set.
        if (k == first || (k - 1)->slot != k->slot) {
          // Sorting by slot within a run puts repeats side by side, so a look at the previous key
          // is enough: slots 4, 4, 7 add matches for 4 and 7. Testing k == first beforehand keeps
          // k - 1 inside the run.
          protein->AddMatch(peptide, querySet.Get(k->slot));
        }
      }
    }
  });
}

void AcceptProteins(QEL::cArray<cProtein*>& candidates, const spectrometrySettings& settings) {
  const float minCoverage = settings.coverage.value;
  // Protein by protein on every core (each recomputes only its own coverage), then kept in
  // list order.
  std::vector<char> accepted(candidates.Count(), 0);
  // The flags are char because tasks write neighbouring elements at the same time; the packed bits
  // of a std::vector<bool> would share storage and race.
  QEL::ForEachIndex(candidates.Count(), QEL::kParallelItems / 16, [&](std::size_t i) {
    cProtein* protein = candidates[i];
    accepted[i] = protein->IsAccepted(settings.proteinScore.value,
                                      static_cast<std::uint32_t>(settings.limit.value), 0,
                                      minCoverage);
    // The list holds pointers, so a rejected protein still exists after it leaves the list; the
    // reset keeps the coverage worked out for the test from staying on it.
    if (!accepted[i]) {
      protein->SetCoverage(0.0f);
    }
  });
  std::vector<cProtein*> kept;
  kept.reserve(candidates.Count());
  for (std::size_t i = 0; i < candidates.Count(); ++i) {
    if (accepted[i] != 0) {
      kept.push_back(candidates[i]);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const cProtein* a, const cProtein* b) {
    return CompareProteinsByCoverage(a, b) < 0;
  });
  // Sorted by coverage: the proteins below the minimum are the tail.
  const auto below = std::find_if(kept.begin(), kept.end(), [minCoverage](const cProtein* p) {
    return p->GetCoverage() < minCoverage;
  });
  // The cut has to come before the next sort, which no longer orders by coverage. With a minimum
  // of 20, coverages 40, 25, 10 lose the last; if none is too low, the range is empty and nothing
  // is erased.
  kept.erase(below, kept.end());
  // Stability matters here: proteins with equally many matched peptides keep the coverage order of
  // the first sort.
  std::stable_sort(kept.begin(), kept.end(), [](const cProtein* a, const cProtein* b) {
    return CompareProteinsByMatchedPeptides(a, b) < 0;
  });
  candidates.Clear();
  for (cProtein* protein : kept) {
    candidates.PushBack(protein);
  }
}

int CountIdentifiedSpectra(const cQuerySet& querySet, const spectrometrySettings& settings,
                           std::vector<int>& histogram) {
  const int spectra = querySet.GetSpectraCount().first;
  // At least 1, since slot numbers are divided by it below.
  const int variants = std::max(1, querySet.GetVariantsPerSpectrum());
  const auto used = static_cast<std::size_t>(std::max(0, settings.numOfUsedkNN.value));
  const auto best = static_cast<std::size_t>(std::max(0, settings.bestPeptides.value));
  std::vector<char> identified(static_cast<std::size_t>(spectra), 0);
  for (int slot = 0; slot < querySet.Count(); ++slot) {
    const cQuerySpectrum* spectrum = querySet.Peek(static_cast<std::uint32_t>(slot));
    // A slot past the last spectrum's group is skipped, because its quotient would index beyond
    // identified.
    if (spectrum == nullptr || slot / variants >= spectra) {
      continue;
    }
    const std::vector<cPeptideHit>& hits = spectrum->Hits();
    const std::size_t ranks = std::min(best, hits.size());
    for (std::size_t m = 0; m < ranks; ++m) {
      const cPeptide& peptide = hits[m].GetPeptide();
      if (!spectrum->IsKnownPeptideRange(peptide.GetBegin(), peptide.GetEnd())) {
        continue;
      }
      // A rank at or past the used count stays out of the histogram but still identifies the
      // spectrum: with numOfUsedkNN 10 and bestPeptides 50, a match at m = 20 only sets the flag.
      if (m < used) {
        if (m >= histogram.size()) {
          histogram.resize(m + 1, 0);
        }
        ++histogram[m];
      }
      // Slots of one spectrum share a flag, so the spectrum counts once although each slot can add
      // to the histogram. With 3 variants, slots 3 and 5 both set entry 1.
      identified[static_cast<std::size_t>(slot / variants)] = 1;
      break;
    }
  }
  return static_cast<int>(std::count(identified.begin(), identified.end(), 1));
}

void PrintValidation(std::ostream& sink, const std::vector<int>& histogram, int numOfUsedkNN,
                     int identified, int spectra) {
  // The ranks (0-based entries) at which the running sum is printed.
  constexpr std::array<int, 7> kRows = {0, 9, 99, 999, 1999, 4999, 9999};
  sink << std::endl << "kNN histogram:" << std::endl;
  int sum = 0;
  std::size_t summed = 0;  // entries below it are in the sum
  for (const int entry : kRows) {
    // The entry is 0-based, so row 10 appears from numOfUsedkNN 10 on. The rows ascend, so the
    // first one out of range ends the table.
    if (entry >= numOfUsedkNN) {
      break;
    }
    // The position carries over from the row before, so no entry is added twice. A histogram of 3,
    // 1, 0, 2 gives 3 in row 1 and 6 in row 10, where the entries it lacks add nothing.
    for (; summed <= static_cast<std::size_t>(entry) && summed < histogram.size(); ++summed) {
      sum += histogram[summed];
    }
    sink << entry + 1 << "\t" << sum << "\t" << Percent(sum, spectra) << " % " << std::endl;
  }
  sink << "total: " << identified << "/" << spectra << std::endl;
  sink << "quality: " << Percent(identified, spectra) << std::endl;
}

cIdXMLSearch MakeIdXMLSearch(const cQuerySet& querySet, const std::vector<cProtein>& proteins,
                             const spectrometrySettings& settings,
                             const QEL::cArray<cModification>* fixedModifications,
                             const QEL::cArray<cModification>* variableModifications) {
  cIdXMLSearch search;
  search.settings = &settings;
  search.fixedModifications = fixedModifications;
  search.variableModifications = variableModifications;
  search.proteinAccessions.reserve(proteins.size());
  for (const cProtein& protein : proteins) {
    // Names are stored for the whole list in its own order, so the protein index found for a hit
    // below also selects its accession.
    search.proteinAccessions.push_back(protein.GetName());
  }
  // Limits the protein lookup to the configured count without running past the list: 500 proteins
  // and a count of 300 give 300, and a negative count gives 0.
  const auto proteinCount = static_cast<std::uint32_t>(std::min(
      proteins.size(), static_cast<std::size_t>(std::max(0, settings.proteinsCount.value))));
  std::vector<const cQuerySpectrum*> reported;
  std::set<int> charges;
  for (int slot = 0; slot < querySet.Count(); ++slot) {
    const cQuerySpectrum* spectrum = querySet.Peek(static_cast<std::uint32_t>(slot));
    if (spectrum == nullptr) {
      continue;
    }
    // Taken before the state is tested, so slots that are not reported contribute too. The set
    // drops repeats and sorts: 3, 2, 3 become 2, 3.
    charges.insert(spectrum->GetCharge());
    if (IsReportedState(spectrum->GetState())) {
      reported.push_back(spectrum);
    }
  }
  search.charges.assign(charges.begin(), charges.end());
  // Sized up front so that each task fills an existing record of its own; the records keep the
  // slot order of the reported list.
  search.spectra.resize(reported.size());
  QEL::ForEachIndex(reported.size(), QEL::kParallelItems, [&](std::size_t i) {
    const cQuerySpectrum* spectrum = reported[i];
    cIdXMLSpectrum& record = search.spectra[i];
    record.index = spectrum->GetIndex();
    record.charge = spectrum->GetCharge();
    record.retentionTime = spectrum->GetRetentionTime();
    record.mz = spectrum->GetPepMass();
    record.hits.reserve(spectrum->Hits().size());
    for (const cPeptideHit& hit : spectrum->Hits()) {
      record.hits.push_back(
          {hit.GetSequence(), hit.GetScore(), hit.GetPeptide().FindProtein(proteins.data(),
                                                                           proteinCount)});
    }
  });
  return search;
}

bool RunReportPhase(cJobRun& run, const QEL::cArray<cModification>& fixedModifications,
                    const QEL::Index::cSimilarityIndexMetadata* metadata) {
  cSearchJob& job = run.job;
  const spectrometrySettings& settings = run.settings;
  cTeeStream& sink = *run.sink;
  cQuerySet& querySet = job.querySet;

  // The optional lets one variable time consecutive phases: emplace destroys the current timer
  // before it builds the next.
  std::optional<QEL::cPhaseTimer> phase(std::in_place, "protein mapping");
  ChooseReportedSlots(querySet, run.combinationCount, settings.programMode.value);
  if (settings.singlePeptides.value == 0) {
    sink << "mapping to proteins" << std::flush;
    MapHitsToProteins(querySet, run.candidateProteins);
    sink << std::endl << "scoring" << std::flush;
    AcceptProteins(run.candidateProteins, settings);
    sink << std::endl << "sorting" << std::endl << "clearing" << std::endl << "sorting"
         << std::endl;
  }
  const bool validation = settings.validationMode.value != 0;
  const int identified =
      validation ? CountIdentifiedSpectra(querySet, settings, run.knnHistogram) : 0;
  run.statistics.identified = static_cast<std::uint64_t>(identified);
  // Past this test the flag is not read again here, so a later abort does not stop the output.
  if (job.abort.load()) {
    FreeQueryResults(run);
    return false;
  }

  // The pivot table's queries report no count of their own.
  if (LP != nullptr && LP->programMode.value == 1 && metadata != nullptr) {
    run.statistics.distanceComputations = metadata->DistanceComputations();
  }
  job.progress = 2.0f;
  sink << std::endl << std::endl << "Generating idXML... " << std::flush;
  phase.emplace("idXML inputs");
  cIdXMLSearch search = MakeIdXMLSearch(querySet, run.proteins, settings, &fixedModifications,
                                        &run.variableModifications);
  search.outputs = &run.outputs;
  if (settings.generateMoreIdXMLFiles.value != 0) {
    search.runId = RunId(run.startTime);
  }
  phase.emplace("idXML");
  // Warnings are collected and printed after the "ok", so they do not break into the progress
  // line.
  const std::vector<std::string> warnings =
      settings.generateMoreIdXMLFiles.value != 0 ? WriteIdXMLFiles(search, run.combinationCount)
                                                 : WriteIdXMLFile(search);
  sink << "ok" << std::endl;
  for (const std::string& warning : warnings) {
    sink << warning << std::endl;
  }
  phase.reset();
  if (settings.generateHTMLReport.value != 0) {
    sink << "Generating HTML report... " << std::flush;
    const QEL::cPhaseTimer htmlPhase("HTML report");
    GenerateHTMLReport(settings, run.candidateProteins, querySet, run.combinations, identified,
                       job.htmlReport, job.ionTables);
    // The test for a page guards front(); without a report file the page stays in job.htmlReport
    // alone.
    if (run.htmlReportFile && !job.htmlReport.empty()) {
      run.htmlReportFile->Stream() << job.htmlReport.front();
      // Passing the page's closing text as the expected end lets a file that was cut short be
      // caught before it joins the outputs.
      run.htmlReportFile->Finish(run.outputs, "Could not write the HTML report file",
                                 kHTMLPageEnd);
      run.htmlReportFile.reset();
      AddReportStyleSheet(run.htmlReportPath, run.outputs);
    }
    sink << "ok" << std::endl;
  }
  if (validation) {
    PrintValidation(sink, run.knnHistogram, settings.numOfUsedkNN.value, identified,
                    run.spectraCount);
  }
  return true;
}
