// Loading and in-silico digestion of protein databases: peptides handed out per second.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// One digestion pass from the first protein; returns the peptides handed out. With recorded
// peptides the lists are emptied afterwards, untimed, so they do not grow across passes.
std::uint64_t DigestPass(cFastaSource& source, spectrometrySettings& settings,
                         benchmark::State& state, bool recorded) {
  QEL::Index::cDescriptorObject object;
  object.Resize(16);
  std::uint64_t peptides = 0;
  source.Rewind(&settings);
  while (true) {
    source.GetNext(&object);
    if (source.mEndOfSource) {
      break;
    }
    ++peptides;
  }
  if (recorded) {
    state.PauseTiming();
    for (cProtein& protein : proteinArrays[0]) {
      protein.GetPeptides().Clear();
    }
    state.ResumeTiming();
  }
  return peptides;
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
  std::uint64_t peptides = 0;
  for (auto _ : state) {
    peptides += DigestPass(source, settings, state, state.range(0) != 0);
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

// The same 50 M residues as one protein or as proteins of 1000 residues: the digestion (peptides
// recorded in their proteins) must take about the same time, whatever missedCleavageSites says
// (the third case asks for 2e9). One long protein once took minutes: its peptide list grew by 16
// entries at a time, and every count of missed cleavages was tried at every site.
void BM_DigestOneLongProtein(benchmark::State& state) {
  constexpr std::size_t kResidues = 50'000'000;
  constexpr std::size_t kSplitLength = 1000;
  const bool split = state.range(0) != 0;
  static const std::string residues = [] {
    const std::string weighted =
        "AAAAAAAAGGGGGGGLLLLLLLLLSSSSSSSVVVVVVVEEEEEEEKKKKKKTTTTTDDDDDIIIIIRRRRRPPPPPNNNN"
        "QQQQFFFFYYYMMCCHHWW";
    std::mt19937 random(7);
    std::string text(kResidues, 'A');
    for (char& residue : text) {
      residue = weighted[random() % weighted.size()];
    }
    return text;
  }();
  std::string fasta;
  fasta.reserve(kResidues + kResidues / 20);
  for (std::size_t at = 0, protein = 0; at < kResidues; ++protein) {
    const std::size_t length = split ? kSplitLength : kResidues;
    fasta += ">P" + std::to_string(protein) + "\n";
    for (std::size_t end = std::min(kResidues, at + length); at < end; at += 60) {
      fasta.append(residues, at, std::min<std::size_t>(60, end - at));
      fasta += '\n';
    }
  }
  spectrometrySettings settings;
  settings.fastaSrc.value = "long.fasta";
  SetTrypticLimits(settings);
  settings.missedCleavageSites.value = static_cast<int>(state.range(1));
  cFastaSource source;
  {
    cQuietConsole quiet;
    std::istringstream in(fasta);
    source.Load(&settings, in, 0);
  }
  fasta.clear();
  fasta.shrink_to_fit();
  source.SetProteins(proteinArrays[0].data(), true);
  std::uint64_t peptides = 0;
  for (auto _ : state) {
    peptides += DigestPass(source, settings, state, true);
  }
  state.counters["peptides"] =
      static_cast<double>(peptides) / static_cast<double>(state.iterations());
  state.counters["residues/s"] = benchmark::Counter(
      static_cast<double>(kResidues) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  FreeProteinDatabase();
}
BENCHMARK(BM_DigestOneLongProtein)
    ->ArgNames({"split", "missed"})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({0, 2000000000})
    ->Args({1, 2000000000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
