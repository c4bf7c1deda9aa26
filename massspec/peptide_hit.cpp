/*
 * Builds the labelled sequence text of a hit and keeps the hit list of a query spectrum in
 * ascending score order, best first. InsertHit fills the list up to bestPeptides, and RescoreHits
 * adds the hits of a spectrum under another distance. SaveBest and RestoreBest hold on to the list
 * with the lowest front score, together with its index and precursor value. The order has to hold
 * before InsertHit bisects the list or SaveBest takes its front as the best.
 */
#include "massspec/peptide_hit.h"

#include <algorithm>

#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "massspec/residue_masses.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"

void cPeptideHit::BuildSequence(const std::vector<std::string>& residueTexts) {
  mSequence.clear();
  for (const std::string& text : residueTexts) {
    mSequence += text;
  }
}

// The fixed label lands between a letter and its variable label: with "*" as the label of C,
// "C(a)K" becomes "C*(a)K". A second call would add the fixed labels again.
void cPeptideHit::AddFixedModificationLabels() {
  std::string labelled;
  labelled.reserve(mSequence.size());
  for (std::size_t i = 0; i < mSequence.size(); ++i) {
    const char ch = mSequence[i];
    if (ch == '(') {
      // A variable-modification label: copied as it stands (to the end when never closed).
      const std::size_t close = mSequence.find(')', i);
      const std::size_t end = close == std::string::npos ? mSequence.size() : close + 1;
      labelled.append(mSequence, i, end - i);
      // The loop's ++i then goes on with the character after the group.
      i = end - 1;
      continue;
    }
    labelled += ch;
    const int letter = LetterIndex(static_cast<unsigned char>(ch));
    if (letter >= 0) {
      labelled += fixedModificationLabel[letter];
    }
  }
  mSequence = std::move(labelled);
}

int ComparePeptideHitsByScore(const cPeptideHit& a, const cPeptideHit& b) {
  if (a.GetScore() < b.GetScore()) {
    return -1;
  }
  return a.GetScore() > b.GetScore() ? 1 : 0;
}

// --- Hit lists of cQuerySpectrum -----------------------------------------------------------

namespace {

// Where a score goes in a list ascending by score: after every smaller score, before every
// greater one, and at the equal score the bisection meets first.
std::size_t FindInsertPosition(const std::vector<cPeptideHit>& hits, double score) {
  // Among equal scores the place depends on the bisection: for 2 in {1, 2, 2, 2, 3} the first
  // middle is 2 and is returned, between the equal entries.
  std::size_t low = 0;
  std::size_t high = hits.size();
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    const double pivot = hits[middle].GetScore();
    if (score < pivot) {
      high = middle;
    } else if (score > pivot) {
      low = middle + 1;
    } else {
      return middle;
    }
  }
  return low;
}

}  // namespace

std::ptrdiff_t cQuerySpectrum::InsertHit(const spectrometrySettings& settings,
                                         const cPeptideHit& hit, const cProtein* proteins) {
  const int best = settings.bestPeptides.value;
  if (best < 1) {
    return -1;
  }
  const std::size_t limit = static_cast<std::size_t>(best);
  // The negated test makes a full list refuse ties and NaN as well as worse scores. Entry limit -
  // 1 is the one to beat, since after RescoreHits the list may be longer than the limit.
  if (mHits.size() >= limit && !(hit.GetScore() < mHits[limit - 1].GetScore())) {
    return -1;
  }
  const std::uint32_t proteinCount =
      settings.proteinsCount.value > 0 ? static_cast<std::uint32_t>(settings.proteinsCount.value)
                                       : 0;
  const cPeptide& peptide = hit.GetPeptide();
  // Duplicates are judged by offsets, so the same residues elsewhere in the database still get
  // their own entry; FindHit matches by residues instead.
  for (const cPeptideHit& listed : mHits) {
    if (listed.GetPeptide().IsSameRange(peptide) &&
        listed.GetPeptide().FindProtein(proteins, proteinCount) ==
            peptide.FindProtein(proteins, proteinCount)) {
      return -1;
    }
  }
  const std::size_t position = mHits.empty() || hit.GetScore() > mHits.back().GetScore()
                                   ? mHits.size()
                                   : FindInsertPosition(mHits, hit.GetScore());
  mHits.insert(mHits.begin() + static_cast<std::ptrdiff_t>(position), hit);
  if (mHits.size() > limit) {
    mHits.resize(limit);
  }
  // A full list took the hit before its last entry, so the cut never takes the hit itself.
  return static_cast<std::ptrdiff_t>(position);
}

int cQuerySpectrum::FindHit(const cPeptide& peptide) const {
  for (std::size_t i = 0; i < mHits.size(); ++i) {
    if (mHits[i].GetPeptide().IsSameSequence(peptide)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void cQuerySpectrum::SaveBest() {
  if (mHits.empty()) {
    return;
  }
  // Strictly smaller: at equal front scores the list saved first stays.
  if (mBestHits.empty() || mHits.front().GetScore() < mBestHits.front().GetScore()) {
    mBestHits = mHits;
    mBestIndex = mIndex;
    mBestPrecursorMH = mPrecursorMH;
  }
}

void cQuerySpectrum::RestoreBest(int variantsPerSpectrum) {
  mHits = std::move(mBestHits);
  // A moved-from vector has unspecified contents; clearing it lets the next SaveBest start from an
  // empty list.
  mBestHits.clear();
  mPrecursorMH = mBestPrecursorMH;
  mIndex = mBestIndex;
  const int variants = variantsPerSpectrum < 1 ? 1 : variantsPerSpectrum;
  // With 3 variants, index 6 is a base (state 3 with hits, 7 without) and index 7 is not (state 4
  // or 8).
  const bool base = mBestIndex % variants == 0;
  if (!mHits.empty()) {
    mState = base ? 3 : 4;
  } else {
    mState = base ? 7 : 8;
  }
}

void cQuerySpectrum::RescoreHits(const cQuerySpectrum& other, QEL::Index::iDistance& distance,
                                 float threshold) {
  QEL::Index::cDescriptorObject query;
  ToDescriptor(query, 0);
  QEL::Index::cDescriptorObject peptide;
  // Rescoring a spectrum's own hits appends to the list being read: walk a copy then.
  const std::vector<cPeptideHit> ownHits = &other == this ? mHits : std::vector<cPeptideHit>();
  const std::vector<cPeptideHit>& source = &other == this ? ownHits : other.mHits;
  for (const cPeptideHit& hit : source) {
    hit.GetPeptide().ToDescriptor(peptide);
    const double score = distance.Compute(query, peptide);
    // A score equal to the threshold passes, NaN does not. The copy keeps its sequence text, and
    // neither the bestPeptides limit nor the duplicate test of InsertHit applies here.
    if (score <= static_cast<double>(threshold)) {
      cPeptideHit copy = hit;
      copy.SetScore(score);
      mHits.push_back(std::move(copy));
    }
  }
  // Appending breaks the ascending order, which is restored here; at equal scores the hits already
  // listed stay ahead of the appended ones.
  std::stable_sort(mHits.begin(), mHits.end(), [](const cPeptideHit& a, const cPeptideHit& b) {
    return ComparePeptideHitsByScore(a, b) < 0;
  });
}
