/*
 * Checks factorial, the qsort comparator comp and calcGD, the divided difference of exp. The
 * calcGD tests compare it first with closed forms for equal, paired and equally spaced values,
 * then bit for bit with plainRecursionGD on seeded random input. Inputs are chosen around a spread
 * of 0.001, where the reference switches from recursion to a series expansion.
 */
#include "integral.h"
#include "test_integral_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Comparing bit patterns is stricter than == on doubles: 0.0 and -0.0 differ, while a NaN equals
// an identical NaN.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

} // namespace

TEST(factorial, SmallValues) {
    EXPECT_EQ(factorial(0), 1.0);
    EXPECT_EQ(factorial(1), 1.0);
    EXPECT_EQ(factorial(5), 120.0);
    // Exact equality is fair here: 12! and its partial products are integers far below 2^53, so
    // double holds them without rounding.
    EXPECT_EQ(factorial(12), 479001600.0);
}

TEST(comp, OrdersAscendingAndTreatsNaNAsEqual) {
    std::vector<double> x = {3.0, -1.0, 0.5, -7.25, 3.0, 1e-300};
    std::qsort(x.data(), x.size(), sizeof(double), comp);
    EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
    const double one = 1.0, two = 2.0, nan = std::nan("");
    EXPECT_EQ(comp(&one, &two), -1);
    EXPECT_EQ(comp(&two, &one), 1);
    EXPECT_EQ(comp(&one, &one), 0);
    EXPECT_EQ(comp(&nan, &one), 0);
    EXPECT_EQ(comp(&one, &nan), 0);
}

TEST(calcGD, EqualValuesGiveExpOverFactorial) {
    // Divided difference of order n-1 at n equal values: exp^(n-1)(x)/(n-1)!.
    for (const double x : {0.0, 0.5, -3.0, 2.2})
        for (int n = 1; n <= 10; ++n) {
            const std::vector<double> v(n, x);
            EXPECT_NEAR(calcGD(v.data(), n), std::exp(x) / loopFactorial(n - 1),
                        1e-14 * std::exp(x) / loopFactorial(n - 1))
                << "x=" << x << " n=" << n;
        }
    // Exact, without tolerance: the mean is 0.5, the deviations vanish and 1/1! is 1, so the
    // expansion reduces to exp(0.5).
    const double two[] = {0.5, 0.5};
    EXPECT_EQ(calcGD(two, 2), std::exp(0.5));
}

TEST(calcGD, TwoValuesMatchClosedFormsOnBothSidesOfTheThreshold) {
    // Spread >= 0.001: (e^b - e^a)/(b - a). Below: e^mu (1 + (b-a)^2/24),
    // from S2 = (b-a)^2/2, S3 = 0, c1 = 1, c2 = 1/12.
    const double a = 0.3;
    for (const double h : {0.001, 0.01, 1.0, 4.0}) {
        const double x[] = {a, a + h};
        const double want = (std::exp(x[1]) - std::exp(x[0])) / (x[1] - x[0]);
        EXPECT_NEAR(calcGD(x, 2), want, 1e-15 * want) << "h=" << h;
    }
    for (const double h : {0.0, 1e-6, 0.0009}) {
        const double x[] = {a, a + h};
        // The spread is taken from the stored values, since a + h is rounded and x[1] - x[0] need
        // not equal h.
        const double d = x[1] - x[0];
        const double want = std::exp(0.5 * (x[0] + x[1])) * (1.0 + d * d / 24.0);
        EXPECT_NEAR(calcGD(x, 2), want, 1e-15 * want) << "h=" << h;
    }
}

TEST(calcGD, EquallySpacedValuesMatchTheForwardDifferenceFormula) {
    // exp[x0, x0+h, ..., x0+(n-1)h] = e^x0 (e^h - 1)^(n-1) / ((n-1)! h^(n-1)),
    // the (n-1)-th forward difference of exp over (n-1)! h^(n-1). With
    // h = 1e-4 the whole set is narrow (expansion), with h = 0.8 it is not.
    const double x0 = -0.4;
    // Even ten values at h = 1e-4 span only 0.0009, under the threshold; at h = 0.8 two values
    // already exceed it.
    for (const double h : {1e-4, 0.8})
        for (int n = 2; n <= 10; ++n) {
            std::vector<double> x(n);
            for (int i = 0; i < n; ++i)
                x[i] = x0 + i * h;
            // expm1 keeps the digits that exp(h) - 1 would lose to cancellation at h = 1e-4.
            const double want =
                std::exp(x0) * std::pow(std::expm1(h) / h, n - 1) / loopFactorial(n - 1);
            EXPECT_NEAR(calcGD(x.data(), n), want, 1e-9 * want) << "h=" << h << " n=" << n;
        }
}

TEST(calcGD, BitIdenticalToThePlainRecursion) {
    // Random heights, and clustered ones: a few centres with members within
    // 0.0008 of their centre, so that narrow runs sit inside wide ones and the
    // threshold is crossed at different levels.
    std::mt19937 rng(61);
    std::uniform_real_distribution<double> wide(-5.0, 5.0), jitter(0.0, 0.0008),
        nearThreshold(0.0005, 0.0015);
    std::uniform_int_distribution<int> centreCount(1, 3);
    for (int D = 1; D <= 9; ++D) {
        const int n = D + 1;
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<double> x(n);
            const int kind = trial % 3;
            if (kind == 0) {
                for (double &v : x)
                    v = wide(rng);
            } else if (kind == 1) {
                std::vector<double> centres(centreCount(rng));
                for (double &c : centres)
                    c = wide(rng);
                // Centres are dealt out in turn; with a single centre the whole set spans at most
                // about 0.0008 and is narrow from the start.
                for (int i = 0; i < n; ++i)
                    x[i] = centres[i % centres.size()] + jitter(rng);
            } else {
                x[0] = wide(rng);
                // Neighbours 0.0005 to 0.0015 apart fall on either side of the threshold, so the
                // branch is often decided at the pairs.
                for (int i = 1; i < n; ++i)
                    x[i] = x[i - 1] + nearThreshold(rng);
            }
            // The spread is read as last minus first, so values must be ascending; the first two
            // kinds are generated unordered.
            std::sort(x.begin(), x.end());
            const std::vector<double> copy = x;
            const double got = calcGD(x.data(), n);
            const double want = plainRecursionGD(x.data(), n);
            ASSERT_EQ(bits(got), bits(want)) << "D=" << D << " trial=" << trial;
            // calcGD must leave its input untouched.
            ASSERT_EQ(x, copy);
        }
    }
}

TEST(calcGD, InfinityAndNaNPropagate) {
    const double withMinusInf[] = {-std::numeric_limits<double>::infinity(), 0.0};
    EXPECT_EQ(calcGD(withMinusInf, 2), 0.0); // (1 - 0) / inf
    // The ends differ by 2, so the NaN enters through the halves {0, NaN} and {NaN, 2}. In the
    // reference recursion their NaN spread fails the < 0.001 test and the quotient carries it up.
    const double withNaN[] = {0.0, std::nan(""), 2.0};
    EXPECT_TRUE(std::isnan(calcGD(withNaN, 3)));
}
