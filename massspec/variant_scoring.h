#pragma once

// Scoring of a candidate peptide against a query slot that stands for a modification
// combination: every admissible placement of the combination's variable modifications on the
// peptide is tried, each as a theoretical spectrum with per-residue mass shifts, against the
// base spectrum of the slot's group; the nearest wins.
//
// Called by many query workers at once: each brings its own distance and scorer (or label list);
// the combinations, the residue buffer and the fixed-modification tables are only read, and the
// evaluation ids come from one process-wide atomic counter, taken by each thread in blocks.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "massspec/modification.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"

// Ids of the objects of evaluation n (n from the process-wide counter, wrapping inside each
// range of 100000000 ids): the query 200000000 + n, the theoretical spectrum 300000000 + n. The
// ids are unique across threads (while they do not wrap); a thread takes them from the counter
// a block at a time, so evaluations on different threads do not contend for it.
inline constexpr std::int32_t kVariantQueryIdBase = 200000000;
inline constexpr std::int32_t kVariantSpectrumIdBase = 300000000;
inline constexpr std::int32_t kVariantIdRange = 100000000;

// One candidate's score against a query slot, by the candidate's range: what a caller keeps of
// a scoring so that the same slot and peptide need not be scored again.
struct cPeptideScore {
  std::uint64_t begin = 0;
  std::uint32_t length = 0;
  float score = 0.0f;  // what FindBestModifiedVariant returns: a float, widened on return

  // Ascending by range: the order FindPeptideScore searches.
  friend bool operator<(const cPeptideScore& a, const cPeptideScore& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.length < b.length;
  }
};

// The score of the peptide in a list sorted by range, or null when the list does not hold it.
const cPeptideScore* FindPeptideScore(const std::vector<cPeptideScore>& scores,
                                      const cPeptide& peptide);

// The combination a query slot stands for: (index mod (combinations + 1)) - 1; -1 for none.
int GetSlotCombination(const cQuerySpectrum& spectrum, std::size_t combinationCount);
// The group of combinations + 1 slots, one measured spectrum's, that a query slot belongs to:
// index / (combinations + 1).
int GetSlotGroup(const cQuerySpectrum& spectrum, std::size_t combinationCount);

// The smallest distance, starting from 1.0, between the base spectrum of the spectrum's group
// and the admissible variants of the peptide for the spectrum's combination (the unmodified
// peptide alone for a slot without one). Each variant's theoretical spectrum (ion types as the
// distance uses for peptides, its precursor including the shifts) is the first argument of the
// distance. On equal distances the variant visited first wins: at every position, left to
// right, no modification, then the letter's, then the any-residue N-terminal, then the
// C-terminal one.
//
// bestLabels (may be null) receives one residue text per residue of the winner (the letter with
// its variable-modification label), and stays empty when nothing scores below 1.0; evaluations
// (may be null) grows by the number of variants evaluated. The peptide's offsets point into
// residues (the database's residueBuffer, or another buffer such as the HTML report's copy of a
// PEPTIDE text): its letters are read there, and the distance's residue buffer is set to it for
// the evaluations and restored afterwards.
//
// The same as one Prepare and one Score of a cVariantScorer (with BuildLabels).
double FindBestModifiedVariant(const cPeptide& peptide, const cQuerySet& querySet,
                               const cQuerySpectrum& spectrum, cMassSpecDistance& distance,
                               const char* residues, const spectrometrySettings& settings,
                               const QEL::cArray<cModificationTable>& combinations,
                               std::vector<std::string>* bestLabels, std::uint64_t* evaluations);

// The variant scoring of many candidate peptides against one query slot: Prepare writes the
// slot's group base spectrum into the query object once, then every Score evaluates one
// peptide's variants against it, allocating nothing once the longest peptide was seen. The
// winner's residue texts are built only on demand (BuildLabels), so candidates that enter no hit
// list cost no strings.
//
// One thread at a time uses a scorer; each worker keeps its own.
class cVariantScorer {
 public:
  // The slot `spectrum` of querySet (its index gives the combination); the query set, the slot
  // and the combinations must stay unchanged while the scorer is used for it.
  void Prepare(const cQuerySet& querySet, const cQuerySpectrum& spectrum,
               const spectrometrySettings& settings,
               const QEL::cArray<cModificationTable>& combinations);

  // FindBestModifiedVariant of the peptide against the prepared slot, without the labels: the
  // smallest distance over the admissible variants, 1.0 when none scores below 1.0.
  double Score(const cPeptide& peptide, cMassSpecDistance& distance, const char* residues,
               std::uint64_t* evaluations);

  // Whether the last Score's winner has residue texts (a variant scored below 1.0).
  bool HasLabels() const { return mFound && mLength > 0; }
  // The residue texts of the last Score's winner, as FindBestModifiedVariant gives them; empty
  // when HasLabels is false.
  void BuildLabels(std::vector<std::string>& labels) const;

  // Makes the peptide the last scored, its score already known (from a Score of it against the
  // same slot, with a distance like this one), so that BuildLabels gives its winner's texts: a
  // slot without a combination needs no evaluation for that (its one variant is the bare
  // peptide), a slot with one scores the peptide again to find the winning placement.
  void TakeScore(const cPeptide& peptide, double score, cMassSpecDistance& distance,
                 const char* residues);

 private:
  enum ePlacement : unsigned char;
  void Enumerate(std::uint32_t pos);
  void Place(std::uint32_t pos, ePlacement placement, char key);
  bool ExceedsCombination() const;
  bool MatchesCombination() const;
  void Evaluate(const float* shifts);

  QEL::Index::cDescriptorObject mQuery;
  QEL::Index::cDescriptorObject mPeptideObject;
  const cModificationTable* mCombination = nullptr;  // not owned; null: no modification

  // The current or last Score.
  cMassSpecDistance* mDistance = nullptr;  // not owned
  const char* mResidues = nullptr;         // not owned
  std::uint32_t mLength = 0;
  cIntModificationStatistic mCounters;
  std::vector<float> mShifts;
  std::vector<ePlacement> mPlacements;
  std::vector<ePlacement> mBestPlacements;
  float mBest = 1.0f;
  bool mFound = false;
  std::uint64_t mEvaluations = 0;

  std::uint64_t mBegin = 0;  // of the last peptide scored, for BuildLabels
};
