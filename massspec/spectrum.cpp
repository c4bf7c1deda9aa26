#include "massspec/spectrum.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/fatal.h"
#include "massspec/internal/float_text.h"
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

// The blanks scanf's "%f" skips, the line feed aside.
bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool IsBlank(char c) { return c == '\n' || IsLineBlank(c); }

std::string_view WithoutTrailingLineEnds(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The plain decimal form of a number at first (a digit, '-' or '.'), which from_chars rounds
// as strtof does: the end of the number, or null for what scanf reads otherwise or not at all
// (a '+', hexadecimal, inf or nan spelled out, values beyond f32, no number).
const char* ParsePlainFloat(const char* first, const char* last, float& value) {
  const char c = *first;
  if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) {
    return nullptr;
  }
  const auto [ptr, ec] = massspec_internal::FromCharsFloat(first, last, value);
  if (ec != std::errc() || (ptr != last && (*ptr == 'x' || *ptr == 'X'))) {
    return nullptr;
  }
  return ptr;
}

// Scans a number from `pos` the way scanf's "%f" does (leading blanks skipped, the longest
// number prefix taken); false when none is there. The position moves behind the number.
bool ScanFloat(std::string_view text, std::size_t& pos, float& value) {
  while (pos < text.size() && IsBlank(text[pos])) {
    ++pos;
  }
  if (pos == text.size()) {
    return false;
  }
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  if (const char* end = ParsePlainFloat(first, last, value)) {
    pos += static_cast<std::size_t>(end - first);
    return true;
  }
  // Everything else through strtof on a terminated copy of the token, so the result is scanf's.
  std::size_t tokenEnd = pos;
  while (tokenEnd < text.size() && !IsBlank(text[tokenEnd])) {
    ++tokenEnd;
  }
  const std::string token(first, text.data() + tokenEnd);
  char* end = nullptr;
  const float parsed = std::strtof(token.c_str(), &end);
  if (end == token.c_str()) {
    return false;
  }
  value = parsed;
  pos += static_cast<std::size_t>(end - token.c_str());
  return true;
}

// The peak line of the common shape, read straight from the text at cursor: blanks, a finite
// mass in the plain form, blanks, a finite intensity in the plain form, blanks, '\n'. Such a
// line holds no letter but 'e' and 'E', so it is neither END IONS nor BEGIN IONS, and the
// generic reading would give the same peak. Returns the position behind its '\n', or 0 for
// any other line (which the generic reading takes).
std::size_t ReadPlainPeakLine(std::string_view text, std::size_t cursor, float& mass,
                              float& intensity) {
  const char* p = text.data() + cursor;
  const char* last = text.data() + text.size();
  while (p != last && IsLineBlank(*p)) {
    ++p;
  }
  if (p == last || (p = ParsePlainFloat(p, last, mass)) == nullptr || !std::isfinite(mass) ||
      p == last || !IsLineBlank(*p)) {
    return 0;
  }
  while (p != last && IsLineBlank(*p)) {
    ++p;
  }
  if (p == last || (p = ParsePlainFloat(p, last, intensity)) == nullptr ||
      !std::isfinite(intensity)) {
    return 0;
  }
  while (p != last && IsLineBlank(*p)) {
    ++p;
  }
  if (p == last || *p != '\n') {
    return 0;
  }
  return static_cast<std::size_t>(p + 1 - text.data());
}

// A header value scanned with "%f"; a value that is missing or not finite leaves the field.
void ScanHeaderFloat(std::string_view value, float& field) {
  std::size_t pos = 0;
  float parsed = 0.0f;
  if (ScanFloat(value, pos, parsed) && std::isfinite(parsed)) {
    field = parsed;
  }
}

// The CHARGE value: its first number scanned with "%i" (so "2+" is 2), made negative by a '-'
// behind it ("2-", negative ion mode); a missing number leaves the field. Whether a further
// number follows ("2+ and 3+").
bool ScanCharge(std::string_view value, int& field) {
  const std::string text(value);
  char* end = nullptr;
  long parsed = std::strtol(text.c_str(), &end, 0);
  if (end == text.c_str()) {
    return false;
  }
  if (*end == '-' && parsed > 0) {
    parsed = -parsed;
  }
  field = static_cast<int>(std::clamp<long>(parsed, INT_MIN, INT_MAX));
  return std::string_view(end).find_first_of("0123456789") != std::string_view::npos;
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

namespace {

// The orders above as function objects, so the sorts inline them.
constexpr auto kByMass = [](const cPeak& a, const cPeak& b) { return ComparePeaksByMass(a, b); };
constexpr auto kByIntensityDescending = [](const cPeak& a, const cPeak& b) {
  return ComparePeaksByIntensityDescending(a, b);
};

// A stable sort, as std::stable_sort (whose result a stable sort fixes), without its buffer
// for the few peaks of a selection window.
template <typename Less>
void StableSortPeaks(std::vector<cPeak>::iterator first, std::vector<cPeak>::iterator last,
                     Less less) {
  constexpr std::ptrdiff_t kInsertionSortPeaks = 32;
  if (last - first > kInsertionSortPeaks) {
    std::stable_sort(first, last, less);
    return;
  }
  for (auto next = first + (first != last ? 1 : 0); next != last; ++next) {
    const cPeak peak = *next;
    auto hole = next;
    for (; hole != first && less(peak, *(hole - 1)); --hole) {
      *hole = *(hole - 1);
    }
    *hole = peak;
  }
}

// The first `keep` peaks of [first, last) in the order a stable sort by falling intensity
// gives, moved to the front of the range: one pass that keeps them sorted as they come (a peak
// enters only when it is more intense than the least intense kept). Returns the end of them.
std::vector<cPeak>::iterator KeepMostIntenseInOrder(std::vector<cPeak>::iterator first,
                                                    std::vector<cPeak>::iterator last,
                                                    std::size_t keep) {
  if (keep == 0) {
    return first;
  }
  std::size_t count = 0;
  for (auto next = first; next != last; ++next) {
    const cPeak peak = *next;
    if (count == keep && !kByIntensityDescending(peak, first[count - 1])) {
      continue;
    }
    // A full list drops its last; the slot behind the list is this peak's or a dropped one's.
    auto hole = first + static_cast<std::ptrdiff_t>(count < keep ? count++ : count - 1);
    for (; hole != first && kByIntensityDescending(peak, *(hole - 1)); --hole) {
      *hole = *(hole - 1);
    }
    *hole = peak;
  }
  return first + static_cast<std::ptrdiff_t>(count);
}

// The peaks of a window [first, last) that the selection keeps, moved to its front: the `keep`
// first in a stable sort by falling intensity, then stable-sorted by mass. Returns their end.
std::vector<cPeak>::iterator SelectInWindow(std::vector<cPeak>::iterator first,
                                            std::vector<cPeak>::iterator last,
                                            std::size_t keep) {
  const auto count = static_cast<std::size_t>(last - first);
  if (keep == 0) {
    return first;
  }
  // A window that keeps all its peaks, with masses strictly ascending, is already in order.
  if (count <= keep && std::adjacent_find(first, last, [](const cPeak& a, const cPeak& b) {
                         return !(a.GetMass() < b.GetMass());
                       }) == last) {
    return last;
  }
  const auto kept = KeepMostIntenseInOrder(first, last, keep);
  StableSortPeaks(first, kept, kByMass);
  return kept;
}

}  // namespace

bool CompareQuerySpectraByScore(const cQuerySpectrum* a, const cQuerySpectrum* b) {
  return a->GetReportScore() < b->GetReportScore();
}

void cQuerySpectrum::Reset() {
  mPepMass = 0.0f;
  mRetentionTime = 0.0f;
  mPrecursorMH = 0.0f;
  mCharge = 0;
  mSeveralCharges = false;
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

bool cQuerySpectrum::ReadMgfRecord(std::string_view text, std::size_t& cursor, bool normalize,
                                   int* unfinished) {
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
    if (unfinished != nullptr) {
      ++*unfinished;
    }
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
    // Nearly every line of a record is a plain peak line: those are read in one pass over
    // their bytes, the others line by line as above.
    while (const std::size_t next = ReadPlainPeakLine(text, cursor, mass, intensity)) {
      mPeaks.emplace_back(mass, intensity);
      cursor = next;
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
    mSeveralCharges = ScanCharge(line.substr(7), mCharge);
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
  // Without a charge or a precursor m/z the precursor [M+H]+ is meaningless, and at 0 or below
  // it removes every peak.
  if (mCharge < 0) {
    return eRecordOutcome::kNegativeCharge;
  }
  if (mCharge == 0) {
    return eRecordOutcome::kNoPositiveCharge;
  }
  if (!(mPepMass > 0.0f)) {
    return eRecordOutcome::kNoPositivePepMass;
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
  std::stable_sort(mPeaks.begin(), mPeaks.end(), kByIntensityDescending);
  mPeaks.resize(n);
  std::stable_sort(mPeaks.begin(), mPeaks.end(), kByMass);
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
    const auto kept = SelectInWindow(begin, end, keep);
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
  // MGF files list their peaks by mass: mostly nothing to do.
  if (!std::is_sorted(mPeaks.begin(), mPeaks.end(), kByMass)) {
    std::stable_sort(mPeaks.begin(), mPeaks.end(), kByMass);
  }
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
