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

TEST(backtrack, NeverTakesATrialAboveTheStart) {
    // Out of budget, the last trial (c = 1e-10) is taken only when its
    // objective is finite and not above the start's: a line search that
    // ends on a rise or on a non-finite value reports failure, and the
    // caller stays at x.
    const double x = 0.0, d = 1.0, Fold = 1.0;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        double lastValue; // objective of the eleventh trial; the others are 5
        bool accepted;
    };
    const Case cases[] = {
        {"rise", 5.0, false},
        {"tiny rise", Fold + 1e-15, false},
        {"unchanged (the precision switch's signal)", Fold, true},
        {"insufficient decrease", Fold - 1e-20, true},
        {"NaN", std::nan(""), false},
        {"minus infinity", -inf, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        double trial = 0.0;
        int calls = 0;
        auto f = [&](const double *) { return ++calls == 11 ? c.lastValue : 5.0; };
        const lbfgs::LineSearchResult r = lbfgs::backtrack(&x, &d, &trial, 1, Fold, 1.0, f);
        EXPECT_EQ(calls, 11);
        EXPECT_EQ(r.evaluations, 11);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_NEAR(r.c, 1e-10, 1e-24);
        if (r.accepted)
            EXPECT_LE(r.F, Fold);
    }
}
