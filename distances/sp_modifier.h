#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Similarity-preserving modifiers: increasing functions applied to a distance already
// normalised to [0, 1]. They keep the order of distances (nearest neighbours stay nearest)
// while changing the metric behaviour: a concave modifier repairs triangle violations, a convex
// one spreads distances apart.
namespace QEL::Index::TriGen {

class cSPModifier {
 public:
  virtual ~cSPModifier() = default;

  // The modified value of a normalised distance.
  virtual double Modify(double x) const = 0;
  // The value whose modification is y.
  virtual double Inverse(double y) const = 0;
  // A fixed NUL-terminated name (at most 30 characters).
  virtual const char* GetName() const = 0;
  virtual std::unique_ptr<cSPModifier> Clone() const = 0;

  // Parameter of the modifier; public because TriGen writes it while it searches a weight.
  double mWeight = 0.0;

 protected:
  cSPModifier() = default;
  cSPModifier(const cSPModifier&) = default;
  cSPModifier& operator=(const cSPModifier&) = default;
};

// x^(1/(1+w)) for w > 0 (concave), x^(1-w) for w < 0 (convex), the identity for w exactly 0.
// Inverse undoes Modify for every w and x >= 0; nothing is clamped. Read-only: Modify and
// Inverse may run concurrently on one object.
class cFractionalPowerModifier : public cSPModifier {
 public:
  explicit cFractionalPowerModifier(double weight = 0.0) { mWeight = weight; }

  double Modify(double x) const override;
  double Inverse(double y) const override;
  const char* GetName() const override { return "Fractional Power Modifier"; }
  std::unique_ptr<cSPModifier> Clone() const override;
};

// A step-function stand-in for another modifier: one table read instead of a pow per distance.
// The tables sample the wrapped modifier at i / 10^precision, i = 0 .. 10^precision; a value
// reads the grid point at or below it (index truncated, no interpolation), after clamping to
// [0, 1]. When the wrapped modifier's weight is exactly 0 both directions are the identity,
// unclamped. A modifier built with precision <= 0 wraps nothing and is the identity.
//
// The tables are written only by the constructor, so Modify and Inverse may run concurrently;
// a later change of the wrapped weight is not reflected in the tables.
class cPrecomputedModifier : public cSPModifier {
 public:
  // Largest precision: 10^9 + 1 entries still index with an int.
  static constexpr std::int32_t kMaxPrecision = 9;

  // Wraps a clone of modifier (the caller keeps its own) when precision > 0.
  cPrecomputedModifier(const cSPModifier* modifier, std::int32_t precision);

  double Modify(double x) const override;
  double Inverse(double y) const override;
  const char* GetName() const override { return "Precomputed Modifier"; }
  std::unique_ptr<cSPModifier> Clone() const override;

  // Refills both tables from the wrapped modifier; nothing without one.
  void Precompute();

  std::int32_t GetPrecision() const { return mPrecision; }
  double GetResolution() const { return mResolution; }
  std::size_t GetTableSize() const { return mModifyTable.size(); }
  const cSPModifier* GetWrapped() const { return mWrapped.get(); }

 private:
  double Lookup(const std::vector<double>& table, double x) const;

  std::int32_t mPrecision = 1;
  double mResolution = 10.0;
  std::vector<double> mModifyTable;
  std::vector<double> mInverseTable;
  std::unique_ptr<cSPModifier> mWrapped;
};

// A modifier read from mCount + 1 samples of an exact function (entry i at position i / mCount)
// by linear interpolation. The table is built on the first Modify after construction or after
// SetWeight, so an object must not be shared between threads before its table is valid.
class cApproximatedModifier : public cSPModifier {
 public:
  double Modify(double x) const override;

  // The function the table samples.
  virtual double ModifyExact(double x) const = 0;
  // Sets the weight and invalidates the table.
  virtual void SetWeight(double weight);

  // Grows the table to n steps when it has fewer (a smaller n keeps the current count) and
  // samples ModifyExact at every step.
  void BuildTable(std::uint32_t n);

  // Checks of the table: non-decreasing within 0.0001, concave within 0.0002.
  bool IsIncreasing() const;
  bool IsConcave() const;

  std::uint32_t GetCount() const { return mCount; }
  bool IsTableValid() const { return mTableValid; }

 protected:
  explicit cApproximatedModifier(std::uint32_t count = 0);
  cApproximatedModifier(const cApproximatedModifier&) = default;
  cApproximatedModifier& operator=(const cApproximatedModifier&) = default;

  // BuildTable's work; the const Modify builds the table on first use.
  void FillTable(std::uint32_t n) const;

  // Built lazily by the const Modify, hence mutable.
  mutable std::vector<double> mTable;  // mCount + 1 samples
  mutable std::uint32_t mCount = 0;
  mutable bool mTableValid = false;
};

// a - 0.000001 <= b <= a + 0.000001.
bool IsAlmostEqual(double a, double b);

}  // namespace QEL::Index::TriGen
