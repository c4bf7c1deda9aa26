#pragma once

// Peaks and query spectra: one measured MS/MS spectrum read from an MGF record, prepared for the
// search (filters, peak selection, precursor [M+H]+) and exported as a descriptor object.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "foundation/descriptor.h"
#include "massspec/peptide_hit.h"

class spectrometrySettings;
class cModificationTable;
class cPeptide;
class cProtein;
namespace QEL::Index {
class iDistance;
}

// Peak labels outside the ion-series labels of theoretical spectra (kIonLabel*): a peak just read
// from MGF, and a measured peak of a loaded query spectrum. A shifted copy made for modification
// combination k (from 0) carries k.
inline constexpr int kReadPeakLabel = 0;
inline constexpr int kMeasuredPeakLabel = -1;
// Peak marks: set once the peak was reported as matching an ion, and by the HTML report.
inline constexpr int kPeakMarkReported = 1;
inline constexpr int kPeakMarkHtml = 2;

// A peak: m/z in daltons (singly charged mass for theoretical ions of charge 1), intensity (0 to
// 100 after normalisation, 1.0 for theoretical ions), label and report mark.
class cPeak {
 public:
  cPeak() = default;
  cPeak(float mass, float intensity, int label = kReadPeakLabel, int mark = 0)
      : mMass(mass), mIntensity(intensity), mLabel(label), mMark(mark) {}

  float GetMass() const { return mMass; }
  void SetMass(float mass) { mMass = mass; }
  float GetIntensity() const { return mIntensity; }
  void SetIntensity(float intensity) { mIntensity = intensity; }
  int GetLabel() const { return mLabel; }
  void SetLabel(int label) { mLabel = label; }
  int GetMark() const { return mMark; }
  void SetMark(int mark) { mMark = mark; }

  // Writes the mass, a blank, the intensity and a newline.
  void Print(std::ostream& out) const;

 private:
  float mMass = 0.0f;
  float mIntensity = 0.0f;
  std::int32_t mLabel = 0;
  std::int32_t mMark = 0;
};

// Strict orders for stable sorts (equal keys keep their order).
bool ComparePeaksByMass(const cPeak& a, const cPeak& b);
bool ComparePeaksByIntensityDescending(const cPeak& a, const cPeak& b);

// What became of a record: the preparation's decision (cQuerySpectrum::PrepareLoaded), or a
// record the reader dropped unfinished.
enum class eRecordOutcome {
  kAccepted,
  kValidationSkipped,   // `validationMode` record whose peptide text is "N"
  kNoPositiveCharge,    // CHARGE missing or 0
  kNegativeCharge,      // CHARGE=2- or -2: negative ion mode, which is not searched
  kNoPositivePepMass,   // PEPMASS missing, not a number, or not above 0
  kNonFinitePrecursor,  // charge x PEPMASS gives no finite [M+H]+
  kTooFewPeaks,         // fewer than `minPeaks`, or fewer than 2, peaks after selection
  kNoEndIons,           // cut off by the next BEGIN IONS or the end of the text
};

// A query spectrum: one MGF record or a variant of it for one modification combination.
//
// States: 0 reset, 1 and 2 pending (base spectrum, variant), 3 and 4 taken or final best, 5 a
// clustered member not queried itself, 6 a slot filled on demand, 7 and 8 finished without
// results of its own.
//
// Not synchronised: during the parallel phases each spectrum is handled by one worker at a time,
// and ToDescriptor and the getters only read it.
class cQuerySpectrum {
 public:
  cQuerySpectrum() = default;

  // Back to state 0: every number 0, texts and peaks empty.
  void Reset();

  // Reads the next MGF record of `text` from `cursor` into this spectrum and moves the cursor
  // behind its "END IONS" line; false (cursor at the end) when no complete record remains.
  //
  // Record rules: lines are skipped up to one containing "BEGIN IONS"; the header is the lines
  // that contain '=' (keys "PEPMASS=", "RTINSECONDS=", "PEPTIDE=", "CHARGE=", "TITLE=" matched at
  // the start of a line, others ignored); one empty line after it is skipped; then every line up
  // to one containing "END IONS" is a peak "m/z intensity" (a line that does not start with a
  // number is skipped, a missing intensity is 0). A "BEGIN IONS" before "END IONS" drops the
  // unfinished record and starts over there. The peaks are then sorted by mass (stable) and,
  // when `normalize` is set, scaled to a most intense peak of 100. `unfinished`, when given,
  // grows by one for every record dropped on the way: cut off by a BEGIN IONS, or by the end of
  // the text, before its END IONS.
  //
  // CHARGE: the first number (scanf's "%i"), negative when a '-' follows it ("2-", negative ion
  // mode); a further number in the value ("2+ and 3+", "2+,3+") is not read, see
  // ListsSeveralCharges.
  [[nodiscard]] bool ReadMgfRecord(std::string_view text, std::size_t& cursor, bool normalize,
                                   int* unfinished = nullptr);

  // The start of the first line at or after `from` (a line start) that restarts the reading
  // whatever came before it: a line holding "BEGIN IONS" but neither '=' (a header line) nor
  // "END IONS" (which may end a record instead). Reading from such a line gives the records
  // that reading the whole text gives behind it, so the text can be read in pieces that begin
  // there. text.size() when no such line follows.
  static std::size_t FindMgfRestartLine(std::string_view text, std::size_t from);

  // Prepares a freshly read record for the search, in this order: the validation skip; the
  // precursor filter and `maxPeakMass` / `minPeakMass`; the peak selection heuristic
  // `peakSelectionHeuristic` (an undefined one ends the process); `minPeaks`; the precursor
  // [M+H]+ and every label := label; the mass limits again. Anything but kAccepted means the
  // record must not become a query.
  eRecordOutcome PrepareLoaded(const spectrometrySettings& settings, int label);
  // Whether PrepareLoaded knows the `peakSelectionHeuristic` value (0, 1, 2).
  static bool IsPeakSelectionHeuristic(int heuristic) { return heuristic >= 0 && heuristic <= 2; }

  // charge x PEPMASS - (charge - 1) x 1.007825, all in f32.
  float ComputePrecursorMH() const;

  float GetPepMass() const { return mPepMass; }
  float GetRetentionTime() const { return mRetentionTime; }
  int GetCharge() const { return mCharge; }
  // Whether the record's CHARGE named more than one charge; only the first is searched.
  bool ListsSeveralCharges() const { return mSeveralCharges; }
  const std::string& GetTitle() const { return mTitle; }
  // The PEPTIDE value with '+', '-', '.' and digits removed, and as read.
  const std::string& GetPeptide() const { return mPeptide; }
  const std::string& GetRawPeptide() const { return mRawPeptide; }

  // The [M+H]+ used for the search; in a variant, less the masses of its modifications.
  float GetPrecursorMH() const { return mPrecursorMH; }
  void SetPrecursorMH(float mh) { mPrecursorMH = mh; }
  // Slot number in the query set.
  int GetIndex() const { return mIndex; }
  void SetIndex(int index) { mIndex = index; }
  int GetState() const { return mState; }
  void SetState(int state) { mState = state; }
  float GetReportScore() const { return mReportScore; }
  void SetReportScore(float score) { mReportScore = score; }

  std::size_t GetPeakCount() const { return mPeaks.size(); }
  cPeak GetPeak(std::size_t i) const { return mPeaks[i]; }
  const std::vector<cPeak>& GetPeaks() const { return mPeaks; }
  // For building spectra directly; keep the masses ascending for the filters and the search.
  std::vector<cPeak>& MutablePeaks() { return mPeaks; }

  // Filters; they expect ascending masses. A peak exactly at a limit stays.
  void RemovePeaksAbovePrecursor();
  std::size_t RemovePeaksAbove(float limit);
  std::size_t RemovePeaksBelow(float limit);

  // Peak selection. KeepMostIntense keeps the n most intense peaks in mass order (nothing changes
  // with at most n peaks). SelectPeaksInWindows keeps the `perWindow` most intense peaks of each
  // window [i x width, (i + 1) x width) in mass order; nothing happens for width <= 0.
  void KeepMostIntense(std::uint32_t n);
  void SelectPeaksInWindows(int perWindow, float width);
  // Scales the intensities to a most intense peak of 100 (f32); all-zero intensities stay 0.
  void NormalizeIntensities();
  void SortPeaksByMass();

  void SetPeakLabels(int label);
  void ClearPeakMarks();

  // Turns a copy of a base spectrum into the variant of combination k: labels := label; unless
  // `programMode` is 8, a copy of every peak shifted by minus each peak shift of the combination;
  // the precursor less the masses of the combination's modifications; sorted by mass and cut to
  // the mass limits.
  void PrepareVariant(const spectrometrySettings& settings,
                      const QEL::cArray<cModificationTable>& combinations, int label,
                      std::uint32_t k);
  // Appends, for every peak present now that carries `label` from the first peak on, a copy
  // shifted by delta with label k, kept when its mass is above 0. Ends the process for a
  // spectrum without peaks.
  void GenerateModification(int label, int k, float delta);

  // Writes id and the spectrum payload (masses, intensities, precursor [M+H]+).
  void ToDescriptor(QEL::Index::cDescriptorObject& object, std::int32_t id) const;

  // Hit lists (peptide_hit.cpp): the current candidates, ascending by score and at most
  // `bestPeptides` long, and a saved copy of the best list with the index and precursor it was
  // found with.
  //
  // Inserts at the hit's score position (before greater scores, at the equal score a bisection
  // meets first) unless the list is full and the score is not smaller than the last, or a listed
  // hit has the same range in the same protein (proteins: `proteinsCount` records). Returns the
  // position the hit was listed at, -1 when it was not listed.
  std::ptrdiff_t InsertHit(const spectrometrySettings& settings, const cPeptideHit& hit,
                           const cProtein* proteins);
  // Index of the first hit with the same residue sequence, -1 when none.
  int FindHit(const cPeptide& peptide) const;
  // Saves the hits when there are some and the saved list is empty or worse at its first hit.
  void SaveBest();
  // Hits := the saved list (then emptied), with its index and precursor; state 3 or 4 with hits,
  // 7 or 8 without, by whether the index is a multiple of variantsPerSpectrum.
  void RestoreBest(int variantsPerSpectrum);
  // Appends every hit of other whose distance (this spectrum, hit's peptide) is at most the
  // threshold, with that score, then sorts the hits by score (stable).
  void RescoreHits(const cQuerySpectrum& other, QEL::Index::iDistance& distance, float threshold);
  std::vector<cPeptideHit>& Hits() { return mHits; }
  const std::vector<cPeptideHit>& Hits() const { return mHits; }
  const std::vector<cPeptideHit>& BestHits() const { return mBestHits; }
  int GetBestIndex() const { return mBestIndex; }
  float GetBestPrecursorMH() const { return mBestPrecursorMH; }

  // Report helpers; masses and tolerances in daltons, |peak mass - mass| <= tolerance.
  // FindPeak: the first peak within tolerance that a bisection meets (not the nearest), -1 when
  // none.
  int FindPeak(double mass, double tolerance) const;
  // The labels of every peak within tolerance (the bisection's peak, then the lower neighbours,
  // then the upper ones); marks each of them kPeakMarkReported.
  void CollectPeakLabelsNear(std::vector<int>& labels, double mass, double tolerance);
  // Whether the peptide text spells exactly the residues of the peptide, or of residueBuffer
  // [begin .. end] (inclusive).
  bool IsKnownPeptide(const cPeptide& peptide) const;
  bool IsKnownPeptideRange(std::uint64_t begin, std::uint64_t end) const;
  // Appends the peptide text to a text (the HTML report's last piece).
  void AppendPeptideText(std::string& text) const;

 private:
  enum class eRecordEnd { kComplete, kRestart, kEndOfText };
  eRecordEnd ReadRecordBody(std::string_view text, std::size_t& cursor);
  void ReadHeaderLine(std::string_view line);

  float mPepMass = 0.0f;
  float mRetentionTime = 0.0f;
  float mPrecursorMH = 0.0f;
  int mCharge = 0;
  bool mSeveralCharges = false;
  std::string mTitle;
  int mIndex = 0;
  std::string mPeptide;
  std::string mRawPeptide;
  std::vector<cPeak> mPeaks;
  int mState = 0;
  float mReportScore = 0.0f;
  std::vector<cPeptideHit> mHits;
  std::vector<cPeptideHit> mBestHits;
  int mBestIndex = 0;
  float mBestPrecursorMH = 0.0f;
};

// Orders query spectra by report score, ascending (for stable sorts).
bool CompareQuerySpectraByScore(const cQuerySpectrum* a, const cQuerySpectrum* b);
