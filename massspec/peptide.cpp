/*
 * Turns inclusive offset ranges of the shared residueBuffer into peptides with a cached [M+H]+,
 * and reads and writes those ranges as 16-byte payloads. Constructors given only a range read the
 * residues at once, so residueBuffer has to be set before they run. Text output, comparison and
 * counting go back to the buffer through the offsets, since a peptide holds no residues itself.
 * FindProtein maps a range to its protein by the proteins' start offsets.
 */
#include "massspec/peptide.h"

#include <cstring>

#include "massspec/protein.h"

const char* residueBuffer = nullptr;

float fixedModificationMass[kLetterTableSize] = {};
std::string fixedModificationLabel[kLetterTableSize];

namespace {

using massspec_internal::GetUInt64LittleEndian;

// Shifting makes the result independent of the host's byte order: 0x0102 gives 02 01 and then six
// zero bytes.
void PutUInt64LittleEndian(std::uint64_t value, std::uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

cPeptide::cPeptide(std::uint64_t begin, std::uint64_t end) : mBegin(begin), mEnd(end) {
  ComputeMass();
}

cPeptide::cPeptide(const std::uint64_t* payload) : mBegin(payload[0]), mEnd(payload[1]) {
  ComputeMass();
}

cPeptide::cPeptide(const cPeptide& other) : mBegin(other.mBegin), mEnd(other.mEnd) {
  ComputeMass();
}

cPeptide cPeptide::FromPayload(const std::uint8_t* payload) {
  return cPeptide(GetUInt64LittleEndian(payload), GetUInt64LittleEndian(payload + 8));
}

cPeptide cPeptide::FromPayload(const std::uint8_t* payload, double mass) {
  return cPeptide(GetUInt64LittleEndian(payload), GetUInt64LittleEndian(payload + 8), mass);
}

cPeptide cPeptide::InBuffer(std::uint64_t begin, std::uint64_t end, const char* buffer) {
  // Returned directly, so C++17 builds the object in place; a pass through the copy constructor
  // would replace this mass with one computed over residueBuffer.
  return cPeptide(begin, end, PeptideMass(buffer, begin, end));
}

bool cPeptide::IsSameSequence(const cPeptide& other) const {
  // Unsigned wrap-around keeps empty peptides right: begin 0 with end 2^64 - 1 gives length 0.
  const std::uint64_t length = mEnd - mBegin + 1;
  if (length != other.mEnd - other.mBegin + 1) {
    return false;
  }
  return length == 0 ||
         std::memcmp(residueBuffer + mBegin, residueBuffer + other.mBegin, length) == 0;
}

std::uint32_t cPeptide::CountResidue(char letter) const {
  std::uint32_t count = 0;
  const std::uint64_t length = mEnd - mBegin + 1;
  for (std::uint64_t i = 0; i < length; ++i) {
    count += residueBuffer[mBegin + i] == letter;
  }
  return count;
}

void cPeptide::ComputeMass() { mMass = ComputeMassInBuffer(residueBuffer); }

double cPeptide::ComputeMassInBuffer(const char* buffer) const {
  return PeptideMass(buffer, mBegin, mEnd);
}

void cPeptide::Print(std::ostream& out) const {
  const std::uint64_t length = mEnd - mBegin + 1;
  out.write(residueBuffer + mBegin, static_cast<std::streamsize>(length));
}

std::string cPeptide::ToString() const {
  return std::string(residueBuffer + mBegin, mEnd - mBegin + 1);
}

void cPeptide::AppendSequence(std::string& text) const {
  text.append(residueBuffer + mBegin, mEnd - mBegin + 1);
}

QEL::Index::cDescriptorObject& cPeptide::ToDescriptor(QEL::Index::cDescriptorObject& object) const {
  WritePeptidePayload(object, mBegin, mEnd);
  return object;
}

void WritePeptidePayload(QEL::Index::cDescriptorObject& object, std::uint64_t begin,
                         std::uint64_t end) {
  object.Resize(kPeptidePayloadSize);
  PutUInt64LittleEndian(begin, object.Data());
  PutUInt64LittleEndian(end, object.Data() + 8);
}

int cPeptide::FindProtein(const cProtein* proteins, std::uint32_t count) const {
  if (count == 0) {
    return -1;
  }
  const std::uint32_t last = count - 1;
  if (mBegin >= proteins[last].GetStart()) {
    return static_cast<int>(last);
  }
  std::int64_t lo = 0;
  // Stops at the last protein but one, so that proteins[mid + 1] exists; signed, so that hi can
  // fall to -1.
  std::int64_t hi = static_cast<std::int64_t>(count) - 2;
  while (lo <= hi) {
    const std::int64_t mid = (lo + hi) / 2;
    // With starts 0, 100 and 250, the range 120..130 fails at protein 0 and is found at 1; 90..110
    // crosses a start, so lo passes hi and the result is -1.
    if (mBegin >= proteins[mid].GetStart() && mEnd < proteins[mid + 1].GetStart()) {
      return static_cast<int>(mid);
    }
    if (mBegin < proteins[mid].GetStart()) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

int ComparePeptidesByMassAscending(const cPeptide& a, const cPeptide& b) {
  if (a.GetMass() < b.GetMass()) {
    return -1;
  }
  return a.GetMass() > b.GetMass() ? 1 : 0;
}

int ComparePeptidesByMassDescending(const cPeptide& a, const cPeptide& b) {
  if (a.GetMass() > b.GetMass()) {
    return -1;
  }
  return a.GetMass() < b.GetMass() ? 1 : 0;
}
