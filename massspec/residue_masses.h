#pragma once

#include <cstdint>
#include <string>

// Residue masses, mass constants and the per-letter fixed-modification tables shared by the
// peptide masses and the theoretical spectra. All masses are monoisotopic, in daltons.

// Mass constants, double precision.
inline constexpr double kWaterMass = 18.0105646863;
inline constexpr double kAmmoniaMass = 17.0265491015;
inline constexpr double kCarbonMonoxideMass = 27.9949146221;
inline constexpr double kHydrogenMass = 1.0078250321;
// Water plus hydrogen: the y-ion offset and the [M+H]+ of an empty peptide.
inline constexpr double kWaterPlusHydrogenMass = 19.0183897184;
// The single-precision hydrogen used for charge conversions inside spectra.
inline constexpr float kHydrogenMassFloat = 1.007825f;

// Per-letter tables have 28 entries: 'A' to 'Z' at 0 to 25, the any-residue N-terminus '[' at 26
// and the any-residue C-terminus '\' at 27 (the two characters that follow 'Z').
inline constexpr int kLetterTableSize = 28;

// Index of a residue character in a per-letter table, or -1 for any other byte.
inline int LetterIndex(unsigned char ch) {
  return ch >= 'A' && ch <= '\\' ? ch - 'A' : -1;
}

// Residue masses in single precision by letter - 'A' (the amino acid less one water, as it sits
// in a chain). 'J' and 'X' have none (0). Indexes are built on masses from this table: every
// change to it raises kResidueMassTableVersion.
inline constexpr float kResidueMass[26] = {
    71.03712f,   // A
    114.53494f,  // B
    103.00919f,  // C
    115.02695f,  // D
    129.0426f,   // E
    147.06842f,  // F
    57.02147f,   // G
    137.05891f,  // H
    113.08407f,  // I
    0.0f,        // J
    128.09497f,  // K
    113.08407f,  // L
    131.0405f,   // M
    114.04293f,  // N
    237.14773f,  // O
    97.05277f,   // P
    128.05858f,  // Q
    156.10112f,  // R
    87.03203f,   // S
    101.04768f,  // T
    150.95364f,  // U
    99.06842f,   // V
    186.07932f,  // W
    0.0f,        // X
    163.06332f,  // Y
    128.5506f,   // Z
};

// The version of kResidueMass that the build record of every index names: 1 had U and O at
// their free amino-acid masses, 2 has their residue masses.
inline constexpr int kResidueMassTableVersion = 2;

// Fixed-modification mass deltas and labels per letter (see LetterIndex). Filled from the
// `fixedPTMs` setting by SetFixedModifications before any peptide mass is computed, read-only
// afterwards (any thread may read them then). Entries 26 and 27 stay empty: fixed terminal
// modifications are refused.
extern float fixedModificationMass[kLetterTableSize];
extern std::string fixedModificationLabel[kLetterTableSize];

// True for the residues the digestion accepts: 'A' to 'Z' except 'J' and 'X'. These are exactly
// the bytes that have a residue mass.
inline bool IsAllowedResidue(unsigned char r) {
  return r >= 'A' && r <= 'Z' && r != 'J' && r != 'X';
}

// The mass one residue adds to a peptide or an ion: its residue mass plus the fixed delta of its
// letter, summed in single precision; 0 for bytes without a residue mass (no delta either).
inline float ResidueTerm(unsigned char r) {
  if (!IsAllowedResidue(r)) {
    return 0.0f;
  }
  return kResidueMass[r - 'A'] + fixedModificationMass[r - 'A'];
}

// Sum of the residue terms over buffer[begin .. end] (inclusive), each float term widened to
// double and accumulated in double; 0 when end < begin. Summing the terms in double from the
// start gives masses that differ in the last digits, which flips matches at tolerance edges.
inline double SumResidueMasses(const char* buffer, std::uint64_t begin, std::uint64_t end) {
  double sum = 0.0;
  if (end < begin) {
    return sum;
  }
  const std::uint64_t length = end - begin + 1;
  const unsigned char* residues = reinterpret_cast<const unsigned char*>(buffer) + begin;
  for (std::uint64_t i = 0; i < length; ++i) {
    sum += static_cast<double>(ResidueTerm(residues[i]));
  }
  return sum;
}
