#pragma once

// The mass-spectrometry distances: a measured spectrum against a peptide (or two peptides, or
// two spectra) by spectral angle, parameterized Hausdorff distance over peak masses, shared
// peaks count or hyperscore, the angle, Hausdorff and hyperscore also with a precursor-mass
// term.
//
// Each compared descriptor object is looked at as a spectrum: a 16-byte peptide reference gets
// its theoretical spectrum generated into storage the distance keeps (no allocation once the
// longest peptide was seen), a spectrum payload is viewed in place. Peak masses are f32 in
// daltons, differences are taken in f64, the fragment tolerance t (`massErrorTolerance`) is in
// daltons.
//
// A distance keeps per-call state: one thread at a time uses an object, parallel users take
// clones (which share only the read-only residue buffer and the read-only power table).

#include <cstdint>
#include <memory>
#include <vector>

#include "distances/sp_modifier.h"
#include "foundation/distance.h"
#include "massspec/settings.h"
#include "massspec/theoretical_spectrum.h"

// Factory ids of the seven distances, in the order of the distance-type settings 0 to 6.
inline constexpr int kParameterizedHausdorffDistanceId = 13;
inline constexpr int kAngleDistanceId = 14;
inline constexpr int kParameterizedHausdorffDistanceWithPrecursorId = 15;
inline constexpr int kAngleDistanceWithPrecursorId = 16;
inline constexpr int kXTandemHyperscoreId = 17;
inline constexpr int kXTandemHyperscoreWithPrecursorId = 18;
inline constexpr int kSharedPeaksCountId = 19;

// The factory id of a distance-type setting (`distanceType`, `secondaryDistanceType`,
// `clusteringDistanceType`): 0 to 6 give 13 to 19; any other value prints
// "No distance selected." and ends the process with exit code 1.
int GetMassSpecDistanceId(int type);

// Common base of the seven distances.
class cMassSpecDistance : public QEL::Index::iDistance {
 public:
  // One side of a comparison: the spectrum's masses (ascending, f32 daltons), its precursor
  // [M+H]+ (f64 daltons) and, for a theoretical spectrum, the descriptor holding the ion labels.
  struct cSide {
    const float* masses = nullptr;
    std::uint32_t count = 0;
    double precursor = 0.0;
    const cTheoreticalSpectrumDescriptor* theoretical = nullptr;  // not owned; null if measured
  };

  ~cMassSpecDistance() override;
  cMassSpecDistance& operator=(const cMassSpecDistance&) = delete;

  // The distance of a and b; ends the process with "Distance is not inicialized." before Init.
  // A comparison in which either spectrum has no peak gives 1.0; no result is negative.
  // A measured spectrum and a peptide give the same value in either order: the peptide's
  // theoretical spectrum is spectrum A, as in ComputeModified, so the indexes rank candidates
  // by the score the reports show (the angle, the shared peaks count and the hyperscores walk
  // the peaks one-sidedly). Two peptides, or two spectra, are compared in the order given.
  double Compute(const QEL::Index::cDescriptorObject& a,
                 const QEL::Index::cDescriptorObject& b) final;

  // The distance of a modified variant of a peptide to b: the peptide's theoretical spectrum,
  // generated as for Compute but with shifts[p] (f32 daltons) added at residue position p (one
  // entry per residue), is the first spectrum, labels intact; its precursor [M+H]+ includes the
  // sum of the shifts. shifts may be null (no modification).
  double ComputeModified(const QEL::Index::cDescriptorObject& peptide, const float* shifts,
                         const QEL::Index::cDescriptorObject& b);

  bool IsCompatible(const QEL::Index::cDescriptorMetadata* metadata) const override;
  bool IsInitialized() const override { return mInitialized; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(QEL::cByteArray* buffer) override { (void)buffer; }
  void SaveParameters(QEL::cByteArray* buffer) const override { (void)buffer; }

  // Keeps a private copy of the settings, the residue buffer the peptide references point into
  // (not owned; it must outlive the distance), a clone of the modifier when the class applies one
  // (the caller keeps its own; may be null) and the weight of the classes with precursor. A
  // second Init replaces everything of the first. Settings that would make the distance divide
  // by zero or read outside its table end the process with a one-line message naming the
  // setting.
  virtual void Init(const spectrometrySettings& settings, const char* residues,
                    const QEL::Index::TriGen::cSPModifier* modifier, float weight) = 0;

  // The residue buffer (the modified-variant scoring swaps it for one computation).
  void SetProteinData(const char* residues) { mResidues = residues; }
  const char* GetProteinData() const { return mResidues; }

  // Taken by a user of the refinement-phase pool, under the pool's lock; the distance itself
  // never reads it.
  bool IsBusy() const { return mBusy; }
  void SetBusy() { mBusy = true; }
  void ClearBusy() { mBusy = false; }

  // Chooses the views of a and b for the next formula: a peptide reference gets its theoretical
  // spectrum of the given ion types generated over residues within [minMass, maxMass] (daltons,
  // inclusive), a spectrum payload is viewed in place.
  void PrepareSpectra(const QEL::Index::cDescriptorObject& a,
                      const QEL::Index::cDescriptorObject& b, int ionTypes, const char* residues,
                      float minMass, float maxMass);
  // Clears the four descriptors; spectrum A and B become null.
  void ClearSpectra();
  // Not busy, not initialised, no residue buffer, no modifier, no settings, spectra cleared.
  void Reset();

  // The views chosen by the last PrepareSpectra; null after ClearSpectra.
  const cSpectrumDescriptor* GetSpectrumA() const { return mSpectrumA; }
  const cSpectrumDescriptor* GetSpectrumB() const { return mSpectrumB; }
  // The ion types a peptide's theoretical spectrum is generated with: `ionTypes` for the angle
  // and Hausdorff classes, 2 (b and y) for the shared peaks count and the hyperscores.
  virtual int GetPeptideIonTypes() const;
  // The private settings copy; null before Init.
  const spectrometrySettings* GetSettings() const { return mSettings.get(); }
  const QEL::Index::TriGen::cSPModifier* GetModifier() const { return mModifier.get(); }

 protected:
  // The settings the formulas read, taken from the private copy at Init.
  struct cParameters {
    int ionTypes = 0;
    float minPeakMass = 0.0f;
    float maxPeakMass = 0.0f;
    float massErrorTolerance = 0.0f;
    int precursorUnits = 0;
    float precursorMassTolerance = 0.0f;
    float pepMaxMass = 0.0f;
    int maxPeptideLength = 0;
    int powPrecision = 0;
    float invertedIndexOfRoot = 0.0f;
    int enabledHPmatch = 0;
  };

  cMassSpecDistance();
  // Copies are refused at run time by the derived classes' copy constructors.
  [[noreturn]] static void RefuseCopy(const char* text);

  // The class formula over the prepared sides.
  virtual double Evaluate(const cSide& a, const cSide& b) const = 0;

  // Takes the settings copy and the residue buffer and marks the object initialised; refuses a
  // negative `minPeakMass`.
  void InitCommon(const spectrometrySettings& settings, const char* residues);
  void SetModifier(const QEL::Index::TriGen::cSPModifier* modifier);
  const cParameters& Parameters() const { return mParameters; }

 private:
  static cSide SideOf(const cSpectrumDescriptor* spectrum);
  const cSpectrumDescriptor* PrepareOne(const QEL::Index::cDescriptorObject& object,
                                        cExperimentalSpectrumDescriptor& view,
                                        cTheoreticalSpectrumDescriptor& theoretical,
                                        int ionTypes, const char* residues, float minMass,
                                        float maxMass);
  void RequireInitialized() const;

  cExperimentalSpectrumDescriptor mExperimentalA;
  cExperimentalSpectrumDescriptor mExperimentalB;
  cTheoreticalSpectrumDescriptor mTheoreticalA;
  cTheoreticalSpectrumDescriptor mTheoreticalB;
  bool mBusy = false;
  bool mInitialized = false;
  const char* mResidues = nullptr;  // not owned: the concatenated protein sequence
  std::unique_ptr<QEL::Index::TriGen::cSPModifier> mModifier;
  std::unique_ptr<spectrometrySettings> mSettings;
  cParameters mParameters;
  const cSpectrumDescriptor* mSpectrumA = nullptr;  // one of the descriptors above
  const cSpectrumDescriptor* mSpectrumB = nullptr;
};

// theta / (pi/2 in f32) with theta = acos(matched / sqrt(nA x nB)); 0.99999997 without a match.
class cAngleDistance : public cMassSpecDistance {
 public:
  cAngleDistance() = default;
  cAngleDistance(const cAngleDistance&);  // refused: "angle copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;
};

// (1 - w) x P / pepMaxMass + w x angle (the angle only for w > 0), P the precursor excess.
class cAngleDistanceWithPrecursor : public cMassSpecDistance {
 public:
  cAngleDistanceWithPrecursor() = default;
  cAngleDistanceWithPrecursor(const cAngleDistanceWithPrecursor&);  // "angle precursor copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;
  float GetWeight() const { return mWeight; }

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;

 private:
  float mWeight = 0.0f;
};

// Shared by the two Hausdorff classes: the cost of a peak whose partner lies d > t daltons away
// is (d - t)^(1/indexOfRoot), from a table sampled every 1/powPrecision Da when powPrecision is
// at least 1 (index truncated, clamped to the table); the norm is maxPeakMass^(1/indexOfRoot).
class cHausdorffCost {
 public:
  // Refuses indexOfRoot 0, maxPeakMass <= 0 and a table too large to index.
  void Init(const spectrometrySettings& settings);
  double Cost(double d, double tolerance) const;
  double GetNorm() const { return mNorm; }
  std::size_t GetTableSize() const { return mTable ? mTable->size() : 0; }

 private:
  std::shared_ptr<const std::vector<double>> mTable;  // read-only, shared by clones
  int mPrecision = 0;
  float mInvertedRoot = 0.0f;
  double mNorm = 0.0;
};

// max of the two directed costs / norm, through the modifier when one is set.
class cParameterizedHausdorffDistance : public cMassSpecDistance {
 public:
  cParameterizedHausdorffDistance() = default;
  cParameterizedHausdorffDistance(const cParameterizedHausdorffDistance&);  // "dhp copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;
  const cHausdorffCost& GetCost() const { return mCost; }

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;

 private:
  cHausdorffCost mCost;
};

// ((1 - w) x P + w x max of the directed costs / norm) / pepMaxMass; no modifier.
class cParameterizedHausdorffDistanceWithPrecursor : public cMassSpecDistance {
 public:
  cParameterizedHausdorffDistanceWithPrecursor() = default;
  cParameterizedHausdorffDistanceWithPrecursor(
      const cParameterizedHausdorffDistanceWithPrecursor&);  // "dhp precursor copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;
  float GetWeight() const { return mWeight; }

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;

 private:
  cHausdorffCost mCost;
  float mWeight = 0.0f;
};

// Common part of the shared peaks count and the hyperscores: peptides are generated with b and
// y ions (ion types 2) whatever `ionTypes` says, and the result is normalised by N.
class cBAndYIonDistance : public cMassSpecDistance {
 public:
  int GetPeptideIonTypes() const final { return 2; }
  double GetNormaliser() const { return mNormaliser; }

 protected:
  cBAndYIonDistance() = default;

  double mNormaliser = 0.0;
};

// 1 - matched / N, N = 2 x (maxPeptideLength - 1), clamped to [0, 1].
class cSharedPeaksCount : public cBAndYIonDistance {
 public:
  cSharedPeaksCount() = default;
  cSharedPeaksCount(const cSharedPeaksCount&);  // refused: "hyperscore copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;
};

// 1 - (log10 ny! + log10 nb!) / N over the matched b and y ions, N = 2 x log10((L - 1)!) for
// L = maxPeptideLength, clamped to [0, 1]. Two measured spectra cannot be compared: "Spectral
// library search is not supported.", exit code 1.
class cXTandemHyperscore : public cBAndYIonDistance {
 public:
  cXTandemHyperscore() = default;
  cXTandemHyperscore(const cXTandemHyperscore&);  // refused: "hyperscore copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;
};

// (1 - w) x P / pepMaxMass + w x hyperscore distance (for w > 0).
class cXTandemHyperscoreWithPrecursor : public cBAndYIonDistance {
 public:
  cXTandemHyperscoreWithPrecursor() = default;
  cXTandemHyperscoreWithPrecursor(const cXTandemHyperscoreWithPrecursor&);  // "hyperscore copy"
  void Init(const spectrometrySettings& settings, const char* residues,
            const QEL::Index::TriGen::cSPModifier* modifier, float weight) override;
  std::unique_ptr<QEL::Index::iDistance> Clone() const override;
  float GetWeight() const { return mWeight; }

 protected:
  double Evaluate(const cSide& a, const cSide& b) const override;

 private:
  float mWeight = 0.0f;
};

// log10(n!) with 0! = 1! = 1: the f64 product 2 x ... x n up to 170!, lgamma beyond (where the
// product leaves the f64 range).
double Log10Factorial(std::uint32_t n);
