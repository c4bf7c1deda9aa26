/*
 * Checks the random generator against known values, for its range and repeatability, and at the
 * most negative seed.
 */
#include "foundation/random.h"

#include <gtest/gtest.h>

namespace {

// First values of the published ran2 generator, computed independently in double precision.
TEST(UniformRandomGenerator, KnownSequences) {
  struct Case {
    int seed;
    double values[3];
  };
  // The sign of the seed does not matter, and 0 acts as 1: seeds 5 and -5 share a sequence, as do
  // 0 and 1.
  const Case cases[] = {
      {1, {0.28538089909468611, 0.25335818926591708, 0.093468531009194042}},
      {0, {0.28538089909468611, 0.25335818926591708, 0.093468531009194042}},
      {5, {0.0050881078618062511, 0.53131169414217305, 0.12020259314087239}},
      {-5, {0.0050881078618062511, 0.53131169414217305, 0.12020259314087239}},
      {12345, {0.027199323900017204, 0.058952776254613877, 0.2391678683130391}},
      {2147483647, {0.046436012697900216, 0.25889725471207248, 0.21714795215873789}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    QEL::cUniformRandomGenerator generator(c.seed);
    for (double expected : c.values) {
      EXPECT_DOUBLE_EQ(generator.GetNext(), expected);
    }
  }
}

TEST(UniformRandomGenerator, StaysInsideTheOpenInterval) {
  QEL::cUniformRandomGenerator generator(7);
  // Calls to the twins alternate, so state shared between generators would make their values
  // differ.
  QEL::cUniformRandomGenerator twin(7);
  for (int i = 0; i < 200000; ++i) {
    const double value = generator.GetNext();
    ASSERT_GT(value, 0.0);
    ASSERT_LE(value, 1.0 - 1.2e-7);
    ASSERT_EQ(value, twin.GetNext());
  }
}

TEST(UniformRandomGenerator, SmallestSeedDoesNotOverflow) {
  // Written as a difference because 2147483648 does not fit an int. For the same reason this seed
  // cannot simply be negated.
  QEL::cUniformRandomGenerator generator(-2147483647 - 1);
  const double value = generator.GetNext();
  EXPECT_GT(value, 0.0);
  EXPECT_LT(value, 1.0);
}

}  // namespace
