#pragma once

// The query set of one search job: every query spectrum loaded from the MGF text, arranged in
// groups of V slots (the base spectrum first, then one slot per modification combination),
// with the variants created on demand and handed to the query workers pass by pass.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "massspec/modification.h"
#include "massspec/peptide_hit.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"

// The distance computations spent on one query.
class cQueryCounter {
 public:
  void Reset() { mCount = 0; }
  std::int32_t GetCount() const { return mCount; }
  void SetCount(std::int32_t count) { mCount = count; }
  void Increment() { ++mCount; }

 private:
  std::int32_t mCount = 0;
};

// The records a load read but did not turn into queries, by reason. Kept per load (not
// process-wide) so that loads of parts of a text can be summed.
struct cMgfSkips {
  int noPositiveCharge = 0;
  int negativeCharge = 0;
  int noPositivePepMass = 0;
  int nonFinitePrecursor = 0;
  int tooFewPeaks = 0;  // fewer than `minPeaks`, or fewer than 2, after peak selection
  int noEndIons = 0;

  // Counts a record by its outcome; accepted and validation-skipped records are not counted
  // (the validation rule is the user's own selection).
  void Count(eRecordOutcome outcome);
  int Total() const {
    return noPositiveCharge + negativeCharge + noPositivePepMass + nonFinitePrecursor +
           tooFewPeaks + noEndIons;
  }
  cMgfSkips& operator+=(const cMgfSkips& other);
};

// One line naming how many records were skipped and why, the reasons with a count only, e.g.
// "Skipped 3 MGF records: 2 without a positive charge, 1 with fewer than 10 peaks after peak
// selection."; minPeaks is the setting (a spectrum needs at least 2 peaks whatever it says).
std::string DescribeMgfSkips(const cMgfSkips& skipped, int minPeaks);

struct cMgfLoadResult {
  int slots = 0;  // slots of the query set after the load
  cMgfSkips skipped;
  // The loaded spectra whose CHARGE named several charges (searched at the first), and the
  // title of the first of them.
  int severalCharges = 0;
  std::string firstWithSeveralCharges;
};

// The warning line of a load with spectra of several charges, naming the first and how many;
// empty when there are none.
std::string SeveralChargesWarning(const cMgfLoadResult& loaded);

// Slot layout: slot i x V holds base spectrum i; slot i x V + k (k = 1 .. V - 1) the variant of
// combination k - 1, empty until Get fills it. The driver sets V to the number of combinations
// plus 1, or to 1 under `programMode` 8, where each base spectrum is reused for every
// combination pass (its index starts at (combinations + 1) x slot and grows by 1 per pass).
// Elsewhere a spectrum's index is its slot number.
//
// Not synchronised. Loading, variant preparation and TakeAllPending run on the driver's thread;
// during a parallel phase each worker writes only the spectrum it took, and Get is called by
// workers only for slots already filled (the base slot of a group), which only reads.
class cQuerySet {
 public:
  cQuerySet() = default;
  cQuerySet(const cQuerySet&) = delete;
  cQuerySet& operator=(const cQuerySet&) = delete;
  ~cQuerySet() { Clear(); }

  // Reads every MGF record of the text (lines ended by '\n', '\r' already replaced) with
  // normalised intensities, prepares it (cQuerySpectrum::PrepareLoaded with the label) and
  // appends each accepted one in state 1, followed by V - 1 empty slots. Stops once `limit`
  // groups are loaded when limit is at least 1. Returns the number of slots and the records
  // skipped on the way.
  cMgfLoadResult LoadMgf(std::string_view text, const spectrometrySettings& settings,
                         const QEL::cArray<cModificationTable>& combinations, int label,
                         int limit);

  // Appends a slot holding a copy of the spectrum, or an empty slot for null.
  void Append(const cQuerySpectrum* spectrum);
  // The spectrum of a slot (below Count()); an empty slot is filled first with a copy of its
  // group's base spectrum (index := slot, no hits, state 6).
  cQuerySpectrum* Get(std::uint32_t slot);
  // The spectrum of a slot, or null for an empty one; never fills.
  const cQuerySpectrum* Peek(std::uint32_t slot) const { return mSlots[slot].get(); }

  // The number of slots, or with pendingOnly the number of filled slots in state 1 or 2.
  int Count(bool pendingOnly = false) const;
  int CountPending() const;
  // The spectra (groups of V slots, a trailing incomplete group left out) none of whose filled
  // slots is pending.
  int CountSpectraDone() const;

  void SetVariantsPerSpectrum(int variants) { mVariants = variants; }
  int GetVariantsPerSpectrum() const { return mVariants; }
  // {slots / V, slots mod V}.
  std::pair<int, int> GetSpectraCount() const;

  // The first pending spectrum (state 1 becomes 3, 2 becomes 4) from the cursor on, wrapping
  // around; the cursor then moves one slot on from where the scan started. Null (cursor kept)
  // when nothing is pending.
  cQuerySpectrum* NextPending();
  // Takes every pending spectrum in slot order into out (room for Count() pointers) in one scan
  // and returns their number; the cursor ends where as many NextPending calls from 0 leave it.
  int TakeAllPending(cQuerySpectrum** out);

  // Prepares pass r (1 .. combinations) of every group: the variant slot r of the group, made
  // afresh from a copy of the base spectrum (a slot prepared before keeps only its hits), or
  // under `programMode` 8 the group's one slot with its index advanced and its hits dropped, in
  // state 2, as the variant of combination r - 1.
  void PrepareVariants(const spectrometrySettings& settings,
                       const QEL::cArray<cModificationTable>& combinations, int label, int pass);

  // Deletes every spectrum (tens of thousands of spectra with their peaks and hits, freed on
  // every core) and empties the slot list.
  void Clear();

  // Not used by the search: cursor := i when i is below the slot count (returns whether set);
  // cursor := 0 when the set is not empty; every filled slot gets the state.
  bool SetCursor(int i);
  void ResetCursor();
  void SetAllStates(int state);

 private:
  int mCursor = 0;
  std::vector<std::unique_ptr<cQuerySpectrum>> mSlots;  // null: empty slot
  int mVariants = 1;
};

// Parses a ';'-separated list of numbers (a modifier weight list of the settings) into list,
// which is emptied first: each item converted with strtod and narrowed to f32; an empty item
// between two ';' gives 0, a trailing ';' adds nothing.
void ParseFloatList(std::string_view text, std::vector<float>& list);
