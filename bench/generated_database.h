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
#include <string>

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

// A new directory under the system's temporary directory (left for the system to clean).
inline std::string MakeScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

}  // namespace bench_support
