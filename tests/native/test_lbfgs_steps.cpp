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

// Carried pairs: D = 1 (two blocks per vector), two old planes placed at
// planes 1 and 2 of four. Entry (block c, plane k) of old pair p holds
// 100 p + 10 c + k + 1, so every value names where it came from.
TEST(History, CarriedPairsLandOnTheirPlanesAndTheNewOnesStayZero) {
    const int D = 1, K0 = 2, K = 4, P = K * (D + 1), pairs = 3;
    std::vector<double> S0(pairs * K0 * (D + 1)), Y0(S0.size()), sy0 = {1.0, 2.0, 4.0};
    for (int p = 0; p < pairs; ++p)
        for (int c = 0; c <= D; ++c)
            for (int k = 0; k < K0; ++k) {
                S0[p * K0 * (D + 1) + c * K0 + k] = 100 * p + 10 * c + k + 1;
                Y0[p * K0 * (D + 1) + c * K0 + k] = -(100 * p + 10 * c + k + 1);
            }
    optimizer::PairHistory carried;
    carried.S = S0.data();
    carried.Y = Y0.data();
    carried.sy = sy0.data();
    carried.pairs = pairs;
    carried.K = K0;
    carried.first = 1;
    // Two slots: the two newest pairs (1 and 2), oldest first.
    lbfgs::History h(2, P, "test");
    ASSERT_EQ(h.carry(carried, D, K), 2);
    EXPECT_EQ(h.primed, 2);
    EXPECT_EQ(h.next, 0); // both slots full: the next pair overwrites the oldest
    EXPECT_EQ(h.newest(), 1);
    for (int slot = 0; slot < 2; ++slot) {
        const int p = slot + 1;
        EXPECT_EQ(h.sy[slot], sy0[p]);
        EXPECT_EQ(h.rho[slot], 1.0 / sy0[p]);
        for (int c = 0; c <= D; ++c) {
            EXPECT_EQ(h.S[slot * P + c * K + 0], 0.0); // a new plane
            EXPECT_EQ(h.S[slot * P + c * K + 3], 0.0);
            for (int k = 0; k < K0; ++k) {
                EXPECT_EQ(h.S[slot * P + c * K + 1 + k], 100 * p + 10 * c + k + 1);
                EXPECT_EQ(h.Y[slot * P + c * K + 1 + k], -(100 * p + 10 * c + k + 1));
            }
        }
    }
    // Pairs whose planes do not fit the start are not taken.
    lbfgs::History other(2, P, "test");
    carried.first = 3;
    EXPECT_EQ(other.carry(carried, D, K), 0);
    EXPECT_EQ(other.primed, 0);
}

TEST(History, ExportGivesTheUsablePairsOldestFirstWithinTheRoom) {
    const int D = 1, K = 1, P = 2, m = 4;
    lbfgs::History h(m, P, "test");
    // Slots written in the order 2, 3, 0 (next = 1); slot 1 never written.
    const double sy[] = {3.0, 0.0, 1.0, 2.0};
    for (int slot = 0; slot < m; ++slot) {
        h.sy[slot] = sy[slot];
        h.rho[slot] = sy[slot] > 0.0 ? 1.0 / sy[slot] : 0.0;
        h.S[slot * P] = slot;
        h.Y[slot * P + 1] = -slot;
    }
    h.next = 1;
    std::vector<double> S(3 * P), Y(3 * P), out(3);
    optimizer::PairSink room;
    room.S = S.data();
    room.Y = Y.data();
    room.sy = out.data();
    room.slots = 3;
    room.length = P;
    h.exportTo(room, D, K);
    ASSERT_EQ(room.pairs, 3);
    EXPECT_EQ(room.K, K);
    EXPECT_EQ(out, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(S, (std::vector<double>{2.0, 0.0, 3.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(Y, (std::vector<double>{0.0, -2.0, 0.0, -3.0, 0.0, 0.0}));
    // Room for two: the two newest; vectors longer than the room: none.
    room.slots = 2;
    h.exportTo(room, D, K);
    EXPECT_EQ(room.pairs, 2);
    EXPECT_EQ(out[0], 2.0);
    room.length = 1;
    h.exportTo(room, D, K);
    EXPECT_EQ(room.pairs, 0);
}
