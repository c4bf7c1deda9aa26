/*
 * Searches, for each candidate modifier, a weight at which sampled triplets or quadruples of
 * modified distances violate the triangle or Ptolemaic inequality no more than a tolerance allows,
 * then picks the candidate with the lowest intrinsic dimensionality or ball overlap. The
 * constructor prepares in a fixed order: it samples objects, builds the distribution modifier,
 * fills the nearest-neighbour lists and draws triplets and quadruples. Run then varies one base's
 * weight at a time and resets the shared distance matrix before measuring again, because the error
 * and efficiency methods read modified distances from it. Fixed seeds make repeated runs draw the
 * same indices.
 */
#include "distances/trigen.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <utility>

#include "foundation/random.h"

namespace QEL::Index::TriGen {

namespace {

// Besides an open search bound it marks an error or efficiency that could not be measured. Run
// compares efficiencies with a strict less-than, so a base with this value never wins.
constexpr double kLargest = DBL_MAX;
// The weight search: steps per base.
constexpr int kSearchSteps = 24;
// The random samplers give up after this many draws in a row were refused: the sample then
// has too few objects at positive distances to give what was asked (two objects, or a sample
// of identical objects, would otherwise draw forever).
constexpr std::uint32_t kMaxRefusedDraws = 1000000;

std::uint32_t Draw(cUniformRandomGenerator& random, double span) {
  return static_cast<std::uint32_t>(static_cast<int>(random.GetNext() * span));
}

// x <= y <= z.
void Sort3(double& x, double& y, double& z) {
  if (x > y) std::swap(x, y);
  if (y > z) std::swap(y, z);
  // The second swap can move a smaller value into y: 3, 2, 1 becomes 2, 3, 1, then 2, 1, 3, and
  // this step gives 1, 2, 3.
  if (x > y) std::swap(x, y);
}

const char* ModeName(std::int32_t mode) {
  switch (mode) {
    case cTriGen::kTriGen:
      return "TriGen";
    case cTriGen::kQuadGen:
      return "QuadGen";
    default:
      return "TriQuadGen";
  }
}

bool IsInfinite(double bound) { return bound == kLargest || bound == -kLargest; }

// Calls drawOnce (true when it accepted what it drew) until count draws were accepted, or until
// kMaxRefusedDraws in a row were refused; then a warning says how many of what were sampled.
template <typename DrawOnce>
void DrawUntilAccepted(std::uint32_t count, const char* what, DrawOnce drawOnce) {
  std::uint32_t accepted = 0;
  std::uint32_t refused = 0;
  while (accepted < count && refused < kMaxRefusedDraws) {
    if (drawOnce()) {
      ++accepted;
      refused = 0;
    } else {
      ++refused;
    }
  }
  if (accepted < count) {
    std::printf("\nTriGen warning: only %u of %u %s could be sampled (too few objects at "
                "positive distances)\n",
                accepted, count, what);
  }
}

}  // namespace

// The sample keeps pointers into source, so that vector must outlive this object and must not be
// resized. The distance and the bases remain the caller's and are used again by Run, which also
// writes the bases' weights.
cTriGen::cTriGen(std::int32_t mode, const std::vector<cDescriptorObject>& source,
                 std::uint32_t sampleSize, std::uint32_t tripletCount, std::uint32_t k,
                 double anomalousFraction, std::int32_t weightFunction, iDistance* distance,
                 const std::vector<cSPModifier*>& bases, std::FILE* log)
    // Modes other than 0 and 1 sample what mode 2 samples, as Run treats them.
    : mMode(mode == kTriGen || mode == kQuadGen ? mode : kTriQuadGen) {
  assert(distance != nullptr);
  const auto sourceCount = static_cast<std::uint32_t>(source.size());
  mSampleSize = sampleSize;
  if (sampleSize > sourceCount) {
    std::printf("\nTriGen warning: sample size reduced to %i (which is the size of source dataset)",
                static_cast<int>(sourceCount));
    mSampleSize = sourceCount;
  }
  const std::uint32_t s = mSampleSize;
  mDistanceMatrix.Init(s);
  SampleObjects(source);

  std::printf("[mDistanceMatrix.Init] Started ... \n");
  mDistanceMatrix.mBase = nullptr;
  mDistanceMatrix.mDistance = distance;
  cDistanceHistogram histogram;
  histogram.Init(1000, -1.0);
  // About s ln s pairs, 6907 for 1000 objects; samples of 0 or 1 skip the logarithm, which is not
  // finite at 0.
  const auto pairs = s <= 1 ? 0u : static_cast<std::uint32_t>(static_cast<int>(s * std::log(s)));
  mDistanceMatrix.BuildHistogram(histogram, pairs, /*modified=*/false);
  // The distribution modifier is built from raw distances; ComputeBOF and the distance Run hands
  // out apply it before the base.
  mDistanceMatrix.mDDModifier.Build(histogram, weightFunction);
  histogram.Free();
  std::printf("[mDistanceMatrix.Init] Finish\n");

  mBases = bases;
  mK = k;
  mLog = log;
  mNearest.assign(static_cast<std::size_t>(s) * k, kLargest);

  std::printf("[ComputekNNDistances] Started ... \n");
  ComputekNNDistances();
  std::printf("[ComputekNNDistances] Finish\n");

  // Computed in 64 bits, since s * s can exceed 32. An empty sample gives a count of 0, so nothing
  // is drawn from it.
  mTripletCount = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(tripletCount, static_cast<std::uint64_t>(s) * s));
  if (UsesTriplets()) {
    SampleTriplets(true, anomalousFraction);
  }
  if (UsesQuadruples()) {
    SampleQuadruples(true);
  }
  std::fflush(stdout);
}

// Gives each source object a random key and takes the first mSampleSize objects in key order,
// which yields distinct source positions even where keys collide.
void cTriGen::SampleObjects(const std::vector<cDescriptorObject>& source) {
  const auto sourceCount = static_cast<std::uint32_t>(source.size());
  cUniformRandomGenerator random(17);
  std::vector<int> keys(sourceCount);
  for (int& key : keys) {
    key = static_cast<int>(random.GetNext() * sourceCount);
  }
  std::vector<std::uint32_t> order(sourceCount);
  std::iota(order.begin(), order.end(), 0u);
  // Descending key, ties in source order.
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] > keys[b]; });
  for (std::uint32_t i = 0; i < mSampleSize; ++i) {
    mDistanceMatrix.mSample[i] = &source[order[i]];
  }
}

void cTriGen::ComputekNNDistances() {
  // Every raw distance is read below: compute them on every core first.
  mDistanceMatrix.ComputeAllDistances();
  // InsertNearest indexes list[k - 1] and needs k of at least 1.
  if (mK == 0) {
    return;
  }
  for (std::uint32_t i = 0; i < mSampleSize; ++i) {
    if (i % 200 == 0) {
      std::printf("%i ", static_cast<int>(i));
    }
    double* list = mNearest.data() + static_cast<std::size_t>(i) * mK;
    for (std::uint32_t j = 0; j < mSampleSize; ++j) {
      if (j != i) {
        InsertNearest(list, mK, mDistanceMatrix.GetDistance(i, j));
      }
    }
  }
}

// Keeps the k smallest distances in ascending order: 3 into {1, 4, 6} replaces the 6 and moves
// down to give {1, 3, 4}. A distance equal to the last entry changes nothing.
void cTriGen::InsertNearest(double* list, std::uint32_t k, double distance) {
  if (distance < list[k - 1]) {
    list[k - 1] = distance;
    for (std::uint32_t p = k - 1; p >= 1; --p) {
      if (list[p - 1] > list[p]) {
        std::swap(list[p - 1], list[p]);
      }
    }
  }
}

void cTriGen::SampleTriplets(bool verbose, double fraction) {
  if (verbose) {
    std::printf("Sampling triplets...");
  }
  mTriplets.clear();
  mTriplets.reserve(mTripletCount);
  // The anomalous share is bounded by the triplets asked for and by the pairs of the sample.
  const std::uint64_t pairCount =
      mSampleSize < 2 ? 0 : static_cast<std::uint64_t>(mSampleSize) * (mSampleSize - 1) / 2;
  double wanted = std::floor(mTripletCount * fraction);
  if (!(wanted > 0.0)) {
    wanted = 0.0;  // also a fraction that is not a number
  }
  // With 10 objects, 100 triplets and a fraction of 0.5, 50 are wanted but only 45 pairs exist, so
  // 45 are anomalous and 55 random.
  const auto anomalous = static_cast<std::uint32_t>(
      std::min<double>({wanted, static_cast<double>(mTripletCount), static_cast<double>(pairCount)}));
  // The anomalous triplets go first: SampleRandomTriplets asserts that exactly this many are
  // already in the list.
  SampleAnomalousTriplets(anomalous, 100, verbose);
  SampleRandomTriplets(anomalous, mTripletCount - anomalous);
  if (verbose) {
    std::printf("done\n");
  }
}

// Starts from the closest pairs and looks for a third object that makes the triangle as lopsided
// as possible. A ratio z / (x + y) above 1 violates the triangle inequality; 0.25, 0.25 and 1 give
// 2.
void cTriGen::SampleAnomalousTriplets(std::uint32_t count, std::uint32_t maxTries, bool verbose) {
  if (count == 0) {
    return;
  }
  const std::uint32_t s = mSampleSize;
  const std::uint32_t tries = std::min(s / 2, maxTries);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(static_cast<std::size_t>(s) * (s - 1) / 2);
  for (std::uint32_t e = 0; e < s; ++e) {
    for (std::uint32_t f = e + 1; f < s; ++f) {
      pairs.emplace_back(e, f);
    }
  }
  if (verbose) {
    std::printf("sorting");
  }
  // Descending raw distance, ties in listing order.
  std::stable_sort(pairs.begin(), pairs.end(), [this](const auto& a, const auto& b) {
    return mDistanceMatrix.GetDistance(a.first, a.second) >
           mDistanceMatrix.GetDistance(b.first, b.second);
  });
  if (verbose) {
    std::printf("->fetching...");
  }
  // The closest pairs first, from the end of the list.
  for (std::uint32_t n = 0; n < count; ++n) {
    // SampleTriplets caps count at the number of pairs, so this index cannot wrap.
    const auto [e, f] = pairs[pairs.size() - 1 - n];
    std::uint32_t g = f;
    bool found = false;
    double bestRatio = 0.0;
    std::uint32_t h = f;
    // The scan runs away from the nearer end of the sample, and tries is at most s / 2, so h stays
    // in range: with 10 objects, f = 4 climbs to 9 at most and f = 5 descends to 0.
    const bool up = f < s / 2;
    for (std::uint32_t t = 0; t < tries; ++t) {
      h = up ? h + 1 : h - 1;
      double x = mDistanceMatrix.GetDistance(h, e);
      double y = mDistanceMatrix.GetDistance(h, f);
      double z = mDistanceMatrix.GetDistance(e, f);
      Sort3(x, y, z);
      // Skips candidates at distance zero, and with them a division by zero.
      if (x > 0.0) {
        const double ratio = z / (x + y);
        if (!found || ratio > bestRatio) {
          found = true;
          bestRatio = ratio;
          g = h;
        }
      }
    }
    mTriplets.push_back({{e, f, g}});
  }
}

// Appends the triplets first, first + 1, ... (the anomalous ones come before).
void cTriGen::SampleRandomTriplets(std::uint32_t first, std::uint32_t count) {
  assert(mTriplets.size() == first);
  (void)first;
  cUniformRandomGenerator random(13);
  const double span = mSampleSize;
  DrawUntilAccepted(count, "random triplets", [&] {
    const std::uint32_t i0 = Draw(random, span);
    const std::uint32_t i1 = Draw(random, span);
    const std::uint32_t i2 = Draw(random, span);
    if (mDistanceMatrix.GetDistance(i0, i2) > 0.0 && mDistanceMatrix.GetDistance(i2, i1) > 0.0 &&
        mDistanceMatrix.GetDistance(i1, i0) > 0.0) {
      mTriplets.push_back({{i0, i1, i2}});
      return true;
    }
    return false;
  });
}

void cTriGen::SampleQuadruples(bool verbose) {
  if (verbose) {
    std::printf("Sampling quads...");
  }
  mQuadruples.clear();
  mQuadruples.reserve(mTripletCount);
  SampleRandomQuadruples(0, mTripletCount);
  if (verbose) {
    std::printf("done\n");
  }
}

void cTriGen::SampleRandomQuadruples(std::uint32_t first, std::uint32_t count) {
  assert(mQuadruples.size() == first);
  (void)first;
  cUniformRandomGenerator random(13);
  const double span = mSampleSize;
  DrawUntilAccepted(count, "quadruples", [&] {
    std::uint32_t q[4];
    for (std::uint32_t& index : q) {
      index = Draw(random, span);
    }
    // The factors of the three products of opposite distances; the largest product decides,
    // the first in this order on ties.
    const double factors[3][2] = {
        {mDistanceMatrix.GetDistance(q[0], q[3]), mDistanceMatrix.GetDistance(q[1], q[2])},
        {mDistanceMatrix.GetDistance(q[0], q[2]), mDistanceMatrix.GetDistance(q[1], q[3])},
        {mDistanceMatrix.GetDistance(q[2], q[3]), mDistanceMatrix.GetDistance(q[0], q[1])}};
    int largest = 0;
    for (int p = 1; p < 3; ++p) {
      if (factors[p][0] * factors[p][1] > factors[largest][0] * factors[largest][1]) {
        largest = p;
      }
    }
    // Only the two factors of the largest product must be positive; the other four distances may
    // be zero.
    if (factors[largest][0] > 0.0 && factors[largest][1] > 0.0) {
      mQuadruples.push_back({{q[0], q[1], q[2], q[3]}});
      return true;
    }
    return false;
  });
}

// Modified distances obtained under the previous base no longer apply, so selecting a base also
// resets them.
void cTriGen::SelectBase(cSPModifier* base) {
  mCurrentBase = base;
  mDistanceMatrix.mBase = base;
  mDistanceMatrix.ResetModified();
}

// Averages the violations over the triplets that count. Distances 0.25, 0.25 and 1 add 1 - 0.5 / 1
// = 0.5 when weighted, and 1 otherwise.
double cTriGen::ComputeTError(std::int32_t weighted) {
  double sum = 0.0;
  std::uint32_t counted = 0;
  for (const cTriplet& t : mTriplets) {
    double x = mDistanceMatrix.GetModifiedDistance(t.index[0], t.index[2]);
    double y = mDistanceMatrix.GetModifiedDistance(t.index[1], t.index[2]);
    double z = mDistanceMatrix.GetModifiedDistance(t.index[0], t.index[1]);
    Sort3(x, y, z);
    if (x == 0.0) {
      continue;
    }
    ++counted;
    if (x + y < z) {
      sum += weighted != 0 ? 1.0 - (x + y) / z : 1.0;
    }
  }
  // With nothing counted the error is unknown and must not pass as 0.
  return counted == 0 ? kLargest : sum / counted;
}

// Tests Ptolemy's inequality: the largest of the three products of opposite distances may not
// exceed the sum of the other two. Products 6, 2 and 3 are a violation, since 5 < 6.
double cTriGen::ComputeQError(double tolerance) {
  // The limit is taken over all sampled quadruples: 1000 at tolerance 0.25 allow 250, and the
  // 251st violation ends the scan with kLargest. The returned share divides by the counted ones,
  // so it can still exceed the tolerance.
  const double limit = std::floor(mQuadruples.size() * tolerance);
  std::uint32_t violations = 0;
  std::uint32_t counted = 0;
  for (const cQuadruple& q : mQuadruples) {
    const std::uint32_t* i = q.index;
    const double d03 = mDistanceMatrix.GetModifiedDistance(i[0], i[3]);
    const double d12 = mDistanceMatrix.GetModifiedDistance(i[1], i[2]);
    const double d02 = mDistanceMatrix.GetModifiedDistance(i[0], i[2]);
    const double d13 = mDistanceMatrix.GetModifiedDistance(i[1], i[3]);
    const double d23 = mDistanceMatrix.GetModifiedDistance(i[2], i[3]);
    const double d01 = mDistanceMatrix.GetModifiedDistance(i[0], i[1]);
    const double p1 = d03 * d12;
    const double p2 = d02 * d13;
    const double p3 = d23 * d01;
    double largest, others;
    bool positive;
    if (p1 >= p2 && p1 >= p3) {
      largest = p1;
      others = p2 + p3;
      positive = d03 > 0.0 && d12 > 0.0;
    } else if (p2 >= p3) {
      largest = p2;
      others = p1 + p3;
      positive = d02 > 0.0 && d13 > 0.0;
    } else {
      largest = p3;
      others = p1 + p2;
      positive = d23 > 0.0 && d01 > 0.0;
    }
    if (!positive) {
      continue;
    }
    ++counted;
    if (others < largest) {
      ++violations;
      if (violations > limit) {
        return kLargest;
      }
    }
  }
  return counted == 0 ? kLargest : static_cast<double>(violations) / counted;
}

// Estimates the intrinsic dimensionality as mean^2 / (2 * variance): modified distances 0.4 and
// 0.6 have mean 0.5 and variance 0.01, which gives 12.5. The value grows as distances crowd around
// their mean.
void cTriGen::ComputeIDim(std::uint32_t pairs, double* mean, double* variance, double* idim) {
  const double span = mSampleSize == 0 ? 0.0 : static_cast<double>(mSampleSize - 1);
  *mean = 0.0;
  *variance = 0.0;
  if (pairs == 0 || mSampleSize == 0) {
    *idim = kLargest;
    return;
  }
  // The same pairs twice: one generator for the mean, one for the variance.
  cUniformRandomGenerator first(13);
  double sum = 0.0;
  for (std::uint32_t p = 0; p < pairs; ++p) {
    const std::uint32_t i = Draw(first, span);
    const std::uint32_t j = Draw(first, span);
    sum += mDistanceMatrix.GetModifiedDistance(i, j);
  }
  *mean = sum / pairs;
  cUniformRandomGenerator second(13);
  double squares = 0.0;
  for (std::uint32_t p = 0; p < pairs; ++p) {
    const std::uint32_t i = Draw(second, span);
    const std::uint32_t j = Draw(second, span);
    const double offset = mDistanceMatrix.GetModifiedDistance(i, j) - *mean;
    squares += offset * offset;
  }
  *variance = squares / pairs;
  // Equal distances have no measurable dimensionality.
  *idim = *variance > 0.0 ? *mean * *mean / (2.0 * *variance) : kLargest;
}

// Measures how often the balls around two objects, each reaching to the neighbour of rank r,
// overlap, and averages this share over the ranks. The modifier has to be the selected base at its
// current weight, because the distances between the centres come from the matrix.
double cTriGen::ComputeBOF(std::uint32_t pairs, const cSPModifier& modifier, std::int32_t bofK,
                           double* perRank) {
  assert(bofK >= 0 && static_cast<std::uint32_t>(bofK) <= mK);
  const std::uint32_t ranks = std::min(static_cast<std::uint32_t>(std::max(bofK, 0)), mK);
  if (pairs == 0 || mSampleSize < 2 || ranks == 0) {
    return kLargest;  // no pair of distinct objects to draw
  }
  const cDDModifier& distribution = mDistanceMatrix.mDDModifier;
  // The neighbour lists hold raw distances, so the radii need both modifiers, in the order Run
  // nests them.
  const auto modified = [&](double x) { return modifier.Modify(distribution.Modify(x)); };
  const double span = mSampleSize;
  double total = 0.0;
  for (std::uint32_t r = 0; r < ranks; ++r) {
    // Restarting from the same seed gives each rank the same pairs.
    cUniformRandomGenerator random(23);
    std::uint32_t overlaps = 0;
    for (std::uint32_t taken = 0; taken < pairs;) {
      const std::uint32_t f = Draw(random, span);
      const std::uint32_t g = Draw(random, span);
      if (f == g) {
        continue;
      }
      ++taken;
      const double radii = modified(mNearest[static_cast<std::size_t>(f) * mK + r]) +
                           modified(mNearest[static_cast<std::size_t>(g) * mK + r]);
      if (mDistanceMatrix.GetModifiedDistance(f, g) <= radii) {
        ++overlaps;
      }
    }
    const double share = static_cast<double>(overlaps) / pairs;
    if (perRank != nullptr) {
      perRank[r] = share;
    }
    total += share;
  }
  return total / ranks;
}

double cTriGen::ComputeError(double tolerance, std::int32_t weighted) {
  switch (mMode) {
    case kTriGen:
      return ComputeTError(weighted);
    case kQuadGen:
      return ComputeQError(tolerance);
    // Both inequalities have to hold within the tolerance, so the worse error decides.
    default: {
      const double q = ComputeQError(tolerance);
      const double t = ComputeTError(weighted);
      return std::max(q, t);
    }
  }
}

// Returns the winning base, still owned by the caller, or null when none qualifies. tolerance
// carries the allowed error in and the winner's error out; without a winner it and baseIndex stay
// unchanged. Of the output pointers, only outDistance is tested for null.
cSPModifier* cTriGen::Run(std::unique_ptr<cModifiedDistance>* outDistance, double* tolerance,
                          std::uint32_t* baseIndex, double* idim, double* bof,
                          std::int32_t weighted, std::int32_t useBOF, std::int32_t bofK,
                          bool verbose) {
  *bof = kLargest;
  *idim = kLargest;
  // Kept aside because a winner overwrites *tolerance, and later bases must still be judged by the
  // requested value.
  const double t = *tolerance;
  std::FILE* log = mLog != nullptr ? mLog : stdout;
  if (verbose) {
    std::fprintf(log,
                 "\nTriGen started, %i bases are going to be tried, %i sampled triplets, "
                 "Tolerance: %f, efficiency: ",
                 static_cast<int>(mBases.size()), static_cast<int>(mTripletCount), t);
    if (useBOF != 0) {
      std::fprintf(log, "BOF (%i)", bofK);
    } else {
      std::fprintf(log, "IDim");
    }
    std::fprintf(log, "\nGen Mode: %s", ModeName(mMode));
  }

  double best = kLargest;
  cSPModifier* result = nullptr;
  for (std::uint32_t index = 0; index < mBases.size(); ++index) {
    cSPModifier* base = mBases[index];
    SelectBase(base);
    base->mWeight = 0.0;
    mDistanceMatrix.ResetModified();
    const double errorAtZero = ComputeError(t, weighted);

    // Downward (convex) when the distance already passes at weight 0, else upward (concave).
    // The bounds of the bisection; the largest finite double stands for infinity.
    const bool downward = errorAtZero <= t;
    double w = downward ? -1.0 : 1.0;
    double passBound = downward ? 0.0 : kLargest;
    double failBound = downward ? -kLargest : 0.0;
    // Weight 0 already passes in the downward case and serves as the answer if no negative weight
    // does.
    bool passed = downward;
    double bestWeight = 0.0;
    double bestError = errorAtZero;
    for (int step = 0; step < kSearchSteps; ++step) {
      base->mWeight = w;
      mDistanceMatrix.ResetModified();
      const double error = ComputeError(t, weighted);
      double towards;
      if (error <= t) {
        passed = true;
        // The last passing weight is also the one nearest the failing side, because each trial
        // lies between the two bounds.
        bestWeight = w;
        bestError = error;
        passBound = w;
        towards = failBound;
      } else {
        failBound = w;
        towards = passBound;
      }
      // Doubles until the far side has a finite bound, then halves the interval. Upward, a failure
      // at 1 leads to 2; a pass there leads to 1.5.
      w = IsInfinite(towards) ? 2.0 * w : (w + towards) / 2.0;
      base->mWeight = w;
    }

    if (!passed) {
      if (verbose) {
        std::fprintf(log, ".");
      }
    } else {
      mDistanceMatrix.ResetModified();
      // The search leaves its next trial weight in the base. The best one is restored before
      // measuring, and the clone made for outDistance takes it from here.
      base->mWeight = bestWeight;
      double mean = 0.0;
      double variance = 0.0;
      double baseIDim = kLargest;
      ComputeIDim(mTripletCount, &mean, &variance, &baseIDim);
      // Both measures are computed whichever one decides, as both are reported for the winner.
      const double baseBOF = ComputeBOF(mTripletCount, *base, bofK, nullptr);
      const double efficiency = useBOF != 0 ? baseBOF : baseIDim;
      std::printf("eff=%f resultEff=%5.4e\n", efficiency, best);
      if (efficiency < best) {
        best = efficiency;
        result = base;
        *baseIndex = index;
        *idim = baseIDim;
        *bof = baseBOF;
        *tolerance = bestError;
        if (verbose) {
          std::fprintf(log, "\n   trying %s... ", base->GetName());
          std::fprintf(log, " IDim: %3.10f, BOF(%i): %.7f, cw: %f, err: %f", baseIDim, bofK,
                       baseBOF, bestWeight, bestError);
        }
      }
    }
    std::fflush(stdout);
    std::fflush(log);
  }

  if (outDistance != nullptr) {
    // An earlier result is dropped even when no base qualifies.
    outDistance->reset();
    if (result != nullptr) {
      // The modified distance owns its parts: clones of the distance, the distribution
      // modifier and the winning base (the base itself stays the caller's).
      auto inner = std::make_unique<cModifiedDistance>(mDistanceMatrix.mDistance->Clone(),
                                                       mDistanceMatrix.mDDModifier.Clone());
      *outDistance = std::make_unique<cModifiedDistance>(std::move(inner), result->Clone());
    }
  }
  return result;
}

}  // namespace QEL::Index::TriGen
