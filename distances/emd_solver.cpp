#include "distances/emd_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "foundation/fatal.h"

namespace QEL::Index {

namespace {

constexpr int kMaxSize = kEmdMaxSignatureSize + 1;  // one dummy row or column
constexpr int kMaxBasics = 2 * kMaxSize;
constexpr int kMaxIterations = 5000;
constexpr double kEpsilon = 1e-6;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int32_t kNone = -1;

// The smallest of value(0) .. value(n - 1), NaN ignored; +inf when none is smaller. Four
// independent minima keep the loop from waiting on each comparison.
template <typename TValue>
double SmallestOf(int n, TValue value) {
  double m0 = kInfinity, m1 = kInfinity, m2 = kInfinity, m3 = kInfinity;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const double v0 = value(j), v1 = value(j + 1), v2 = value(j + 2), v3 = value(j + 3);
    m0 = v0 < m0 ? v0 : m0;
    m1 = v1 < m1 ? v1 : m1;
    m2 = v2 < m2 ? v2 : m2;
    m3 = v3 < m3 ? v3 : m3;
  }
  for (; j < n; ++j) {
    const double v = value(j);
    m0 = v < m0 ? v : m0;
  }
  return std::min(std::min(m0, m1), std::min(m2, m3));
}

}  // namespace

double EmdFractionalPower(double r, double weight) {
  if (weight > 0.0) {
    return std::pow(r, 1.0 / (1.0 + weight));
  }
  if (weight < 0.0) {
    return std::pow(r, 1.0 - weight);
  }
  return r;
}

float EmdGroundDistance(const cEmdFeature& f, const cEmdFeature& g, double weight,
                        double exponent) {
  // Exponents 1 and 2 take the exact forms (|d|, d * d and sqrt) in place of pow.
  double sum = 0.0;
  double r;
  if (exponent == 2.0) {
    for (int k = 0; k < kEmdFeatureDimension; ++k) {
      const double d = static_cast<double>(f.mCoordinates[k]) - g.mCoordinates[k];
      sum += d * d;
    }
    r = std::sqrt(sum);
  } else if (exponent == 1.0) {
    for (int k = 0; k < kEmdFeatureDimension; ++k) {
      sum += std::fabs(static_cast<double>(f.mCoordinates[k]) - g.mCoordinates[k]);
    }
    r = sum;
  } else {
    for (int k = 0; k < kEmdFeatureDimension; ++k) {
      const double d = static_cast<double>(f.mCoordinates[k]) - g.mCoordinates[k];
      sum += std::pow(std::fabs(d), exponent);
    }
    r = std::pow(sum, 1.0 / exponent);
  }
  return static_cast<float>(EmdFractionalPower(r, weight));
}

bool EmdTotalsBalance(double firstTotal, double secondTotal) {
  return !(std::fabs(firstTotal - secondTotal) >= kEpsilon * firstTotal);
}

void EmdFailure(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// A basic variable: a cell of the transportation table in the current basis, linked into the
// list of its row and the list of its column.
struct cBasicVariable {
  std::int32_t mRow = 0;
  std::int32_t mColumn = 0;
  double mFlow = 0.0;
  std::int32_t mNextInRow = kNone;
  std::int32_t mNextInColumn = kNone;
};

struct cTransportationSolver::cState {
  void Russell();
  template <bool kRowLeft>
  void UpdatePotentials(int gone);
  void AddBasicVariable(int i, int j);
  void FindBasicVariables();
  bool IsOptimal();
  void NewSolution();
  int FindLoop();
  void Unlink(std::int32_t x);

  int mRows = 0;     // R, the dummy included
  int mColumns = 0;  // K, the dummy included
  float mCost[kMaxSize][kMaxSize];
  double mMaxCost = 0.0;    // largest cost, 0 when none is positive
  double mMaxWeight = 0.0;  // max(total supply, total demand)
  double mSupply[kMaxSize];
  double mDemand[kMaxSize];

  // The basis: R + K - 1 linked variables plus the empty slot.
  bool mIsBasic[kMaxSize][kMaxSize];
  cBasicVariable mBasics[kMaxBasics];
  int mBasicCount = 0;
  std::int32_t mEmptySlot = kNone;
  std::int32_t mRowHead[kMaxSize];
  std::int32_t mColumnHead[kMaxSize];

  double mU[kMaxSize];
  double mV[kMaxSize];
  int mEnterRow = 0;
  int mEnterColumn = 0;

  // Scratch of Russell's approximation and of the searches over the basis tree.
  double mDelta[kMaxSize][kMaxSize];
  double mLineMinimum[kMaxSize];  // smallest value of each row in the current search
  bool mRowInPlay[kMaxSize];
  bool mColumnInPlay[kMaxSize];
  bool mRowKnown[kMaxSize];
  bool mColumnKnown[kMaxSize];
  std::int32_t mRowParent[kMaxSize];     // tree edge that reached the row
  std::int32_t mColumnParent[kMaxSize];  // tree edge that reached the column
  std::int32_t mQueue[2 * kMaxSize];     // row i as i, column j as kMaxSize + j
  std::int32_t mLoop[kMaxBasics];
};

cTransportationSolver::cTransportationSolver() = default;
cTransportationSolver::~cTransportationSolver() = default;

// Adds cell (i, j) to the basis with as much flow as the remaining supply or demand allows.
void cTransportationSolver::cState::AddBasicVariable(int i, int j) {
  double flow;
  if (std::fabs(mSupply[i] - mDemand[j]) <= kEpsilon * mMaxWeight || mSupply[i] < mDemand[j]) {
    flow = mSupply[i];  // supply exhausted (or both, within rounding)
    mSupply[i] = 0.0;
    mDemand[j] -= flow;
  } else {
    flow = mDemand[j];  // demand exhausted
    mDemand[j] = 0.0;
    mSupply[i] -= flow;
  }
  cBasicVariable& x = mBasics[mBasicCount];
  x.mRow = i;
  x.mColumn = j;
  x.mFlow = flow;
  x.mNextInRow = mRowHead[i];
  x.mNextInColumn = mColumnHead[j];
  mRowHead[i] = mBasicCount;
  mColumnHead[j] = mBasicCount;
  mIsBasic[i][j] = true;
  ++mBasicCount;
}

// Russell's approximation: repeatedly take the cell of the most negative
// cost - u_i - v_j among the rows and columns in play.
void cTransportationSolver::cState::Russell() {
  for (int i = 0; i < mRows; ++i) {
    mU[i] = -kInfinity;
    for (int j = 0; j < mColumns; ++j) {
      mU[i] = std::max<double>(mU[i], mCost[i][j]);
    }
    mRowInPlay[i] = true;
  }
  for (int j = 0; j < mColumns; ++j) {
    mV[j] = -kInfinity;
    for (int i = 0; i < mRows; ++i) {
      mV[j] = std::max<double>(mV[j], mCost[i][j]);
    }
    mColumnInPlay[j] = true;
  }
  for (int i = 0; i < mRows; ++i) {
    for (int j = 0; j < mColumns; ++j) {
      mDelta[i][j] = mCost[i][j] - mU[i] - mV[j];
    }
  }

  int rowsInPlay = mRows;
  int columnsInPlay = mColumns;
  while (rowsInPlay > 0 && columnsInPlay > 0) {
    // Cells of lines out of play hold +inf, so the search runs over the whole table: first
    // the smallest delta, then its first cell in row order, then column order.
    double minDelta = kInfinity;
    for (int i = 0; i < mRows; ++i) {
      const double* delta = mDelta[i];
      mLineMinimum[i] = SmallestOf(mColumns, [&](int j) { return delta[j]; });
      minDelta = std::min(minDelta, mLineMinimum[i]);
    }
    int minI = kNone;
    int minJ = kNone;
    if (minDelta < kInfinity) {
      minI = static_cast<int>(std::find(mLineMinimum, mLineMinimum + mRows, minDelta) -
                              mLineMinimum);
      minJ = static_cast<int>(std::find(mDelta[minI], mDelta[minI] + mColumns, minDelta) -
                              mDelta[minI]);
    }
    if (minI == kNone) {
      // Every delta in play is NaN: take the first cell in play.
      minI = static_cast<int>(std::find(mRowInPlay, mRowInPlay + mRows, true) - mRowInPlay);
      minJ = static_cast<int>(std::find(mColumnInPlay, mColumnInPlay + mColumns, true) -
                              mColumnInPlay);
    }

    AddBasicVariable(minI, minJ);

    // The row leaves when its supply is used up, unless it is the last one; otherwise the
    // column leaves.
    if (mSupply[minI] == 0.0 && rowsInPlay > 1) {
      mRowInPlay[minI] = false;
      --rowsInPlay;
      std::fill(mDelta[minI], mDelta[minI] + mColumns, kInfinity);
      UpdatePotentials<true>(minI);
    } else {
      mColumnInPlay[minJ] = false;
      --columnsInPlay;
      for (int i = 0; i < mRows; ++i) {
        mDelta[i][minJ] = kInfinity;
      }
      if (columnsInPlay > 0) {
        UpdatePotentials<false>(minJ);
      }
    }
  }
}

// After row (kRowLeft) or column `gone` left play: every crossing line in play whose potential
// came from it gets it recomputed over the lines still in play. Like the solver this follows,
// the deltas take the change only when it is below epsilon * maxC: the start solution stays
// feasible and the simplex reaches the same optimum either way.
template <bool kRowLeft>
void cTransportationSolver::cState::UpdatePotentials(int gone) {
  const int crossingCount = kRowLeft ? mColumns : mRows;
  const int alongCount = kRowLeft ? mRows : mColumns;
  const bool* crossingInPlay = kRowLeft ? mColumnInPlay : mRowInPlay;
  const bool* alongInPlay = kRowLeft ? mRowInPlay : mColumnInPlay;
  double* potential = kRowLeft ? mV : mU;
  const auto cost = [&](int crossing, int along) -> double {
    return kRowLeft ? mCost[along][crossing] : mCost[crossing][along];
  };
  const auto delta = [&](int crossing, int along) -> double& {
    return kRowLeft ? mDelta[along][crossing] : mDelta[crossing][along];
  };
  for (int c = 0; c < crossingCount; ++c) {
    if (!crossingInPlay[c] || potential[c] != cost(c, gone)) continue;
    const double old = potential[c];
    potential[c] = -kInfinity;
    for (int a = 0; a < alongCount; ++a) {
      if (alongInPlay[a]) potential[c] = std::max(potential[c], cost(c, a));
    }
    const double diff = old - potential[c];
    if (std::fabs(diff) < kEpsilon * mMaxCost) {
      for (int a = 0; a < alongCount; ++a) {
        if (alongInPlay[a]) delta(c, a) += diff;
      }
    }
  }
}

// The potentials u, v with u of row 0 at 0 and cost = u_i + v_j on every basic cell, found by
// walking the basis tree from row 0.
void cTransportationSolver::cState::FindBasicVariables() {
  std::fill(mRowKnown, mRowKnown + mRows, false);
  std::fill(mColumnKnown, mColumnKnown + mColumns, false);
  int head = 0;
  int tail = 0;
  mU[0] = 0.0;
  mRowKnown[0] = true;
  mQueue[tail++] = 0;
  int found = 1;
  while (head < tail) {
    const std::int32_t node = mQueue[head++];
    if (node < kMaxSize) {
      const int i = node;
      for (std::int32_t x = mRowHead[i]; x != kNone; x = mBasics[x].mNextInRow) {
        const int j = mBasics[x].mColumn;
        if (!mColumnKnown[j]) {
          mV[j] = mCost[i][j] - mU[i];
          mColumnKnown[j] = true;
          mQueue[tail++] = kMaxSize + j;
          ++found;
        }
      }
    } else {
      const int j = node - kMaxSize;
      for (std::int32_t x = mColumnHead[j]; x != kNone; x = mBasics[x].mNextInColumn) {
        const int i = mBasics[x].mRow;
        if (!mRowKnown[i]) {
          mU[i] = mCost[i][j] - mV[j];
          mRowKnown[i] = true;
          mQueue[tail++] = i;
          ++found;
        }
      }
    }
  }
  if (found != mRows + mColumns) {
    EmdFailure(
        "emd: Unexpected error in findBasicVariables!\n"
        "This typically happens when the EPSILON defined in\n"
        "emd is not right for the scale of the problem.\n");
  }
}

// Whether no non-basic cell has a reduced cost below -epsilon * maxC; notes the cell of the
// smallest one (the first in row-major order) as the entering cell. Two branch-free passes: the
// smallest value, then its first cell.
bool cTransportationSolver::cState::IsOptimal() {
  double deltaMin = kInfinity;
  for (int i = 0; i < mRows; ++i) {
    const double u = mU[i];
    const bool* basic = mIsBasic[i];
    const float* cost = mCost[i];
    mLineMinimum[i] = SmallestOf(mColumns, [&](int j) {
      return basic[j] ? kInfinity : cost[j] - u - mV[j];
    });
    deltaMin = std::min(deltaMin, mLineMinimum[i]);
  }
  // With R, K >= 2 a non-basic cell always exists; none comparable means NaN costs.
  if (!(deltaMin < kInfinity)) {
    EmdFailure("emd: Unexpected error in isOptimal.\n");
  }
  const int i = static_cast<int>(std::find(mLineMinimum, mLineMinimum + mRows, deltaMin) -
                                 mLineMinimum);
  int j = 0;
  while (mIsBasic[i][j] || mCost[i][j] - mU[i] - mV[j] != deltaMin) {
    ++j;
  }
  mEnterRow = i;
  mEnterColumn = j;
  return deltaMin >= -kEpsilon * mMaxCost;
}

// The cycle the entering variable (in the empty slot) closes in the basis tree: mLoop[0] is
// the entering variable, then the tree path from its row to its column, so odd positions are
// moves along a row and even positions moves along a column. Returns the cycle length.
int cTransportationSolver::cState::FindLoop() {
  const std::int32_t enter = mEmptySlot;
  std::fill(mRowKnown, mRowKnown + mRows, false);
  std::fill(mColumnKnown, mColumnKnown + mColumns, false);
  int head = 0;
  int tail = 0;
  mRowKnown[mEnterRow] = true;
  mQueue[tail++] = mEnterRow;
  bool reached = false;
  while (head < tail && !reached) {
    const std::int32_t node = mQueue[head++];
    if (node < kMaxSize) {
      for (std::int32_t x = mRowHead[node]; x != kNone; x = mBasics[x].mNextInRow) {
        const int j = mBasics[x].mColumn;
        if (x == enter || mColumnKnown[j]) continue;
        mColumnKnown[j] = true;
        mColumnParent[j] = x;
        if (j == mEnterColumn) {
          reached = true;
          break;
        }
        mQueue[tail++] = kMaxSize + j;
      }
    } else {
      const int j = node - kMaxSize;
      for (std::int32_t x = mColumnHead[j]; x != kNone; x = mBasics[x].mNextInColumn) {
        const int i = mBasics[x].mRow;
        if (x == enter || mRowKnown[i]) continue;
        mRowKnown[i] = true;
        mRowParent[i] = x;
        mQueue[tail++] = i;
      }
    }
  }
  if (!reached) {
    EmdFailure("emd: Unexpected error in findLoop!\n");
  }
  // Walk back from the entering column to the entering row, then reverse.
  int length = 0;
  int column = mEnterColumn;
  for (;;) {
    const std::int32_t x = mColumnParent[column];
    mLoop[++length] = x;
    const int row = mBasics[x].mRow;
    if (row == mEnterRow) break;
    const std::int32_t y = mRowParent[row];
    mLoop[++length] = y;
    column = mBasics[y].mColumn;
  }
  std::reverse(mLoop + 1, mLoop + length + 1);
  mLoop[0] = enter;
  return length + 1;
}

void cTransportationSolver::cState::Unlink(std::int32_t x) {
  const int i = mBasics[x].mRow;
  const int j = mBasics[x].mColumn;
  mIsBasic[i][j] = false;
  std::int32_t* link = &mRowHead[i];
  while (*link != x) link = &mBasics[*link].mNextInRow;
  *link = mBasics[x].mNextInRow;
  link = &mColumnHead[j];
  while (*link != x) link = &mBasics[*link].mNextInColumn;
  *link = mBasics[x].mNextInColumn;
}

// One stepping-stone improvement: the entering cell takes the empty slot with flow 0, the
// smallest flow on the odd positions of its cycle moves around it, and that variable leaves.
void cTransportationSolver::cState::NewSolution() {
  const std::int32_t enter = mEmptySlot;
  cBasicVariable& x = mBasics[enter];
  x.mRow = mEnterRow;
  x.mColumn = mEnterColumn;
  x.mFlow = 0.0;
  x.mNextInRow = mRowHead[mEnterRow];
  x.mNextInColumn = mColumnHead[mEnterColumn];
  mRowHead[mEnterRow] = enter;
  mColumnHead[mEnterColumn] = enter;
  mIsBasic[mEnterRow][mEnterColumn] = true;

  const int steps = FindLoop();
  std::int32_t leaving = mLoop[1];
  double theta = kInfinity;
  for (int k = 1; k < steps; k += 2) {
    if (mBasics[mLoop[k]].mFlow < theta) {
      theta = mBasics[mLoop[k]].mFlow;
      leaving = mLoop[k];
    }
  }
  for (int k = 0; k < steps; k += 2) {
    mBasics[mLoop[k]].mFlow += theta;
    mBasics[mLoop[k + 1]].mFlow -= theta;
  }
  Unlink(leaving);
  mEmptySlot = leaving;
}

float cTransportationSolver::emd(const cEmdSignature& signature1,
                                 const cEmdSignature& signature2, cEmdFlow* flow,
                                 std::int32_t* flowSize, double weight, double exponent) {
  const int n1 = signature1.mCount;
  const int n2 = signature2.mCount;
  if (n1 > kEmdMaxSignatureSize || n2 > kEmdMaxSignatureSize) {
    EmdFailure(Format("emd: Signature size is limited to %d\n", kEmdMaxSignatureSize));
  }
  if (!mState) {
    mState = std::make_unique<cState>();
  }
  cState& s = *mState;

  s.mMaxCost = 0.0;
  double supplySum = 0.0;
  double demandSum = 0.0;
  for (int i = 0; i < n1; ++i) {
    for (int j = 0; j < n2; ++j) {
      s.mCost[i][j] =
          EmdGroundDistance(signature1.mFeatures[i], signature2.mFeatures[j], weight, exponent);
      s.mMaxCost = std::max<double>(s.mMaxCost, s.mCost[i][j]);
    }
  }
  for (int i = 0; i < n1; ++i) {
    s.mSupply[i] = signature1.mWeights[i];
    supplySum += s.mSupply[i];
  }
  for (int j = 0; j < n2; ++j) {
    s.mDemand[j] = signature2.mWeights[j];
    demandSum += s.mDemand[j];
  }
  // The cost is divided by the smaller total weight: it must be positive.
  if (!(std::min(supplySum, demandSum) > 0.0)) {
    EmdFailure("emd: The total weight of a signature must be positive\n");
  }
  s.mRows = n1;
  s.mColumns = n2;
  const double diff = supplySum - demandSum;
  if (!EmdTotalsBalance(supplySum, demandSum)) {
    if (diff < 0.0) {
      for (int j = 0; j < n2; ++j) s.mCost[n1][j] = 0.0f;
      s.mSupply[n1] = -diff;
      ++s.mRows;
    } else {
      for (int i = 0; i < n1; ++i) s.mCost[i][n2] = 0.0f;
      s.mDemand[n2] = diff;
      ++s.mColumns;
    }
  }
  for (int i = 0; i < s.mRows; ++i) {
    std::fill(s.mIsBasic[i], s.mIsBasic[i] + s.mColumns, false);
    s.mRowHead[i] = kNone;
  }
  std::fill(s.mColumnHead, s.mColumnHead + s.mColumns, kNone);
  s.mBasicCount = 0;
  s.mMaxWeight = std::max(supplySum, demandSum);

  s.Russell();
  s.mEmptySlot = s.mBasicCount++;

  if (s.mRows >= 2 && s.mColumns >= 2) {
    for (int iteration = 1;; ++iteration) {
      s.FindBasicVariables();
      if (s.IsOptimal()) {
        break;
      }
      s.NewSolution();
      if (iteration == kMaxIterations) {
        std::fflush(stdout);
        std::fprintf(stderr, "emd: Maximum number of iterations has been reached (%d)\n",
                     kMaxIterations);
        break;
      }
    }
  }

  double totalCost = 0.0;
  std::int32_t flows = 0;
  for (int k = 0; k < s.mBasicCount; ++k) {
    const cBasicVariable& x = s.mBasics[k];
    if (k == s.mEmptySlot || x.mRow == n1 || x.mColumn == n2 || x.mFlow == 0.0) {
      continue;
    }
    totalCost += x.mFlow * s.mCost[x.mRow][x.mColumn];
    if (flow != nullptr) {
      flow[flows++] = {x.mRow, x.mColumn, static_cast<float>(x.mFlow)};
    }
  }
  if (flowSize != nullptr) {
    *flowSize = flows;
  }
  return static_cast<float>(totalCost / std::min(supplySum, demandSum));
}

}  // namespace QEL::Index
