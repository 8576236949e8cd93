#include "gamma.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

TEST(Gamma, IntegersAreExactAndPolesGiveLargestDouble)
{
    EXPECT_EQ(kov::gamma(5.0), 24.0); // 4 x 3 x 2 on the way down to 2
    EXPECT_EQ(kov::gamma(2.0), 1.0);
    EXPECT_EQ(kov::gamma(1.0), 1.0);
    EXPECT_EQ(kov::gamma(10.0), 362880.0);
    EXPECT_EQ(kov::gamma(0.0), DBL_MAX);
    EXPECT_EQ(kov::gamma(1e-31), DBL_MAX);
    EXPECT_EQ(kov::loggamma(0.0), DBL_MAX);
    EXPECT_EQ(kov::loggamma(-1.5), DBL_MAX);
}

TEST(Gamma, AgreesWithTheLibraryWithinThePolynomialAccuracy)
{
    // The polynomial on [2, 3) is good to about 1e-7; from 20 on the Stirling series is
    // far better.
    const double xs[] = {0.5, 1.5, 2.25, 2.75, 3.3, 7.9, 19.5, 20.0, 25.0, 60.5, -0.5, -2.5};
    for (const double x : xs) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(kov::gamma(x), std::tgamma(x), std::fabs(std::tgamma(x)) * 3e-7);
        if (x > 0) {
            EXPECT_NEAR(kov::loggamma(x), std::lgamma(x), 3e-7);
        }
    }
    EXPECT_NEAR(kov::gamma(25.0), 6.204484017332394e23, 6.2e23 * 1e-12);
}

TEST(Gamma, HugeNegativeArgumentsEndQuickly)
{
    // Each step adds 1 to X: without the underflow stop these would never reach 2.
    EXPECT_EQ(kov::gamma(-1e300), 0.0);
    EXPECT_EQ(kov::gamma(-1e15 - 0.5), 0.0);
    EXPECT_EQ(kov::gamma(-INFINITY), 0.0);
    EXPECT_NEAR(kov::gamma(-170.5), std::tgamma(-170.5), 1e-300);
}
