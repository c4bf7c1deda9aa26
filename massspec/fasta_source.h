#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/descriptor.h"
#include "massspec/protein.h"

class spectrometrySettings;

// The protein arrays of the run: array 0 is loaded from the FASTA file, a second one (with the
// `gwt` setting) is a copy of it. Each holds proteinsCount records in file order. Owned here for
// the whole run; FreeProteinDatabase releases them with the residue buffer.
extern std::vector<std::vector<cProtein>> proteinArrays;

// Releases residueBuffer and proteinArrays (the close step).
void FreeProteinDatabase();

// Whether a peptide may end at residue p of a protein whose next protein starts at limit: the
// last residue of a protein always may; otherwise the enzyme rule (0 to 10) on the residue at p
// and the one after it decides. Any other enzyme value never cleaves inside a protein.
bool IsCleavageSite(const char* residues, std::uint64_t p, std::uint64_t limit, int enzyme);

// The FASTA database as a stream of peptide objects.
//
// Load reads the file into residueBuffer and proteinArrays; each pass (the fresh state after
// Load, or a Rewind) then hands out the digested peptides one GetNext at a time, numbered 0, 1,
// 2 ... in generation order: per cleavage site from the most missed cleavages to none, each
// peptide that starts at its protein's initial 'M' followed (with afterFirstMethionineInProtein)
// by the same peptide without it. Peptides outside the mass and length limits, or spanning a
// residue other than 'A' to 'Z' without 'J' and 'X', use no id. The digestion is resumable and
// builds no list: only the cleavage sites of the current protein are kept.
//
// Not synchronised: one thread pulls peptides at a time.
class cFastaSource : public QEL::Index::iDescriptorObjectSource {
 public:
  cFastaSource() = default;

  // Loads the file named by fastaSrc (opened read-only) and stands before the first peptide.
  // Sets proteinsCount. A file that cannot be opened, or that holds no protein header, ends the
  // process with exit code 1. A progress line is printed every progressStep proteins digested
  // (0: never).
  void Load(spectrometrySettings* settings, std::uint32_t progressStep);
  // The same from a stream that can be read twice (seekable); fastaSrc only names it in the
  // messages.
  void Load(spectrometrySettings* settings, std::istream& in, std::uint32_t progressStep);

  // The protein array whose records receive their indexes (set here, each its position) and,
  // with recordPeptides, the peptides handed out. Must be called before the first GetNext.
  void SetProteins(cProtein* proteins, bool recordPeptides);

  // Records into proteins[i] (an array of the loaded proteins) the peptides a pass digesting
  // with the settings would record into it, in the same order, for every i of the list (each
  // once), on every core. A protein that shares its start with the next one is empty: it gets
  // none. Leaves this source as it stands.
  void DigestProteins(const std::vector<std::uint32_t>& indexes,
                      const spectrometrySettings& settings, cProtein* proteins) const;

  // Fills the object with the next peptide: 16-byte payload {begin, end}, id = the running
  // number. When none is left, the object has id -1 and size 0 and mEndOfSource is set.
  void GetNext(QEL::Index::cDescriptorObject* object) override;

  // Starts a new pass from the first protein with ids from 0, taking the digestion limits from
  // the given record. A pending methionine copy of the previous pass is dropped.
  void Rewind(spectrometrySettings* settings);

  // Right after Load or Rewind: the whole pass at once, as GetNext would hand it out to the end
  // (peptides recorded in their proteins, progress lines, GetNextId the count, mEndOfSource
  // set), digested on every core. A pass restarts at every protein, so ranges of proteins are
  // digested apart, each range recording into its own proteins.
  void HandOutAll();

  // Fills pivots with count pivots drawn from the next pivotsSampleSize peptides and leaves the
  // source rewound with the settings (massspec/pivot_sampling.h has the rules). Returns the seed
  // of the draw (the calendar second), none when count is 0 and nothing is drawn.
  std::optional<std::int32_t> SamplePivots(spectrometrySettings* settings, std::uint32_t count,
                                           std::vector<QEL::Index::cDescriptorObject>& pivots);

  // Number of peptides handed out in this pass (the id of the next one).
  std::uint32_t GetNextId() const { return mNextId; }
  // Number of proteins entered so far; the current protein is the one before.
  std::uint32_t GetProteinCursor() const { return mEntered; }
  // Residue offset the digestion has reached.
  std::uint64_t GetPosition() const { return mPosition; }
  spectrometrySettings* GetSettings() const { return mSettings; }
  const char* GetResidues() const { return mResidues; }
  std::uint64_t GetResidueCount() const { return mTotal; }
  std::uint32_t GetProteinCount() const { return mProteinCount; }
  // Residue offset of each protein's first residue, in load order.
  const std::vector<std::uint64_t>& GetProteinStarts() const { return *mProteinStarts; }

 private:
  // The settings the digestion reads, loaded once per GetNext call.
  struct cLimits {
    int enzyme = 0;
    int missedCleavageSites = 0;
    double minMass = 0.0;
    double maxMass = 0.0;
    std::uint32_t minLength = 0;
    std::uint32_t maxLength = 0;
    // The longest peptide that can pass: maxLength, or fewer residues when even the lightest
    // residue would carry that many above maxMass.
    std::uint64_t longest = 0;
    bool afterFirstMethionine = false;
  };

  cLimits ReadLimits() const;
  // The digestion step: the next peptide within the limits and without disallowed residues, or
  // false at the end of the residues.
  bool NextPeptide(const cLimits& limits, std::uint64_t& begin, std::uint64_t& end,
                   double& mass);
  void EnterProteins(const cLimits& limits);
  void AddSite(std::uint64_t p);
  // The first residue of the peptide ending at a site with `missed` cleavages skipped (missed ==
  // mSiteTotal: the protein start); missed must be kept in the ring or be mSiteTotal.
  std::uint64_t StartFor(std::uint64_t missed) const;
  // The largest count of missed cleavages, at most `missed`, that the current protein has sites
  // for and that gives a peptide ending at p no longer than limits.longest; -1 when none does.
  // Found by bisection: peptides shorten as fewer cleavages are missed.
  std::int64_t MostMissedCandidate(std::int64_t missed, std::uint64_t p,
                                   const cLimits& limits) const;
  // Takes the residue terms from the fixed-modification tables (at Load and Rewind: the tables
  // are filled before the database is loaded and do not change afterwards).
  void PrepareResidueTerms();
  // Runs this copy of a source over the residues [begin, end), begin a protein start, to their
  // end without printing progress: what the whole pass does there.
  void PassRange(std::uint64_t begin, std::uint64_t end);
  // Writes the peptide into the object with the next id and records it when asked.
  void HandOut(QEL::Index::cDescriptorObject* object, std::uint64_t begin, std::uint64_t end,
               double mass);

  spectrometrySettings* mSettings = nullptr;  // not owned
  const char* mResidues = nullptr;            // not owned: residueBuffer
  cProtein* mProteins = nullptr;              // not owned: an array of proteinArrays
  bool mRecordPeptides = false;
  std::uint32_t mEntered = 0;
  std::uint32_t mNextId = 0;
  std::uint64_t mPosition = 0;
  std::uint64_t mTotal = 0;
  std::uint32_t mProteinCount = 0;
  // Start offset of each protein, in load order (what the digestion steps on); shared with the
  // copies that digest parts of the database.
  std::shared_ptr<const std::vector<std::uint64_t>> mProteinStarts =
      std::make_shared<const std::vector<std::uint64_t>>();
  std::uint32_t mProgressStep = 0;
  // Per byte: the residue term widened to double (ResidueTerm), NaN for a disallowed residue.
  double mTerms[256] = {};
  // The smallest term of an allowed residue.
  double mLightestTerm = 0.0;
  // Start offset of the next protein (mTotal for the last one).
  std::uint64_t mLimit = 0;

  // The last cleavage sites of the current protein: site i (counted from the protein start) is
  // at mSites[i % mSites.size()] once the ring is full. The ring keeps missedCleavageSites + 1
  // sites, all that a peptide can span, and never more than a peptide within the length limit
  // can span.
  std::vector<std::uint64_t> mSites;
  std::uint64_t mSiteTotal = 0;
  std::size_t mSiteKeep = 1;

  // A site is being expanded: the next call continues at mPosition with mCountdown - 1.
  bool mInCountdown = false;
  int mCountdown = 0;

  // The last peptide handed out, waiting to be handed out again without its initial 'M'.
  bool mPendingMethionine = false;
  std::uint64_t mPendingBegin = 0;
  std::uint64_t mPendingEnd = 0;
};
