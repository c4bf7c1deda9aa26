/*
 * Draws repeatable pseudo-random doubles between 0 and 1 from two multiplicative generators mixed
 * through a shuffle table. Seed sets both states and fills the table, and each GetNext advances
 * them.
 */
#include "foundation/random.h"

#include <cstdlib>
#include <ctime>

namespace QEL {
namespace {

constexpr std::int32_t kM1 = 2147483563;
constexpr std::int32_t kA1 = 40014;
constexpr std::int32_t kQ1 = 53668;
constexpr std::int32_t kR1 = 12211;
constexpr std::int32_t kM2 = 2147483399;
constexpr std::int32_t kA2 = 40692;
constexpr std::int32_t kQ2 = 52774;
constexpr std::int32_t kR2 = 3791;
constexpr std::int32_t kDivisor = 1 + (kM1 - 1) / 32;  // 67108862
constexpr double kScale = 1.0 / kM1;
constexpr double kLargest = 1.0 - 1.2e-7;

// Computes a * state mod m within 32 bits: as m = a * q + r, splitting state by q keeps both
// products below 2^31.
std::int32_t Step(std::int32_t state, std::int32_t a, std::int32_t q, std::int32_t r,
                  std::int32_t m) {
  std::int32_t next = a * (state % q) - r * (state / q);
  if (next < 0) {
    next += m;
  }
  return next;
}

}  // namespace

cUniformRandomGenerator::cUniformRandomGenerator(std::int32_t seed) { Seed(seed); }

cUniformRandomGenerator::cUniformRandomGenerator(bool fromTime)
    : cUniformRandomGenerator(fromTime ? static_cast<std::int32_t>(std::time(nullptr)) : 0) {}

void cUniformRandomGenerator::Seed(std::int64_t seed) {
  if (seed < 0) {
    seed = -seed;
  }
  // A zero state would stay zero in every Step.
  if (seed == 0) {
    seed = 1;
  }
  // |INT32_MIN| does not fit an int32: it is clamped to the largest seed.
  mState1 = static_cast<std::int32_t>(seed > 2147483647 ? 2147483647 : seed);
  mState2 = mState1;
  // The first eight steps only warm up the state; the rest fill the table from the top down.
  for (int j = kTableSize + 7; j >= 0; --j) {
    mState1 = Step(mState1, kA1, kQ1, kR1, kM1);
    if (j < kTableSize) {
      mTable[j] = mState1;
    }
  }
  mLast = mTable[0];
}

double cUniformRandomGenerator::GetNext() {
  mState1 = Step(mState1, kA1, kQ1, kR1, kM1);
  mState2 = Step(mState2, kA2, kQ2, kR2, kM2);
  // mLast is at most kM1 - 1, so the index ends at 2147483562 / 67108862 = 31.
  const std::int32_t j = mLast / kDivisor;
  mLast = mTable[j] - mState2;
  mTable[j] = mState1;
  if (mLast < 1) {
    mLast += kM1 - 1;
  }
  const double value = mLast * kScale;
  return value < kLargest ? value : kLargest;
}

}  // namespace QEL
