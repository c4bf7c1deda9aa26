#pragma once

#include <string>
#include <vector>

#include "massspec/peptide.h"

// One candidate peptide of a query: the peptide, its score (a distance: smaller is better) and
// its sequence text with modification labels, for the reports. Plain value.
class cPeptideHit {
 public:
  cPeptideHit() = default;
  cPeptideHit(const cPeptide& peptide, double score) : mPeptide(peptide), mScore(score) {}

  const cPeptide& GetPeptide() const { return mPeptide; }
  void SetPeptide(const cPeptide& peptide) { mPeptide = peptide; }
  double GetScore() const { return mScore; }
  void SetScore(double score) { mScore = score; }
  const std::string& GetSequence() const { return mSequence; }
  void SetSequence(std::string sequence) { mSequence = std::move(sequence); }

  // sequence := the residue texts joined in order (one per residue, each with its variable
  // modification label, as the modified-variant scoring gives them).
  void BuildSequence(const std::vector<std::string>& residueTexts);
  // Rewrites the sequence left to right: a group opening with '(' is copied up to and including
  // its ')'; every other character is copied and followed by its fixed-modification label
  // (fixedModificationLabel, empty for letters without one).
  void AddFixedModificationLabels();

 private:
  cPeptide mPeptide;
  double mScore = 0.0;
  std::string mSequence;
};

// Three-way order by ascending score (-1, 0, 1).
int ComparePeptideHitsByScore(const cPeptideHit& a, const cPeptideHit& b);
