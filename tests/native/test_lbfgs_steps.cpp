#include "../../src/optimizer/lbfgs_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

TEST(safeguardDirection, KeepsADescentDirectionAndResetsTheRest) {
    // D = 1, K = 2: four entries. lambda = -g.d.
    const std::vector<double> g = {1.0, -2.0, 0.5, 0.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> d;
        bool reset;
    };
    const Case cases[] = {
        {{-1.0, 1.0, 0.0, 3.0}, false}, // lambda = 3
        {{1.0, 0.0, 0.0, 0.0}, true},   // lambda = -1: ascent
        {{-1e6, 0.0, 0.0, 0.0}, true},  // lambda = 1e6 > 100000
        {{nan, 0.0, 0.0, 0.0}, true},   // lambda NaN
        {{0.0, 0.0, 0.0, 0.0}, false},  // lambda = 0 is kept
    };
    for (const Case &c : cases) {
        std::vector<double> d = c.d;
        const double lambda = lbfgs::safeguardDirection(g.data(), d.data(), 1, 2);
        if (c.reset) {
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(d[k], -g[k]);
            EXPECT_DOUBLE_EQ(lambda, 1.0 + 4.0 + 0.25); // g.g
        } else {
            EXPECT_EQ(d, c.d);
            double want = 0;
            for (int k = 0; k < 4; ++k)
                want -= g[k] * c.d[k];
            EXPECT_DOUBLE_EQ(lambda, want);
        }
    }
}

TEST(backtrack, ShrinksTheStepUntilSufficientDecrease) {
    // f(x) = (x - 1)^2 from x = 0 along d = 10: f(10) = 81, f(1) = 0 is the
    // first trial (c = 0.1) below f(0) - c 1e-4 lambda.
    const double x = 0.0, d = 10.0, lambda = 20.0;
    double trial = 0.0;
    std::vector<double> seen;
    auto f = [&](const double *t) {
        seen.push_back(t[0]);
        return (t[0] - 1.0) * (t[0] - 1.0);
    };
    const lbfgs::LineSearchResult r = lbfgs::backtrack(&x, &d, &trial, 1, 1.0, lambda, f);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.evaluations, 2);
    EXPECT_DOUBLE_EQ(r.c, 0.1);
    EXPECT_DOUBLE_EQ(trial, 1.0);
    EXPECT_EQ(seen, (std::vector<double>{10.0, 1.0}));
}

TEST(backtrack, TakesTheLastFiniteTrialButNeverANonFiniteOne) {
    const double x = 0.0, d = 1.0;
    double trial = 0.0;
    // Every trial worse than the start: the eleventh (c = 1e-10) is taken.
    int calls = 0;
    auto worse = [&](const double *) {
        ++calls;
        return 5.0;
    };
    lbfgs::LineSearchResult r = lbfgs::backtrack(&x, &d, &trial, 1, 1.0, 1.0, worse);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(calls, 11);
    EXPECT_NEAR(r.c, 1e-10, 1e-24);
    EXPECT_NEAR(trial, 1e-10, 1e-24);
    // Every trial NaN: reported as not accepted, so the caller stays at x.
    auto nanEverywhere = [](const double *) { return std::nan(""); };
    r = lbfgs::backtrack(&x, &d, &trial, 1, 1.0, 1.0, nanEverywhere);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.evaluations, 11);
    // An infinite objective never satisfies the decrease test.
    auto infinite = [](const double *) { return -std::numeric_limits<double>::infinity(); };
    r = lbfgs::backtrack(&x, &d, &trial, 1, 1.0, 1.0, infinite);
    EXPECT_FALSE(r.accepted);
}
