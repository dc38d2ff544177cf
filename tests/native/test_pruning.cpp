#include "../../src/optimizer/pruning.h"
#include "host_double.h"
#include "optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double *mallocCopy(const std::vector<double> &v) {
    double *p = static_cast<double *>(std::malloc(sizeof(double) * (v.empty() ? 1 : v.size())));
    std::memcpy(p, v.data(), sizeof(double) * v.size());
    return p;
}

} // namespace

TEST(selectKept, CasesOfThePruningRule) {
    // Expected keep lists worked out by hand from the rule: keep activity >
    // tol, then return the highest-numbered dropped ones while more would go
    // than stay; prune only when more than K / 100 go.
    struct Case {
        std::vector<double> activity;
        double tol;
        std::vector<int> keep;
        bool prune;
    };
    std::vector<Case> cases = {
        {{0, 0, 0, 9}, 1.0, {3, 2}, true},
        {{0, 0, 0}, 1.0, {2, 1}, true},
        {{2, 1, 3}, 1.0, {0, 2}, true}, // equal to tol counts as inactive
        {{2, std::nan(""), 3}, 1.0, {0, 2}, true},
        {{5, 5, 5}, 1.0, {0, 1, 2}, false},
    };
    // K = 150: one inactive is not enough (149 is not below 150 - 1), two are.
    for (int inactive : {1, 2}) {
        std::vector<double> a(150, 5.0);
        std::vector<int> keep;
        for (int j = 0; j < 150; ++j) {
            if (j < inactive)
                a[j] = 0.0;
            else
                keep.push_back(j);
        }
        cases.push_back({a, 1.0, keep, inactive == 2});
    }
    // K = 50: one inactive hyperplane already counts.
    std::vector<double> a50(50, 5.0);
    a50[7] = 0.5;
    std::vector<int> keep50;
    for (int j = 0; j < 50; ++j)
        if (j != 7)
            keep50.push_back(j);
    cases.push_back({a50, 1.0, keep50, true});

    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "case " << c);
        const int K = static_cast<int>(cases[c].activity.size());
        std::vector<int> keep(K), scratch(K);
        const int kept =
            pruning::selectKept(cases[c].activity.data(), K, cases[c].tol, keep.data(), scratch.data());
        keep.resize(kept);
        EXPECT_EQ(keep, cases[c].keep);
        EXPECT_EQ(pruning::worthPruning(kept, K), cases[c].prune);
        for (int t = 0; t < kept; ++t)
            EXPECT_GE(keep[t], t);
    }
}

TEST(resizeArray, CompactsEveryBlockInPlace) {
    // Three blocks of stride 5; keep old positions 1, 3, 4.
    std::vector<double> v;
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 5; ++k)
            v.push_back(10 * b + k);
    double *p = mallocCopy(v);
    const int keep[] = {1, 3, 4};
    resizeArray(&p, keep, 3, 5, 3);
    const double want[] = {1, 3, 4, 11, 13, 14, 21, 23, 24};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p[i], want[i]);
    std::free(p);
}

TEST(shortenHistory, MatchesABruteForceCircularCopy) {
    // Each slot k of S and Y holds k * 100 + i, sy[k] = k + 1, rho[k] = -(k + 1).
    // After shortening, new slot t must hold old slot (j - (m' - 1) + t) mod m.
    struct Case {
        int m, j, P, mNew;
    };
    const Case cases[] = {
        {40, 30, 150, 20}, // no wrap: j >= m' - 1
        {40, 3, 150, 20},  // wrap: j < m' - 1
        {40, 19, 150, 20}, // j = m' - 1 exactly
        {40, 0, 150, 20},  // wrap from slot 0
        {8, 5, 6, 3},      // m' = P / 2
        {9, 2, 20, 4},     // m = 9 > P / 5 = 4: m' = min(10, 4)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " j=" << c.j << " P=" << c.P);
        std::vector<double> S, Y, sy, rho;
        for (int k = 0; k < c.m; ++k) {
            for (int i = 0; i < c.P; ++i) {
                S.push_back(k * 100 + i);
                Y.push_back(-(k * 100 + i));
            }
            sy.push_back(k + 1);
            rho.push_back(-(k + 1));
        }
        double *pS = mallocCopy(S), *pY = mallocCopy(Y), *pSy = mallocCopy(sy),
               *pRho = mallocCopy(rho), *unused = nullptr;
        const pruning::FitArrays arrays = {&unused, &unused, &unused, &pS, &pY, &pSy, &pRho, &unused};
        int m = c.m, next = c.j;
        pruning::shortenHistory(arrays, c.P, &m, &next);
        ASSERT_EQ(m, c.mNew);
        EXPECT_EQ(next, c.mNew - 1);
        for (int t = 0; t < m; ++t) {
            const int old = ((c.j - (m - 1) + t) % c.m + c.m) % c.m;
            EXPECT_EQ(pSy[t], old + 1) << "slot " << t;
            EXPECT_EQ(pRho[t], -(old + 1));
            for (int i = 0; i < c.P; ++i) {
                ASSERT_EQ(pS[t * c.P + i], old * 100 + i);
                ASSERT_EQ(pY[t * c.P + i], -(old * 100 + i));
            }
        }
        std::free(pS);
        std::free(pY);
        std::free(pSy);
        std::free(pRho);
    }
}

TEST(shortenHistory, KeepsTheLengthWhenTheHistoryIsShortEnough) {
    // m = 10 and P = 50: P / 5 = 10 is not below m, nothing moves.
    std::vector<double> S(10 * 50, 1.0), sy(10, 2.0);
    double *pS = mallocCopy(S), *pY = mallocCopy(S), *pSy = mallocCopy(sy), *pRho = mallocCopy(sy);
    double *unused = nullptr;
    const pruning::FitArrays arrays = {&unused, &unused, &unused, &pS, &pY, &pSy, &pRho, &unused};
    int m = 10, next = 4;
    pruning::shortenHistory(arrays, 50, &m, &next);
    EXPECT_EQ(m, 10);
    EXPECT_EQ(next, 4);
    std::free(pS);
    std::free(pY);
    std::free(pSy);
    std::free(pRho);
}

TEST(pruneHyperplanes, ReportsWhereEachHyperplaneWent) {
    // K = 4 in 1-D (rows (a_k, b_k) packed as a_0..a_3, b_0..b_3); planes 0
    // and 2 are inactive, so 1 and 3 stay, renumbered 0 and 1 (the rule of
    // selectKept above).
    const std::vector<double> packed = {10, 11, 12, 13, 20, 21, 22, 23};
    double *x = mallocCopy(packed), *g = mallocCopy(packed), *d = mallocCopy(packed);
    double *S = mallocCopy(packed), *Y = mallocCopy(packed);
    double *sy = mallocCopy({1.0}), *rho = mallocCopy({1.0});
    double *activity = mallocCopy({0.0, 5.0, 0.0, 9.0});
    const pruning::FitArrays arrays = {&x, &g, &d, &S, &Y, &sy, &rho, &activity};
    int K = 4, m = 1, next = 0, nParams = 8;
    std::vector<int> newIndex(4, 7);
    ASSERT_TRUE(pruning::pruneHyperplanes(arrays, &K, 1, &m, &next, 1.0, &nParams,
                                          newIndex.data()));
    EXPECT_EQ(K, 2);
    EXPECT_EQ(nParams, 4);
    EXPECT_EQ(newIndex, (std::vector<int>{-1, 0, -1, 1}));
    EXPECT_EQ(std::vector<double>(x, x + 4), (std::vector<double>{11, 13, 21, 23}));
    for (double *p : {x, g, d, S, Y, sy, rho, activity})
        std::free(p);
}
