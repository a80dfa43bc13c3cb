// The timing sample behind kahost call --repeat: exact up to its capacity,
// a uniform sample of every call beyond it.

#include <cstdint>

#include <gtest/gtest.h>

#include "cli/timed_calls.h"

namespace {

TEST(TimingSample, ExactUpToItsCapacityAndASampleBeyond)
{
    kahost::TimingSample few;
    for (const double ms : {3.0, 1.0, 2.0, 5.0})
        few.add(ms);
    EXPECT_FALSE(few.sampled());
    EXPECT_EQ(few.median(), 2.5);
    EXPECT_EQ(few.minimum(), 1.0);

    // Ten times the capacity, in rising order: the sample must still stand
    // for all of them, not only the first or the last.
    kahost::TimingSample many;
    const std::uint64_t n = 10 * kahost::TimingSample::capacity;
    for (std::uint64_t k = 0; k < n; ++k)
        many.add(double(n - k));
    EXPECT_TRUE(many.sampled());
    EXPECT_EQ(many.count(), n);
    EXPECT_EQ(many.minimum(), 1.0);
    EXPECT_NEAR(many.median(), double(n) / 2, double(n) * 0.01);
}

}  // namespace
