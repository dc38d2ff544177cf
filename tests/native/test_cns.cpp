#include "optimizer.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Vec = std::vector<double>;

double dot(const Vec &a, const Vec &b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s;
}

double norm(const Vec &a) {
    return std::sqrt(dot(a, a));
}

struct Pair {
    Vec s, y;
};

// The shifted pair written out directly: s = t d, u = gNew - gOld,
// y = s * sigma + u with sigma = nu (+ r if r > 0), nu = sqrtf(|gOld|^2) in
// single precision, r = -(u . s) / (s . s).
Pair shiftedPair(double t, const Vec &d, const Vec &gNew, const Vec &gOld) {
    const std::size_t P = d.size();
    Vec s(P), u(P), y(P);
    for (std::size_t i = 0; i < P; ++i) {
        s[i] = t * d[i];
        u[i] = gNew[i] - gOld[i];
    }
    const double nu = std::sqrt(static_cast<float>(dot(gOld, gOld)));
    const double r = -dot(u, s) / dot(s, s);
    const double sigma = r > 0.0 ? nu + r : nu;
    for (std::size_t i = 0; i < P; ++i)
        y[i] = s[i] * sigma + u[i];
    return {s, y};
}

// Textbook L-BFGS two-loop recursion (Nocedal and Wright, Numerical
// Optimization, Algorithm 7.4) with H0 = gamma0 * I; pairs oldest first.
// Returns -H g.
Vec twoLoopDirection(const std::vector<Pair> &pairs, const Vec &g, double gamma0) {
    const std::size_t n = pairs.size();
    Vec q = g, alpha(n), rho(n);
    for (std::size_t k = n; k-- > 0;) {
        rho[k] = 1.0 / dot(pairs[k].s, pairs[k].y);
        alpha[k] = rho[k] * dot(pairs[k].s, q);
        for (std::size_t i = 0; i < q.size(); ++i)
            q[i] -= alpha[k] * pairs[k].y[i];
    }
    for (double &v : q)
        v *= gamma0;
    for (std::size_t k = 0; k < n; ++k) {
        const double beta = rho[k] * dot(pairs[k].y, q);
        for (std::size_t i = 0; i < q.size(); ++i)
            q[i] += pairs[k].s[i] * (alpha[k] - beta);
    }
    for (double &v : q)
        v = -v;
    return q;
}

// gamma0 of the newest pair, (s . y) / (y . y).
double scaleOf(const Pair &p) {
    return dot(p.s, p.y) / dot(p.y, p.y);
}

Vec randomVec(std::mt19937 &rng, int P) {
    std::normal_distribution<double> normal;
    Vec v(P);
    for (double &x : v)
        x = normal(rng);
    return v;
}

// The history arrays of CNS, zero-filled as the caller allocates them.
struct History {
    int P, m;
    Vec S, Y, sy, rho;
    History(int P_, int m_) : P(P_), m(m_), S(m_ * P_), Y(m_ * P_), sy(m_), rho(m_) {}
    void put(int slot, const Pair &p) {
        std::copy(p.s.begin(), p.s.end(), S.begin() + slot * P);
        std::copy(p.y.begin(), p.y.end(), Y.begin() + slot * P);
        sy[slot] = dot(p.s, p.y);
        rho[slot] = 1.0 / sy[slot];
    }
    Vec slotS(int slot) const {
        return Vec(S.begin() + slot * P, S.begin() + (slot + 1) * P);
    }
    Vec slotY(int slot) const {
        return Vec(Y.begin() + slot * P, Y.begin() + (slot + 1) * P);
    }
};

// A pair with positive curvature, as a convex objective produces it.
Pair randomPair(std::mt19937 &rng, int P) {
    Pair p{randomVec(rng, P), randomVec(rng, P)};
    for (int i = 0; i < P; ++i)
        p.y[i] = 2.0 * p.s[i] + 0.3 * p.y[i];
    return p;
}

void expectVecNear(const Vec &got, const Vec &want, double relTol) {
    const double tol = relTol * norm(want);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "i=" << i;
}

// Runs the test body with a given team size and restores the previous one.
struct TeamSize {
    int saved;
    explicit TeamSize(int n) : saved(omp_get_max_threads()) {
        omp_set_num_threads(n);
    }
    ~TeamSize() {
        omp_set_num_threads(saved);
    }
};

} // namespace

// Minimises a convex quadratic with gradient `gradient` and Hessian product
// `times` by exact line searches from a random start; after each step the
// stored pair and the direction from CNS must match the plain recursion over
// the same shifted pairs.
template <class Gradient, class Times>
void checkAgainstTwoLoop(int P, int m, int iterations, std::mt19937 &rng, Gradient gradient,
                         Times times, double directionTol) {
    History h(P, m);
    Vec x = randomVec(rng, P), g = gradient(x), d(P);
    for (int i = 0; i < P; ++i)
        d[i] = -g[i];
    std::vector<Pair> pairs;
    int slot = 0;
    for (int it = 0; it < iterations; ++it) {
        SCOPED_TRACE(testing::Message() << "iteration=" << it);
        // Exact line search along d: t = -g.d / d'Ad.
        const double t = -dot(g, d) / dot(d, times(d));
        ASSERT_GT(t, 0.0);
        for (int i = 0; i < P; ++i)
            x[i] += t * d[i];
        const Vec gNew = gradient(x);

        pairs.push_back(shiftedPair(t, d, gNew, g));
        const int mUsed = std::min({it + 1, m, P});
        if (static_cast<int>(pairs.size()) > mUsed)
            pairs.erase(pairs.begin());
        CNS(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), t, gNew.data(), g.data(), d.data(),
            mUsed, slot, P, m);

        const Pair &newest = pairs.back();
        expectVecNear(h.slotS(slot), newest.s, 1e-15);
        expectVecNear(h.slotY(slot), newest.y, 1e-14);
        EXPECT_NEAR(h.sy[slot], dot(newest.s, newest.y), 1e-13 * h.sy[slot]);
        EXPECT_NEAR(h.rho[slot] * h.sy[slot], 1.0, 1e-15);
        expectVecNear(d, twoLoopDirection(pairs, gNew, scaleOf(newest)), directionTol);

        g = gNew;
        slot = slot + 1 == m ? 0 : slot + 1;
    }
}

TEST(CNS, FollowsTheTwoLoopRecursionOnAConvexQuadratic) {
    // f(x) = x'Ax / 2 - b'x with A = M'M + I (positive definite). P = 37
    // splits unevenly over every team size tried; m = 3 makes the history
    // wrap.
    const int P = 37, m = 3, iterations = 9;
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "threads=" << threads);
        TeamSize team(threads);
        std::mt19937 rng(1234);
        const Vec M = randomVec(rng, P * P), b = randomVec(rng, P);
        Vec A(P * P);
        for (int r = 0; r < P; ++r)
            for (int c = 0; c < P; ++c) {
                double s = r == c ? 1.0 : 0.0;
                for (int k = 0; k < P; ++k)
                    s += M[k * P + r] * M[k * P + c];
                A[r * P + c] = s;
            }
        auto times = [&](const Vec &v) { // A v
            Vec out(P);
            for (int r = 0; r < P; ++r)
                out[r] = dot(Vec(A.begin() + r * P, A.begin() + (r + 1) * P), v);
            return out;
        };
        auto gradient = [&](const Vec &x) { // A x - b
            Vec g = times(x);
            for (int r = 0; r < P; ++r)
                g[r] -= b[r];
            return g;
        };
        checkAgainstTwoLoop(P, m, iterations, rng, gradient, times, 1e-11);
    }
}

TEST(CNS, LongVectorsTakeTheParallelPathWithTheSameResult) {
    // Vectors past the length at which CNS shares its loops among threads:
    // a diagonal quadratic f(x) = sum_i a_i x_i^2 / 2 - b_i x_i keeps the
    // reference cheap. P = 9001 splits unevenly over every team size.
    const int P = 9001, m = 3, iterations = 5;
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "threads=" << threads);
        TeamSize team(threads);
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> positive(0.5, 3.0);
        Vec a(P), b = randomVec(rng, P);
        for (double &v : a)
            v = positive(rng);
        auto times = [&](const Vec &v) {
            Vec out(P);
            for (int i = 0; i < P; ++i)
                out[i] = a[i] * v[i];
            return out;
        };
        auto gradient = [&](const Vec &x) {
            Vec g = times(x);
            for (int i = 0; i < P; ++i)
                g[i] -= b[i];
            return g;
        };
        checkAgainstTwoLoop(P, m, iterations, rng, gradient, times, 1e-10);
    }
}

TEST(CNS, WrappingSlotListReadsTheNewestSlotsBackwards) {
    // cur = 1, mUsed = 4, m = 10: the recursion must use slots 1, 0, 9, 8,
    // newest first. Every other slot holds a valid pair too, so reading any
    // wrong slot, or the right slots in another order, changes the direction.
    const int P = 6, m = 10, cur = 1;
    std::mt19937 rng(99);
    History h(P, m);
    std::vector<Pair> stored(m);
    for (int s = 0; s < m; ++s) {
        stored[s] = randomPair(rng, P);
        h.put(s, stored[s]);
    }
    const Vec gOld = randomVec(rng, P), gNew = randomVec(rng, P);
    Vec d = randomVec(rng, P);
    const double t = 0.7;
    const Pair fresh = shiftedPair(t, d, gNew, gOld);

    CNS(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), t, gNew.data(), gOld.data(), d.data(), 4,
        cur, P, m);

    const std::vector<Pair> oldestFirst = {stored[8], stored[9], stored[0], fresh};
    expectVecNear(d, twoLoopDirection(oldestFirst, gNew, scaleOf(fresh)), 1e-12);
    // The slots outside the new one are read only.
    for (int s = 0; s < m; ++s)
        if (s != cur) {
            EXPECT_EQ(h.slotS(s), stored[s].s) << "slot " << s;
            EXPECT_EQ(h.slotY(s), stored[s].y) << "slot " << s;
        }
}

TEST(CNS, SlotsWithZeroReciprocalContributeNothing) {
    // cur = 0, mUsed = 3, m = 5: slots 0, 4 and 3. Slots 4 and 3 have
    // sy = rho = 0, either never written (all zero) or holding stale vectors;
    // the direction is the one of the new pair alone.
    const int P = 8, m = 5;
    for (bool staleVectors : {false, true}) {
        SCOPED_TRACE(testing::Message() << "staleVectors=" << staleVectors);
        std::mt19937 rng(7);
        History h(P, m);
        if (staleVectors)
            for (int s : {3, 4}) {
                h.put(s, randomPair(rng, P));
                h.sy[s] = h.rho[s] = 0.0;
            }
        const Vec gOld = randomVec(rng, P), gNew = randomVec(rng, P);
        Vec d = randomVec(rng, P);
        const Pair fresh = shiftedPair(0.5, d, gNew, gOld);
        CNS(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), 0.5, gNew.data(), gOld.data(),
            d.data(), 3, 0, P, m);
        expectVecNear(d, twoLoopDirection({fresh}, gNew, scaleOf(fresh)), 1e-13);
    }
}

TEST(CNS, ShiftMakesTheCurvatureProductPositive) {
    // Closed form of s . y: with r = -(u . s)/(s . s) > 0 (negative curvature)
    // the shift cancels u . s and s . y = nu |s|^2; otherwise s . y =
    // u . s + nu |s|^2. nu = sqrtf(|gOld|^2) = 3 here (|gOld|^2 = 9).
    const int P = 3, m = 2;
    const Vec gOld = {2.0, -1.0, 2.0}, d = {1.0, 0.5, -1.0};
    const double t = 2.0, nu = 3.0;
    const Vec s = {2.0, 1.0, -2.0}; // t d, |s|^2 = 9
    const struct {
        double curvature; // u = curvature * s
        double wantSy;
    } cases[] = {{-0.5, nu * 9.0}, {0.0, nu * 9.0}, {0.25, (0.25 + nu) * 9.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "curvature=" << c.curvature);
        Vec gNew(P), dir = d;
        for (int i = 0; i < P; ++i)
            gNew[i] = gOld[i] + c.curvature * s[i];
        History h(P, m);
        CNS(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), t, gNew.data(), gOld.data(),
            dir.data(), 1, 1, P, m);
        EXPECT_DOUBLE_EQ(h.sy[1], c.wantSy);
        EXPECT_DOUBLE_EQ(h.rho[1], 1.0 / c.wantSy);
        EXPECT_EQ(h.sy[0], 0.0); // the other slot is untouched
        const Pair fresh = shiftedPair(t, d, gNew, gOld);
        expectVecNear(dir, twoLoopDirection({fresh}, gNew, scaleOf(fresh)), 1e-14);
    }
}

TEST(CNS, WithoutPairsTheDirectionIsTheScaledNegativeGradient) {
    // mUsed = 0: the new pair is still stored, and d = -gamma0 * gNew.
    const int P = 4, m = 3;
    std::mt19937 rng(5);
    const Vec gOld = randomVec(rng, P), gNew = randomVec(rng, P);
    Vec d = randomVec(rng, P);
    const Pair fresh = shiftedPair(1.0, d, gNew, gOld);
    History h(P, m);
    CNS(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), 1.0, gNew.data(), gOld.data(), d.data(),
        0, 2, P, m);
    expectVecNear(h.slotS(2), fresh.s, 1e-15);
    EXPECT_NEAR(h.sy[2], dot(fresh.s, fresh.y), 1e-14 * h.sy[2]);
    expectVecNear(d, twoLoopDirection({}, gNew, scaleOf(fresh)), 1e-14);
}

TEST(CNS, ZeroStepLeavesTheNewPairOutAndKeepsTheDirectionFinite) {
    // A zero step (t = 0, or d = 0) has s . y = 0. Taking rho = 1/0 would
    // turn the direction into NaN; the pair is stored with sy = rho = 0 and
    // the recursion runs over the older pairs with initial scale 1.
    const int P = 5, m = 4, cur = 2;
    const struct {
        double t;
        bool zeroDirection;
        int mUsed;
    } cases[] = {{0.0, false, 1}, {1.0, true, 1}, {0.0, false, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "t=" << c.t << " zeroDirection=" << c.zeroDirection
                                        << " mUsed=" << c.mUsed);
        std::mt19937 rng(11);
        History h(P, m);
        const Pair older0 = randomPair(rng, P), older1 = randomPair(rng, P);
        h.put(0, older0);
        h.put(1, older1);
        const Vec gOld = randomVec(rng, P), gNew = randomVec(rng, P);
        Vec d = c.zeroDirection ? Vec(P, 0.0) : randomVec(rng, P);
        CNS(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), c.t, gNew.data(), gOld.data(),
            d.data(), c.mUsed, cur, P, m);
        EXPECT_EQ(h.sy[cur], 0.0);
        EXPECT_EQ(h.rho[cur], 0.0);
        for (double v : d)
            EXPECT_TRUE(std::isfinite(v));
        std::vector<Pair> older;
        if (c.mUsed == 3)
            older = {older0, older1};
        expectVecNear(d, twoLoopDirection(older, gNew, 1.0), 1e-13);
    }
}

TEST(CNS, SameBitsWithEveryTeamSize) {
    // Reference: the one-thread result of the same update. Sums over the P
    // entries are added in fixed pieces in piece order, so long vectors (on
    // the team) and short ones (on the calling thread) give the same bits
    // with every team size: the direction, the stored pair and its products.
    for (int P : {9001, 40000, 700}) {
        SCOPED_TRACE(testing::Message() << "P=" << P);
        const int m = 4, cur = 2, mUsed = 3;
        std::mt19937 rng(321 + P);
        const Vec S0 = randomVec(rng, m * P), Y0 = randomVec(rng, m * P);
        const Vec gNew = randomVec(rng, P), gOld = randomVec(rng, P), d0 = randomVec(rng, P);
        Vec sy0(m), rho0(m);
        for (int k = 0; k < m; ++k) {
            sy0[k] = 1.0 + k;
            rho0[k] = 1.0 / sy0[k];
        }
        auto update = [&](int threads) {
            TeamSize team(threads);
            Vec S = S0, Y = Y0, sy = sy0, rho = rho0, d = d0;
            CNS(S.data(), Y.data(), sy.data(), rho.data(), 0.7, gNew.data(), gOld.data(), d.data(),
                mUsed, cur, P, m);
            Vec all = d;
            all.insert(all.end(), S.begin(), S.end());
            all.insert(all.end(), Y.begin(), Y.end());
            all.insert(all.end(), sy.begin(), sy.end());
            all.insert(all.end(), rho.begin(), rho.end());
            return all;
        };
        const Vec want = update(1);
        for (int threads : {2, 7}) {
            const Vec got = update(threads);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
                << threads << " threads";
        }
    }
}

TEST(lbfgsDirection, IsTheTwoLoopRecursionOverTheStoredPairs) {
    // Three pairs in a wrapped history of m = 3 whose newest slot is 0: the
    // recursion reads slots 0, 2, 1 (newest first), as CNS would after
    // storing slot 0, and scales by the newest pair.
    const int P = 37, m = 3;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "threads=" << threads);
        TeamSize team(threads);
        std::mt19937 rng(99);
        History h(P, m);
        std::vector<Pair> pairs; // oldest first
        for (int slot : {1, 2, 0}) {
            pairs.push_back(randomPair(rng, P));
            h.put(slot, pairs.back());
        }
        const Vec g = randomVec(rng, P);
        Vec d(P);
        optimizer::lbfgsDirection(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), g.data(),
                                  d.data(), m, 0, P, m);
        expectVecNear(d, twoLoopDirection(pairs, g, scaleOf(pairs.back())), 1e-12);
        // Without pairs it is steepest descent.
        optimizer::lbfgsDirection(h.S.data(), h.Y.data(), h.sy.data(), h.rho.data(), g.data(),
                                  d.data(), 0, 0, P, m);
        for (int i = 0; i < P; ++i)
            EXPECT_EQ(d[i], -g[i]);
    }
}
