#pragma once

// Domain-specific lower bounds for pivot-based indexes: formulas over the distances of a query
// q and a candidate o to the pivots p_i (and of the pivots among themselves) that bound d(q, o)
// from below, so that an index can discard o whenever the bound exceeds the query radius. A
// bound is selected by its numeric id; a DS2LBMapping file maps a distance (an id with a
// parameter) to a line of terms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/descriptor.h"

namespace QEL::Index {

// What a pivot-based index knows of one query and one candidate. Pointers are not owned and
// only read.
struct cPivotBoundArguments {
  const cDescriptorObject* query = nullptr;   // passed through; read by no formula
  const cDescriptorObject* object = nullptr;  // passed through; read by no formula
  const double* objectDistances = nullptr;    // x_i = d(o, p_i), pivotCount entries
  const double* queryDistances = nullptr;     // y_i = d(q, p_i), pivotCount entries
  std::uint32_t pivotCount = 0;               // P
  // M_ij = d(p_i, p_j) at pivotMatrix[i x matrixOrder + j]; read by the pair formulas only.
  const double* pivotMatrix = nullptr;
  std::uint32_t matrixOrder = 0;
  // The pair formulas stop after the pair that brings their count above it.
  std::uint32_t pairBudget = 10;
};

// A bound formula: its value for the arguments, stopping as soon as it exceeds radius.
using LowerBoundFunction = double (*)(const cPivotBoundArguments& arguments, double radius);

// The exponent every formula raises its terms to (2.0 when the program starts); process-wide,
// changed only by cDomainSpecificLBImpl::SetLowerBound, which must not run while bounds are
// computed.
double GetLowerBoundExponent();

// A selectable lower bound.
class cDomainSpecificLB {
 public:
  virtual ~cDomainSpecificLB() = default;
  // 0 when the id names a bound that is now selected, -1 otherwise; this base selects nothing.
  virtual std::int32_t SelectLowerBound(std::int32_t id);
};

// The 43 numbered formulas. Each single-pivot formula takes a term for every pivot i, each pair
// formula for the ordered pairs (i, j) row by row (i = j included) within the pair budget; the
// result is the largest term raised to the exponent (a term that is not a number is passed
// over), 0 without pivots. Reading only their arguments, bounds may be computed concurrently.
//
// What each formula bounds, raised to an exponent e >= 1 (d is the distance of query and
// candidate; a bound of d becomes one of d^e, and stays one of d while d <= 1):
//   -2 (triangle): d for every metric;
//   -3 (Ptolemaic): d for Ptolemaic metrics (Euclidean among them);
//   245060, and the products of a pivot difference |y - x| with factors of at most 1 (381190,
//   245184, 239458, 238374, 238350, 238314, 238150, 238126, 238006, 237970, 237958, 237934,
//   235440, 230640, 227062, 227056, 227050, 227044, 227038, 18678): d for metrics (245060:
//   Ptolemaic ones) whose distances are at most 1;
//   383782: the same with e = 1 only (its terms may be negative, and a square turns them).
// The other formulas bound no metric (some exceed 0 for a query equal to the candidate, the
// others reach 2d): they are domain-specific approximations, and an index given one may prune
// true neighbours.
class cDomainSpecificLBImpl : public cDomainSpecificLB {
 public:
  // The id that selects the constant bound 500 through SetLowerBound.
  static constexpr std::int32_t kConstantBoundId = 99999999;

  // Id 0 and no function: ComputeLowerBound gives 0.
  cDomainSpecificLBImpl() = default;

  // Selects the formula of id (the id itself is not stored); -1 and no change for an unknown id.
  std::int32_t SelectLowerBound(std::int32_t id) override;
  // Selects the formula of id, or for kConstantBoundId the constant 500; any other unknown id
  // prints "Not recognized lower bound identifier!!!" and keeps the previous function. In every
  // case the id is stored and the process-wide exponent becomes exponent.
  void SetLowerBound(std::int32_t id, double exponent);

  // The selected formula's value, or 0.0 when none is selected.
  double ComputeLowerBound(const cPivotBoundArguments& arguments, double radius) const;

  std::int32_t GetId() const { return mId; }
  bool HasFunction() const { return mFunction != nullptr; }

 private:
  std::int32_t mId = 0;
  LowerBoundFunction mFunction = nullptr;
};

// One term of a DS2LBMapping line: "id[lp=...][pow=...][expr=...][mapping=...]".
struct cDS2LBMappingItem {
  std::int32_t id = 0;
  double parameter = 0.0;
  std::optional<std::string> expr;
  std::optional<std::string> mapping;

  // Every line ends with the terminator {0, -1.0}.
  static cDS2LBMappingItem Terminator() { return {0, -1.0, std::nullopt, std::nullopt}; }
  bool IsTerminator() const { return id == 0 && parameter == -1.0; }
};

// A line of terms, its last one the terminator.
using cDS2LBMappingLine = std::vector<cDS2LBMappingItem>;
// The lines of a file, then a line holding only the terminator.
using cDS2LBMapping = std::vector<cDS2LBMappingLine>;

// Reads a DS2LBMapping file into mapping (replacing what it held): one line per text line of
// ';'-separated terms; '#' begins a comment line; empty lines and blank terms are passed over.
// A term is an unsigned decimal id followed by bracketed key=value parts: "lp" and "pow" set
// the parameter (the later wins), "expr" and "mapping" store their text; other keys are
// ignored. A file that cannot be opened prints "Error while reading DS2LBMapping - could not
// open file '<path>'" and leaves the mapping empty (false).
[[nodiscard]] bool LoadDS2LBMapping(cDS2LBMapping& mapping, const char* path);

// The first line before the final one whose first term has the id key and a parameter that is
// 0 or exactly parameter; null when there is none.
const cDS2LBMappingLine* FindDS2LBMapping(const cDS2LBMapping& mapping, std::int32_t key,
                                          double parameter);

}  // namespace QEL::Index
