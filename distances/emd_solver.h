#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

// The transportation-simplex solver behind the Earth Mover's Distance: Russell's approximation
// for the initial basic feasible solution, u-v potentials for the optimality test and the
// stepping-stone cycle for each improvement.
//
// Its errors print to the error stream and end the process with exit code 1.
namespace QEL::Index {

inline constexpr int kEmdMaxSignatureSize = 120;
inline constexpr int kEmdFeatureDimension = 7;

struct cEmdFeature {
  float mCoordinates[kEmdFeatureDimension];
};

// n features and their weights; both arrays hold at least mCount entries.
struct cEmdSignature {
  std::int32_t mCount = 0;
  const cEmdFeature* mFeatures = nullptr;  // not owned
  const float* mWeights = nullptr;         // not owned
};

// Flow of `mAmount` from feature mFrom of the first signature to feature mTo of the second.
struct cEmdFlow {
  std::int32_t mFrom;
  std::int32_t mTo;
  float mAmount;
};

// r raised to 1 / (1 + weight) for a positive weight, to 1 - weight for a negative one, r
// itself for 0.
double EmdFractionalPower(double r, double weight);

// (sum over the coordinates of |f_k - g_k|^exponent)^(1 / exponent), then the fractional power
// of `weight`, stored as float.
float EmdGroundDistance(const cEmdFeature& f, const cEmdFeature& g, double weight,
                        double exponent);

// Whether the solver treats two total weights as equal (no dummy feature): they do not differ
// by 1e-6 of the first or more.
bool EmdTotalsBalance(double firstTotal, double secondTotal);

// Prints `message` as it stands to the error stream and ends the process with exit code 1.
[[noreturn]] void EmdFailure(std::string_view message);

// The solver's working state (about 200 KB, fixed-size, taken on the first call and reused).
// One solver per thread: distinct solvers may run concurrently.
class cTransportationSolver {
 public:
  cTransportationSolver();
  ~cTransportationSolver();
  cTransportationSolver(const cTransportationSolver&) = delete;
  cTransportationSolver& operator=(const cTransportationSolver&) = delete;

  // The cost of the optimal flow from signature1 to signature2 under the ground distance of
  // (weight, exponent), divided by the smaller total weight. The lighter side is padded with a
  // dummy feature of zero cost. With `flow` given (room for 2 * 120 - 1 entries), every
  // non-zero flow between two real features is written there and its count to *flowSize.
  //
  // Signatures of more than 120 features and signatures of zero total weight are errors; after
  // 5000 improvements the current (suboptimal) flow's cost is returned with a message.
  float emd(const cEmdSignature& signature1, const cEmdSignature& signature2, cEmdFlow* flow,
            std::int32_t* flowSize, double weight, double exponent);

 private:
  struct cState;
  std::unique_ptr<cState> mState;
};

}  // namespace QEL::Index
