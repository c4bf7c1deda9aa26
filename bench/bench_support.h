#pragma once

// The workload the index benchmarks share: a generated database of random tryptic proteins,
// digested and searched with the same settings, and the bundled real spectra as queries.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "massspec/fasta_source.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"

namespace bench_support {

// Runs the action with standard output silenced (the loader's and the indexes' progress).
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

// `proteins` proteins of `length` residues; residue frequencies roughly as in proteins, K and R
// making the tryptic sites.
inline std::string GenerateFasta(int proteins, int length) {
  static constexpr char kLetters[] = "AAAAGGGGLLLLLLVVVVEEEESSSSIIIKKKKRRRRDDDTTTPPPNNQQFFYMHCW";
  constexpr std::size_t kLetterCount = sizeof(kLetters) - 1;
  std::uint64_t state = 12345;
  std::string fasta;
  fasta.reserve(static_cast<std::size_t>(proteins) * (length + 20));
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

// Trypsin with one missed cleavage, peptides of 5 to 40 residues and 400 to 6000 Da, b and y
// ions over 100 to 3000 Da with a 0.5 Da tolerance, at most 100 query peaks; precursor window
// 10 ppm.
inline void SetSearchSettings(spectrometrySettings& s) {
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
}

// Loads the generated database into the source, protein array 0 attached (no recording).
inline void LoadGeneratedDatabase(cFastaSource& source, spectrometrySettings& s, int proteins,
                                  int length) {
  Quietly([&] {
    std::istringstream in(GenerateFasta(proteins, length));
    source.Load(&s, in, 1000000);
  });
  source.SetProteins(proteinArrays[0].data(), false);
}

// A fresh directory for the index files.
inline std::string MakeDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

// The spectra of the bundled run as query objects, ids from 500000000.
inline std::vector<QEL::Index::cDescriptorObject> LoadDemoQueries(spectrometrySettings& s) {
  std::vector<QEL::Index::cDescriptorObject> queries;
  cQuerySet set;
  set.LoadMgf(ReadFile(std::string(KESTRUM_DEMO_DIR) + "/BSA1.mgf"), s, {}, -1, 0);
  for (int i = 0; i < set.Count(); ++i) {
    queries.emplace_back();
    set.Peek(static_cast<std::uint32_t>(i))->ToDescriptor(queries.back(), 500000000 + i);
  }
  return queries;
}

}  // namespace bench_support
