#include "massspec/query_set.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <string>

#include "foundation/parallel.h"

namespace {

bool IsPendingState(int state) { return state == 1 || state == 2; }

// The MGF text is read in pieces of about this many bytes, one worker per piece.
constexpr std::size_t kMgfPieceBytes = std::size_t{1} << 18;

// What reading one piece gave: the outcome of every record in text order, and a copy of each
// accepted one.
struct cMgfPiece {
  std::vector<eRecordOutcome> outcomes;
  std::vector<std::unique_ptr<cQuerySpectrum>> accepted;
};

// The first line start at or after `position`; text.size() when none.
std::size_t LineStartAtOrAfter(std::string_view text, std::size_t position) {
  if (position == 0) {
    return 0;
  }
  const std::size_t newline = text.find('\n', position - 1);
  return newline == std::string_view::npos ? text.size() : newline + 1;
}

}  // namespace

void cMgfSkips::Count(eRecordOutcome outcome) {
  switch (outcome) {
    case eRecordOutcome::kNoPositiveCharge:
      ++noPositiveCharge;
      break;
    case eRecordOutcome::kNegativeCharge:
      ++negativeCharge;
      break;
    case eRecordOutcome::kNoPositivePepMass:
      ++noPositivePepMass;
      break;
    case eRecordOutcome::kNonFinitePrecursor:
      ++nonFinitePrecursor;
      break;
    case eRecordOutcome::kTooFewPeaks:
      ++tooFewPeaks;
      break;
    case eRecordOutcome::kNoEndIons:
      ++noEndIons;
      break;
    case eRecordOutcome::kAccepted:
    case eRecordOutcome::kValidationSkipped:
      break;
  }
}

cMgfSkips& cMgfSkips::operator+=(const cMgfSkips& other) {
  noPositiveCharge += other.noPositiveCharge;
  negativeCharge += other.negativeCharge;
  noPositivePepMass += other.noPositivePepMass;
  nonFinitePrecursor += other.nonFinitePrecursor;
  tooFewPeaks += other.tooFewPeaks;
  noEndIons += other.noEndIons;
  return *this;
}

std::string DescribeMgfSkips(const cMgfSkips& skipped, int minPeaks) {
  const int total = skipped.Total();
  std::string line = "Skipped " + std::to_string(total) + " MGF record" + (total == 1 ? "" : "s");
  const char* separator = ": ";
  const auto reason = [&](int count, const std::string& why) {
    if (count > 0) {
      line += separator + std::to_string(count) + " " + why;
      separator = ", ";
    }
  };
  reason(skipped.noPositiveCharge, "without a positive charge");
  reason(skipped.negativeCharge, "with a negative charge (negative ion mode is not searched)");
  reason(skipped.noPositivePepMass, "without a positive PEPMASS");
  reason(skipped.nonFinitePrecursor, "with a non-finite precursor mass");
  reason(skipped.tooFewPeaks, "with fewer than " + std::to_string(std::max(minPeaks, 2)) +
                                  " peaks after peak selection");
  reason(skipped.noEndIons, "without END IONS");
  return line + ".";
}

std::string SeveralChargesWarning(const cMgfLoadResult& loaded) {
  if (loaded.severalCharges == 0) {
    return "";
  }
  const int n = loaded.severalCharges;
  return "warning - " + std::to_string(n) + " MGF record" + (n == 1 ? " lists" : "s list") +
         " more than one charge (the first: '" + loaded.firstWithSeveralCharges +
         "'): only the first charge of a record is searched.";
}

cMgfLoadResult cQuerySet::LoadMgf(std::string_view text, const spectrometrySettings& settings,
                                  const QEL::cArray<cModificationTable>& combinations, int label,
                                  int limit) {
  // Records are independent, so the text is read in pieces on every core. Piece i > 0 begins
  // at the first restart line behind the i-th share of the text, which makes the pieces give,
  // in order, the records of the whole text. The pieces all compute their bounds alike, so
  // neighbours agree on the line between them.
  const std::size_t pieceCount = std::max<std::size_t>(1, text.size() / kMgfPieceBytes);
  const std::size_t share = text.size() / pieceCount;
  const auto pieceBegin = [&](std::size_t i) {
    if (i == 0) {
      return std::size_t{0};
    }
    if (i >= pieceCount) {
      return text.size();
    }
    return cQuerySpectrum::FindMgfRestartLine(text, LineStartAtOrAfter(text, i * share));
  };
  std::vector<cMgfPiece> pieces(pieceCount);
  const auto readPiece = [&](std::size_t i) {
    const std::size_t begin = pieceBegin(i);
    const std::string_view piece = text.substr(begin, pieceBegin(i + 1) - begin);
    cQuerySpectrum record;
    std::size_t cursor = 0;
    cMgfPiece& out = pieces[i];
    int unfinished = 0;
    // The records dropped unfinished before the one read (or the end of the piece).
    const auto countUnfinished = [&] {
      out.outcomes.insert(out.outcomes.end(), static_cast<std::size_t>(unfinished),
                          eRecordOutcome::kNoEndIons);
      unfinished = 0;
    };
    while (record.ReadMgfRecord(piece, cursor, /*normalize=*/true, &unfinished)) {
      countUnfinished();
      const eRecordOutcome outcome = record.PrepareLoaded(settings, label);
      out.outcomes.push_back(outcome);
      if (outcome == eRecordOutcome::kAccepted) {
        // A copy, sized to the selected peaks.
        out.accepted.push_back(std::make_unique<cQuerySpectrum>(record));
      }
    }
    countUnfinished();
  };
  // Serial for an unknown heuristic: the first record that selects peaks ends the process, once.
  QEL::ForEachIndex(pieceCount,
                    cQuerySpectrum::IsPeakSelectionHeuristic(settings.peakSelectionHeuristic.value)
                        ? 2
                        : pieceCount + 1,
                    readPiece);

  // The records in text order, as one reading takes them: skips are counted up to the record
  // that reaches the limit.
  const int combinationCount = static_cast<int>(combinations.Count());
  const bool filterMode = settings.programMode.value == 8;
  const int variants = mVariants < 1 ? 1 : mVariants;
  cMgfLoadResult result;
  bool full = false;
  for (cMgfPiece& piece : pieces) {
    auto next = piece.accepted.begin();
    for (const eRecordOutcome outcome : piece.outcomes) {
      if (full) {
        break;
      }
      if (outcome != eRecordOutcome::kAccepted) {
        result.skipped.Count(outcome);
        continue;
      }
      std::unique_ptr<cQuerySpectrum> spectrum = std::move(*next++);
      if (spectrum->ListsSeveralCharges() && result.severalCharges++ == 0) {
        result.firstWithSeveralCharges = spectrum->GetTitle();
      }
      const int slots = static_cast<int>(mSlots.size());
      spectrum->SetIndex(filterMode ? (combinationCount + 1) * slots : slots);
      spectrum->SetState(1);
      mSlots.push_back(std::move(spectrum));
      for (int k = 1; k < variants; ++k) {
        Append(nullptr);
      }
      full = limit >= 1 && static_cast<int>(mSlots.size()) / variants >= limit;
    }
  }
  if (mSlots.empty()) {
    mSlots.shrink_to_fit();
  }
  result.slots = static_cast<int>(mSlots.size());
  return result;
}

void cQuerySet::Append(const cQuerySpectrum* spectrum) {
  mSlots.push_back(spectrum != nullptr ? std::make_unique<cQuerySpectrum>(*spectrum) : nullptr);
}

cQuerySpectrum* cQuerySet::Get(std::uint32_t slot) {
  assert(slot < mSlots.size());
  std::unique_ptr<cQuerySpectrum>& entry = mSlots[slot];
  if (!entry) {
    const std::uint32_t variants = mVariants < 1 ? 1 : static_cast<std::uint32_t>(mVariants);
    const cQuerySpectrum* base = mSlots[variants * (slot / variants)].get();
    assert(base != nullptr);
    entry = std::make_unique<cQuerySpectrum>(*base);
    entry->SetIndex(static_cast<int>(slot));
    entry->Hits().clear();
    entry->SetState(6);
  }
  return entry.get();
}

int cQuerySet::Count(bool pendingOnly) const {
  return pendingOnly ? CountPending() : static_cast<int>(mSlots.size());
}

int cQuerySet::CountPending() const {
  int pending = 0;
  for (const auto& spectrum : mSlots) {
    if (spectrum && IsPendingState(spectrum->GetState())) {
      ++pending;
    }
  }
  return pending;
}

int cQuerySet::CountSpectraDone() const {
  const int variants = mVariants < 1 ? 1 : mVariants;
  const int spectra = GetSpectraCount().first;
  int done = 0;
  for (int group = 0; group < spectra; ++group) {
    const auto first = mSlots.begin() + static_cast<std::ptrdiff_t>(group) * variants;
    done += std::none_of(first, first + variants, [](const auto& spectrum) {
              return spectrum && IsPendingState(spectrum->GetState());
            })
                ? 1
                : 0;
  }
  return done;
}

std::pair<int, int> cQuerySet::GetSpectraCount() const {
  const int slots = static_cast<int>(mSlots.size());
  const int variants = mVariants < 1 ? 1 : mVariants;
  return {slots / variants, slots % variants};
}

namespace {

// Moves a pending spectrum to its taken state: 1 to 3, 2 to 4.
void Take(cQuerySpectrum& spectrum) { spectrum.SetState(spectrum.GetState() == 1 ? 3 : 4); }

}  // namespace

cQuerySpectrum* cQuerySet::NextPending() {
  const int count = static_cast<int>(mSlots.size());
  if (count == 0) {
    return nullptr;
  }
  const int start = mCursor;
  for (int step = 0; step < count; ++step) {
    cQuerySpectrum* spectrum = mSlots[(start + step) % count].get();
    if (spectrum != nullptr && IsPendingState(spectrum->GetState())) {
      Take(*spectrum);
      mCursor = (start + 1) % count;
      return spectrum;
    }
  }
  return nullptr;
}

int cQuerySet::TakeAllPending(cQuerySpectrum** out) {
  const int count = static_cast<int>(mSlots.size());
  if (count == 0) {
    return 0;
  }
  // NextPending from cursor 0 returns the pending slots in slot order, each call moving the
  // cursor by one: the same result and cursor in one pass.
  int taken = 0;
  for (const auto& spectrum : mSlots) {
    if (spectrum && IsPendingState(spectrum->GetState())) {
      Take(*spectrum);
      out[taken++] = spectrum.get();
    }
  }
  mCursor = taken % count;
  return taken;
}

void cQuerySet::PrepareVariants(const spectrometrySettings& settings,
                                const QEL::cArray<cModificationTable>& combinations, int label,
                                int pass) {
  assert(pass >= 1);
  const bool filterMode = settings.programMode.value == 8;
  const int variants = mVariants < 1 ? 1 : mVariants;
  const int groups = static_cast<int>(mSlots.size()) / variants;
  for (int i = 0; i < groups; ++i) {
    cQuerySpectrum* spectrum = nullptr;
    if (filterMode) {
      spectrum = Get(static_cast<std::uint32_t>(i));
      spectrum->SetIndex(spectrum->GetIndex() + 1);
      spectrum->Hits().clear();
    } else {
      assert(pass < variants);
      // Always from a fresh copy of the base spectrum: a slot prepared by an earlier phase
      // already carries shifted peaks, and shifting those again would make copies of copies.
      // The slot keeps its hits, index and place (pointers to it stay valid).
      const auto slot = static_cast<std::uint32_t>(pass + i * variants);
      spectrum = Get(slot);
      std::vector<cPeptideHit> hits = std::move(spectrum->Hits());
      *spectrum = *mSlots[static_cast<std::size_t>(i * variants)];
      spectrum->SetIndex(static_cast<int>(slot));
      spectrum->Hits() = std::move(hits);
    }
    spectrum->SetState(2);
    spectrum->PrepareVariant(settings, combinations, label, static_cast<std::uint32_t>(pass - 1));
  }
}

void cQuerySet::Clear() {
  QEL::ForEachIndex(mSlots.size(), QEL::kParallelItems,
                    [this](std::size_t i) { mSlots[i].reset(); });
  mSlots.clear();
  mSlots.shrink_to_fit();
}

bool cQuerySet::SetCursor(int i) {
  if (i < 0 || i >= static_cast<int>(mSlots.size())) {
    return false;
  }
  mCursor = i;
  return true;
}

void cQuerySet::ResetCursor() {
  if (!mSlots.empty()) {
    mCursor = 0;
  }
}

void cQuerySet::SetAllStates(int state) {
  for (const auto& spectrum : mSlots) {
    if (spectrum) {
      spectrum->SetState(state);
    }
  }
}

void ParseFloatList(std::string_view text, std::vector<float>& list) {
  list.clear();
  const auto append = [&list](std::string_view item) {
    const std::string copy(item);
    list.push_back(static_cast<float>(std::strtod(copy.c_str(), nullptr)));
  };
  for (std::size_t separator = text.find(';'); separator != std::string_view::npos;
       separator = text.find(';')) {
    append(text.substr(0, separator));
    text.remove_prefix(separator + 1);
  }
  if (!text.empty()) {
    append(text);
  }
}
