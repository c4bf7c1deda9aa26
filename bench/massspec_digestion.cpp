// Loading and in-silico digestion of protein databases: peptides handed out per second.
#include <benchmark/benchmark.h>

#include <iostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>

#include "massspec/fasta_source.h"
#include "massspec/settings.h"

namespace {

// Discards what the loader prints.
class cNullBuffer : public std::streambuf {
 protected:
  int overflow(int ch) override { return ch; }
};

class cQuietConsole {
 public:
  cQuietConsole() : mSaved(std::cout.rdbuf(&mNull)) {}
  ~cQuietConsole() { std::cout.rdbuf(mSaved); }

 private:
  cNullBuffer mNull;
  std::streambuf* mSaved;
};

void SetTrypticLimits(spectrometrySettings& settings) {
  settings.enzyme.value = 0;
  settings.missedCleavageSites.value = 2;
  settings.minPeptideLength.value = 6;
  settings.maxPeptideLength.value = 40;
  settings.pepMinMass.value = 500.0f;
  settings.pepMaxMass.value = 5000.0f;
  settings.afterFirstMethionineInProtein.value = 1;
}

// A FASTA text of about `residues` residues in proteins of 100 to 900 residues, drawn with
// roughly natural amino-acid frequencies (K and R about 11 %, so tryptic sites are as usual).
std::string GenerateFasta(std::size_t residues) {
  const std::string weighted =
      "AAAAAAAAGGGGGGGLLLLLLLLLSSSSSSSVVVVVVVEEEEEEEKKKKKKTTTTTDDDDDIIIIIRRRRRPPPPPNNNN"
      "QQQQFFFFYYYMMCCHHWW";
  std::mt19937 random(42);
  std::string fasta;
  fasta.reserve(residues + residues / 40);
  std::size_t total = 0;
  for (int protein = 0; total < residues; ++protein) {
    fasta += ">sp|G" + std::to_string(protein) + "|GEN_" + std::to_string(protein) + " generated\n";
    const std::size_t length = 100 + random() % 801;
    std::string line = "M";
    for (std::size_t i = 1; i < length; ++i) {
      line += weighted[random() % weighted.size()];
      if (line.size() == 60) {
        fasta += line + "\n";
        line.clear();
      }
    }
    fasta += line + "\n";
    total += length;
  }
  return fasta;
}

// Digestion passes over a generated 50 MB database (loaded once).
void BM_DigestGeneratedDatabase(benchmark::State& state) {
  static const std::string fasta = GenerateFasta(50u << 20);
  spectrometrySettings settings;
  settings.fastaSrc.value = "generated.fasta";
  SetTrypticLimits(settings);
  settings.afterFirstMethionineInProtein.value = 1;
  cFastaSource source;
  {
    cQuietConsole quiet;
    std::istringstream in(fasta);
    source.Load(&settings, in, 0);
  }
  source.SetProteins(proteinArrays[0].data(), state.range(0) != 0);
  QEL::Index::cDescriptorObject object;
  object.Resize(16);
  std::uint64_t peptides = 0;
  for (auto _ : state) {
    source.Rewind(&settings);
    while (true) {
      source.GetNext(&object);
      if (source.mEndOfSource) {
        break;
      }
      ++peptides;
    }
    if (state.range(0) != 0) {  // keep the recorded lists from growing across passes
      state.PauseTiming();
      for (cProtein& protein : proteinArrays[0]) {
        protein.GetPeptides().Clear();
      }
      state.ResumeTiming();
    }
  }
  state.counters["peptides/s"] =
      benchmark::Counter(static_cast<double>(peptides), benchmark::Counter::kIsRate);
  state.counters["residues/s"] = benchmark::Counter(
      static_cast<double>(source.GetResidueCount()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["peptides"] =
      static_cast<double>(peptides) / static_cast<double>(state.iterations());
  FreeProteinDatabase();
}
BENCHMARK(BM_DigestGeneratedDatabase)
    ->ArgName("record")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Both FASTA passes of a generated 50 MB database from memory.
void BM_LoadGeneratedDatabase(benchmark::State& state) {
  static const std::string fasta = GenerateFasta(50u << 20);
  spectrometrySettings settings;
  settings.fastaSrc.value = "generated.fasta";
  cFastaSource source;
  for (auto _ : state) {
    cQuietConsole quiet;
    std::istringstream in(fasta);
    source.Load(&settings, in, 0);
  }
  state.counters["residues/s"] = benchmark::Counter(
      static_cast<double>(source.GetResidueCount()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  FreeProteinDatabase();
}
BENCHMARK(BM_LoadGeneratedDatabase)->Unit(benchmark::kMillisecond);

// The bundled database from disk: load, attach, one full digestion pass with recording.
void BM_LoadAndDigestDemoDatabase(benchmark::State& state) {
  spectrometrySettings settings;
  settings.fastaSrc.value = std::string(KESTRUM_DEMO_DIR) + "/standards.fasta";
  SetTrypticLimits(settings);
  std::uint64_t peptides = 0;
  for (auto _ : state) {
    cFastaSource source;
    {
      cQuietConsole quiet;
      source.Load(&settings, 10000);
    }
    source.SetProteins(proteinArrays[0].data(), true);
    QEL::Index::cDescriptorObject object;
    while (true) {
      source.GetNext(&object);
      if (source.mEndOfSource) {
        break;
      }
      ++peptides;
    }
    FreeProteinDatabase();
  }
  state.counters["peptides/s"] =
      benchmark::Counter(static_cast<double>(peptides), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadAndDigestDemoDatabase)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
