#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "foundation/array.h"
#include "foundation/descriptor.h"
#include "massspec/residue_masses.h"

class cModificationTable;
class cProtein;

// The concatenated residues of every protein of the database, upper-cased as read, without
// separators. Peptides and proteins are unsigned 64-bit offset ranges in it. Set by
// cFastaSource::Load before any peptide exists and read-only afterwards; null before.
extern const char* residueBuffer;  // not owned: the storage belongs to the FASTA loader

// Size of a peptide payload: {uint64 begin, uint64 end (inclusive)}, little-endian. The stored
// persistent object adds the int32 id (20 bytes, descriptor type 3).
inline constexpr std::uint32_t kPeptidePayloadSize = 16;
inline constexpr std::uint32_t kPeptidePersistentSize = 20;
inline constexpr std::uint32_t kPeptideDescriptorType = 3;

// A peptide: an inclusive range of residueBuffer and its [M+H]+.
//
// The mass is computed by every constructor, the copy constructor included, from the residues
// and the fixed-modification deltas current at that time; assignment copies it as it is. An
// empty peptide has end = begin - 1. Plain value: any thread may build and read peptides once
// the residue buffer and the fixed-modification tables are set up.
class cPeptide {
 public:
  // A placeholder {0, 0} with mass 0 (not computed).
  cPeptide() = default;
  cPeptide(std::uint64_t begin, std::uint64_t end);
  // From a payload held as two uint64 values, begin then end.
  explicit cPeptide(const std::uint64_t* payload);
  cPeptide(const cPeptide& other);
  cPeptide& operator=(const cPeptide& other) = default;

  // From the 16 little-endian payload bytes of a descriptor object.
  static cPeptide FromPayload(const std::uint8_t* payload);
  // The same with the [M+H]+ the caller already holds, computed as the constructors do (an
  // index block's mass of that range over residueBuffer): nothing is recomputed.
  static cPeptide FromPayload(const std::uint8_t* payload, double mass);
  // A range of another residue buffer, its mass computed over that buffer (residueBuffer is not
  // read). Copies recompute the mass over residueBuffer: keep such a peptide where it is made.
  static cPeptide InBuffer(std::uint64_t begin, std::uint64_t end, const char* buffer);

  std::uint64_t GetBegin() const { return mBegin; }
  std::uint64_t GetEnd() const { return mEnd; }
  std::uint32_t GetLength() const { return static_cast<std::uint32_t>(mEnd - mBegin + 1); }
  char GetResidue(std::uint32_t i) const { return residueBuffer[mBegin + i]; }

  bool IsSameRange(const cPeptide& other) const {
    return mBegin == other.mBegin && mEnd == other.mEnd;
  }
  // Same length and the same residues (peptides of different proteins may agree).
  bool IsSameSequence(const cPeptide& other) const;
  std::uint32_t CountResidue(char letter) const;

  // Recomputes the cached [M+H]+ over residueBuffer.
  void ComputeMass();
  // [M+H]+ over another buffer with the same offsets, not cached.
  double ComputeMassInBuffer(const char* buffer) const;
  // The cached [M+H]+ without a buffer, otherwise ComputeMassInBuffer(buffer).
  double GetMass(const char* buffer = nullptr) const {
    return buffer == nullptr ? mMass : ComputeMassInBuffer(buffer);
  }

  void Print(std::ostream& out) const;
  std::string ToString() const;
  // Appends the residues to a text (the HTML report's last piece).
  void AppendSequence(std::string& text) const;

  // Writes the 16-byte payload into the object (resized to 16 bytes); the id is left as it is.
  QEL::Index::cDescriptorObject& ToDescriptor(QEL::Index::cDescriptorObject& object) const;

  // Index of the protein whose start offset is the largest not above begin, found by bisection
  // over proteins in load order; the last protein when begin is at or beyond its start (its end
  // is not tested); -1 when no protein holds the whole range, or when count is 0.
  int FindProtein(const cProtein* proteins, std::uint32_t count) const;

  // True when combination k of the list cannot be placed on the peptide (a terminal
  // modification without a terminal residue it fits, or letter counts the peptide cannot
  // carry); false for k < 0. Defined with the modified-variant scoring.
  bool IsModificationInapplicable(const QEL::cArray<cModificationTable>& combinations,
                                  int k) const;

 private:
  friend class cFastaSource;
  // With the mass the digestion has just computed in the same way.
  cPeptide(std::uint64_t begin, std::uint64_t end, double mass)
      : mBegin(begin), mEnd(end), mMass(mass) {}

  std::uint64_t mBegin = 0;
  std::uint64_t mEnd = 0;
  double mMass = 0.0;
};

namespace massspec_internal {

// The number in 8 little-endian bytes: a peptide payload holds begin and end so.
inline std::uint64_t GetUInt64LittleEndian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

}  // namespace massspec_internal

// Ask the processor for a peptide's residues (a range of `residues`, or the range of a 16-byte
// payload) ahead of their first read: the peptides a search visits lie anywhere in the residue
// buffer, so that read would miss the caches. Only a hint; reads nothing.
// kResiduesAhead: how many candidates ahead of the one it scores a scan asks for.
inline void PrefetchResidues(const char* residues, std::uint64_t begin, std::uint64_t end) {
  __builtin_prefetch(residues + begin);
  __builtin_prefetch(residues + end);
}
inline void PrefetchPayloadResidues(const char* residues, const std::uint8_t* payload) {
  PrefetchResidues(residues, massspec_internal::GetUInt64LittleEndian(payload),
                   massspec_internal::GetUInt64LittleEndian(payload + 8));
}
inline constexpr std::uint32_t kResiduesAhead = 4;

// Writes the payload {begin, end} into the object, resized to 16 bytes; the id is left as it is.
void WritePeptidePayload(QEL::Index::cDescriptorObject& object, std::uint64_t begin,
                         std::uint64_t end);

// [M+H]+ of buffer[begin .. end]: the residue sum, then water, then hydrogen, in double.
inline double PeptideMass(const char* buffer, std::uint64_t begin, std::uint64_t end) {
  return SumResidueMasses(buffer, begin, end) + kWaterMass + kHydrogenMass;
}

// Three-way orders by [M+H]+ (-1, 0, 1; equal masses are equal). Sort with a stable sort where
// equal masses must keep their order.
int ComparePeptidesByMassAscending(const cPeptide& a, const cPeptide& b);
int ComparePeptidesByMassDescending(const cPeptide& a, const cPeptide& b);
