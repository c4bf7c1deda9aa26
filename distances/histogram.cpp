/*
 * Samples distances between objects, summarises them as a histogram and turns its quantiles into a
 * modifier that spreads distances over [0, 1]. The matrix caches raw distances below its diagonal
 * and modified ones above it; BuildHistogram draws random pairs through that cache and leaves
 * shares in the bins. cDDModifier::Build then reads the range and quantiles, so the histogram must
 * be filled first. Modified entries depend on both modifiers and stay cached, so ResetModified has
 * to follow a change to either. Both plot writers share one helper for the table and the R script.
 */
#include "distances/histogram.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "foundation/fatal.h"
#include "foundation/random.h"

namespace QEL::Index {

namespace {

constexpr const char* kNotOpened = "File %s has not been opened for writing";

// Whatever the plot writers write to: a file they opened, or standard output.
class cPlotFile {
 public:
  explicit cPlotFile(const std::string& name) : mFile(std::fopen(name.c_str(), "w")), mOwned(true) {}
  cPlotFile() : mFile(stdout), mOwned(false) {}
  cPlotFile(const cPlotFile&) = delete;
  cPlotFile& operator=(const cPlotFile&) = delete;
  ~cPlotFile() {
    if (mOwned && mFile != nullptr) {
      std::fclose(mFile);
    }
  }

  std::FILE* Get() const { return mFile; }
  // Flushes or closes the file; false when anything written was lost.
  [[nodiscard]] bool Finish() {
    // Standard output is flushed but not closed, because later messages still print to it.
    if (!mOwned) {
      return std::fflush(mFile) == 0;
    }
    // The error flag must be read before fclose, which ends the stream. The result of fclose
    // counts too, since buffered data may fail only when it is written out there.
    const bool failed = std::ferror(mFile) != 0;
    const bool closed = std::fclose(mFile) == 0;
    // Keeps the destructor from closing the stream a second time.
    mFile = nullptr;
    return !failed && closed;
  }

 private:
  std::FILE* mFile;
  bool mOwned;
};

// The two-file plot of both writers: "<path>.dat" with the table that writeTable prints (standard
// output without a path), then "<path>.r" with the script, formatted with the path and the range.
template <typename WriteTable>
bool WriteDataAndScript(const char* path, WriteTable writeTable, const char* scriptFormat,
                        double rangeMax) {
  if (path == nullptr) {
    cPlotFile out;
    writeTable(out.Get());
    return out.Finish();
  }
  // The names are built without a length limit: a long path must not be cut to another file.
  cPlotFile data(std::string(path) + ".dat");
  if (data.Get() == nullptr) {
    std::printf(kNotOpened, path);
    return false;
  }
  writeTable(data.Get());
  // The table is closed before the script is opened, so a script is written only for a table that
  // is complete.
  if (!data.Finish()) {
    std::printf(kNotOpened, path);
    return false;
  }
  cPlotFile script(std::string(path) + ".r");
  if (script.Get() == nullptr) {
    std::printf(kNotOpened, path);
    return false;
  }
  // The format must take the path as %s first and the range as a floating-point value second.
  std::fprintf(script.Get(), scriptFormat, path, rangeMax);
  if (!script.Finish()) {
    std::printf(kNotOpened, path);
    return false;
  }
  return true;
}

}  // namespace

void cDistanceHistogram::Init(std::uint32_t binCount, double rangeMax) {
  mBinCount = binCount;
  mRangeMax = rangeMax;
  mBins.assign(binCount, 0.0f);
}

void cDistanceHistogram::Free() {
  // clear alone keeps the capacity; shrink_to_fit asks for the memory to be released.
  mBins.clear();
  mBins.shrink_to_fit();
}

void cDistanceHistogram::Clear() {
  mRangeMax = -1.0;
  std::fill(mBins.begin(), mBins.end(), 0.0f);
}

void cDistanceHistogram::Normalize(std::uint32_t pairs) {
  if (pairs == 0) {
    return;  // no pair counted: every bin stays 0 rather than 0 / 0
  }
  const float divisor = static_cast<float>(pairs);
  for (float& bin : mBins) {
    bin /= divisor;
  }
}

// Walks the bins while summing their shares and interpolates linearly inside the bin that holds p.
// With bins 0.25, 0.5, 0.25 and range 3 the width is 1; p = 0.5 falls into bin 1 and gives 1 +
// (0.5 - 0.25) / 0.5 = 1.5.
double cDistanceHistogram::GetQuantile(double p) const {
  if (mBins.empty()) {
    return mRangeMax;
  }
  const double width = mRangeMax / mBinCount;
  const double first = mBins[0];
  if (p <= first) {
    // An empty first bin holds only the share 0 (or less), at distance 0.
    return first > 0.0 ? p / first * width : 0.0;
  }
  double cumulative = first;  // A(k): the share before bin k
  for (std::uint32_t k = 1; k < mBinCount; ++k) {
    const double bin = mBins[k];
    // The strict upper bound means an empty bin cannot match, so the division by bin is never by
    // zero. A p equal to the total share matches no bin and gives mRangeMax.
    if (cumulative <= p && p < cumulative + bin) {
      return k * width + (p - cumulative) / bin * width;
    }
    cumulative += bin;
  }
  return mRangeMax;
}

// Expects shares, not counts: the sum is not divided by the total. Bins 0.25, 0.5, 0.25 with range
// 3 stand at 0, 1, 2 and give 0.5 + 0.5 = 1.
double cDistanceHistogram::GetMean() const {
  double mean = 0.0;
  for (std::uint32_t i = 0; i < mBins.size(); ++i) {
    mean += mBins[i] * (i * mRangeMax / mBinCount);
  }
  return mean;
}

double cDistanceHistogram::GetVariance() const {
  const double mean = GetMean();
  double variance = 0.0;
  for (std::uint32_t i = 0; i < mBins.size(); ++i) {
    const double offset = i * mRangeMax / mBinCount - mean;
    variance += offset * offset * mBins[i];
  }
  return variance;
}

// For the shares 0.25, 0.5, 0.25 at distances 0, 1, 2 the mean is 1 and the variance 0.5, so the
// result is 1 / (2 x 0.5) = 1. Distances packed closely around a large mean give a high value.
double cDistanceHistogram::GetIDim() const {
  const double mean = GetMean();
  return mean * mean / (2.0 * GetVariance());
}

bool cDistanceHistogram::WritePlot(const char* path) const {
  const auto table = [this](std::FILE* out) {
    std::fputs("dist\tprop\n", out);
    for (std::uint32_t i = 0; i < mBinCount; ++i) {
      // The bin's start distance in single precision.
      const float start =
          static_cast<float>(mRangeMax) * static_cast<float>(i) / static_cast<float>(mBinCount);
      std::fprintf(out, "%.3f\t%.5f\n", static_cast<double>(start), static_cast<double>(mBins[i]));
    }
  };
  const bool written = WriteDataAndScript(
      path, table,
      "DDH <- read.table(\"%s.dat\", header=T)\n plot(prop ~ dist, data=DDH, ylim "
      "=range(0, max(DDH$prop)), cex.main = 1.5, cex.axis = 1.5, cex.lab = 1.5, type=\"h\", "
      "lwd=4, lty=1, main = \"Distance distribution histogram\", xlab=\"distance (max = "
      "%.4f)\", ylab=\"distance frequency/proportion\")",
      mRangeMax);
  // Printed even when a file could not be written; the outcome is kept in written and returned
  // afterwards.
  std::printf("\nMax dist: %.4f\tIdim: %.5f\n", mRangeMax, GetIDim());
  std::fflush(stdout);
  return written;
}

}  // namespace QEL::Index

namespace QEL::Index::TriGen {

double DDWeightConstant(double x) {
  (void)x;
  return 1.0;
}

double DDWeightLinear(double x) { return 1.0 - x; }

// The added 0.03 keeps the weight finite at x = 0, where it is about 33.3.
double DDWeightHyperbolic(double x) { return 1.0 / (x + 0.03); }

cDDModifier::cDDModifier() : cApproximatedModifier(kDefaultCount), mDestination(kDefaultCount, 0.0) {}

// Cuts the distribution at the running shares of the weight, stores the normalised quantiles in
// mDestination, then inverts that function at k / m to fill mTable. With m = 4 and destinations
// 0.1, 0.2, 0.4, 1, the input 0.25 maps to 0.5625.
void cDDModifier::Build(const cDistanceHistogram& histogram, std::int32_t weightFunction) {
  double (*weight)(double) = nullptr;
  switch (weightFunction) {
    case 0:
      break;
    case 1:
      weight = DDWeightConstant;
      break;
    case 2:
      weight = DDWeightLinear;
      break;
    case 3:
      weight = DDWeightHyperbolic;
      break;
    default:
      Fatal(Format("Unknown distance-distribution weight function %d (0 to 3).", weightFunction));
  }
  mTableValid = true;
  mWeightFunction = weightFunction;
  mRangeMax = histogram.mRangeMax;
  if (weight == nullptr) {
    // Both tables keep their old contents here; Modify does not read them while the weight
    // function is 0.
    return;  // normalisation only
  }

  const std::uint32_t m = mCount;
  assert(m >= 2 && mTable.size() == m + 1u && mDestination.size() == m);
  // A zero range has nothing to normalise by: every quantile is then 0.
  const auto normalised = [this](double distance) {
    return mRangeMax > 0.0 ? distance / mRangeMax : 0.0;
  };
  // Summed over the same m positions as the shares below, so that these add up to 1 apart from
  // rounding.
  double total = 0.0;
  for (std::uint32_t i = 0; i < m; ++i) {
    total += weight(static_cast<double>(i) / m);
  }
  double share = 0.0;
  std::uint32_t i = 0;
  for (; i < m; ++i) {
    share += weight(static_cast<double>(i) / m) / total;
    if (share > 1.0) {
      break;
    }
    mDestination[i] = normalised(histogram.GetQuantile(share));
    // This entry is already stored, so i moves past it. The break above leaves i in place, because
    // its entry still has to be filled by the loop below.
    if (share == 1.0) {
      ++i;
      break;
    }
  }
  // When rounding brings the running share to 1 (or past it) early, the rest of the entries
  // lie at the top of the distribution.
  for (; i < m; ++i) {
    mDestination[i] = normalised(histogram.GetQuantile(1.0));
  }
  // Forcing the last entry to 1 puts each k / m used below within reach of InverseLookup, which
  // would otherwise return -1 for positions above the last quantile.
  mDestination[m - 1] = 1.0;
  mTable[0] = 0.0;
  mTable[m - 1] = 1.0;
  mTable[m] = 1.0;
  for (std::uint32_t k = 1; k + 2 <= m; ++k) {
    mTable[k] = InverseLookup(static_cast<double>(k) / m);
  }
}

double cDDModifier::Normalize(double x) const {
  if (mRangeMax > 0.0) {
    return std::min(1.0, x / mRangeMax);
  }
  return x > 0.0 ? 1.0 : 0.0;
}

double cDDModifier::Modify(double x) const {
  const double normalised = Normalize(x);
  // The qualified call reaches the base class; without the qualifier this method would call
  // itself.
  return mWeightFunction == 0 ? normalised : cApproximatedModifier::Modify(normalised);
}

std::unique_ptr<cSPModifier> cDDModifier::Clone() const {
  return std::make_unique<cDDModifier>(*this);
}

double cDDModifier::ModifyExact(double x) const {
  (void)x;
  return 0.0;
}

double cDDModifier::InverseLookup(double x) const {
  const std::uint32_t m = mCount;
  const double step = 1.0 / m;
  // Below the first entry the function is the line from 0 at position 0 to mDestination[0] at
  // position 1 / m. A first entry of 0 has no slope to divide by.
  if (x <= mDestination[0]) {
    return mDestination[0] > 0.0 ? x / mDestination[0] * step : 0.0;
  }
  for (std::uint32_t k = 1; k < m; ++k) {
    const double low = mDestination[k - 1];
    const double high = mDestination[k];
    // A match implies low < high, so flat stretches of equal quantiles are skipped and the divisor
    // is positive. For entries 0.2 and 0.4 at k = 2, m = 4, x = 0.25 gives (2 + 0.05 / 0.2) / 4 =
    // 0.5625.
    if (low < x && x <= high) {
      return (k + (x - low) / (high - low)) / m;
    }
  }
  return -1.0;
}

bool cDDModifier::WritePlot(const char* path) const {
  const auto table = [this](std::FILE* out) {
    std::fputs("sourceDist\tdestDist\n", out);
    for (std::uint32_t i = 0; i < mCount; ++i) {
      const float source =
          static_cast<float>(mRangeMax) * static_cast<float>(i) / static_cast<float>(mCount);
      std::fprintf(out, "%.3f\t%.5f\n", static_cast<double>(source), mTable[i]);
    }
  };
  return WriteDataAndScript(
      path, table,
      "FUNC <- read.table(\"%s.dat\", header=T)\n plot(destDist ~ sourceDist, data=FUNC, ylim "
      "=range(0, 1), cex.main = 1.5, cex.axis = 1.5, cex.lab = 1.5, type=\"l\", lwd=4, lty=1, "
      "main = \"DD-modifier\", xlab=\"source distance (max = %.4f)\", ylab=\"new distance (max "
      "= 1)\")",
      mRangeMax);
}

}  // namespace QEL::Index::TriGen

namespace QEL::Index {

void cDistanceMatrix::Init(std::uint32_t n) {
  try {
    mSample.assign(n, nullptr);
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, which does not fit in 32 bits.
    mValues.assign(static_cast<std::size_t>(n) * n, -1.0);
  } catch (const std::bad_alloc&) {
    Fatal(Format("Out of memory: the distance matrix of %u objects needs %llu bytes.", n,
                 static_cast<unsigned long long>(n) * n * sizeof(double)));
  }
  mSize = n;
}

double cDistanceMatrix::GetDistance(std::uint32_t i, std::uint32_t j) {
  assert(i < mSize && j < mSize && mDistance != nullptr);
  const std::uint32_t lo = std::min(i, j);
  const std::uint32_t hi = std::max(i, j);
  double& cell = Cell(hi, lo);
  if (cell == -1.0) {
    // The lower index is passed first whichever way the caller asked, so both orders share one
    // cell and one value.
    cell = mDistance->Compute(*mSample[lo], *mSample[hi]);
  }
  return cell;
}

double cDistanceMatrix::GetModifiedDistance(std::uint32_t i, std::uint32_t j) {
  assert(mBase != nullptr);
  if (i == j) {
    // The diagonal holds the raw value; a modified one stored there would replace it and
    // outlive the next weight change.
    return ModifyRaw(GetDistance(i, i));
  }
  const std::uint32_t lo = std::min(i, j);
  const std::uint32_t hi = std::max(i, j);
  double& cell = Cell(lo, hi);
  if (cell == -1.0) {
    // Going through GetDistance also caches the raw value in the mirrored cell. For the pair (5,
    // 2) the raw distance is at row 5, column 2 and the modified one at row 2, column 5; after
    // ResetModified only the modifiers run again.
    cell = ModifyRaw(GetDistance(lo, hi));
  }
  return cell;
}

void cDistanceMatrix::ResetModified() {
  for (std::uint32_t row = 0; row < mSize; ++row) {
    // Starts right of the diagonal, whose cells hold raw values that must survive.
    for (std::uint32_t column = row + 1; column < mSize; ++column) {
      Cell(row, column) = -1.0;
    }
  }
}

void cDistanceMatrix::ComputeAllDistances() {
  assert(mDistance != nullptr);
  if (mSize < 2) {
    return;
  }
  // Compute is not const and a distance may keep a work buffer, so each thread uses its own clone,
  // made when that thread first asks for it.
  tbb::enumerable_thread_specific<std::unique_ptr<iDistance>> clones(
      [this] { return mDistance->Clone(); });
  // Row 0 has no entry below the diagonal. Each row belongs to one task, so the writes need no
  // lock.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(1, mSize),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      iDistance& distance = *clones.local();
                      for (std::uint32_t hi = rows.begin(); hi != rows.end(); ++hi) {
                        for (std::uint32_t lo = 0; lo < hi; ++lo) {
                          double& cell = Cell(hi, lo);
                          if (cell == -1.0) {
                            cell = distance.Compute(*mSample[lo], *mSample[hi]);
                          }
                        }
                      }
                    });
}

void cDistanceMatrix::BuildHistogram(cDistanceHistogram& histogram, std::uint32_t pairs,
                                     bool modified) {
  // Must precede setting the range, because Clear resets it to -1.0. A modified histogram
  // therefore never takes the open-range pass.
  histogram.Clear();
  if (modified) {
    histogram.mRangeMax = 1.0;
  }
  std::printf("Building histogram \n");
  // An empty matrix has no pair to draw.
  const std::uint32_t drawn = mSize == 0 ? 0 : pairs;
  // The size is tested first because mSize - 1 would wrap for an empty matrix.
  const double span = mSize == 0 ? 0.0 : static_cast<double>(mSize - 1);
  const auto draw = [&](cUniformRandomGenerator& random) {
    // Separate statements fix the order in which i and j take random numbers, which keeps the
    // pairs repeatable.
    const auto i = static_cast<std::uint32_t>(static_cast<int>(random.GetNext() * span));
    const auto j = static_cast<std::uint32_t>(static_cast<int>(random.GetNext() * span));
    return modified ? GetModifiedDistance(i, j) : GetDistance(i, j);
  };

  std::vector<double> values;
  // Remembered before the range is filled in: the counting loop needs it to know whether the pairs
  // are already drawn and held in values.
  const bool openRange = histogram.mRangeMax == -1.0;
  if (openRange) {
    std::printf("Getting max distances: ");
    cUniformRandomGenerator random(17);
    values.resize(drawn);
    double largest = 0.0;
    for (std::uint32_t p = 0; p < drawn; ++p) {
      if (p % 1000 == 0) {
        std::printf("%i.", static_cast<int>(p));
      }
      values[p] = draw(random);
      // With largest as the first argument a NaN is ignored, since std::max returns its first
      // argument when the comparison is false.
      largest = std::max(largest, values[p]);
    }
    // The margin keeps the largest value off the end of the range: with 101 bins it lands at 100 /
    // 1.1 = 90.9, in bin 90.
    histogram.mRangeMax = 1.1 * largest;
    std::printf("\n");
  }

  cUniformRandomGenerator random(17);
  std::printf("Real building: ");
  const std::uint32_t last = histogram.mBinCount == 0 ? 0 : histogram.mBinCount - 1;
  for (std::uint32_t p = 0; p < drawn; ++p) {
    const double value = openRange ? values[p] : draw(random);
    if (p % 1000 == 0) {
      std::printf("%i.", static_cast<int>(p));
    }
    if (histogram.mBins.empty() || std::isnan(value)) {
      continue;  // no bin to put it in
    }
    // A range of 0 (every value 0) has one place, the first bin; a modified value above 1 (or
    // a raw one above the range) is counted in the last bin.
    double position =
        histogram.mRangeMax > 0.0 ? value / histogram.mRangeMax * last : 0.0;
    // Clamped before the cast, because converting a double outside the range of int is undefined.
    // Negative values go to bin 0.
    position = std::clamp(position, 0.0, static_cast<double>(last));
    histogram.mBins[static_cast<std::uint32_t>(static_cast<int>(position))] += 1.0f;
  }
  // Skipped NaN pairs still count in the divisor, so the shares then sum to less than 1.
  histogram.Normalize(drawn);
  std::printf("\nHistogram built.\n");
  std::fflush(stdout);
}

}  // namespace QEL::Index
