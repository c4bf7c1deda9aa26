#pragma once

// What the index benchmarks share: a generated protein database, the bundled spectra, a
// scratch directory and a way to silence the libraries' progress output.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/distance.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/settings.h"

namespace bench_support {

// proteins random proteins of `length` residues in FASTA form, with residue frequencies roughly
// as in proteins; K and R make the tryptic sites. The same text on every machine.
inline std::string GenerateFasta(int proteins, int length) {
  static constexpr char kLetters[] = "AAAAGGGGLLLLLLVVVVEEEESSSSIIIKKKKRRRRDDDTTTPPPNNQQFFYMHCW";
  constexpr std::size_t kLetterCount = sizeof(kLetters) - 1;
  std::uint64_t state = 12345;
  std::string fasta;
  fasta.reserve(static_cast<std::size_t>(proteins) * (static_cast<std::size_t>(length) + 20));
  for (int p = 0; p < proteins; ++p) {
    fasta += ">gen" + std::to_string(p) + "\n";
    for (int i = 0; i < length; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      fasta += kLetters[(state >> 33) % kLetterCount];
    }
    fasta += '\n';
  }
  return fasta;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Runs the action with standard output silenced (the loader's and the index's progress).
template <typename Action>
void Quietly(Action action) {
  std::fflush(stdout);
  const int saved = dup(1);
  std::FILE* null = std::fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  action();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(null);
}

// Points LP at the settings and loads into the source the generated database of proteins
// random proteins of `length` residues, digested by trypsin with one missed cleavage into
// peptides of 5 to 40 residues and 400 to 6000 Da; spectra as the bundled run (fragments within
// 0.5 Da from 100 to 3000 Da, at most 100 peaks, at least 5), a 10 ppm precursor window.
// Returns the angle distance over the database.
inline std::unique_ptr<QEL::Index::iDistance> LoadGeneratedDatabase(spectrometrySettings& s,
                                                                    cFastaSource& source,
                                                                    int proteins, int length) {
  LP = &s;
  s.fastaSrc.value = "generated.fasta";
  s.enzyme.value = 0;
  s.missedCleavageSites.value = 1;
  s.pepMinMass.value = 400.0f;
  s.pepMaxMass.value = 6000.0f;
  s.minPeptideLength.value = 5;
  s.maxPeptideLength.value = 40;
  s.ionTypes.value = 2;
  s.minPeakMass.value = 100.0f;
  s.maxPeakMass.value = 3000.0f;
  s.massErrorTolerance.value = 0.5f;
  s.maxQueryPeaks.value = 100;
  s.minPeaks.value = 5;
  s.precursorUnits.value = 0;
  s.precursorMassTolerance.value = 10.0f;
  s.distanceWeight.value = 0.5f;
  Quietly([&] {
    std::istringstream in(GenerateFasta(proteins, length));
    source.Load(&s, in, 1000000);
  });
  source.SetProteins(proteinArrays[0].data(), false);
  std::unique_ptr<QEL::Index::iDistance> distance =
      QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(1));
  static_cast<cMassSpecDistance&>(*distance).Init(s, residueBuffer, nullptr, 0.5f);
  return distance;
}

// A new directory under the system's temporary directory (left for the system to clean).
inline std::string MakeScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

}  // namespace bench_support
