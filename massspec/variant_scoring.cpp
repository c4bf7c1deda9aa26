#include "massspec/variant_scoring.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "massspec/residue_masses.h"

namespace {

using QEL::Index::cDescriptorObject;

// Evaluations of the whole process, shared by every thread.
std::atomic<std::uint64_t> gVariantEvaluations{0};

// How one residue of a variant is modified.
enum ePlacement : unsigned char {
  kUnmodified,
  kLetterModification,
  kAnyNTerminal,  // the any-residue N-terminal modification ('[')
  kAnyCTerminal,  // the any-residue C-terminal modification ('\')
};

constexpr char kAnyNTerminus = '[';
constexpr char kAnyCTerminus = '\\';

float FixedMass(char ch) {
  const int letter = LetterIndex(static_cast<unsigned char>(ch));
  return letter >= 0 ? fixedModificationMass[letter] : 0.0f;
}

// Per-thread scratch storage, so that scoring a candidate allocates nothing once it has seen
// its longest peptide.
struct cScratch {
  cDescriptorObject query;
  cDescriptorObject peptide;
  std::vector<float> shifts;
  std::vector<ePlacement> placements;
  std::vector<ePlacement> bestPlacements;
};

cScratch& ThreadScratch() {
  thread_local cScratch scratch;
  return scratch;
}

// The depth-first enumeration of the variants of one peptide for one combination.
class cVariantSearch {
 public:
  cVariantSearch(const cPeptide& peptide, const cModificationTable* combination,
                 cMassSpecDistance& distance, const char* residues, cScratch& scratch)
      : mPeptide(peptide),
        mCombination(combination),
        mDistance(distance),
        mResidues(residues),
        mScratch(scratch),
        mLength(peptide.GetLength()) {}

  void Run() {
    mScratch.shifts.assign(mLength, 0.0f);
    mScratch.placements.assign(mLength, kUnmodified);
    mScratch.bestPlacements.clear();
    Enumerate(0);
  }

  float Best() const { return mBest; }
  bool Found() const { return mFound; }
  std::uint64_t Evaluations() const { return mEvaluations; }

 private:
  bool ExceedsCombination() const {
    const std::int32_t* wanted = mCombination->GetVariableCounts();
    for (int i = 0; i < kLetterTableSize; ++i) {
      if (mCounters.Get(static_cast<char>('A' + i)) > wanted[i]) {
        return true;
      }
    }
    return false;
  }

  bool MatchesCombination() const {
    const std::int32_t* wanted = mCombination->GetVariableCounts();
    for (int i = 0; i < kLetterTableSize; ++i) {
      if (mCounters.Get(static_cast<char>('A' + i)) != wanted[i]) {
        return false;
      }
    }
    return true;
  }

  // Places a modification of the given key ('A' .. 'Z', '[' or '\') at pos and recurses.
  void Place(std::uint32_t pos, ePlacement placement, char key) {
    mScratch.shifts[pos] = mCombination->GetVariableMass(key);
    mScratch.placements[pos] = placement;
    mCounters.Increment(key);
    Enumerate(pos + 1);
    mCounters.Decrement(key);
    mScratch.shifts[pos] = 0.0f;
    mScratch.placements[pos] = kUnmodified;
  }

  void Enumerate(std::uint32_t pos) {
    if (mCombination != nullptr && ExceedsCombination()) {
      return;
    }
    if (pos == mLength) {
      if (mCombination != nullptr && !MatchesCombination()) {
        return;
      }
      Evaluate();
      return;
    }
    const char ch = mResidues[mPeptide.GetBegin() + pos];
    Enumerate(pos + 1);  // no modification
    if (mCombination == nullptr) {
      return;
    }
    const cModificationTable& t = *mCombination;
    const bool last = pos + 1 == mLength;
    if (t.GetVariableCount(ch) != 0) {
      const bool cTermOnly = t.IsCTerminalOnly(ch);
      const bool nTermOnly = t.IsNTerminalOnly(ch);
      if ((!cTermOnly && !nTermOnly) || (cTermOnly && last) || (nTermOnly && pos == 0)) {
        Place(pos, kLetterModification, ch);
      }
    }
    if (pos == 0 && t.HasAnyNTerminalModification()) {
      Place(pos, kAnyNTerminal, kAnyNTerminus);
    }
    if (last && t.HasAnyCTerminalModification() && FixedMass(ch) == 0.0f) {
      Place(pos, kAnyCTerminal, kAnyCTerminus);
    }
  }

  void Evaluate() {
    const std::uint64_t n = gVariantEvaluations.fetch_add(1, std::memory_order_relaxed);
    const auto offset = static_cast<std::int32_t>(n % kVariantIdRange);
    mScratch.query.SetId(kVariantQueryIdBase + offset);
    mScratch.peptide.SetId(kVariantSpectrumIdBase + offset);
    const char* remembered = mDistance.GetProteinData();
    mDistance.SetProteinData(mResidues);
    const double d =
        mDistance.ComputeModified(mScratch.peptide, mScratch.shifts.data(), mScratch.query);
    mDistance.SetProteinData(remembered);
    ++mEvaluations;
    const float score = static_cast<float>(d);
    if (score < mBest) {
      mBest = score;
      mFound = true;
      mScratch.bestPlacements = mScratch.placements;
    }
  }

  const cPeptide& mPeptide;
  const cModificationTable* mCombination;  // not owned; null: the slot without modification
  cMassSpecDistance& mDistance;
  const char* mResidues;  // not owned
  cScratch& mScratch;
  const std::uint32_t mLength;
  cIntModificationStatistic mCounters;
  float mBest = 1.0f;
  bool mFound = false;
  std::uint64_t mEvaluations = 0;
};

// The residue texts of a variant: the letter, with its label after it (before it for an
// N-terminal one).
void BuildLabels(const cPeptide& peptide, const char* residues,
                 const cModificationTable* combination, const std::vector<ePlacement>& placements,
                 std::vector<std::string>& labels) {
  labels.reserve(placements.size());
  for (std::uint32_t pos = 0; pos < placements.size(); ++pos) {
    const char ch = residues[peptide.GetBegin() + pos];
    std::string text(1, ch);
    switch (placements[pos]) {
      case kUnmodified:
        break;
      case kLetterModification:
        if (combination->IsNTerminalOnly(ch)) {
          text.insert(0, combination->GetVariableLabel(ch));
        } else {
          text += combination->GetVariableLabel(ch);
        }
        break;
      case kAnyNTerminal:
        text.insert(0, combination->GetVariableLabel(kAnyNTerminus));
        break;
      case kAnyCTerminal:
        text += combination->GetVariableLabel(kAnyCTerminus);
        break;
    }
    labels.push_back(std::move(text));
  }
}

}  // namespace

int GetSlotCombination(const cQuerySpectrum& spectrum, std::size_t combinationCount) {
  const int groups = static_cast<int>(combinationCount) + 1;
  return spectrum.GetIndex() % groups - 1;
}

double FindBestModifiedVariant(const cPeptide& peptide, const cQuerySet& querySet,
                               const cQuerySpectrum& spectrum, cMassSpecDistance& distance,
                               const char* residues, const spectrometrySettings& settings,
                               const QEL::cArray<cModificationTable>& combinations,
                               std::vector<std::string>* bestLabels, std::uint64_t* evaluations) {
  if (bestLabels != nullptr) {
    bestLabels->clear();
  }
  const int k = GetSlotCombination(spectrum, combinations.Count());
  const cModificationTable* combination = k >= 0 ? &combinations[k] : nullptr;

  // The group's base spectrum: the modification is applied on the theoretical side only.
  const int index = spectrum.GetIndex();
  int baseSlot = 0;
  if (settings.programMode.value == 8) {
    baseSlot = index / (static_cast<int>(combinations.Count()) + 1);
  } else {
    const int variants = querySet.GetVariantsPerSpectrum() < 1 ? 1
                                                               : querySet.GetVariantsPerSpectrum();
    baseSlot = variants * (index / variants);
  }
  const cQuerySpectrum* base = querySet.Peek(static_cast<std::uint32_t>(baseSlot));
  assert(base != nullptr);

  cScratch& scratch = ThreadScratch();
  base->ToDescriptor(scratch.query, kVariantQueryIdBase);
  if (settings.programMode.value == 8) {
    // The one slot of the spectrum carries the precursor of the current pass, less the
    // combination's masses; the variant's precursor already includes them, so compare with the
    // measured one.
    const float measured = base->ComputePrecursorMH();
    std::memcpy(scratch.query.Data() + scratch.query.Size() - sizeof measured, &measured,
                sizeof measured);
  }
  peptide.ToDescriptor(scratch.peptide);

  cVariantSearch search(peptide, combination, distance, residues, scratch);
  search.Run();
  if (evaluations != nullptr) {
    *evaluations += search.Evaluations();
  }
  if (search.Found() && bestLabels != nullptr) {
    BuildLabels(peptide, residues, combination, scratch.bestPlacements, *bestLabels);
  }
  return search.Best();
}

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
    if ((fixed != 0 && fixed != occurrences[i]) || (variable != 0 && variable > occurrences[i])) {
      return true;
    }
  }
  return false;
}
