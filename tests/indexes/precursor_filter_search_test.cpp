// The window search of program mode 8 on the bundled data (the standard proteins digested with
// a fixed carbamidomethyl C, the first spectra of BSA1.mgf, variable oxidised M and N-terminal
// acetyl in combinations of two), against a brute-force window scan: every stored position
// tested against the precursor window, the applicability test, the variant scoring, then the k
// nearest by distance and position. Small blocks and a small cache make every search cross
// blocks and evict.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/results.h"
#include "index_harness.h"
#include "indexes/precursor_filter.h"
#include "indexes/seq_index.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/variant_scoring.h"
#include "precursor_filter_test_util.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace {

using pf_test::cStoredEntry;
using QEL::Index::cDescriptorObject;
using QEL::Index::cDistancePool;
using QEL::Index::cResultItem;
using QEL::Index::cResultList;
using QEL::Index::iDistance;
using QEL::Index::PrecursorFilter::cPrecursorFilter;
using QEL::Index::PrecursorFilter::cPrecursorFilterMetadata;

// Compares the filter's searches with a plain scan over the same peptides, first serially and then
// from several threads. BuildFilter fills and sorts the filter and keeps its expected content in
// mPositions, which the scan reads instead of the filter's blocks. A test then sets the window,
// the combinations and the queries, in that order, because loading the spectra takes both settings
// and combinations. The passes rewrite the shared query set in place, so the work on one pass must
// end before the next begins. A block here is 88 bytes and holds four entries.
constexpr std::uint32_t kSmallBlockSize = 8 + 4 * 20;

// A file that cannot be opened gives an empty string, which then shows up as a wrong slot count in
// LoadQueries.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PrecursorFilterSearch : public ::testing::Test {
 protected:
  PrecursorFilterSearch() : mSettings(mDemo.Settings()), mSource(mDemo.Source()) {}
  // The filter goes first, while the metadata it was opened with and the directory of its files
  // still exist. The order of the members keeps to this as well, since mFilter is declared after
  // both.
  ~PrecursorFilterSearch() override { mFilter.reset(); }

  // Stores every peptide, sorts, and reopens with a cache of five blocks.
  void BuildFilter() {
    mFilter = std::make_unique<cPrecursorFilter>();
    pf_test::CreateFilter(*mFilter, mMetadata, mDir.Path(),
                          {residueBuffer, mSource.GetResidueCount()}, kSmallBlockSize);
    // Five blocks of 88 bytes make a cache of 440 bytes, or twenty entries, against the thousands
    // of peptides stored.
    ASSERT_TRUE(pf_test::OpenFilter(*mFilter, mMetadata, mDir.Path(), 5 * kSmallBlockSize));
    // Inserting and sorting print their progress, which is caught here to keep the test's output
    // readable.
    testing::internal::CaptureStdout();
    ASSERT_EQ(mFilter->InsertFromSource(&mSource, 0, 0), 0);
    ASSERT_TRUE(mFilter->SortByPrecursorMass());
    testing::internal::GetCapturedStdout();
    mFilter->Close();
    ASSERT_TRUE(pf_test::OpenFilter(*mFilter, mMetadata, mDir.Path(), 5 * kSmallBlockSize));
    // What the positions hold: the digested peptides, ids in generation order, sorted.
    const std::vector<cStoredEntry> stored = mDemo.Digest();
    ASSERT_EQ(stored.size(), mFilter->GetEntryCount());
    mPositions = pf_test::SortedEntries(stored, residueBuffer);
  }

  // The variable modifications combined up to the level.
  void SetCombinations(const std::string& variablePTMs, int level) {
    // Level 2 allows up to two modifications at once; the two definitions of the first test give
    // four combinations. The old combinations are dropped first, so repeated calls do not add up.
    // levelEnds is there because the generator fills it and is not used afterwards.
    QEL::cArray<cModification> definitions;
    ParsePTMs(variablePTMs, definitions, true);
    std::vector<int> levelEnds(static_cast<std::size_t>(level));
    mCombinations.SetCount(0);
    cModificationTable::GenerateCombinations(definitions, level, mCombinations, levelEnds);
    // The loop takes references because FillShifts changes the stored combinations, which the
    // queries and searches use later.
    for (cModificationTable& combination : mCombinations) {
      combination.FillShifts();
    }
  }

  // The first spectra of the run, one slot each as under program mode 8.
  void LoadQueries(int spectra) {
    mQueries.Clear();
    // Has to come before loading, which lays out the slots. With one slot per spectrum a
    // combination pass reuses the slot of the unmodified one.
    mQueries.SetVariantsPerSpectrum(1);
    ASSERT_EQ(mQueries.LoadMgf(ReadFile(std::string(test_paths::kDemoDir) + "/BSA1.mgf"), mSettings,
                               mCombinations, -1, spectra).slots,
              spectra);
  }

  std::unique_ptr<iDistance> MakeDistance(int type) {
    std::unique_ptr<iDistance> distance =
        QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(type));
    static_cast<cMassSpecDistance&>(*distance).Init(mSettings, residueBuffer, nullptr, 0.5f);
    return distance;
  }

  // mEvaluations counts the distances computed over the whole window, however many results are
  // kept, and is compared with the number the filter's search returns.
  struct cReference {
    cResultList mList;
    std::uint64_t mEvaluations = 0;
  };

  // Every position in the window of the slot's precursor, scored as the rule says, the k
  // nearest ascending with equal distances in position order.
  cReference BruteForceWindowScan(const cQuerySpectrum& query, std::uint32_t k,
                                  iDistance& distance) {
    cReference reference;
    struct cScored {
      double mDistance;
      std::size_t mPosition;
    };
    std::vector<cScored> scored;
    // The slot itself tells which combination it stands for in the current pass, so the scan needs
    // no pass number.
    const int combination = GetSlotCombination(query, mCombinations.Count());
    for (std::size_t p = 0; p < mPositions.size(); ++p) {
      const cPeptide peptide(mPositions[p].mBegin, mPositions[p].mEnd);
      // Units of 0 mean ppm and 1 means Da: for a mass of 1500, 10 ppm is 0.015 to either side,
      // against 3 for 3 Da. The tolerance is read through LP while the tests set it through
      // mSettings, so both must refer to the same settings.
      if (!QEL::Index::SeqIndex::InPrecursorWindow(query.GetPrecursorMH(), peptide.GetMass(),
                                                   LP->precursorMassTolerance.value,
                                                   LP->precursorUnits.value == 0) ||
          peptide.IsModificationInapplicable(mCombinations, combination)) {
        continue;
      }
      scored.push_back(
          {FindBestModifiedVariant(peptide, mQueries, query,
                                   static_cast<cMassSpecDistance&>(distance), residueBuffer,
                                   mSettings, mCombinations, nullptr, &reference.mEvaluations),
           p});
    }
    // The candidates were gathered in ascending position, and a stable sort keeps that order among
    // equal distances, which std::sort would not promise.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const cScored& a, const cScored& b) { return a.mDistance < b.mDistance; });
    const std::size_t n = std::min<std::size_t>(k, scored.size());
    reference.mList.Resize(n, false);
    reference.mList.SetCount(n);
    for (std::size_t i = 0; i < n; ++i) {
      cResultItem& item = reference.mList[i];
      const cStoredEntry& entry = mPositions[scored[i].mPosition];
      item.mObjectId = entry.mId;
      item.mDistance = scored[i].mDistance;
      // The object's bytes are rebuilt from the stored begin and end, so the reference carries a
      // payload along with the id and distance.
      cDescriptorObject payload;
      WritePeptidePayload(payload, entry.mBegin, entry.mEnd);
      item.mObject.assign(payload.Data(), payload.Data() + payload.Size());
    }
    return reference;
  }

  // Runs pass 0 and every combination pass of the loaded spectra, calling check on each slot.
  template <typename Check>
  void ForEveryPass(Check check) {
    // The upper bound is included because pass 0 is the unmodified one, as loaded: four
    // combinations make five passes. Afterwards the queries stay in the state of the last pass, so
    // they must be loaded again before another round.
    for (std::size_t pass = 0; pass <= mCombinations.Count(); ++pass) {
      if (pass > 0) {
        mQueries.PrepareVariants(mSettings, mCombinations, -1, static_cast<int>(pass));
      }
      for (int slot = 0; slot < mQueries.Count(); ++slot) {
        check(*mQueries.Get(static_cast<std::uint32_t>(slot)));
      }
    }
  }

  // mSettings and mSource are references into this member, so it has to be declared before them.
  pf_test::cDemoDatabase mDemo;
  spectrometrySettings& mSettings;
  cFastaSource& mSource;
  test_support::cTempDir mDir;
  cPrecursorFilterMetadata mMetadata;
  std::unique_ptr<cPrecursorFilter> mFilter;
  std::vector<cStoredEntry> mPositions;
  QEL::cArray<cModificationTable> mCombinations;
  cQuerySet mQueries;
};

TEST_F(PrecursorFilterSearch, MatchesTheBruteForceWindowScan) {
  BuildFilter();
  SetCombinations("M(Oxidation)15.994915;X(Acetyl)N-term42.010565", 2);
  ASSERT_EQ(mCombinations.Count(), 4u);
  const struct {
    const char* name;
    int type;
  } distances[] = {{"angle", 1}, {"shared peaks count", 6}, {"hyperscore", 4}};
  const struct {
    const char* name;
    int units;
    float tolerance;
  } windows[] = {{"10 ppm", 0, 10.0f}, {"3 Da", 1, 3.0f}};
  std::uint64_t results = 0;
  for (const auto& type : distances) {
    SCOPED_TRACE(type.name);
    const std::unique_ptr<iDistance> distance = MakeDistance(type.type);
    // The scan scores with a clone of its own, so nothing that one side leaves in its distance can
    // affect the other.
    const std::unique_ptr<iDistance> reference = distance->Clone();
    for (const auto& window : windows) {
      SCOPED_TRACE(window.name);
      mSettings.precursorUnits.value = window.units;
      mSettings.precursorMassTolerance.value = window.tolerance;
      // Loaded anew for each window, because the round before has left the slots at its last
      // combination.
      LoadQueries(30);
      ForEveryPass([&](const cQuerySpectrum& query) {
        SCOPED_TRACE("slot index " + std::to_string(query.GetIndex()));
        // One scan with k 1000 serves the smaller values too, as their answers are the first
        // entries of its sorted list.
        const cReference expected = BruteForceWindowScan(query, 1000, *reference);
        for (const std::uint32_t k : {0u, 1u, 5u, 1000u}) {
          SCOPED_TRACE("k " + std::to_string(k));
          cResultList result;
          const int count = mFilter->SearchWithModifications(query, k, &result, mQueries,
                                                             mCombinations, *distance, mSettings);
          // With k 0 the search must not score at all, even when the window holds candidates.
          if (k == 0) {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(result.Count(), 0u);
            continue;
          }
          // The count is the same for k 1 and k 1000: the search has to score the whole window and
          // may not stop early once it has k results.
          EXPECT_EQ(static_cast<std::uint64_t>(count), expected.mEvaluations);
          cResultList prefix;
          const std::size_t n = std::min<std::size_t>(k, expected.mList.Count());
          prefix.Resize(n, false);
          prefix.SetCount(n);
          for (std::size_t i = 0; i < n; ++i) {
            prefix[i] = expected.mList[i];
          }
          index_harness::ExpectIdentical(result, prefix);
          results += result.Count();
        }
      });
    }
  }
  // Two empty lists would also compare equal, so the total shows that there was something to
  // compare.
  EXPECT_GT(results, 500u) << "the windows should hold candidates";
  // The searches report their evaluations through the return value and leave the counter in the
  // metadata at 0.
  EXPECT_EQ(mMetadata.DistanceComputations(), 0u);
}

// A combination that no peptide can carry scores nothing: no evaluation, no result.
TEST_F(PrecursorFilterSearch, CombinationNoPeptideCanCarryScoresNothing) {
  BuildFilter();
  mSettings.precursorUnits.value = 1;
  mSettings.precursorMassTolerance.value = 3.0f;
  SetCombinations("U(Test)10.0", 1);
  LoadQueries(20);
  const std::unique_ptr<iDistance> distance = MakeDistance(1);
  int found = 0;
  ForEveryPass([&](const cQuerySpectrum& query) {
    cResultList result;
    const int count = mFilter->SearchWithModifications(query, 5, &result, mQueries, mCombinations,
                                                       *distance, mSettings);
    // There is a single combination, so index 0 is the one with U; slots of the unmodified pass
    // have another value and take the other branch.
    if (GetSlotCombination(query, mCombinations.Count()) == 0) {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(result.Count(), 0u);
    } else {
      found += static_cast<int>(result.Count());
    }
  });
  // Results in the unmodified pass show that the windows did hold peptides, so the zeros come from
  // the combination and not from empty windows.
  EXPECT_GT(found, 0);
}

// GoogleTest names the suite after the fixture class, so this empty one lets the threaded test be
// selected by its own name.
class PrecursorFilterSearchConcurrency : public PrecursorFilterSearch {};

// Eight workers, each holding a distance of the filter's pool as the query workers do, search
// the slots of two passes at once: every answer equals the serial one.
TEST_F(PrecursorFilterSearchConcurrency, WorkersWithPooledDistancesMatchSerial) {
  BuildFilter();
  mSettings.precursorUnits.value = 1;
  mSettings.precursorMassTolerance.value = 3.0f;
  SetCombinations("M(Oxidation)15.994915", 1);
  LoadQueries(40);
  // The distance passed in is gone at the end of this statement, so the pool cannot go on
  // referring to it. It must be set before the first lease is taken.
  mFilter->DistancePool().SetPrototype(*MakeDistance(6));
  const int slots = mQueries.Count();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    if (pass > 0) {
      mQueries.PrepareVariants(mSettings, mCombinations, -1, pass);
    }
    std::vector<cResultList> serial(static_cast<std::size_t>(slots));
    std::vector<int> serialCounts(static_cast<std::size_t>(slots));
    {
      // The inner scope gives the lease back before the workers take theirs.
      cDistancePool::cLease lease(mFilter->DistancePool());
      for (int i = 0; i < slots; ++i) {
        serialCounts[i] = mFilter->SearchWithModifications(
            *mQueries.Get(static_cast<std::uint32_t>(i)), 10, &serial[i], mQueries, mCombinations,
            lease.Distance(), mSettings);
      }
    }
    std::vector<cResultList> concurrent(static_cast<std::size_t>(slots));
    std::vector<int> counts(static_cast<std::size_t>(slots));
    // The pointers are gathered before the threads start and stay in use until they are joined;
    // the query set is not changed in between.
    std::vector<const cQuerySpectrum*> queries;
    for (int i = 0; i < slots; ++i) {
      queries.push_back(mQueries.Peek(static_cast<std::uint32_t>(i)));
    }
    // fetch_add hands each slot to one worker, so two threads do not write the same element, and
    // the vectors already have their full size. With 40 slots and eight workers the counter ends
    // at 48, since each worker draws one index past the end before it stops.
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        // Taken inside the thread, so a worker keeps one distance for all its slots and shares it
        // with no other worker while it runs.
        cDistancePool::cLease lease(mFilter->DistancePool());
        for (int i = next.fetch_add(1); i < slots; i = next.fetch_add(1)) {
          counts[i] = mFilter->SearchWithModifications(*queries[i], 10, &concurrent[i], mQueries,
                                                       mCombinations, lease.Distance(), mSettings);
        }
      });
    }
    // All workers must be done before their results are read and before the next pass rewrites the
    // slots they search.
    for (std::thread& worker : workers) {
      worker.join();
    }
    for (int i = 0; i < slots; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i));
      EXPECT_EQ(counts[i], serialCounts[i]);
      index_harness::ExpectIdentical(concurrent[i], serial[i]);
    }
  }
}

}  // namespace
