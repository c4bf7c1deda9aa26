// The idXML writer alone on the output of a large search: 33,600 reported spectra (BSA1 x 30
// with full output) of 5 hits each, 168,000 hits over 3,000 proteins, a tenth of them peptides
// that two proteins share, fixed carbamidomethyl C and variable oxidised M. Written into one file
// at 1 thread and at all threads (the writer splits the file into parts that OpenMS stores on
// every core), and into the 2 files of generateMoreIdXMLFiles. Counters: the bytes written per
// second, the hits (PeptideHit records before merging) per second, and the real milliseconds
// of each step of the writer per write (its phases in the run's phase log).

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/idxml_writer.h"
#include "foundation/phase_log.h"
#include "massspec/modification.h"
#include "massspec/settings.h"

namespace {

constexpr int kAllThreads = 0;
constexpr int kSpectra = 33600;
constexpr int kHitsPerSpectrum = 5;
constexpr int kProteins = 3000;
constexpr int kPeptides = 60000;  // distinct peptides the hits are drawn from

class cRandom {
 public:
  std::uint32_t Next(std::uint32_t bound) {
    mState = mState * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((mState >> 33) % bound);
  }

 private:
  std::uint64_t mState = 2024;
};

// A tryptic peptide of 7 to 20 residues in the hit text form: C always carbamidomethylated,
// every fifth M oxidised.
std::string MakePeptide(cRandom& random) {
  static constexpr char kLetters[] = "AAAAGGGGLLLLLLVVVVEEEESSSSIIIDDDTTTPPPNNQQFFYMHCW";
  const std::uint32_t length = 6 + random.Next(14);
  std::string text;
  for (std::uint32_t i = 0; i < length; ++i) {
    const char residue = kLetters[random.Next(sizeof(kLetters) - 1)];
    text += residue;
    if (residue == 'C') {
      text += "(Carbamidomethyl)";
    } else if (residue == 'M' && random.Next(5) == 0) {
      text += "(Oxidation)";
    }
  }
  text += random.Next(2) == 0 ? 'K' : 'R';
  return text;
}

class cIdXMLBench {
 public:
  cIdXMLBench() {
    mDirectory = std::filesystem::temp_directory_path() / ("kestrum-bench-idxml-" +
                                                           std::to_string(::getpid()));
    std::filesystem::create_directories(mDirectory);
    mSettings.indexDir.value = mDirectory.string();
    mSettings.mgfFile.value = "BSA1_x30.mgf";
    mSettings.fastaSrc.value = "target_decoy.fasta";
    mSettings.enzyme.value = 0;
    mSettings.missedCleavageSites.value = 1;
    mSettings.massErrorTolerance.value = 0.3f;
    mSettings.precursorMassTolerance.value = 10.0f;
    cModification carbamidomethyl;
    carbamidomethyl.mMass = 57.021464f;
    carbamidomethyl.mResidues = "C";
    carbamidomethyl.mLabel = "(Carbamidomethyl)";
    mFixed.PushBack(carbamidomethyl);
    cModification oxidation;
    oxidation.mMass = 15.994915f;
    oxidation.mResidues = "M";
    oxidation.mLabel = "(Oxidation)";
    mVariable.PushBack(oxidation);

    cRandom random;
    std::vector<std::string> peptides;
    for (int p = 0; p < kPeptides; ++p) {
      peptides.push_back(MakePeptide(random));
    }
    search.settings = &mSettings;
    search.fixedModifications = &mFixed;
    search.variableModifications = &mVariable;
    for (int p = 0; p < kProteins; ++p) {
      search.proteinAccessions.push_back("sp|P" + std::to_string(10000 + p) + "|PROT" +
                                         std::to_string(p) + "_HUMAN");
    }
    search.charges = {2, 3, 4};
    for (int s = 0; s < kSpectra; ++s) {
      cIdXMLSpectrum spectrum;
      spectrum.index = 2 * s + static_cast<int>(random.Next(2));  // measured or the variant
      spectrum.charge = 2 + static_cast<int>(random.Next(3));
      spectrum.retentionTime = 1500.0f + 0.1f * static_cast<float>(s);
      spectrum.mz = 400.0f + static_cast<float>(random.Next(100000)) * 0.01f;
      double score = 0.01 + 0.001 * random.Next(100);
      for (int h = 0; h < kHitsPerSpectrum; ++h) {
        const std::string& text = peptides[random.Next(kPeptides)];
        const int protein = static_cast<int>(random.Next(kProteins));
        spectrum.hits.push_back({text, score, protein});
        if (h + 1 < kHitsPerSpectrum && random.Next(10) == 0) {
          spectrum.hits.push_back({text, score, (protein + 1) % kProteins});  // shared
          ++h;
        }
        score += 0.001 * (1 + random.Next(10));
      }
      hits += static_cast<std::int64_t>(spectrum.hits.size());
      search.spectra.push_back(std::move(spectrum));
    }
    PrepareIdXMLWriting();
  }
  ~cIdXMLBench() { std::filesystem::remove_all(mDirectory); }
  cIdXMLBench(const cIdXMLBench&) = delete;
  cIdXMLBench& operator=(const cIdXMLBench&) = delete;

  // The size of the one file of WriteIdXMLFile.
  std::int64_t Bytes() const {
    return static_cast<std::int64_t>(std::filesystem::file_size(
        IdXMLPath(mSettings.indexDir.value, mSettings.mgfFile.value)));
  }

  cIdXMLSearch search;
  std::int64_t hits = 0;

 private:
  std::filesystem::path mDirectory;
  spectrometrySettings mSettings;
  QEL::cArray<cModification> mFixed;
  QEL::cArray<cModification> mVariable;
};

cIdXMLBench& Bench() {
  static cIdXMLBench bench;
  return bench;
}

// The writer's steps, in real milliseconds per iteration.
void CountSteps(benchmark::State& state) {
  for (const QEL::cPhaseTime& phase : QEL::RunPhases().Phases()) {
    std::string name = phase.name;
    for (char& c : name) {
      c = c == ' ' ? '_' : c;
    }
    state.counters[name + "_ms"] =
        1000.0 * phase.realSeconds / static_cast<double>(state.iterations());
  }
}

std::unique_ptr<tbb::global_control> Threads(int threads) {
  if (threads == kAllThreads) {
    return nullptr;
  }
  return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                               static_cast<std::size_t>(threads));
}

void BM_IdXMLFile(benchmark::State& state) {
  cIdXMLBench& bench = Bench();
  const auto control = Threads(static_cast<int>(state.range(0)));
  QEL::RunPhases().Clear();
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteIdXMLFile(bench.search));
  }
  CountSteps(state);
  state.counters["bytes_per_s"] = benchmark::Counter(
      static_cast<double>(bench.Bytes()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits_per_s"] = benchmark::Counter(
      static_cast<double>(bench.hits), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_IdXMLFiles(benchmark::State& state) {
  cIdXMLBench& bench = Bench();
  const auto control = Threads(static_cast<int>(state.range(0)));
  QEL::RunPhases().Clear();
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteIdXMLFiles(bench.search, 1));
  }
  CountSteps(state);
  state.counters["hits_per_s"] = benchmark::Counter(
      static_cast<double>(bench.hits), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_IdXMLFile)->ArgName("threads")->Arg(1)->Arg(kAllThreads)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdXMLFiles)->ArgName("threads")->Arg(1)->Arg(kAllThreads)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
