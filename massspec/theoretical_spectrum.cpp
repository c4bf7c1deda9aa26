#include "massspec/theoretical_spectrum.h"

#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/fatal.h"
#include "massspec/residue_masses.h"

// The views read payload floats in place, and payloads are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "spectrum payloads are viewed in place");

namespace {

// Series starts in daltons: the f64 constants narrowed to f32, where the running sums start.
constexpr float kYStart = static_cast<float>(kWaterPlusHydrogenMass);
constexpr float kBStart = static_cast<float>(kHydrogenMass);
constexpr float kAStart = static_cast<float>(kHydrogenMass - kCarbonMonoxideMass);  // in f64 first

void PutFloat(std::uint8_t* at, float value) { std::memcpy(at, &value, sizeof value); }

std::uint64_t GetUInt64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

ePayloadKind GetPayloadKind(const QEL::Index::cDescriptorObject& object) {
  const std::uint32_t size = object.Size();
  if (size == kPeptidePayloadSize) {
    return ePayloadKind::kPeptide;
  }
  if (size >= 4 && size % 8 == 4) {
    return ePayloadKind::kSpectrum;
  }
  QEL::Fatal(QEL::Format(
      "Invalid descriptor object %d: a payload of %u bytes is neither a peptide nor a spectrum.",
      object.Id(), size));
}

std::uint32_t SpectrumPayloadSize(std::size_t peakCount) {
  constexpr std::size_t kMaxPeaks = (std::numeric_limits<std::uint32_t>::max() - 4) / 8;
  if (peakCount > kMaxPeaks) {
    QEL::Fatal(
        QEL::Format("A spectrum of %zu peaks is too large for a descriptor object.", peakCount));
  }
  return static_cast<std::uint32_t>(8 * peakCount + 4);
}

cSpectrumPayloadWriter::cSpectrumPayloadWriter(QEL::Index::cDescriptorObject& object,
                                               std::size_t peakCount)
    : mPeakCount(peakCount) {
  object.Resize(SpectrumPayloadSize(peakCount));
  mData = object.Data();
}

void cSpectrumPayloadWriter::SetPeak(std::size_t i, float mass, float intensity) {
  assert(i < mPeakCount);
  PutFloat(mData + 4 * i, mass);
  PutFloat(mData + 4 * (mPeakCount + i), intensity);
}

void cSpectrumPayloadWriter::SetPrecursor(float mh) { PutFloat(mData + 8 * mPeakCount, mh); }

cPeptideRange ReadPeptidePayload(const QEL::Index::cDescriptorObject& object) {
  if (GetPayloadKind(object) != ePayloadKind::kPeptide) {
    QEL::Fatal(QEL::Format("Descriptor object %d is not a peptide reference.", object.Id()));
  }
  cPeptideRange range{GetUInt64(object.Data()), GetUInt64(object.Data() + 8)};
  // Peptide lengths are 32-bit; anything else is a damaged object, not a peptide.
  if (range.end + 1 < range.begin || range.Length() > std::numeric_limits<std::uint32_t>::max()) {
    QEL::Fatal(QEL::Format("Descriptor object %d holds an invalid peptide range.", object.Id()));
  }
  return range;
}

bool IsValidIonType(int ionTypes) {
  return ionTypes >= 0 && ionTypes < 32 && (kIonTypeCodes >> ionTypes & 1u) != 0;
}

void CheckIonTypes(int ionTypes) {
  if (!IsValidIonType(ionTypes)) {
    QEL::Fatal("Invalid type of theoretical ions.");
  }
}

void cSpectrumDescriptor::ClearView() {
  mSource = nullptr;
  mMasses = nullptr;
  mIntensities = nullptr;
  mPrecursorMass = 0.0;
  mPeakCount = 0;
}

void cExperimentalSpectrumDescriptor::Attach(const QEL::Index::cDescriptorObject& object) {
  if (GetPayloadKind(object) != ePayloadKind::kSpectrum) {
    QEL::Fatal(QEL::Format("Descriptor object %d is not a spectrum.", object.Id()));
  }
  const std::uint32_t n = (object.Size() - 4) / 8;
  // The payload's storage is made of floats: viewed in place, without a copy.
  const float* values = object.Floats();
  mSource = &object;
  mPeakCount = n;
  mMasses = values;
  mIntensities = values + n;
  mPrecursorMass = values[2 * static_cast<std::size_t>(n)];
}

double cTheoreticalSpectrumDescriptor::GenerateSpectrum(
    const QEL::Index::cDescriptorObject& peptide, int ionTypes, const char* residues,
    const float* deltas, float minMass, float maxMass) {
  CheckIonTypes(ionTypes);
  const cPeptideRange range = ReadPeptidePayload(peptide);
  const std::size_t length = range.Length();

  ClearView();
  mSource = &peptide;
  mLength = length;

  // One pass over the residues gives the terms of the ion series and the [M+H]+: each term is
  // an f32 sum, the mass accumulates the terms in f64.
  if (mTerms.size() < length) {
    mTerms.resize(length);
  }
  const auto* sequence = reinterpret_cast<const unsigned char*>(residues + range.begin);
  double residueSum = 0.0;
  for (std::size_t p = 0; p < length; ++p) {
    const float term = ResidueTerm(sequence[p]);
    mTerms[p] = term;
    residueSum += term;
  }
  mPrecursorMass = residueSum + kWaterMass + kHydrogenMass;  // as PeptideMass

  // At most three series of L - 1 ions each.
  const std::size_t capacity = length < 2 ? 0 : 3 * (length - 1);
  if (mMassStore.size() < capacity) {
    mMassStore.resize(capacity);
    mLabels.resize(capacity);
    mScratchMasses.resize(capacity);
    mScratchLabels.resize(capacity);
    mOnes.resize(capacity, 1.0f);
  }

  if (length >= 2) {
    switch (ionTypes) {
      case 0:
        AppendSeries(true, kYStart, 1, kIonLabelY, deltas, minMass, maxMass);
        break;
      case 1:
        AppendSeries(false, kBStart, 1, kIonLabelB, deltas, minMass, maxMass);
        break;
      case 2:
        AppendMergedBAndY(deltas, minMass, maxMass);
        break;
      case 3:
        AppendSeries(false, kAStart, 1, kIonLabelA, deltas, minMass, maxMass);
        break;
      case 4:
        AppendSeries(true, kYStart, 1, kIonLabelY, deltas, minMass, maxMass);
        AppendSeries(false, kBStart, 1, kIonLabelB, deltas, minMass, maxMass);
        AppendSeries(false, kAStart, 1, kIonLabelA, deltas, minMass, maxMass);
        SortByMass();
        break;
      case 7:
        AppendSeries(true, kYStart, 2, kIonLabelY2, deltas, minMass, maxMass);
        break;
      case 8:
        AppendSeries(true, kYStart, 1, kIonLabelY, deltas, minMass, maxMass);
        AppendSeries(false, kBStart, 1, kIonLabelB, deltas, minMass, maxMass);
        AppendSeries(true, kYStart, 2, kIonLabelY2, deltas, minMass, maxMass);
        SortByMass();
        break;
    }
  }
  mMasses = mMassStore.data();
  mIntensities = mOnes.data();
  return mPrecursorMass;
}

void cTheoreticalSpectrumDescriptor::AppendSeries(bool suffix, float start, int charge, int label,
                                                  const float* deltas, float minMass,
                                                  float maxMass) {
  const std::size_t length = mLength;
  const float divisor = static_cast<float>(charge);
  const float protons = static_cast<float>(charge - 1) * kHydrogenMassFloat;
  float sum = start;
  // Ion k + 1 adds the residue at position k (prefix) or L - 1 - k (suffix); the residue at the
  // far end never enters an ion.
  for (std::size_t k = 0; k + 1 < length; ++k) {
    const std::size_t p = suffix ? length - 1 - k : k;
    sum += mTerms[p];
    if (deltas != nullptr) {
      sum += deltas[p];
    }
    const float mass = charge == 1 ? sum : (protons + sum) / divisor;
    if (static_cast<double>(mass) > static_cast<double>(maxMass)) {
      break;
    }
    if (static_cast<double>(mass) < static_cast<double>(minMass)) {
      continue;
    }
    AppendIon(mass, label);
  }
}

// b and y in one ascending pass: the lighter of the two next ions is taken (b on equal masses);
// ions outside [minMass, maxMass] are skipped without ending their series.
void cTheoreticalSpectrumDescriptor::AppendMergedBAndY(const float* deltas, float minMass,
                                                       float maxMass) {
  const std::size_t length = mLength;
  const auto withDelta = [deltas](float sum, std::size_t p) {
    return deltas != nullptr ? sum + deltas[p] : sum;
  };
  const double lo = minMass;
  const double hi = maxMass;
  std::size_t yPos = length - 1;
  std::size_t bPos = 0;
  float y = withDelta(kYStart + mTerms[yPos], yPos);
  float b = withDelta(kBStart + mTerms[bPos], bPos);
  bool yDone = false;
  bool bDone = false;
  const std::size_t total = 2 * (length - 1);
  for (std::size_t processed = 0; processed < total; ++processed) {
    if (static_cast<double>(y) > hi && static_cast<double>(b) > hi) {
      break;
    }
    const bool takeY = bDone || (!yDone && y < b);
    const float mass = takeY ? y : b;
    if (static_cast<double>(mass) >= lo && static_cast<double>(mass) <= hi) {
      AppendIon(mass, takeY ? kIonLabelY : kIonLabelB);
    }
    if (takeY) {
      if (yPos - 1 == 0) {
        yDone = true;
      } else {
        --yPos;
        y = withDelta(y + mTerms[yPos], yPos);
      }
    } else {
      if (bPos + 1 == length - 1) {
        bDone = true;
      } else {
        ++bPos;
        b = withDelta(b + mTerms[bPos], bPos);
      }
    }
  }
}

namespace {

// Merges the neighbouring ascending runs [a, b), [b, c) and [c, d) of src into dst; on equal
// masses the earlier run comes first, so the merge is stable.
void MergeRuns(const float* srcMasses, const int* srcLabels, float* dstMasses, int* dstLabels,
               std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  std::size_t i = a;
  std::size_t j = b;
  std::size_t k = c;
  for (std::size_t out = a; out < d; ++out) {
    std::size_t from;
    if (i < b && (j >= c || srcMasses[i] <= srcMasses[j]) &&
        (k >= d || srcMasses[i] <= srcMasses[k])) {
      from = i++;
    } else if (j < c && (k >= d || srcMasses[j] <= srcMasses[k])) {
      from = j++;
    } else {
      from = k++;
    }
    dstMasses[out] = srcMasses[from];
    dstLabels[out] = srcLabels[from];
  }
}

}  // namespace

// Natural merge sort, three runs at a time: the mixed types generate three series that are
// ascending unless deltas are negative, so one pass usually sorts them.
void cTheoreticalSpectrumDescriptor::SortByMass() {
  const std::size_t n = mPeakCount;
  const auto runEnd = [n](const float* masses, std::size_t from) {
    std::size_t j = from + 1;
    while (j < n && masses[j - 1] <= masses[j]) {
      ++j;
    }
    return j;
  };
  if (n < 2 || runEnd(mMassStore.data(), 0) == n) {
    return;
  }
  float* srcMasses = mMassStore.data();
  int* srcLabels = mLabels.data();
  float* dstMasses = mScratchMasses.data();
  int* dstLabels = mScratchLabels.data();
  bool inScratch = false;
  for (std::size_t merges = 0; merges != 1;) {
    merges = 0;
    for (std::size_t first = 0; first < n; ++merges) {
      const std::size_t second = runEnd(srcMasses, first);
      const std::size_t third = second < n ? runEnd(srcMasses, second) : n;
      const std::size_t last = third < n ? runEnd(srcMasses, third) : n;
      MergeRuns(srcMasses, srcLabels, dstMasses, dstLabels, first, second, third, last);
      first = last;
    }
    std::swap(srcMasses, dstMasses);
    std::swap(srcLabels, dstLabels);
    inScratch = !inScratch;
  }
  if (inScratch) {
    mMassStore.swap(mScratchMasses);
    mLabels.swap(mScratchLabels);
  }
}

void cTheoreticalSpectrumDescriptor::ToDescriptor(QEL::Index::cDescriptorObject& object) const {
  cSpectrumPayloadWriter writer(object, mPeakCount);
  for (std::uint32_t i = 0; i < mPeakCount; ++i) {
    writer.SetPeak(i, mMasses[i], 1.0f);
  }
  writer.SetPrecursor(static_cast<float>(mPrecursorMass));
}
