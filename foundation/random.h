#pragma once

#include <cstdint>

namespace QEL {

// Reproducible uniform doubles in (0, 0.99999988]: L'Ecuyer's combination of two multiplicative
// congruential generators with a 32-entry Bays-Durham shuffle (the classic "ran2"), in 32-bit
// signed integer arithmetic (Schrage's decomposition keeps it from overflowing).
class cUniformRandomGenerator {
 public:
  // Seed 0 becomes 1; a negative seed its absolute value.
  explicit cUniformRandomGenerator(std::int32_t seed);
  // Seeded from the calendar time in seconds when fromTime is true, otherwise as seed 1.
  explicit cUniformRandomGenerator(bool fromTime);
  virtual ~cUniformRandomGenerator() = default;

  virtual double GetNext();

 private:
  void Seed(std::int64_t seed);

  static constexpr int kTableSize = 32;
  std::int32_t mTable[kTableSize] = {};
  std::int32_t mState1 = 0;
  std::int32_t mState2 = 0;
  std::int32_t mLast = 0;
};

}  // namespace QEL
