#include "massspec/spectrum.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/fatal.h"
#include "massspec/modification.h"
#include "massspec/peptide.h"
#include "massspec/residue_masses.h"
#include "massspec/settings.h"
#include "massspec/theoretical_spectrum.h"

namespace {

bool Contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

bool StartsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// The line at the cursor without its '\n'; the cursor moves behind the '\n', or to the end of a
// last line without one. False at the end of the text.
bool NextLine(std::string_view text, std::size_t& cursor, std::string_view& line) {
  if (cursor >= text.size()) {
    cursor = text.size();
    return false;
  }
  const std::size_t newline = text.find('\n', cursor);
  const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
  line = text.substr(cursor, end - cursor);
  cursor = newline == std::string_view::npos ? text.size() : newline + 1;
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view WithoutTrailingLineEnds(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Scans a number from `pos` the way scanf's "%f" does (leading blanks skipped, the longest
// number prefix taken); false when none is there. The position moves behind the number.
bool ScanFloat(std::string_view text, std::size_t& pos, float& value) {
  while (pos < text.size() && IsBlank(text[pos])) {
    ++pos;
  }
  std::size_t tokenEnd = pos;
  while (tokenEnd < text.size() && !IsBlank(text[tokenEnd])) {
    ++tokenEnd;
  }
  if (tokenEnd == pos) {
    return false;
  }
  const char* first = text.data() + pos;
  const char* last = text.data() + tokenEnd;
  // The plain decimal form takes the fast path; signs, hexadecimal, inf/nan and out-of-range
  // values go through strtof on a terminated copy so the result is scanf's.
  if ((*first >= '0' && *first <= '9') || *first == '-' || *first == '.') {
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && (ptr == last || (*ptr != 'x' && *ptr != 'X'))) {
      pos += static_cast<std::size_t>(ptr - first);
      return true;
    }
  }
  const std::string token(first, last);
  char* end = nullptr;
  const float parsed = std::strtof(token.c_str(), &end);
  if (end == token.c_str()) {
    return false;
  }
  value = parsed;
  pos += static_cast<std::size_t>(end - token.c_str());
  return true;
}

// A header value scanned with "%f"; a value that is missing or not finite leaves the field.
void ScanHeaderFloat(std::string_view value, float& field) {
  std::size_t pos = 0;
  float parsed = 0.0f;
  if (ScanFloat(value, pos, parsed) && std::isfinite(parsed)) {
    field = parsed;
  }
}

// A header value scanned with "%i" (so "2+" is 2); a missing value leaves the field.
void ScanHeaderInt(std::string_view value, int& field) {
  const std::string text(value);
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 0);
  if (end == text.c_str()) {
    return;
  }
  field = static_cast<int>(std::clamp<long>(parsed, INT_MIN, INT_MAX));
}

bool IsPeptideNoteCharacter(char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

}  // namespace

void cPeak::Print(std::ostream& out) const { out << mMass << ' ' << mIntensity << '\n'; }

bool ComparePeaksByMass(const cPeak& a, const cPeak& b) { return a.GetMass() < b.GetMass(); }

bool ComparePeaksByIntensityDescending(const cPeak& a, const cPeak& b) {
  return a.GetIntensity() > b.GetIntensity();
}

bool CompareQuerySpectraByScore(const cQuerySpectrum* a, const cQuerySpectrum* b) {
  return a->GetReportScore() < b->GetReportScore();
}

void cQuerySpectrum::Reset() {
  mPepMass = 0.0f;
  mRetentionTime = 0.0f;
  mPrecursorMH = 0.0f;
  mCharge = 0;
  mTitle.clear();
  mIndex = 0;
  mPeptide.clear();
  mRawPeptide.clear();
  mPeaks.clear();
  mState = 0;
  mReportScore = 0.0f;
  mHits.clear();
  mBestHits.clear();
  mBestIndex = 0;
  mBestPrecursorMH = 0.0f;
}

bool cQuerySpectrum::ReadMgfRecord(std::string_view text, std::size_t& cursor, bool normalize) {
  Reset();
  std::string_view line;
  do {
    if (!NextLine(text, cursor, line)) {
      return false;
    }
  } while (!Contains(line, "BEGIN IONS"));

  for (;;) {
    const eRecordEnd end = ReadRecordBody(text, cursor);
    if (end == eRecordEnd::kComplete) {
      break;
    }
    Reset();
    if (end == eRecordEnd::kEndOfText) {
      return false;
    }
  }
  // Stable, so files listing their peaks in ascending mass keep their order exactly.
  SortPeaksByMass();
  if (normalize) {
    NormalizeIntensities();
  }
  return true;
}

std::size_t cQuerySpectrum::FindMgfRestartLine(std::string_view text, std::size_t from) {
  for (std::size_t hit = text.find("BEGIN IONS", from); hit != std::string_view::npos;
       hit = text.find("BEGIN IONS", hit + 1)) {
    // `from` is a line start, so the line of the hit begins there or behind it.
    const std::size_t newline = text.rfind('\n', hit);
    const std::size_t begin =
        newline == std::string_view::npos || newline < from ? from : newline + 1;
    std::size_t end = text.find('\n', hit);
    end = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = text.substr(begin, end - begin);
    if (!Contains(line, "=") && !Contains(line, "END IONS")) {
      return begin;
    }
    hit = end;
  }
  return text.size();
}

cQuerySpectrum::eRecordEnd cQuerySpectrum::ReadRecordBody(std::string_view text,
                                                          std::size_t& cursor) {
  std::string_view line;
  for (;;) {
    if (!NextLine(text, cursor, line)) {
      return eRecordEnd::kEndOfText;
    }
    if (line.find('=') == std::string_view::npos) {
      break;
    }
    ReadHeaderLine(line);
  }
  // One empty line between the header and the peaks is allowed.
  if (line.empty() && !NextLine(text, cursor, line)) {
    return eRecordEnd::kEndOfText;
  }
  for (;;) {
    if (Contains(line, "END IONS")) {
      return eRecordEnd::kComplete;
    }
    if (Contains(line, "BEGIN IONS")) {
      return eRecordEnd::kRestart;
    }
    std::size_t pos = 0;
    float mass = 0.0f;
    float intensity = 0.0f;
    if (ScanFloat(line, pos, mass) && std::isfinite(mass)) {
      if (!ScanFloat(line, pos, intensity)) {
        intensity = 0.0f;
      }
      if (std::isfinite(intensity)) {
        mPeaks.emplace_back(mass, intensity);
      }
    }
    if (!NextLine(text, cursor, line)) {
      return eRecordEnd::kEndOfText;
    }
  }
}

void cQuerySpectrum::ReadHeaderLine(std::string_view line) {
  if (StartsWith(line, "PEPMASS=")) {
    ScanHeaderFloat(line.substr(8), mPepMass);
  } else if (StartsWith(line, "RTINSECONDS=")) {
    ScanHeaderFloat(line.substr(12), mRetentionTime);
  } else if (StartsWith(line, "PEPTIDE=")) {
    mRawPeptide = WithoutTrailingLineEnds(line.substr(8));
    mPeptide.clear();
    for (const char c : mRawPeptide) {
      if (!IsPeptideNoteCharacter(c)) {
        mPeptide.push_back(c);
      }
    }
  } else if (StartsWith(line, "CHARGE=")) {
    ScanHeaderInt(line.substr(7), mCharge);
  } else if (StartsWith(line, "TITLE=")) {
    mTitle = WithoutTrailingLineEnds(line.substr(6));
  }
}

float cQuerySpectrum::ComputePrecursorMH() const {
  return static_cast<float>(mCharge) * mPepMass -
         static_cast<float>(mCharge - 1) * kHydrogenMassFloat;
}

eRecordOutcome cQuerySpectrum::PrepareLoaded(const spectrometrySettings& settings, int label) {
  if (settings.validationMode.value != 0 && settings.enableClustering.value == 0 &&
      mPeptide == "N") {
    return eRecordOutcome::kValidationSkipped;
  }
  // Without a charge the precursor is meaningless (and 0 - (0 - 1) x H empties the spectrum).
  if (mCharge <= 0) {
    return eRecordOutcome::kNoPositiveCharge;
  }
  if (!std::isfinite(ComputePrecursorMH())) {
    return eRecordOutcome::kNonFinitePrecursor;
  }
  const float maxPeakMass = settings.maxPeakMass.value;
  const float minPeakMass = settings.minPeakMass.value;
  RemovePeaksAbovePrecursor();
  RemovePeaksAbove(maxPeakMass);
  RemovePeaksBelow(minPeakMass);

  const int maxQueryPeaks = settings.maxQueryPeaks.value;
  switch (settings.peakSelectionHeuristic.value) {
    case 0:
      KeepMostIntense(static_cast<std::uint32_t>(maxQueryPeaks));
      break;
    case 1:
      SelectPeaksInWindows(settings.peaksInWindow.value, settings.peakSelectionWindow.value);
      break;
    case 2:
      SelectPeaksInWindows(settings.peaksInWindow.value, settings.peakSelectionWindow.value);
      KeepMostIntense(static_cast<std::uint32_t>(maxQueryPeaks));
      break;
    default:
      QEL::Fatal("No peak selection heuristic defined.");
  }

  // A spectrum payload needs two peaks to be told from a peptide reference by the distances.
  const long long peaks = static_cast<long long>(mPeaks.size());
  if (peaks < settings.minPeaks.value || peaks < 2) {
    return eRecordOutcome::kTooFewPeaks;
  }
  mPrecursorMH = ComputePrecursorMH();
  SetPeakLabels(label);
  RemovePeaksAbove(maxPeakMass);
  RemovePeaksBelow(minPeakMass);
  return eRecordOutcome::kAccepted;
}

void cQuerySpectrum::RemovePeaksAbovePrecursor() { RemovePeaksAbove(ComputePrecursorMH()); }

std::size_t cQuerySpectrum::RemovePeaksAbove(float limit) {
  const std::size_t before = mPeaks.size();
  while (!mPeaks.empty() && mPeaks.back().GetMass() > limit) {
    mPeaks.pop_back();
  }
  return before - mPeaks.size();
}

std::size_t cQuerySpectrum::RemovePeaksBelow(float limit) {
  std::size_t below = 0;
  while (below < mPeaks.size() && mPeaks[below].GetMass() < limit) {
    ++below;
  }
  mPeaks.erase(mPeaks.begin(), mPeaks.begin() + static_cast<std::ptrdiff_t>(below));
  return below;
}

void cQuerySpectrum::KeepMostIntense(std::uint32_t n) {
  if (mPeaks.size() <= n) {
    return;
  }
  std::stable_sort(mPeaks.begin(), mPeaks.end(), ComparePeaksByIntensityDescending);
  mPeaks.resize(n);
  std::stable_sort(mPeaks.begin(), mPeaks.end(), ComparePeaksByMass);
}

void cQuerySpectrum::SelectPeaksInWindows(int perWindow, float width) {
  if (mPeaks.empty() || !(width > 0.0f)) {
    return;
  }
  // Window i holds the peaks with trunc(mass / width) = i (f32). The masses ascend, so every
  // window is one run of the array and is reduced in place, window after window.
  const std::size_t keep = perWindow > 0 ? static_cast<std::size_t>(perWindow) : 0;
  const auto window = [width](const cPeak& peak) { return std::trunc(peak.GetMass() / width); };
  std::size_t out = 0;
  for (std::size_t first = 0; first < mPeaks.size();) {
    const float index = window(mPeaks[first]);
    std::size_t last = first + 1;
    while (last < mPeaks.size() && window(mPeaks[last]) == index) {
      ++last;
    }
    const auto begin = mPeaks.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = mPeaks.begin() + static_cast<std::ptrdiff_t>(last);
    std::stable_sort(begin, end, ComparePeaksByIntensityDescending);
    const auto kept = begin + static_cast<std::ptrdiff_t>(std::min(keep, last - first));
    std::stable_sort(begin, kept, ComparePeaksByMass);
    out = static_cast<std::size_t>(
        std::move(begin, kept, mPeaks.begin() + static_cast<std::ptrdiff_t>(out)) - mPeaks.begin());
    first = last;
  }
  mPeaks.resize(out);
}

void cQuerySpectrum::NormalizeIntensities() {
  if (mPeaks.empty()) {
    return;
  }
  float most = mPeaks.front().GetIntensity();
  for (const cPeak& peak : mPeaks) {
    most = std::max(most, peak.GetIntensity());
  }
  if (most == 0.0f) {
    return;
  }
  for (cPeak& peak : mPeaks) {
    peak.SetIntensity(peak.GetIntensity() / most * 100.0f);
  }
}

void cQuerySpectrum::SortPeaksByMass() {
  std::stable_sort(mPeaks.begin(), mPeaks.end(), ComparePeaksByMass);
}

void cQuerySpectrum::SetPeakLabels(int label) {
  for (cPeak& peak : mPeaks) {
    peak.SetLabel(label);
  }
}

void cQuerySpectrum::ClearPeakMarks() {
  for (cPeak& peak : mPeaks) {
    peak.SetMark(0);
  }
}

void cQuerySpectrum::PrepareVariant(const spectrometrySettings& settings,
                                    const QEL::cArray<cModificationTable>& combinations, int label,
                                    std::uint32_t k) {
  assert(k < combinations.Count());
  const cModificationTable& combination = combinations[k];
  SetPeakLabels(label);
  if (settings.programMode.value != 8) {
    for (const float shift : combination.GetShifts()) {
      GenerateModification(label, static_cast<int>(k), -shift);
    }
  }
  float mh = ComputePrecursorMH();
  for (const cModification& definition : combination.GetDefinitions()) {
    mh -= definition.mMass;
  }
  mPrecursorMH = mh;
  SortPeaksByMass();
  RemovePeaksAbove(settings.maxPeakMass.value);
  RemovePeaksBelow(settings.minPeakMass.value);
}

void cQuerySpectrum::GenerateModification(int label, int k, float delta) {
  if (mPeaks.empty()) {
    QEL::Fatal("GenerateModification: no peaks in the spectrum.");
  }
  // Only the peaks present now are walked, never the copies appended here.
  const std::size_t present = mPeaks.size();
  for (std::size_t i = 0; i < present && mPeaks[i].GetLabel() == label; ++i) {
    const cPeak peak = mPeaks[i];
    const float mass = peak.GetMass() + delta;
    if (mass > 0.0f) {
      mPeaks.emplace_back(mass, peak.GetIntensity(), k, peak.GetMark());
    }
  }
}

void cQuerySpectrum::ToDescriptor(QEL::Index::cDescriptorObject& object, std::int32_t id) const {
  object.SetId(id);
  cSpectrumPayloadWriter writer(object, mPeaks.size());
  for (std::size_t i = 0; i < mPeaks.size(); ++i) {
    writer.SetPeak(i, mPeaks[i].GetMass(), mPeaks[i].GetIntensity());
  }
  writer.SetPrecursor(mPrecursorMH);
}

int cQuerySpectrum::FindPeak(double mass, double tolerance) const {
  long long lo = 0;
  long long hi = static_cast<long long>(mPeaks.size()) - 1;
  while (lo <= hi) {
    const long long mid = (lo + hi) / 2;
    const double peakMass = mPeaks[static_cast<std::size_t>(mid)].GetMass();
    if (std::fabs(peakMass - mass) <= tolerance) {
      return static_cast<int>(mid);
    }
    if (mass < peakMass) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

void cQuerySpectrum::CollectPeakLabelsNear(std::vector<int>& labels, double mass,
                                           double tolerance) {
  labels.clear();
  const int found = FindPeak(mass, tolerance);
  if (found < 0) {
    return;
  }
  const auto take = [&](std::size_t i) {
    labels.push_back(mPeaks[i].GetLabel());
    mPeaks[i].SetMark(kPeakMarkReported);
  };
  const auto near = [&](std::size_t i) {
    return std::fabs(static_cast<double>(mPeaks[i].GetMass()) - mass) <= tolerance;
  };
  const auto at = static_cast<std::size_t>(found);
  take(at);
  for (std::size_t i = at; i-- > 0 && near(i);) {
    take(i);
  }
  for (std::size_t i = at + 1; i < mPeaks.size() && near(i); ++i) {
    take(i);
  }
}

bool cQuerySpectrum::IsKnownPeptide(const cPeptide& peptide) const {
  return IsKnownPeptideRange(peptide.GetBegin(), peptide.GetEnd());
}

bool cQuerySpectrum::IsKnownPeptideRange(std::uint64_t begin, std::uint64_t end) const {
  if (end + 1 < begin) {
    return false;
  }
  const std::uint64_t length = end + 1 - begin;
  if (length != 0 && residueBuffer == nullptr) {
    return false;
  }
  return length == mPeptide.size() &&
         (length == 0 || std::memcmp(residueBuffer + begin, mPeptide.data(), length) == 0);
}

void cQuerySpectrum::AppendPeptideText(std::string& text) const { text += mPeptide; }
