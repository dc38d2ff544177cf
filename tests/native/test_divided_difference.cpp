// The accurate divided differences of exp and the smoothed maximum at
// points, against closed forms.
#include "integral.h"
#include "objective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(expDividedDifference, TwoValuesGiveTheDifferenceQuotient) {
    // (e^b - e^a) / (b - a), written as e^a expm1(b - a) / (b - a).
    const double pairs[][2] = {{0.0, 1.0}, {-3.0, 2.0}, {5.0, 5.0 + 1e-9}, {-0.2, 0.7}};
    for (const auto &p : pairs) {
        const double d = p[1] - p[0];
        EXPECT_NEAR(expDividedDifference(p, 2) / (std::exp(p[0]) * std::expm1(d) / d), 1.0,
                    1e-14);
    }
}

TEST(expDividedDifference, RepeatedValuesGiveDerivatives) {
    // n equal values: e^x / (n - 1)!.
    const std::vector<double> x(5, 0.7);
    EXPECT_NEAR(expDividedDifference(x.data(), 5) / (std::exp(0.7) / 24.0), 1.0, 1e-14);
    // exp[a, a, b] = (exp[a, b] - e^a) / (b - a), across the series' reach.
    const double nodes[][3] = {{0.0, 0.0, 3.0}, {-1.0, -1.0, -0.5}};
    for (const auto &v : nodes) {
        const double a = v[0], b = v[2];
        const double expected = ((std::exp(b) - std::exp(a)) / (b - a) - std::exp(a)) / (b - a);
        EXPECT_NEAR(expDividedDifference(v, 3) / expected, 1.0, 1e-12);
    }
}

TEST(expDividedDifferenceParts, RowsSplitIntoTheirTopAndTheShiftedLog) {
    // Rows (10, -20, 0) and (1, 1, 1), column by column.
    const double y[] = {10.0, 1.0, -20.0, 1.0, 0.0, 1.0};
    double top[2], logDD[2];
    expDividedDifferenceParts(y, 2, 3, top, logDD);
    EXPECT_EQ(top[0], 10.0);
    EXPECT_EQ(top[1], 1.0);
    const double shifted[] = {-30.0, -10.0, 0.0};
    EXPECT_NEAR(logDD[0], std::log(expDividedDifference(shifted, 3)), 1e-14);
    EXPECT_NEAR(logDD[1], std::log(0.5), 1e-15); // three equal values: e^0 / 2!
}

TEST(smoothMaxAtPoints, IsTheLogSumExpOfThePlanes) {
    // Two planes in 1-D, z -> z and z -> -z, gamma 2: phi = log(e^(2z) + e^(-2z)) / 2.
    const double planes[] = {1.0, -1.0, 0.0, 0.0};
    const double z[] = {-0.5, 0.0, 3.0};
    double phi[3];
    ASSERT_TRUE(smoothMaxAtPoints(z, 3, 1, planes, 2, 2.0, phi));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(phi[i], std::log(std::exp(2 * z[i]) + std::exp(-2 * z[i])) / 2, 1e-15);
}
