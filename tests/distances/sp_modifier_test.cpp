/*
 * Checks the weight-controlled functions that bend a distance, and the distance wrapper that
 * applies one. The fractional power modifier computes its function directly, the precomputed one
 * reads tables made from a wrapped modifier, and the approximated one samples its function on the
 * first Modify after a weight change and interpolates. The modified distance runs its inner
 * distance and passes the result through its modifier. Many checks concern ownership: a clone must
 * share neither weight nor inner objects with its source, and must still work once the source is
 * gone. Two helper subclasses count calls to show when sampling or an inner computation takes
 * place.
 */
#include "distances/sp_modifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "distance_test_util.h"
#include "distances/modified_distance.h"

namespace {

using QEL::Index::cDescriptorObject;
using QEL::Index::iDistance;
using QEL::Index::TriGen::cApproximatedModifier;
using QEL::Index::TriGen::cFractionalPowerModifier;
using QEL::Index::TriGen::cModifiedDistance;
using QEL::Index::TriGen::cPrecomputedModifier;
using QEL::Index::TriGen::cSPModifier;

TEST(FractionalPowerModifier, KnownValuesAndIdentity) {
  struct Case {
    double weight;
    double x;
    double modified;
  };
  // A positive weight w raises x to 1 / (1 + w), a negative one to 1 - w. So w = 3 takes 0.0625 to
  // its fourth root 0.5, and w = -2 takes 0.5 to its cube 0.125. Weight 0 passes values outside 0
  // to 1 through as well.
  const Case cases[] = {
      {1.0, 0.25, 0.5}, {-1.0, 0.5, 0.25}, {3.0, 0.0625, 0.5}, {-2.0, 0.5, 0.125},
      {0.0, 0.3, 0.3},  {0.0, 1.7, 1.7},   {0.0, -0.2, -0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "w=" << c.weight << " x=" << c.x);
    cFractionalPowerModifier modifier(c.weight);
    EXPECT_DOUBLE_EQ(modifier.Modify(c.x), c.modified);
    EXPECT_DOUBLE_EQ(modifier.Inverse(c.modified), c.x);
  }
  // Weight 0 returns the argument itself, with no arithmetic.
  cFractionalPowerModifier identity(0.0);
  EXPECT_EQ(identity.Modify(0.1234567), 0.1234567);
  EXPECT_STREQ(identity.GetName(), "Fractional Power Modifier");
}

TEST(FractionalPowerModifier, IsIncreasingFromZeroToOneAndInvertible) {
  // Both signs are covered because they use different exponents.
  for (double weight : {-3.0, -0.5, 0.25, 2.0}) {
    SCOPED_TRACE(weight);
    cFractionalPowerModifier modifier(weight);
    EXPECT_EQ(modifier.Modify(0.0), 0.0);
    EXPECT_EQ(modifier.Modify(1.0), 1.0);
    double previous = 0.0;
    for (int i = 1; i <= 20; ++i) {
      const double x = i / 20.0;
      const double y = modifier.Modify(x);
      // Strict growth is what keeps the order of distances intact after modification.
      EXPECT_GT(y, previous);
      EXPECT_NEAR(modifier.Inverse(y), x, 1e-12);
      previous = y;
    }
    std::unique_ptr<cSPModifier> clone = modifier.Clone();
    EXPECT_EQ(clone->mWeight, weight);
    // Changing the clone's weight must leave the source alone, so the two cannot share state.
    clone->mWeight = 0.0;
    EXPECT_EQ(modifier.mWeight, weight);
  }
}

TEST(PrecomputedModifier, ReadsTheGridPointAtOrBelowAfterClamping) {
  cFractionalPowerModifier wrapped(1.0);
  cPrecomputedModifier modifier(&wrapped, 1);
  // Precision 1 means 10 steps, and both ends of the range are stored, hence 11 entries.
  EXPECT_EQ(modifier.GetTableSize(), 11u);
  EXPECT_EQ(modifier.GetResolution(), 10.0);
  // 0.45 * 10 truncates to entry 4, so the result belongs to 0.4, with no interpolation towards
  // 0.5. Inverse looks up its own values the same way and gives 0.16.
  EXPECT_DOUBLE_EQ(modifier.Modify(0.45), std::sqrt(0.4));
  EXPECT_DOUBLE_EQ(modifier.Inverse(0.45), 0.4 * 0.4);
  EXPECT_DOUBLE_EQ(modifier.Modify(1.7), 1.0);
  EXPECT_DOUBLE_EQ(modifier.Modify(1.0), 1.0);
  EXPECT_DOUBLE_EQ(modifier.Modify(-0.2), 0.0);
  EXPECT_STREQ(modifier.GetName(), "Precomputed Modifier");
  // This is the precomputed modifier's own weight; the wrapped one still works with weight 1.
  EXPECT_EQ(modifier.mWeight, 0.0);

  cPrecomputedModifier fine(&wrapped, 3);
  EXPECT_EQ(fine.GetTableSize(), 1001u);
  // 0.0015 * 1000 truncates to entry 1, the grid point 0.001.
  EXPECT_DOUBLE_EQ(fine.Modify(0.0015), std::sqrt(0.001));
}

TEST(PrecomputedModifier, WrappedWeightZeroOrNothingWrappedIsTheUnclampedIdentity) {
  cFractionalPowerModifier identity(0.0);
  cPrecomputedModifier overIdentity(&identity, 2);
  // With a wrapped weight of 0 the argument bypasses both the table and the clamping, so 1.7 is
  // not cut to 1.
  EXPECT_EQ(overIdentity.Modify(1.7), 1.7);
  EXPECT_EQ(overIdentity.Inverse(-0.3), -0.3);

  cFractionalPowerModifier concave(1.0);
  // A precision below 1 wraps nothing: the precision reads as 1, the table is empty and Modify
  // returns its argument. Had the wrapped function been used, 0.25 would become 0.5.
  for (int precision : {0, -2}) {
    SCOPED_TRACE(precision);
    cPrecomputedModifier empty(&concave, precision);
    EXPECT_EQ(empty.GetWrapped(), nullptr);
    EXPECT_EQ(empty.GetPrecision(), 1);
    EXPECT_EQ(empty.GetTableSize(), 0u);
    EXPECT_EQ(empty.Modify(0.25), 0.25);
    // Cloning has to cope with a null wrapped modifier too.
    std::unique_ptr<cSPModifier> clone = empty.Clone();
    EXPECT_EQ(clone->Modify(0.25), 0.25);
  }
}

TEST(PrecomputedModifier, TablesDoNotFollowALaterWeightChangeExceptZero) {
  cFractionalPowerModifier wrapped(1.0);
  cPrecomputedModifier modifier(&wrapped, 1);
  wrapped.mWeight = 0.0;  // the caller's modifier is not the wrapped one
  // 0.25 falls to grid point 0.2, whose stored root is returned. If the zero weight had reached
  // the modifier, the result would be 0.25 itself.
  EXPECT_DOUBLE_EQ(modifier.Modify(0.25), std::sqrt(0.2));
}

TEST(PrecomputedModifier, CloneOwnsItsWrappedModifierAndOutlivesTheSource) {
  cFractionalPowerModifier wrapped(-1.0);
  auto source = std::make_unique<cPrecomputedModifier>(&wrapped, 2);
  std::unique_ptr<cSPModifier> clone = source->Clone();
  auto* precomputed = dynamic_cast<cPrecomputedModifier*>(clone.get());
  ASSERT_NE(precomputed, nullptr);
  EXPECT_NE(precomputed->GetWrapped(), source->GetWrapped());
  EXPECT_EQ(precomputed->GetPrecision(), 2);
  // The value is taken before the source is destroyed, to compare with what the clone returns
  // afterwards. 0.537 falls to entry 53, so both give 0.53 squared.
  const double expected = source->Modify(0.537);
  source.reset();
  EXPECT_DOUBLE_EQ(clone->Modify(0.537), expected);
  EXPECT_DOUBLE_EQ(clone->Modify(0.537), 0.53 * 0.53);
}

TEST(PrecomputedModifierDeathTest, RefusesAPrecisionBeyondTheTableIndex) {
  cFractionalPowerModifier wrapped(1.0);
  // Precision 10 would need 10^10 + 1 entries, more than a 32-bit index can count, so construction
  // must end in a fatal error.
  EXPECT_FATAL(cPrecomputedModifier(&wrapped, 10), "precision 10 is out of range");
}

// ModifyExact(x) = x^(1+w), counting its calls.
class cPowerApproximation : public cApproximatedModifier {
 public:
  explicit cPowerApproximation(std::uint32_t count) : cApproximatedModifier(count) {}
  double ModifyExact(double x) const override {
    ++mCalls;
    return std::pow(x, 1.0 + mWeight);
  }
  double Inverse(double y) const override { return y; }
  const char* GetName() const override { return "power"; }
  std::unique_ptr<cSPModifier> Clone() const override {
    return std::make_unique<cPowerApproximation>(*this);
  }
  // Mutable because ModifyExact is const. Clone copies the object, so a clone's count goes on from
  // the source's.
  mutable int mCalls = 0;
};

TEST(ApproximatedModifier, InterpolatesWithTheIndexOfOneStepLess) {
  cPowerApproximation modifier(4);  // samples of x^2: 0, 1/16, 4/16, 9/16, 1
  modifier.SetWeight(1.0);
  // i = trunc(3 x 0.5) = 1 selects the segment from 0.25 to 0.5, and its right end is the exact
  // sample 0.25.
  EXPECT_DOUBLE_EQ(modifier.Modify(0.5), 0.25);
  // Four steps need five samples, all taken by the first Modify.
  EXPECT_EQ(modifier.mCalls, 5);
  // i = trunc(3 x 0.9) = 2: the line through 0.5 and 0.75 evaluated at 0.9.
  EXPECT_DOUBLE_EQ(modifier.Modify(0.9), 0.25 + 0.3125 * 0.4 / 0.25);
  EXPECT_DOUBLE_EQ(modifier.Modify(1.0), 1.0);
  // Arguments above 1 give 1 and do not extend the last segment.
  EXPECT_EQ(modifier.Modify(1.5), 1.0);
  EXPECT_EQ(modifier.mCalls, 5);  // built once
  EXPECT_TRUE(modifier.IsIncreasing());
  EXPECT_FALSE(modifier.IsConcave());
}

TEST(ApproximatedModifier, SetWeightRebuildsOnTheNextModify) {
  cPowerApproximation modifier(4);
  modifier.SetWeight(1.0);
  modifier.Modify(0.5);
  modifier.SetWeight(-0.5);  // sqrt: concave
  // SetWeight only marks the samples as stale; the next Modify takes five new ones, which brings
  // the count to 10.
  EXPECT_FALSE(modifier.IsTableValid());
  EXPECT_DOUBLE_EQ(modifier.Modify(0.25), 0.5);
  EXPECT_EQ(modifier.mCalls, 10);
  EXPECT_TRUE(modifier.IsConcave());

  // A larger count regrows the table; a smaller one keeps it.
  modifier.BuildTable(8);
  EXPECT_EQ(modifier.GetCount(), 8u);
  modifier.BuildTable(2);
  EXPECT_EQ(modifier.GetCount(), 8u);
  // i = trunc(7 x 0.3) = 2 over samples of sqrt at eighths (four steps would give 0.6).
  EXPECT_DOUBLE_EQ(modifier.Modify(0.3),
                   0.5 + (std::sqrt(0.375) - 0.5) * (0.3 - 0.25) / 0.125);
}

TEST(ApproximatedModifier, WithoutStepsOrBelowZeroStaysInsideTheTable) {
  cPowerApproximation exact(0);
  exact.SetWeight(1.0);
  // With a count of 0 there is no segment to interpolate on, yet the result must match the exact
  // square of 0.3.
  EXPECT_DOUBLE_EQ(exact.Modify(0.3), 0.09);
  cPowerApproximation modifier(4);
  modifier.SetWeight(1.0);
  // The first segment extended: 0 + (1/16) x (-0.25) / 0.25.
  EXPECT_DOUBLE_EQ(modifier.Modify(-0.25), -0.0625);
}

TEST(AlmostEqual, MicroTolerance) {
  // The two differences, 0.9 and 1.1 millionths, lie on either side of the tolerance.
  EXPECT_TRUE(QEL::Index::TriGen::IsAlmostEqual(1.0, 1.0000009));
  EXPECT_FALSE(QEL::Index::TriGen::IsAlmostEqual(1.0, 1.0000011));
}

// Returns a fixed value and counts its calls per object.
class cFixedDistance : public iDistance {
 public:
  explicit cFixedDistance(double value) : mValue(value) {}
  double Compute(const cDescriptorObject&, const cDescriptorObject&) override {
    ++mCalls;
    return mValue;
  }
  bool IsCompatible(const QEL::Index::cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(QEL::cByteArray*) override {}
  void SaveParameters(QEL::cByteArray*) const override {}
  std::unique_ptr<iDistance> Clone() const override {
    // Built from the value and not copied, so a clone starts counting at zero.
    return std::make_unique<cFixedDistance>(mValue);
  }
  double mValue;
  int mCalls = 0;
};

TEST(ModifiedDistance, ModifiesTheInnerResultAndClonesIndependently) {
  auto inner = std::make_unique<cFixedDistance>(0.81);
  // Ownership moves into the modified distance below, so this raw pointer is valid only until
  // distance is reset.
  cFixedDistance* innerView = inner.get();
  auto distance = std::make_unique<cModifiedDistance>(
      std::move(inner), std::make_unique<cFractionalPowerModifier>(1.0));
  // Empty descriptors are enough because the fixed distance ignores its arguments.
  const cDescriptorObject a;
  const cDescriptorObject b;
  // Weight 1 takes the square root of the inner 0.81.
  EXPECT_DOUBLE_EQ(distance->Compute(a, b), 0.9);
  EXPECT_EQ(innerView->mCalls, 1);
  EXPECT_EQ(distance->mMaxDistance, 1.0);
  EXPECT_FALSE(distance->mEarlyTermination);
  EXPECT_TRUE(distance->IsCompatible(nullptr));
  EXPECT_TRUE(distance->IsInitialized());
  EXPECT_EQ(distance->GetParametersSize(), 0u);

  std::unique_ptr<iDistance> clone = distance->Clone();
  auto* modifiedClone = dynamic_cast<cModifiedDistance*>(clone.get());
  ASSERT_NE(modifiedClone, nullptr);
  // Both the inner distance and the modifier must be separate objects in the clone, or the Compute
  // after the reset would use destroyed ones.
  EXPECT_NE(modifiedClone->GetDistance(), distance->GetDistance());
  EXPECT_NE(modifiedClone->GetModifier(), distance->GetModifier());
  distance.reset();
  EXPECT_DOUBLE_EQ(clone->Compute(a, b), 0.9);

  // Nested as TriGen hands it out: outer(inner(d)).
  cModifiedDistance nested(clone->Clone(), std::make_unique<cFractionalPowerModifier>(-1.0));
  // The inner clone yields 0.9 and weight -1 squares it, which leads back to 0.81.
  EXPECT_DOUBLE_EQ(nested.Compute(a, b), 0.81);
}

}  // namespace
