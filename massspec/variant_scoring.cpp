/*
 * Scores a candidate peptide against a query slot by trying the placements of the slot's
 * modification combination and keeping the smallest distance below 1.0. Prepare must come first:
 * it picks the combination and copies the group's base spectrum into the query object. Score then
 * runs a depth-first search in which Enumerate and Place call each other over shared shifts,
 * placements and counters, and Evaluate measures the complete variants. BuildLabels reads what the
 * last Score or TakeScore left behind, including the caller's residue pointer, so that buffer must
 * still be alive.
 */
#include "massspec/variant_scoring.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "massspec/residue_masses.h"

namespace {

using QEL::Index::cDescriptorObject;

// Evaluations of the whole process, shared by every thread. On a cache line of its own, and
// taken a block at a time: the globals every scoring thread reads (residueBuffer, LP) must not
// travel with it from core to core.
struct alignas(64) cEvaluationCounter {
  std::atomic<std::uint64_t> mCount{0};
};
cEvaluationCounter gVariantEvaluations;

// Evaluation numbers each thread takes from the counter at once.
constexpr std::uint64_t kEvaluationBlock = 4096;

// Both ends of a new thread's block are 0, so its first call fetches. The first fetch yields 0 to
// 4095 and the next, from whichever thread, 4096 to 8191. Numbers are therefore not in time order
// across threads, and a thread that ends early leaves a gap. Relaxed order is enough because only
// the uniqueness of the number matters, not the visibility of other data.
std::uint64_t NextEvaluation() {
  struct cBlock {
    std::uint64_t next = 0;
    std::uint64_t end = 0;
  };
  thread_local cBlock block;
  if (block.next == block.end) {
    block.next = gVariantEvaluations.mCount.fetch_add(kEvaluationBlock, std::memory_order_relaxed);
    block.end = block.next + kEvaluationBlock;
  }
  return block.next++;
}

constexpr char kAnyNTerminus = '[';
constexpr char kAnyCTerminus = '\\';

float FixedMass(char ch) {
  const int letter = LetterIndex(static_cast<unsigned char>(ch));
  return letter >= 0 ? fixedModificationMass[letter] : 0.0f;
}

// One scorer per thread keeps its buffers between calls; the next call on the same thread
// overwrites its state.
cVariantScorer& ThreadScorer() {
  thread_local cVariantScorer scorer;
  return scorer;
}

}  // namespace

// How one residue of a variant is modified.
enum cVariantScorer::ePlacement : unsigned char {
  kUnmodified,
  kLetterModification,
  kAnyNTerminal,  // the any-residue N-terminal modification ('[')
  kAnyCTerminal,  // the any-residue C-terminal modification ('\')
};

void cVariantScorer::Prepare(const cQuerySet& querySet, const cQuerySpectrum& spectrum,
                             const spectrometrySettings& settings,
                             const QEL::cArray<cModificationTable>& combinations) {
  const int k = GetSlotCombination(spectrum, combinations.Count());
  mCombination = k >= 0 ? &combinations[static_cast<std::size_t>(k)] : nullptr;

  // The group's base spectrum: the modification is applied on the theoretical side only.
  const int index = spectrum.GetIndex();
  int baseSlot = 0;
  if (settings.programMode.value == 8) {
    baseSlot = GetSlotGroup(spectrum, combinations.Count());
  } else {
    // A variant count below 1 is raised to 1, which keeps the division below defined. With 3
    // variants, index 7 gives base slot 3 * (7 / 3) = 6.
    const int variants = querySet.GetVariantsPerSpectrum() < 1 ? 1
                                                               : querySet.GetVariantsPerSpectrum();
    baseSlot = variants * (index / variants);
  }
  const cQuerySpectrum* base = querySet.Peek(static_cast<std::uint32_t>(baseSlot));
  assert(base != nullptr);
  base->ToDescriptor(mQuery, kVariantQueryIdBase);
  if (settings.programMode.value == 8) {
    // The one slot of the spectrum carries the precursor of the current pass, less the
    // combination's masses; the variant's precursor already includes them, so compare with the
    // measured one.
    const float measured = base->ComputePrecursorMH();
    // The precursor is the last f32 of a spectrum payload, so overwriting the final four bytes
    // leaves the peaks untouched.
    std::memcpy(mQuery.Data() + mQuery.Size() - sizeof measured, &measured, sizeof measured);
  }
}

double cVariantScorer::Score(const cPeptide& peptide, cMassSpecDistance& distance,
                             const char* residues, std::uint64_t* evaluations) {
  peptide.ToDescriptor(mPeptideObject);
  mDistance = &distance;
  mResidues = residues;
  mBegin = peptide.GetBegin();
  mLength = peptide.GetLength();
  // Evaluate accepts only scores strictly below this start, so a peptide whose variants all reach
  // 1.0 or more counts as not found.
  mBest = 1.0f;
  mFound = false;
  mEvaluations = 0;
  mBestPlacements.clear();
  if (mCombination == nullptr) {
    // The one variant, without shifts (a shift of 0 changes no mass).
    Evaluate(nullptr);
  } else {
    // The search relies on starting with zero shifts, unmodified residues and empty counters; it
    // sets entries on the way down and undoes them on the way back.
    mShifts.assign(mLength, 0.0f);
    mPlacements.assign(mLength, kUnmodified);
    mCounters.Clear();
    Enumerate(0);
  }
  if (evaluations != nullptr) {
    *evaluations += mEvaluations;
  }
  return mBest;
}

// Tells whether a key has been placed more often than the combination asks. Keys are consecutive
// characters from 'A'; '[' and '\' directly follow 'Z' in ASCII.
bool cVariantScorer::ExceedsCombination() const {
  const std::int32_t* wanted = mCombination->GetVariableCounts();
  for (int i = 0; i < kLetterTableSize; ++i) {
    if (mCounters.Get(static_cast<char>('A' + i)) > wanted[i]) {
      return true;
    }
  }
  return false;
}

bool cVariantScorer::MatchesCombination() const {
  const std::int32_t* wanted = mCombination->GetVariableCounts();
  for (int i = 0; i < kLetterTableSize; ++i) {
    if (mCounters.Get(static_cast<char>('A' + i)) != wanted[i]) {
      return false;
    }
  }
  return true;
}

// Places a modification of the given key ('A' .. 'Z', '[' or '\') at pos and recurses.
void cVariantScorer::Place(std::uint32_t pos, ePlacement placement, char key) {
  mShifts[pos] = mCombination->GetVariableMass(key);
  mPlacements[pos] = placement;
  mCounters.Increment(key);
  Enumerate(pos + 1);
  // Undoing the placement restores the state for the caller's next alternative at this position.
  mCounters.Decrement(key);
  mShifts[pos] = 0.0f;
  mPlacements[pos] = kUnmodified;
}

// The depth-first enumeration of the variants of the peptide for the combination.
void cVariantScorer::Enumerate(std::uint32_t pos) {
  // Counters only grow with depth, so an excess can't be repaired further down and the whole
  // branch is dropped.
  if (ExceedsCombination()) {
    return;
  }
  if (pos == mLength) {
    if (MatchesCombination()) {
      Evaluate(mShifts.data());
    }
    return;
  }
  const char ch = mResidues[mBegin + pos];
  Enumerate(pos + 1);  // no modification
  const cModificationTable& t = *mCombination;
  const bool last = pos + 1 == mLength;
  if (t.GetVariableCount(ch) != 0) {
    const bool cTermOnly = t.IsCTerminalOnly(ch);
    const bool nTermOnly = t.IsNTerminalOnly(ch);
    // A terminal-only letter is modified only at that end of the peptide, not at the protein's
    // ends.
    if ((!cTermOnly && !nTermOnly) || (cTermOnly && last) || (nTermOnly && pos == 0)) {
      Place(pos, kLetterModification, ch);
    }
  }
  if (pos == 0 && t.HasAnyNTerminalModification()) {
    Place(pos, kAnyNTerminal, kAnyNTerminus);
  }
  // Unlike the N-terminal case, this one is skipped when the last residue already carries a fixed
  // modification mass. The branches are alternatives, so a residue gets at most one variable
  // modification, even in a peptide of length 1.
  if (last && t.HasAnyCTerminalModification() && FixedMass(ch) == 0.0f) {
    Place(pos, kAnyCTerminal, kAnyCTerminus);
  }
}

void cVariantScorer::Evaluate(const float* shifts) {
  // The remainder keeps both ids inside their ranges: evaluation 100000005 gives offset 5, hence
  // ids 200000005 and 300000005.
  const auto offset = static_cast<std::int32_t>(NextEvaluation() % kVariantIdRange);
  mQuery.SetId(kVariantQueryIdBase + offset);
  mPeptideObject.SetId(kVariantSpectrumIdBase + offset);
  const char* remembered = mDistance->GetProteinData();
  // The peptide object holds offsets into mResidues, so the distance must read that buffer during
  // the call; its former pointer is put back afterwards.
  mDistance->SetProteinData(mResidues);
  const double d = mDistance->ComputeModified(mPeptideObject, shifts, mQuery);
  mDistance->SetProteinData(remembered);
  ++mEvaluations;
  // Narrowing before the comparison means that distances equal as floats are ties, which the
  // earlier variant keeps.
  const float score = static_cast<float>(d);
  if (score < mBest) {
    mBest = score;
    mFound = true;
    // Without a combination mPlacements is not reset by Score and may still describe an earlier
    // peptide, so it is not copied.
    if (mCombination != nullptr) {
      mBestPlacements = mPlacements;
    }
  }
}

void cVariantScorer::TakeScore(const cPeptide& peptide, double score, cMassSpecDistance& distance,
                               const char* residues) {
  if (mCombination != nullptr) {
    // The null argument keeps this repeated scoring out of the caller's evaluation tally.
    Score(peptide, distance, residues, nullptr);
    assert(mBest == static_cast<float>(score));
    return;
  }
  mDistance = &distance;
  mResidues = residues;
  mBegin = peptide.GetBegin();
  mLength = peptide.GetLength();
  mBest = static_cast<float>(score);
  // The same strict test as in Evaluate, so HasLabels answers as it would after a real Score.
  mFound = mBest < 1.0f;
  mBestPlacements.clear();
}

// The residue texts of a variant: the letter, with its label after it (before it for an
// N-terminal one). Without a combination every residue is bare.
void cVariantScorer::BuildLabels(std::vector<std::string>& labels) const {
  labels.clear();
  if (!HasLabels()) {
    return;
  }
  labels.reserve(mLength);
  for (std::uint32_t pos = 0; pos < mLength; ++pos) {
    const char ch = mResidues[mBegin + pos];
    std::string text(1, ch);
    // mBestPlacements is empty without a combination, so it must not be indexed then.
    switch (mCombination != nullptr ? mBestPlacements[pos] : kUnmodified) {
      case kUnmodified:
        break;
      case kLetterModification:
        if (mCombination->IsNTerminalOnly(ch)) {
          text.insert(0, mCombination->GetVariableLabel(ch));
        } else {
          text += mCombination->GetVariableLabel(ch);
        }
        break;
      case kAnyNTerminal:
        text.insert(0, mCombination->GetVariableLabel(kAnyNTerminus));
        break;
      case kAnyCTerminal:
        text += mCombination->GetVariableLabel(kAnyCTerminus);
        break;
    }
    labels.push_back(std::move(text));
  }
}

const cPeptideScore* FindPeptideScore(const std::vector<cPeptideScore>& scores,
                                      const cPeptide& peptide) {
  cPeptideScore key;
  key.begin = peptide.GetBegin();
  key.length = peptide.GetLength();
  const auto found = std::lower_bound(scores.begin(), scores.end(), key);
  // lower_bound gives the first entry not below the key, which may be a different range, so
  // equality is checked. The returned pointer goes into the list and lasts only until the list is
  // changed.
  return found != scores.end() && found->begin == key.begin && found->length == key.length
             ? &*found
             : nullptr;
}

int GetSlotCombination(const cQuerySpectrum& spectrum, std::size_t combinationCount) {
  const int groups = static_cast<int>(combinationCount) + 1;
  // With 2 combinations, slots 6, 7 and 8 give -1, 0 and 1, and GetSlotGroup puts all three in
  // group 2.
  return spectrum.GetIndex() % groups - 1;
}

int GetSlotGroup(const cQuerySpectrum& spectrum, std::size_t combinationCount) {
  return spectrum.GetIndex() / (static_cast<int>(combinationCount) + 1);
}

double FindBestModifiedVariant(const cPeptide& peptide, const cQuerySet& querySet,
                               const cQuerySpectrum& spectrum, cMassSpecDistance& distance,
                               const char* residues, const spectrometrySettings& settings,
                               const QEL::cArray<cModificationTable>& combinations,
                               std::vector<std::string>* bestLabels, std::uint64_t* evaluations) {
  cVariantScorer& scorer = ThreadScorer();
  scorer.Prepare(querySet, spectrum, settings, combinations);
  const double best = scorer.Score(peptide, distance, residues, evaluations);
  if (bestLabels != nullptr) {
    scorer.BuildLabels(*bestLabels);
  }
  return best;
}

// A quick rejection by residue counts, without enumerating. False does not promise a variant: an
// N-terminal-only letter wanted twice can pass here, yet Enumerate can place it only once and
// Score returns 1.0.
bool cPeptide::IsModificationInapplicable(const QEL::cArray<cModificationTable>& combinations,
                                          int k) const {
  if (k < 0) {
    return false;
  }
  const cModificationTable& t = combinations[static_cast<std::size_t>(k)];
  const std::uint32_t length = GetLength();
  const auto hasTerminalOnly = [&t](char ch, bool nTerminal) {
    return t.GetVariableCount(ch) != 0 &&
           (nTerminal ? t.IsNTerminalOnly(ch) : t.IsCTerminalOnly(ch));
  };
  // When only residue-specific N-terminal modifications exist, the first residue must be one that
  // takes them; an empty peptide fails at once.
  if (t.HasResidueNTerminalModification() && !t.HasAnyNTerminalModification() &&
      (length == 0 || !hasTerminalOnly(GetResidue(0), true))) {
    return true;
  }
  if (t.HasResidueCTerminalModification() && !t.HasAnyCTerminalModification() &&
      (length == 0 || !hasTerminalOnly(GetResidue(length - 1), false))) {
    return true;
  }
  int occurrences[26] = {};
  for (std::uint32_t i = 0; i < length; ++i) {
    const char ch = GetResidue(i);
    if (ch >= 'A' && ch <= 'Z') {
      ++occurrences[ch - 'A'];
    }
  }
  for (int i = 0; i < 26; ++i) {
    const char ch = static_cast<char>('A' + i);
    const int fixed = t.GetFixedCount(ch);
    const int variable = t.GetVariableCount(ch);
    // A fixed count must equal the occurrences, while a variable count may be lower. With three C,
    // a fixed count of 2 rejects the peptide but a variable count of 2 does not.
    if ((fixed != 0 && fixed != occurrences[i]) || (variable != 0 && variable > occurrences[i])) {
      return true;
    }
  }
  return false;
}
