#pragma once

// TriGen: the search for a similarity-preserving modifier under which a sampled distance
// satisfies the triangle inequality (TriGen mode), the Ptolemaic inequality (QuadGen mode) or
// both (TriQuadGen mode) up to a tolerated share of violations, choosing among the modifiers
// that do the one with the lowest intrinsic dimensionality or ball-overlap factor.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "distances/histogram.h"
#include "distances/modified_distance.h"
#include "distances/sp_modifier.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"

namespace QEL::Index::TriGen {

// The search context: the sample, its lazily filled distance matrix with the distribution
// modifier, each object's nearest distances, and the sampled triplets and quadruples, all fixed
// at construction (fixed seeds 17, 13 and 23), so repeated Run calls see the same samples and
// reuse every raw distance already computed.
//
// Single-threaded: one thread constructs the object and calls Run. The construction computes
// the sample's raw distances on every core, on clones of the distance.
class cTriGen {
 public:
  enum eMode : std::int32_t { kTriGen = 0, kQuadGen = 1, kTriQuadGen = 2 };

  struct cTriplet {
    std::uint32_t index[3];
  };
  struct cQuadruple {
    std::uint32_t index[4];
  };

  // Samples min(sampleSize, source.size()) objects (with a warning when the source is smaller),
  // builds the histogram of their raw distances and the distribution modifier (weightFunction 0
  // to 3), the k nearest distances of every sampled object, and min(tripletCount, S x S)
  // triplets (modes 0 and 2; the first (int)(count x anomalousFraction) of them built on the
  // closest pairs) and quadruples (modes 1 and 2). Other modes behave as mode 2. Prints its
  // progress to standard output.
  //
  // The source objects, the distance and the bases must outlive the object; the bases are
  // written (their weights) by Run, never owned.
  cTriGen(std::int32_t mode, const std::vector<cDescriptorObject>& source,
          std::uint32_t sampleSize, std::uint32_t tripletCount, std::uint32_t k,
          double anomalousFraction, std::int32_t weightFunction, iDistance* distance,
          const std::vector<cSPModifier*>& bases, std::FILE* log);
  cTriGen(const cTriGen&) = delete;
  cTriGen& operator=(const cTriGen&) = delete;

  // Tries every base: its weight is searched, by doubling and bisection in 24 steps, for the
  // error to stay within *tolerance (T-error, Q-error, or the larger of both by mode; weighted
  // selects the weighted T-error); of the bases that reach it, the one of lowest efficiency
  // (the ball-overlap factor over bofK ranks when useBOF is set, else the intrinsic
  // dimensionality) wins. Returns the winning base with its weight set (*baseIndex its
  // position, *idim and *bof its figures, *tolerance overwritten with the error reached), or
  // null (*idim and *bof the largest finite double, the rest unchanged). With outDistance, it
  // receives the modified distance base(DD(d(a, b))) of the winner (null when none won). A null
  // log is standard output; verbose writes the progress there. bofK above k counts as k.
  cSPModifier* Run(std::unique_ptr<cModifiedDistance>* outDistance, double* tolerance,
                   std::uint32_t* baseIndex, double* idim, double* bof, std::int32_t weighted,
                   std::int32_t useBOF, std::int32_t bofK, bool verbose);

  // The base whose modified distances the errors and figures below read (Run selects each base
  // in turn); drops the modified entries.
  void SelectBase(cSPModifier* base);

  // Share of the counted triplets whose modified distances violate the triangle inequality
  // (weighted: by 1 - (x + y) / z); triplets with a zero distance are not counted. The largest
  // finite double when none was counted.
  double ComputeTError(std::int32_t weighted);
  // Share of the counted quadruples that violate the Ptolemaic inequality; the largest finite
  // double when none was counted or as soon as the violations exceed count x tolerance.
  double ComputeQError(double tolerance);
  // Mean, variance and intrinsic dimensionality mean^2 / (2 x variance) of the modified
  // distances of pairs random pairs (seed 13). idim is the largest finite double when there is
  // no pair or no variance.
  void ComputeIDim(std::uint32_t pairs, double* mean, double* variance, double* idim);
  // The ball-overlap factor: over the ranks r < bofK, the share of pairs random pairs of
  // distinct objects (seed 23) whose modified distance is within the sum of both objects'
  // modified r-th nearest distances; perRank (bofK entries) receives each rank's share. The
  // largest finite double when no pair can be drawn.
  double ComputeBOF(std::uint32_t pairs, const cSPModifier& modifier, std::int32_t bofK,
                    double* perRank);

  std::uint32_t GetSampleSize() const { return mSampleSize; }
  std::uint32_t GetTripletCount() const { return mTripletCount; }
  std::uint32_t GetK() const { return mK; }
  // The sampled object i (a pointer into the source array).
  const cDescriptorObject* GetSample(std::uint32_t i) const { return mDistanceMatrix.mSample[i]; }
  const std::vector<cTriplet>& GetTriplets() const { return mTriplets; }
  const std::vector<cQuadruple>& GetQuadruples() const { return mQuadruples; }
  // Object i's k smallest raw distances to the other sampled objects, ascending (the largest
  // finite double where it has fewer neighbours).
  const double* GetNearest(std::uint32_t i) const { return mNearest.data() + std::size_t{i} * mK; }
  const cDDModifier& GetDDModifier() const { return mDistanceMatrix.mDDModifier; }
  cDistanceMatrix& GetDistanceMatrix() { return mDistanceMatrix; }

 private:
  bool UsesTriplets() const { return mMode != kQuadGen; }
  bool UsesQuadruples() const { return mMode != kTriGen; }

  void SampleObjects(const std::vector<cDescriptorObject>& source);
  void ComputekNNDistances();
  static void InsertNearest(double* list, std::uint32_t k, double distance);
  void SampleTriplets(bool verbose, double fraction);
  void SampleAnomalousTriplets(std::uint32_t count, std::uint32_t maxTries, bool verbose);
  void SampleRandomTriplets(std::uint32_t first, std::uint32_t count);
  void SampleQuadruples(bool verbose);
  void SampleRandomQuadruples(std::uint32_t first, std::uint32_t count);
  // The error of the current base at its current weight, by mode.
  double ComputeError(double tolerance, std::int32_t weighted);

  std::int32_t mMode = kTriGen;
  cDistanceMatrix mDistanceMatrix;
  // Object i's k nearest raw distances at [i x k, i x k + k).
  std::vector<double> mNearest;
  std::vector<cSPModifier*> mBases;  // not owned
  std::FILE* mLog = nullptr;         // not owned; standard output when null
  std::uint32_t mSampleSize = 0;
  std::uint32_t mK = 0;
  cSPModifier* mCurrentBase = nullptr;  // not owned: one of mBases
  // The requested number of triplets and of quadruples (also the pair count of the figures);
  // the arrays hold fewer when the sample cannot give them (see the .cpp).
  std::uint32_t mTripletCount = 0;
  std::vector<cTriplet> mTriplets;
  std::vector<cQuadruple> mQuadruples;
};

}  // namespace QEL::Index::TriGen
