// The driver run in this process: setup, the search job and close over a small fixture whose
// answers are known and over the bundled demo run.

#include "app/driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/query_phase.h"
#include "app_test_support.h"
#include "foundation/runtime.h"
#include "search_fixture.h"
#include "test_paths.h"

namespace {

using app_test::cCandidate;
using app_test::cSearchSettings;
using app_test::cTempDir;

// One query-set slot copied out as plain values, so a run's results can still be compared after
// its driver and the library have shut down.
struct cSlotResult {
  int state = 0;
  std::vector<cCandidate> hits;
  // Hits are compared element by element in order, so two runs that find the same peptides in a
  // different order count as different.
  bool operator==(const cSlotResult& other) const {
    return state == other.state && hits == other.hits;
  }
};

// Runs setup, job 0 and close of a driver on a settings file with the library started for
// the thread count, and keeps every query-set slot's state and hits (an empty slot: state -1).
std::vector<cSlotResult> Search(const std::string& settingsPath, int threads,
                                std::string* console = nullptr) {
  std::vector<cSlotResult> slots;
  const app_test::cProgramArguments arguments(settingsPath, threads);
  // The capture begins before the library starts and is read only after it terminates, so start
  // and shutdown messages land in the returned text as well. GoogleTest allows one capture of
  // standard output at a time, so each call must end the one it began.
  testing::internal::CaptureStdout();
  QEL::Start(threads, /*verbose=*/false);
  {
    // The inner block destroys the driver before QEL::Terminate runs.
    cSearchDriver driver;
    driver.LoadSettingsAndOpenIndex(arguments.CommandLine());
    driver.ProcessQuerySet(0);
    EXPECT_EQ(driver.Job(0).progress, 3.0f);
    // This refers to the query set inside the driver's job, so everything the tests need is copied
    // into slots before the indexes are closed and the driver goes.
    const cQuerySet& querySet = driver.Job(0).querySet;
    for (int slot = 0; slot < querySet.Count(); ++slot) {
      const cQuerySpectrum* spectrum = querySet.Peek(static_cast<std::uint32_t>(slot));
      // The reference stays valid only until the next emplace_back, which may move the vector's
      // elements; each iteration takes a new one.
      cSlotResult& result = slots.emplace_back();
      result.state = spectrum != nullptr ? spectrum->GetState() : -1;
      if (spectrum != nullptr) {
        result.hits = app_test::CandidatesOf(*spectrum);
      }
    }
    driver.CloseIndexes();
  }
  QEL::Terminate(/*verbose=*/false);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (console != nullptr) {
    *console = printed;
  }
  return slots;
}

// Gives each test its own directory with the fixture inputs and a settings object that it changes
// before calling WriteSettings.
class DriverTest : public testing::Test {
 protected:
  DriverTest() : mSettings(mDir.Path()) {
    app_test::WriteFixtureInputs(mDir.Path());
  }

  // Writes the settings as they stand at the call, so a Set made afterwards has no effect on the
  // file. The path is the same each time.
  std::string WriteSettings() {
    const std::string path = mDir.File("search.settings");
    mSettings.Write(path);
    return path;
  }

  // Must stay declared before mSettings: members are initialised in declaration order, and
  // mSettings is built from this directory's path.
  cTempDir mDir;
  cSearchSettings mSettings;
};

// With no variable modifications each record takes one slot, so slot i belongs to fixture sequence
// i.
TEST_F(DriverTest, EachSpectrumMadeOfAPeptidesIonsFindsThatPeptideFirst) {
  std::string console;
  const std::vector<cSlotResult> slots = Search(WriteSettings(), 2, &console);
  ASSERT_EQ(slots.size(), app_test::kFixtureSequences.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(app_test::kFixtureSequences[i]);
    EXPECT_EQ(slots[i].state, 3);
    ASSERT_FALSE(slots[i].hits.empty());
    EXPECT_EQ(slots[i].hits[0].sequence, app_test::kFixtureSequences[i]);
    EXPECT_LE(slots[i].hits.size(), 3u);  // bestPeptides
    for (std::size_t h = 1; h < slots[i].hits.size(); ++h) {
      // A score is a distance: the smaller one is better, so a hit list runs upwards and equal
      // neighbours are allowed.
      EXPECT_LE(slots[i].hits[h - 1].score, slots[i].hits[h].score);
    }
  }
  EXPECT_NE(console.find("Number of queries: 4\n"), std::string::npos);
  EXPECT_NE(console.find("\nqueries performed: 4\n"), std::string::npos);
}

// Each setting must empty the hit lists by itself. At a mass of 1000, a tolerance of 0.0001 ppm is
// 0.0000001, less than one unit of the sixth decimal.
TEST_F(DriverTest, CandidatesOutsideThePrecursorWindowOrBeyondTheUsedNeighboursAreDropped) {
  // A window of 0.0001 ppm holds no peptide of a record whose mass is written to 6 decimals.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"precursorMassTolerance",
                                                                         "0.0001"},
                                   {"numOfUsedkNN", "0"}}) {
    SCOPED_TRACE(key);
    mSettings.Set(key, value);
    for (const cSlotResult& slot : Search(WriteSettings(), 1)) {
      EXPECT_TRUE(slot.hits.empty());
    }
    // Starts again from the default settings, so the second case runs without the narrow window of
    // the first and its empty lists come from numOfUsedkNN alone.
    cSearchSettings fresh(mDir.Path());
    mSettings = fresh;
  }
}

// finalRank is an inclusive upper bound on the score. At 0 only a perfect match passes, which is
// why exactly one hit per slot is expected.
TEST_F(DriverTest, AScoreEqualToFinalRankIsKept) {
  // Every ion of a fixture record is a theoretical ion of its peptide: angle 0.
  mSettings.Set("finalRank", "0");
  const std::vector<cSlotResult> slots = Search(WriteSettings(), 1);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(slots[i].hits.size(), 1u);
    EXPECT_EQ(slots[i].hits[0].sequence, app_test::kFixtureSequences[i]);
    EXPECT_EQ(slots[i].hits[0].score, 0.0);
  }
}

// The pass switch is on, but without variable modifications the unmodified spectra are the single
// combination, so only query type 0 may appear in the output.
TEST_F(DriverTest, WithoutVariableModificationsThereIsOnePassWhateverThePassSwitchSays) {
  mSettings.Set("queryPhasePTMsEnabled", "1");
  std::string console;
  Search(WriteSettings(), 1, &console);
  EXPECT_NE(console.find("Combinations of theoretical spectra: 1\n"), std::string::npos);
  EXPECT_NE(console.find("query type: 0\n"), std::string::npos);
  EXPECT_EQ(console.find("query type: 1\n"), std::string::npos);
  EXPECT_NE(console.find("\nqueries performed: 4\n"), std::string::npos);
}

TEST_F(DriverTest, AVariantPassFindsTheModifiedPeptideInTheVariantSlot) {
  // The C-terminal peptide of RAS_TEST with its methionine oxidised, after the fixture records.
  const std::string peptide = "QVVIDGETCLLDILDTAGQEEYSAMR";
  // The temporary stream is closed at the end of this statement, so the added record is on disk
  // before Search reads the file. The methionine is at zero-based position 24, the only M in the
  // peptide.
  std::ofstream(mDir.File("spectra.mgf"), std::ios::app)
      << app_test::PeptideRecord(peptide, 4, static_cast<int>(peptide.find('M')), 15.994915);
  mSettings.Set("variablePTMs", "M(Oxidation)15.994915")
      .Set("maxVariableModificationsPerSpectrum", "1")
      .Set("queryPhasePTMsEnabled", "1");
  std::string console;
  const std::vector<cSlotResult> slots = Search(WriteSettings(), 2, &console);
  // Five spectra times two combinations (unmodified, one oxidation) give ten slots; slot 9 is the
  // fifth spectrum's variant slot.
  ASSERT_EQ(slots.size(), 10u);  // 5 spectra, 2 slots each
  ASSERT_FALSE(slots[9].hits.empty());
  // The oxidation comes from variablePTMs, but the carbamidomethyl on the cysteine does not: this
  // test lists no such variable modification.
  EXPECT_EQ(slots[9].hits[0].sequence,
            "QVVIDGETC(Carbamidomethyl)LLDILDTAGQEEYSAM(Oxidation)R");
  // The variant slot ends in state 4, whereas slots of the runs with a single pass end in 3.
  EXPECT_EQ(slots[9].state, 4);
  // Measured spectra keep the unmodified answers.
  EXPECT_EQ(slots[0].hits[0].sequence, "DLGEEHFK");
  EXPECT_NE(console.find("PTM queries:\n0: unmodified\n1: 15.995 \n"), std::string::npos);
  EXPECT_NE(console.find("Combinations of theoretical spectra: 2\n"), std::string::npos);
  EXPECT_NE(console.find("setSize: 5\nquery type: 0\n"), std::string::npos);
  EXPECT_NE(console.find("setSize: 5\nquery type: 1\n"), std::string::npos);
  // Both passes count: 5 queries of type 0 and 5 of type 1.
  EXPECT_NE(console.find("\nqueries performed: 10\n"), std::string::npos);
}

// Repeats keep slots of their own although only one spectrum per cluster is searched: 8 slots are
// filled from 4 queries.
TEST_F(DriverTest, ClusteredRepeatsAreSearchedOnceAndGetTheirRepresentativesAnswers) {
  // Every record twice: four clusters of two identical spectra.
  std::ofstream(mDir.File("spectra.mgf"), std::ios::app) << app_test::FixtureMgf();
  mSettings.Set("enableClustering", "1")
      .Set("clusteringDistanceType", "1")
      .Set("clustersThreshold", "0.1")
      .Set("clustersCycles", "1");
  std::string console;
  const std::vector<cSlotResult> slots = Search(WriteSettings(), 2, &console);
  ASSERT_EQ(slots.size(), 8u);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(slots[i].hits.empty());
    // The second copy follows the first in the same order, so slot 5 must hold the answer of
    // record 5 % 4 = 1.
    EXPECT_EQ(slots[i].hits[0].sequence, app_test::kFixtureSequences[i % 4]);
    EXPECT_EQ(slots[i].state, 3);
  }
  EXPECT_NE(console.find("\nClustering...\nCycle 1 of 1\nMerging clusters...\n"),
            std::string::npos);
  EXPECT_NE(console.find("\nMerged: 4\n"), std::string::npos);
  EXPECT_NE(console.find("queriesPerformed: 4\n"), std::string::npos);
  // The four records named by PEPTIDE= lines are no singles.
  EXPECT_NE(console.find("singlesMissed: 0\n"), std::string::npos);
  EXPECT_NE(console.find("setSize: 4\n"), std::string::npos);
  EXPECT_NE(console.find("\nqueries performed: 4\n"), std::string::npos);
}

// Runs the TBB loops of the query phase (which ThreadSanitizer cannot follow: the plain-thread
// run of the same bodies is in query_phase_test.cpp).
TEST(DriverThreadCount, OneThreadAndAllThreadsFindTheSameCandidatesInTheDemoRun) {
  cTempDir dir;
  std::ofstream(dir.File("demo.settings")) << app_test::DemoSettings(dir.Path());

  // The second run passes 0, which stands for all threads. Both runs read the same settings file,
  // so the thread count is their only difference.
  const std::vector<cSlotResult> serial = Search(dir.File("demo.settings"), 1);
  const std::vector<cSlotResult> parallel = Search(dir.File("demo.settings"), 0);
  ASSERT_EQ(serial.size(), 1120u);
  // Covers the state and the ordered hits of every slot, so even the order of equally scored hits
  // must not depend on the thread count.
  EXPECT_TRUE(serial == parallel);

  // Serum albumin peptides the data's README names are among the best answers.
  int albumin = 0;
  // Counting the serial run is enough, as the two runs have just been compared.
  for (const cSlotResult& slot : serial) {
    if (!slot.hits.empty() && (slot.hits[0].sequence == "DLGEEHFK" ||
                               slot.hits[0].sequence == "YLYEIAR" ||
                               slot.hits[0].sequence == "AEFVEVTK" ||
                               slot.hits[0].sequence == "HLVDEPQNLIK")) {
      ++albumin;
    }
  }
  EXPECT_GE(albumin, 10);
}

// Results the index gives without an object (id -1) become no hit, even when their bytes name
// the best peptide.
TEST(DriverHelpers, TheCandidateFilterSkipsResultsWithoutAnObject) {
  // Two peptides end to end: positions 0 to 7 are DLGEEHFK and 8 to 17 are LVNELTEFAK.
  const std::string residues = "DLGEEHFKLVNELTEFAK";
  // The residue buffer is a global pointer, aimed here at a local string. It is put back after the
  // inner block has destroyed the objects that were built while it pointed there.
  const char* saved = residueBuffer;
  residueBuffer = residues.c_str();
  {
    cSearchJob job;
    spectrometrySettings& settings = job.settings;
    settings.ionTypes.value = 2;
    settings.massErrorTolerance.value = 0.4f;
    settings.maxPeakMass.value = 3000.0f;
    settings.peakSelectionHeuristic.value = 0;
    settings.maxQueryPeaks.value = 100;
    settings.minPeaks.value = 1;
    settings.precursorUnits.value = 1;
    settings.precursorMassTolerance.value = 1000.0f;  // every candidate is in the window
    settings.numOfUsedkNN.value = 10;
    // Has to be wide enough to keep LVNELTEFAK, which is scored against a spectrum made from the
    // other peptide.
    settings.finalRank.value = 1.0f;
    settings.bestPeptides.value = 5;
    settings.proteinsCount.value = 1;
    cJobRun run(job);
    run.proteins.resize(1);
    // The end is the inclusive position of the last residue, 17 for these 18 residues.
    run.proteins[0].SetEnd(residues.size() - 1);
    ASSERT_EQ(job.querySet.LoadMgf(app_test::PeptideRecord("DLGEEHFK", 0), settings,
                                   run.combinations, -1, 0).slots,
              1);
    // Queries and results are matched by index: results[0] holds the neighbours of queries[0].
    run.queries = {job.querySet.Get(0)};
    run.results.resize(1);
    QEL::Index::cResultList& results = run.results[0];
    // Adds a result for the peptide at the inclusive positions begin to end, with the descriptor's
    // bytes copied into the item.
    const auto add = [&results](std::int32_t id, std::uint64_t begin, std::uint64_t end) {
      QEL::Index::cDescriptorObject object;
      cPeptide(begin, end).ToDescriptor(object);
      QEL::Index::cResultItem item;
      item.mObjectId = id;
      item.mObject.assign(object.Data(), object.Data() + object.Size());
      results.PushBack(item);
    };
    // This peptide made the spectrum, so it would be the best hit if the filter looked at the
    // bytes and ignored the id.
    add(-1, 0, 7);  // DLGEEHFK
    add(4, 8, 17);  // LVNELTEFAK
    const std::unique_ptr<cMassSpecDistance> distance =
        MakeMassSpecDistance(1, settings, residueBuffer, nullptr, 0.0f);
    // The loop body is called directly on the half-open range [0, 1), so the one query is filtered
    // on this thread without a TBB loop.
    cParallelCandidateFilter(run, *distance, false)(tbb::blocked_range<unsigned>(0, 1));
    ASSERT_EQ(run.queries[0]->Hits().size(), 1u);
    EXPECT_EQ(run.queries[0]->Hits()[0].GetSequence(), "LVNELTEFAK");
  }
  residueBuffer = saved;
}

// The lookup goes by the protein's own index, not its place in the array: the second protein is at
// place 1 but is found as 7. An empty array contains nothing, not even index 0.
TEST(DriverHelpers, ContainsProteinLooksForTheProteinIndex) {
  cProtein first;
  first.SetIndex(0);
  cProtein second;
  second.SetIndex(7);
  QEL::cArray<cProtein*> proteins;
  EXPECT_FALSE(ContainsProtein(proteins, 0));
  proteins.PushBack(&first);
  proteins.PushBack(&second);
  EXPECT_TRUE(ContainsProtein(proteins, 0));
  EXPECT_TRUE(ContainsProtein(proteins, 7));
  EXPECT_FALSE(ContainsProtein(proteins, 3));
}

TEST(DriverHelpers, CacheBudgetIsCacheSizeMebibytesAndAtLeastOne) {
  EXPECT_EQ(CacheBudgetBytes(0), 1048576u);
  EXPECT_EQ(CacheBudgetBytes(-4), 1048576u);
  EXPECT_EQ(CacheBudgetBytes(3), 3u * 1048576u);
  // 4096 MiB is 2 to the power 32 bytes, one more than 32 bits can hold, so the product must be
  // formed in 64 bits.
  EXPECT_EQ(CacheBudgetBytes(4096), 4096ull * 1048576u);
}

TEST(DriverHelpers, PrecursorWindowInPpmOfTheLargerMassOrInDaltons) {
  spectrometrySettings settings;
  struct Case {
    int units;
    float tolerance;
    double candidate;
    float precursor;
    bool inside;
  };
  // Units 0 is ppm and 1 is daltons. For 999.991 against 1000 the difference is 0.009, or 9 ppm of
  // 1000, inside a tolerance of 10. The limits 1000.5 and 999.5 are exact in binary, so the
  // inclusive cases do not hang on rounding.
  const Case cases[] = {
      {0, 10.0f, 1000.009, 1000.0f, true},    // 9 ppm above
      {0, 10.0f, 1000.011, 1000.0f, false},   // 11 ppm above
      {0, 10.0f, 999.991, 1000.0f, true},     // 9 ppm of the larger mass, the precursor
      {0, 10.0f, 999.989, 1000.0f, false},
      {1, 0.5f, 1000.5, 1000.0f, true},       // daltons, inclusive
      {1, 0.5f, 999.5, 1000.0f, true},
      {1, 0.5f, 1000.5001, 1000.0f, false},
      {1, 0.0f, 1000.0, 1000.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.units << " " << c.candidate);
    settings.precursorUnits.value = c.units;
    settings.precursorMassTolerance.value = c.tolerance;
    EXPECT_EQ(IsInPrecursorWindow(c.candidate, c.precursor, settings), c.inside);
  }
}

}  // namespace
