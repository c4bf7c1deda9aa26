#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/array.h"
#include "massspec/peptide.h"

class cQuerySpectrum;
class spectrometrySettings;

// One matched peptide of a protein: the peptide, the number of matches recorded for it and the
// spectra recorded with them (fewer than the count when some matches came without a spectrum).
class cPeptideMatch {
 public:
  cPeptideMatch() = default;
  cPeptideMatch(std::uint64_t begin, std::uint64_t end) : mPeptide(begin, end) {}
  explicit cPeptideMatch(const cPeptide& peptide) : mPeptide(peptide) {}

  const cPeptide& GetPeptide() const { return mPeptide; }
  void IncrementCount() { ++mCount; }
  void SetCount(int count) { mCount = count; }
  int GetCount() const { return mCount; }
  // Not owned: the spectra belong to the search job's query set.
  QEL::cArray<cQuerySpectrum*>& GetSpectra() { return mSpectra; }
  const QEL::cArray<cQuerySpectrum*>& GetSpectra() const { return mSpectra; }

 private:
  cPeptide mPeptide;
  int mCount = 0;
  QEL::cArray<cQuerySpectrum*> mSpectra;
};

// A protein of the database: an accession and an inclusive range of residueBuffer (end =
// start - 1 for an empty protein), the peptides the digestion produced from it and the peptides
// that spectra matched, with the coverage they give.
//
// Records live in the arrays of proteinArrays, in file order. Not synchronised: mapping, scoring
// and reporting run on the main thread.
class cProtein {
 public:
  cProtein() = default;
  // Copies are deep: accession, numbers, peptides (each mass recomputed) and matches (the
  // spectrum pointers are copied, not the spectra).
  cProtein(const cProtein& other) = default;
  cProtein& operator=(const cProtein& other) = default;
  cProtein(cProtein&&) noexcept = default;
  cProtein& operator=(cProtein&&) noexcept = default;

  std::uint32_t GetIndex() const { return mIndex; }
  void SetIndex(std::uint32_t index) { mIndex = index; }
  const std::string& GetName() const { return mAccession; }
  void SetName(std::string accession) { mAccession = std::move(accession); }
  std::uint64_t GetStart() const { return mStart; }
  void SetStart(std::uint64_t start) { mStart = start; }
  std::uint64_t GetEnd() const { return mEnd; }
  void SetEnd(std::uint64_t end) { mEnd = end; }
  // end - start + 1.
  std::int32_t GetLength() const { return static_cast<std::int32_t>(mEnd - mStart + 1); }
  // Percentage of residues covered by matched peptides, 0 to 100.
  float GetCoverage() const { return mCoverage; }
  void SetCoverage(float coverage) { mCoverage = coverage; }
  std::uint32_t GetMatchCount() const { return mMatchCount; }
  void SetMatchCount(std::uint32_t count) { mMatchCount = count; }
  bool IsCollected() const { return mCollected; }
  void SetCollected(bool collected) { mCollected = collected; }

  // The digested peptides, in digestion order (filled only when the source records them).
  QEL::cArray<cPeptide>& GetPeptides() { return mPeptides; }
  const QEL::cArray<cPeptide>& GetPeptides() const { return mPeptides; }
  // The matched peptides, most spectra first.
  QEL::cArray<cPeptideMatch>& GetMatches() { return mMatches; }
  const QEL::cArray<cPeptideMatch>& GetMatches() const { return mMatches; }

  // Amortised constant time: one long protein gives millions of peptides.
  void AddPeptide(const cPeptide& peptide) {
    mPeptides.Grow(mPeptides.Count() + 1);
    mPeptides.PushBack(peptide);
  }
  // Index of the first match entry with the same range, or -1.
  int FindMatch(const cPeptide& peptide) const;
  // Records one match of the peptide (with the spectrum, when given) and re-sorts the entries.
  void AddMatch(const cPeptide& peptide, cQuerySpectrum* spectrum);
  void ComputeCoverage();
  // Recomputes the coverage and tells whether the protein passes acceptance rule `kind` (0 to 4)
  // with n and a compared unsigned; any other kind never accepts.
  bool IsAccepted(int kind, std::uint32_t n, std::uint32_t a, float minCoverage);

  // Appends the residues to the text (the HTML report's last piece): a blank before every
  // groupSize-th residue and "<br>" before every lineSize-th one (counted from the protein
  // start, never before the first; 0 turns either off), and with highlight the runs covered by
  // matched peptides wrapped in a highlight span. Residues are written HTML-escaped (they are
  // the FASTA file's bytes as read).
  void WriteCoverageHtml(std::string& html, std::uint32_t groupSize, std::uint32_t lineSize,
                         bool highlight) const;
  void PrintSequence(std::ostream& out) const;

 private:
  // One flag per residue of the protein: covered by a matched peptide.
  std::string CoverageMask() const;

  std::uint32_t mIndex = 0;
  std::string mAccession;
  std::uint64_t mStart = 0;
  std::uint64_t mEnd = 0;
  float mCoverage = 0.0f;
  std::uint32_t mMatchCount = 0;
  bool mCollected = false;
  QEL::cArray<cPeptide> mPeptides;
  QEL::cArray<cPeptideMatch> mMatches;
};

// Appends text to an HTML text with the markup characters written as entities (& < > " ' as
// &amp; &lt; &gt; &quot; &#39;), so data from the input files cannot inject markup.
void AppendHtmlEscaped(std::string& html, std::string_view text);

// Maps one hit's peptide to its protein among the job's proteinsCount proteins: records the
// match (without spectrum) and appends the protein to the collected list once, when it passes
// IsAccepted with the job's xproteinScore, xlimit, 0 and xcoverage. A peptide that lies in no
// protein changes nothing.
void MapPeptideToProtein(const spectrometrySettings& job, cProtein* proteins,
                         const cPeptide& peptide, QEL::cArray<cProtein*>& collected);
// The protein's part of MapPeptideToProtein, its protein found: records the match and tells
// whether the protein is to be listed now (not collected yet and passing the preliminary
// acceptance; its collected flag is then set). Touches only that protein.
bool RecordMappedMatch(const spectrometrySettings& job, cProtein& protein, const cPeptide& peptide);

// Three-way orders (-1, 0, 1) for the reports: more spectra first, larger coverage first, more
// match entries first. Callers sort with a stable sort so equal keys keep their order.
int ComparePeptideMatchesBySpectra(const cPeptideMatch& a, const cPeptideMatch& b);
int CompareProteinsByCoverage(const cProtein* a, const cProtein* b);
int CompareProteinsByMatchedPeptides(const cProtein* a, const cProtein* b);
