#pragma once

// Spectrum payloads of descriptor objects, and the two spectrum views the mass-spectrometry
// distances compare: a measured spectrum viewed in place, and the theoretical fragment-ion
// spectrum of a peptide generated into storage the view keeps between calls.
//
// Payload kinds, told apart by size alone:
//   peptide reference  exactly 16 bytes  {u64 begin, u64 end (inclusive)} into the residue buffer
//   spectrum           8n + 4 bytes      [n f32 masses][n f32 intensities][f32 precursor [M+H]+]
// All little-endian, no header; masses ascending. Any other size is refused.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/descriptor.h"
#include "massspec/peptide.h"

enum class ePayloadKind { kPeptide, kSpectrum };

// The kind of an object's payload; ends the process with a one-line message for a size that is
// neither (a damaged object must not be read out of bounds).
ePayloadKind GetPayloadKind(const QEL::Index::cDescriptorObject& object);

// 8n + 4 bytes for n peaks; ends the process when that does not fit a 32-bit payload size.
std::uint32_t SpectrumPayloadSize(std::size_t peakCount);

// Sizes an object's payload for a spectrum of n peaks and fills it field by field. The object's
// id is left to the caller. Resizing keeps the buffer when the payload shrinks.
class cSpectrumPayloadWriter {
 public:
  cSpectrumPayloadWriter(QEL::Index::cDescriptorObject& object, std::size_t peakCount);

  void SetPeak(std::size_t i, float mass, float intensity);
  void SetPrecursor(float mh);

 private:
  std::uint8_t* mData;  // not owned: the object's payload
  std::size_t mPeakCount;
};

// The begin and end (inclusive) residue offsets of a peptide payload; ends the process for a
// payload that is not a peptide reference, or whose range is neither empty (end = begin - 1) nor
// of a 32-bit length.
struct cPeptideRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // end - begin + 1; 0 for the empty range end = begin - 1.
  std::uint64_t Length() const { return end + 1 - begin; }
};
cPeptideRange ReadPeptidePayload(const QEL::Index::cDescriptorObject& object);

// Ion series labels of theoretical peaks; also the values of `ionTypes` name these series.
inline constexpr int kIonLabelA = 1;
inline constexpr int kIonLabelB = 2;
inline constexpr int kIonLabelY = 5;
inline constexpr int kIonLabelY2 = 7;  // doubly charged y

// The ion series selected by `ionTypes`:
//   0 y   1 b   2 b and y merged   3 a   4 y, b and a   7 doubly charged y
//   8 y, b and doubly charged y
// Others (5, 6, negative, above 8) are not defined. Bit i of kIonTypeCodes is set for each
// defined value i.
inline constexpr std::uint32_t kIonTypeCodes = 0x1Fu | 1u << 7 | 1u << 8;
bool IsValidIonType(int ionTypes);
// Ends the process with "Invalid type of theoretical ions." for an undefined `ionTypes`: the
// settings readers call it once the record is read, so a run never stops at its first distance.
void CheckIonTypes(int ionTypes);

// Uniform read access to a spectrum for the distances: peak masses (ascending) and intensities as
// contiguous f32 arrays, the peak count and the precursor [M+H]+ in daltons.
//
// Not synchronised: each view belongs to one distance object, used by one thread at a time.
class cSpectrumDescriptor {
 public:
  cSpectrumDescriptor(const cSpectrumDescriptor&) = delete;
  cSpectrumDescriptor& operator=(const cSpectrumDescriptor&) = delete;

  std::uint32_t GetPeakCount() const { return mPeakCount; }
  double GetPrecursorMass() const { return mPrecursorMass; }
  bool IsTheoretical() const { return mTheoretical; }
  // Mass and intensity of peak i; 0 when i is not below the peak count.
  float GetMass(std::uint32_t i) const { return i < mPeakCount ? mMasses[i] : 0.0f; }
  float GetIntensity(std::uint32_t i) const { return i < mPeakCount ? mIntensities[i] : 0.0f; }
  // GetPeakCount() values each; null while nothing is attached or generated.
  const float* Masses() const { return mMasses; }
  const float* Intensities() const { return mIntensities; }
  // The object described; null when cleared.
  const QEL::Index::cDescriptorObject* GetSource() const { return mSource; }

 protected:
  explicit cSpectrumDescriptor(bool theoretical) : mTheoretical(theoretical) {}
  ~cSpectrumDescriptor() = default;
  void ClearView();

  const QEL::Index::cDescriptorObject* mSource = nullptr;  // not owned
  const float* mMasses = nullptr;       // not owned: payload or the derived class's storage
  const float* mIntensities = nullptr;  // not owned: payload or the derived class's storage
  double mPrecursorMass = 0.0;
  std::uint32_t mPeakCount = 0;

 private:
  bool mTheoretical;
};

// A view into the spectrum payload of a descriptor object; copies nothing, so it is valid only
// while the object's payload stays unchanged.
class cExperimentalSpectrumDescriptor : public cSpectrumDescriptor {
 public:
  cExperimentalSpectrumDescriptor() : cSpectrumDescriptor(false) {}

  // Ends the process when the object does not hold a spectrum payload.
  void Attach(const QEL::Index::cDescriptorObject& object);
  void Clear() { ClearView(); }
};

// The theoretical fragment-ion spectrum of a peptide: every ion has intensity 1.0 and its series
// label. Generation writes into storage kept from earlier calls, so a reused descriptor allocates
// nothing once it has seen its longest peptide.
class cTheoreticalSpectrumDescriptor : public cSpectrumDescriptor {
 public:
  cTheoreticalSpectrumDescriptor() : cSpectrumDescriptor(true) {}

  // Fills the descriptor with the ion series `ionTypes` of the peptide payload `peptide` over
  // `residues` (the buffer its offsets point into) and returns the peptide's [M+H]+ over that
  // buffer, which also becomes the precursor mass.
  //
  // Ion masses are f32 running sums of residue terms (residue mass plus fixed-modification delta,
  // f32) from f32 starts: y from water + hydrogen, b from hydrogen, a from hydrogen - CO. When
  // `deltas` is given it holds one f32 per residue position (0 = first residue), added to the
  // running sum after that residue's term; the [M+H]+ ignores it. Ions are kept within
  // [minMass, maxMass] (inclusive); in the single series the first ion above maxMass ends the
  // series. An undefined ion type ends the process.
  double GenerateSpectrum(const QEL::Index::cDescriptorObject& peptide, int ionTypes,
                          const char* residues, const float* deltas, float minMass, float maxMass);

  // Series label of ion i (kIonLabel*); 0 when i is not below the peak count.
  int GetIonType(std::uint32_t i) const { return i < mPeakCount ? mLabels[i] : 0; }

  // Writes the spectrum payload (masses, intensities 1.0, the [M+H]+ narrowed to f32); the
  // object's id stays.
  void ToDescriptor(QEL::Index::cDescriptorObject& object) const;

  // Empties the spectrum; the storage stays for the next generation.
  void Clear() { ClearView(); }

 private:
  // Appends one singly or multiply charged series over the residue terms. Prefix series walk
  // positions 0 .. L-2, suffix series L-1 .. 1.
  void AppendSeries(bool suffix, float start, int charge, int label, const float* deltas,
                    float minMass, float maxMass);
  void AppendMergedBAndY(const float* deltas, float minMass, float maxMass);
  void AppendIon(float mass, int label) {
    mMassStore[mPeakCount] = mass;
    mLabels[mPeakCount] = label;
    ++mPeakCount;
  }
  // Stable sort of the ions by mass through the scratch arrays.
  void SortByMass();

  std::size_t mLength = 0;    // residues of the current peptide
  std::vector<float> mTerms;  // their terms, f32 residue mass plus fixed delta
  std::vector<float> mMassStore;
  std::vector<int> mLabels;
  std::vector<float> mOnes;  // the intensities, all 1.0
  std::vector<float> mScratchMasses;
  std::vector<int> mScratchLabels;
};
