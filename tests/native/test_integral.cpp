#include "integral.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

struct Triangulation {
    int D = 0;
    std::vector<double> vertices; // coordinates of each vertex contiguous
    std::vector<double> heights;
    std::vector<int> simplices; // D + 1 zero-based vertex numbers each
    int S() const {
        return static_cast<int>(simplices.size()) / (D + 1);
    }
    int m() const {
        return static_cast<int>(heights.size());
    }
};

struct Hyperplanes {
    std::vector<double> normals, offsets;
};

Hyperplanes recalc(const Triangulation &t) {
    Hyperplanes h{std::vector<double>(t.S() * t.D, -99.0), std::vector<double>(t.S(), -99.0)};
    const int S = t.S();
    recalcParamsC(t.vertices.data(), t.heights.data(), t.simplices.data(), &S, &t.D,
                  h.normals.data(), h.offsets.data());
    return h;
}

double integral(const Triangulation &t, std::vector<double> *dets = nullptr,
                std::vector<double> *gds = nullptr) {
    std::vector<double> d(t.S()), g(t.S());
    const double I = calcIntegral(t.vertices.data(), t.heights.data(), t.simplices.data(), t.S(),
                                  t.D, d.data(), g.data());
    if (dets)
        *dets = d;
    if (gds)
        *gds = g;
    return I;
}

// Normalises t's heights in place and returns the hyperplanes.
Hyperplanes normalise(Triangulation &t, double target, double tolerance) {
    Hyperplanes h{std::vector<double>(t.S() * t.D, -99.0), std::vector<double>(t.S(), -99.0)};
    const int S = t.S(), m = t.m();
    calcExactIntegralC(t.vertices.data(), t.heights.data(), t.simplices.data(), &S, &m, &t.D,
                       &target, &tolerance, h.normals.data(), h.offsets.data());
    return h;
}

// The unit cube scaled by `scale` and moved by `shift`, cut into the D!
// simplices of the Kuhn triangulation: vertex number = bit mask of the
// corner, and the simplex of permutation p runs 0, e_p0, e_p0 + e_p1, ...
Triangulation kuhnBox(const std::vector<double> &scale, const std::vector<double> &shift) {
    Triangulation t;
    t.D = static_cast<int>(scale.size());
    const int corners = 1 << t.D;
    for (int mask = 0; mask < corners; ++mask)
        for (int k = 0; k < t.D; ++k)
            t.vertices.push_back(shift[k] + ((mask >> k) & 1) * scale[k]);
    std::vector<int> p(t.D);
    std::iota(p.begin(), p.end(), 0);
    do {
        int mask = 0;
        t.simplices.push_back(mask);
        for (int k = 0; k < t.D; ++k)
            t.simplices.push_back(mask |= 1 << p[k]);
    } while (std::next_permutation(p.begin(), p.end()));
    t.heights.assign(corners, 0.0);
    return t;
}

// Midpoint rule with n cells per side over the box of kuhnBox, applied to
// exp of the Kuhn interpolant of the corner heights: with the scaled
// coordinates u sorted descending, u_p0 >= u_p1 >= ..., the interpolant is
// f(0) + sum_k u_pk (f(mask_k) - f(mask_{k-1})). No determinant and no
// divided difference is involved.
double midpointIntegral(const Triangulation &t, const std::vector<double> &scale, int n) {
    const int D = t.D;
    std::vector<int> cell(D, 0), order(D);
    std::vector<double> u(D);
    double cellVolume = 1.0;
    for (int k = 0; k < D; ++k)
        cellVolume *= scale[k] / n;
    double sum = 0.0;
    for (;;) {
        for (int k = 0; k < D; ++k)
            u[k] = (cell[k] + 0.5) / n;
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return u[a] > u[b]; });
        double value = t.heights[0];
        int mask = 0;
        for (int k = 0; k < D; ++k) {
            const int next = mask | 1 << order[k];
            value += u[order[k]] * (t.heights[next] - t.heights[mask]);
            mask = next;
        }
        sum += std::exp(value);
        int k = 0;
        while (k < D && ++cell[k] == n)
            cell[k++] = 0;
        if (k == D)
            break;
    }
    return sum * cellVolume;
}

// |det| of a D x D column-major matrix by Gaussian elimination with
// partial pivoting.
double luAbsDeterminant(std::vector<double> a, int D) {
    double det = 1.0;
    for (int c = 0; c < D; ++c) {
        int pivot = c;
        for (int r = c + 1; r < D; ++r)
            if (std::fabs(a[c * D + r]) > std::fabs(a[c * D + pivot]))
                pivot = r;
        for (int k = 0; k < D; ++k)
            std::swap(a[k * D + c], a[k * D + pivot]);
        det *= a[c * D + c];
        for (int r = c + 1; r < D; ++r) {
            const double f = a[c * D + r] / a[c * D + c];
            for (int k = c; k < D; ++k)
                a[k * D + r] -= f * a[k * D + c];
        }
    }
    return std::fabs(det);
}

double edgeAbsDeterminant(const Triangulation &t, int s) {
    const int D = t.D;
    std::vector<double> E(D * D);
    const int *simplex = &t.simplices[s * (D + 1)];
    for (int r = 1; r <= D; ++r)
        for (int k = 0; k < D; ++k)
            E[(r - 1) * D + k] = t.vertices[simplex[r] * D + k] - t.vertices[simplex[0] * D + k];
    return luAbsDeterminant(E, D);
}

// S random simplices on their own vertices (vertex numbers shuffled, so
// simplices do not list their vertices in storage order).
Triangulation randomSimplices(int D, int S, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    Triangulation t;
    t.D = D;
    const int m = S * (D + 1);
    for (int i = 0; i < m * D; ++i)
        t.vertices.push_back(normal(rng));
    std::vector<int> numbers(m);
    std::iota(numbers.begin(), numbers.end(), 0);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    t.simplices = numbers;
    t.heights.assign(m, 0.0);
    return t;
}

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Runs f with the default team size limited to `threads`, then restores it.
template <class F> void withThreads(int threads, F f) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    f();
    omp_set_num_threads(saved);
}

} // namespace

TEST(recalcParamsC, RecoversAffineHeightsWhateverTheVertexOrder) {
    // Heights -(a . v + b) at the vertices must give back a and b.
    std::mt19937 rng(5101);
    std::normal_distribution<double> normal;
    for (int D = 1; D <= 5; ++D) {
        Triangulation t = randomSimplices(D, 40, rng);
        std::vector<double> a(D);
        for (double &c : a)
            c = normal(rng);
        const double b = normal(rng);
        for (int v = 0; v < t.m(); ++v) {
            double av = 0.0;
            for (int k = 0; k < D; ++k)
                av += a[k] * t.vertices[v * D + k];
            t.heights[v] = -(av + b);
        }
        // The same simplices again with each vertex list reversed.
        const int S = t.S();
        for (int s = 0; s < S; ++s)
            for (int j = D; j >= 0; --j)
                t.simplices.push_back(t.simplices[s * (D + 1) + j]);
        const Hyperplanes h = recalc(t);
        for (int s = 0; s < t.S(); ++s) {
            for (int k = 0; k < D; ++k)
                EXPECT_NEAR(h.normals[s * D + k], a[k], 1e-9) << "D=" << D << " s=" << s;
            EXPECT_NEAR(h.offsets[s], b, 1e-9) << "D=" << D << " s=" << s;
        }
    }
}

TEST(recalcParamsC, EqualHeightsGiveZeroNormalAndOffsetMinusC) {
    std::mt19937 rng(77);
    for (int D = 1; D <= 4; ++D) {
        Triangulation t = randomSimplices(D, 10, rng);
        t.heights.assign(t.m(), 2.75);
        const Hyperplanes h = recalc(t);
        for (double a : h.normals)
            EXPECT_NEAR(a, 0.0, 1e-13);
        for (double b : h.offsets)
            EXPECT_NEAR(b, -2.75, 1e-13);
    }
}

TEST(recalcParamsC, IntervalsMatchTheClosedForm) {
    // a = -(y1 - y0)/(v1 - v0), b = -y0 - a v0.
    Triangulation t;
    t.D = 1;
    t.vertices = {-1.5, 0.25, 3.0};
    t.heights = {0.4, -2.0, 1.1};
    t.simplices = {0, 1, 2, 1};
    const Hyperplanes h = recalc(t);
    const int pairs[2][2] = {{0, 1}, {1, 2}};
    for (int s = 0; s < 2; ++s) {
        const double v0 = t.vertices[pairs[s][0]], v1 = t.vertices[pairs[s][1]];
        const double y0 = t.heights[pairs[s][0]], y1 = t.heights[pairs[s][1]];
        const double a = -(y1 - y0) / (v1 - v0);
        EXPECT_NEAR(h.normals[s], a, 1e-15);
        EXPECT_NEAR(h.offsets[s], -y0 - a * v0, 1e-15);
    }
}

TEST(recalcParamsC, NoSimplicesWritesNothing) {
    double normal = -7.0, offset = -8.0;
    const double vertex = 1.0, height = 0.0;
    const int simplex = 0, S = 0, D = 1;
    recalcParamsC(&vertex, &height, &simplex, &S, &D, &normal, &offset);
    EXPECT_EQ(normal, -7.0);
    EXPECT_EQ(offset, -8.0);
}

TEST(recalcParamsC, FlatSimplexGetsNaNAndLeavesTheOthersAlone) {
    // Simplex 1 has three collinear vertices; 0 and 2 carry the heights of
    // -(x + 2y + 3).
    Triangulation t;
    t.D = 2;
    t.vertices = {0, 0, 1, 0, 0, 1, 1, 1, 2, 2, 3, 1};
    for (int v = 0; v < 6; ++v)
        t.heights.push_back(-(t.vertices[2 * v] + 2 * t.vertices[2 * v + 1] + 3));
    t.simplices = {0, 1, 2, 0, 3, 4, 1, 3, 5};
    const Hyperplanes h = recalc(t);
    for (int s : {0, 2}) {
        EXPECT_NEAR(h.normals[2 * s], 1.0, 1e-14);
        EXPECT_NEAR(h.normals[2 * s + 1], 2.0, 1e-14);
        EXPECT_NEAR(h.offsets[s], 3.0, 1e-14);
    }
    EXPECT_TRUE(std::isnan(h.normals[2]));
    EXPECT_TRUE(std::isnan(h.normals[3]));
    EXPECT_TRUE(std::isnan(h.offsets[1]));
}

TEST(recalcParamsC, ThreadCountChangesNothing) {
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    Triangulation t = randomSimplices(3, 5000, rng);
    for (double &y : t.heights)
        y = normal(rng);
    Hyperplanes one, many;
    withThreads(1, [&] { one = recalc(t); });
    withThreads(8, [&] { many = recalc(t); });
    ASSERT_EQ(one.normals.size(), many.normals.size());
    for (std::size_t i = 0; i < one.normals.size(); ++i)
        ASSERT_EQ(bits(one.normals[i]), bits(many.normals[i]));
    for (std::size_t i = 0; i < one.offsets.size(); ++i)
        ASSERT_EQ(bits(one.offsets[i]), bits(many.offsets[i]));
}

TEST(calcIntegral, IntervalsMatchTheClosedFormsOfBothBranches) {
    // Interval [v0, v1]: |v1 - v0| (e^y1 - e^y0)/(y1 - y0) for a spread of at
    // least 0.001, |v1 - v0| e^mu (1 + (y1 - y0)^2/24) below it.
    Triangulation t;
    t.D = 1;
    t.vertices = {-1.5, 0.25, 3.0};
    t.heights = {0.4, -2.0, -2.0004};
    t.simplices = {1, 0, 2, 1};
    std::vector<double> dets, gds;
    const double I = integral(t, &dets, &gds);
    const double wide = 1.75 * (std::exp(0.4) - std::exp(-2.0)) / 2.4;
    const double d = 0.0004;
    const double narrow = 2.75 * std::exp(-2.0002) * (1.0 + d * d / 24.0);
    EXPECT_NEAR(dets[0], 1.75, 1e-15);
    EXPECT_NEAR(dets[1], 2.75, 1e-15);
    EXPECT_NEAR(dets[0] * gds[0], wide, 1e-15 * wide);
    EXPECT_NEAR(dets[1] * gds[1], narrow, 1e-14 * narrow);
    EXPECT_NEAR(I, wide + narrow, 1e-14 * (wide + narrow));
}

TEST(calcIntegral, EqualHeightsGiveVolumeTimesExp) {
    // Volume of a simplex: |det E| / D!, with det E by Gaussian elimination.
    // Random edge matrices in D >= 2 often have complex eigenvalues.
    std::mt19937 rng(11);
    for (int D = 1; D <= 5; ++D) {
        Triangulation t = randomSimplices(D, 25, rng);
        t.heights.assign(t.m(), -0.6);
        std::vector<double> dets;
        const double I = integral(t, &dets);
        double want = 0.0;
        for (int s = 0; s < t.S(); ++s) {
            const double det = edgeAbsDeterminant(t, s);
            EXPECT_NEAR(dets[s], det, 1e-12 * det) << "D=" << D << " s=" << s;
            want += det / factorial(D) * std::exp(-0.6);
        }
        EXPECT_NEAR(I, want, 1e-12 * want) << "D=" << D;
    }
}

TEST(calcIntegral, MatchesMidpointQuadratureOverABox) {
    // The midpoint rule with n and n/2 cells per side, combined by Richardson
    // extrapolation to cancel its h^2 error term: without it the relative
    // error is 1.5e-7 (2-D, n = 1000) and 4.8e-6 (3-D, n = 200); with it
    // about 1e-13 and 3e-11, below the tolerances by a factor of ten or more.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> height(-1.0, 1.0);
    const struct {
        std::vector<double> scale, shift;
        int cells;
        double tolerance;
    } cases[] = {{{2.0, 0.5}, {-1.0, 3.0}, 1000, 1e-12},
                 {{1.5, 0.7, 1.2}, {0.3, -2.0, 1.0}, 200, 1e-9}};
    for (const auto &c : cases) {
        Triangulation t = kuhnBox(c.scale, c.shift);
        for (double &y : t.heights)
            y = height(rng);
        const double want = (4 * midpointIntegral(t, c.scale, c.cells) -
                             midpointIntegral(t, c.scale, c.cells / 2)) /
                            3;
        EXPECT_NEAR(integral(t), want, c.tolerance * want) << "D=" << t.D;
    }
}

TEST(calcIntegral, FlatSimplexContributesNothingAndNonFiniteVerticesGiveNaN) {
    Triangulation t;
    t.D = 2;
    t.vertices = {0, 0, 1, 0, 0, 1, 2, 2};
    t.heights = {0.1, 0.2, 0.3, 0.4};
    t.simplices = {0, 1, 2, 0, 3, 0};
    std::vector<double> dets;
    const double I = integral(t, &dets);
    EXPECT_EQ(dets[1], 0.0);
    EXPECT_DOUBLE_EQ(I, dets[0] * calcGD(std::vector<double>{0.1, 0.2, 0.3}.data(), 3));

    // The eigenvalue solver never sees the non-finite entry.
    t.vertices[6] = std::numeric_limits<double>::infinity();
    t.simplices = {0, 1, 2, 0, 1, 3};
    EXPECT_TRUE(std::isnan(integral(t, &dets)));
    EXPECT_GT(dets[0], 0.0);
    EXPECT_TRUE(std::isnan(dets[1]));
}

TEST(calcIntegral, ThreadCountChangesOnlyTheLastBits) {
    std::mt19937 rng(8);
    std::normal_distribution<double> normal;
    Triangulation t = randomSimplices(3, 20000, rng);
    for (double &y : t.heights)
        y = normal(rng);
    double one = 0.0, many = 0.0;
    withThreads(1, [&] { one = integral(t); });
    withThreads(8, [&] { many = integral(t); });
    EXPECT_NEAR(one, many, 1e-13 * one);
}

TEST(calcExactIntegralC, FirstIntegralWithinToleranceLeavesHeightsUnchanged) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> height(-1.0, 1.0);
    Triangulation t = kuhnBox({1.0, 2.0, 0.5}, {0.0, 0.0, 0.0});
    for (double &y : t.heights)
        y = height(rng);
    const std::vector<double> before = t.heights;
    const double I = integral(t);
    const Hyperplanes want = recalc(t);
    const Hyperplanes got = normalise(t, I * (1 + 1e-9), 1e-8 * I);
    for (int v = 0; v < t.m(); ++v)
        ASSERT_EQ(bits(t.heights[v]), bits(before[v]));
    for (std::size_t i = 0; i < want.normals.size(); ++i)
        ASSERT_EQ(bits(got.normals[i]), bits(want.normals[i]));
    for (std::size_t i = 0; i < want.offsets.size(); ++i)
        ASSERT_EQ(bits(got.offsets[i]), bits(want.offsets[i]));
}

TEST(calcExactIntegralC, ReachesTheTargetByACommonShift) {
    // Starting integrals below and above the target; the heights must move by
    // one constant, log(target / I) up to the tolerance, and the hyperplanes
    // must be those of the final heights. A tolerance of 0 still ends.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> height(-1.0, 1.0);
    Triangulation base = kuhnBox({1.5, 0.7}, {0.2, -0.4});
    for (double &y : base.heights)
        y = height(rng);
    const struct {
        double shift, target, tolerance;
    } cases[] = {{-1.0, 1.0, 1e-12},
                 {0.6, 1.0, 1e-12},
                 {0.0, 0.25, 1e-10},
                 {0.3, 1.0, 0.0},
                 {-2.0, 1.0, 0.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "shift=" << c.shift << " target=" << c.target
                                        << " tolerance=" << c.tolerance);
        Triangulation t = base;
        for (double &y : t.heights)
            y += c.shift;
        const double I0 = integral(t);
        const std::vector<double> before = t.heights;
        const Hyperplanes h = normalise(t, c.target, c.tolerance);
        EXPECT_NEAR(integral(t), c.target, std::max(c.tolerance, 1e-14));
        const double moved = t.heights[0] - before[0];
        // |I - target| <= tolerance bounds the error of the shift by tolerance / target.
        EXPECT_NEAR(moved, std::log(c.target / I0), 2 * c.tolerance / c.target + 1e-13);
        for (int v = 0; v < t.m(); ++v)
            EXPECT_NEAR(t.heights[v] - before[v], moved, 1e-14);
        const Hyperplanes want = recalc(t);
        EXPECT_EQ(h.normals, want.normals);
        EXPECT_EQ(h.offsets, want.offsets);
    }
}

TEST(calcExactIntegralC, NaNHeightEndsAtOnceAndEmptyTriangulationEnds) {
    Triangulation t = kuhnBox({1.0, 1.0}, {0.0, 0.0});
    t.heights = {0.0, 0.5, std::nan(""), 1.0};
    const std::vector<double> before = t.heights;
    normalise(t, 1.0, 1e-12);
    EXPECT_EQ(t.heights[0], before[0]);
    EXPECT_EQ(t.heights[1], before[1]);
    EXPECT_TRUE(std::isnan(t.heights[2]));
    EXPECT_EQ(t.heights[3], before[3]);

    // No simplices: the integral stays 0 whatever the shift, so every trial
    // is rejected and the run ends after the limit with the heights as given.
    t.heights = {0.0, 0.5, 0.7, 1.0};
    t.simplices.clear();
    normalise(t, 1.0, 0.0);
    EXPECT_EQ(t.heights, (std::vector<double>{0.0, 0.5, 0.7, 1.0}));
}

TEST(calcExactIntegralC, NeverEndsFartherFromTheTargetThanItStarted) {
    // Target 4 from an integral of 0.614 (heights -(1.5 x - 0.7 y + 0.2) on
    // the unit square): the raw shift T - I overshoots, the passes oscillate
    // until the halving limit, and the discrepancies handed on after that
    // stray far. Judged against those alone, a trial with integral e^-150
    // was accepted and the run ended there.
    Triangulation t = kuhnBox({1.0, 1.0}, {0.0, 0.0});
    for (int v = 0; v < t.m(); ++v)
        t.heights[v] = -(1.5 * t.vertices[2 * v] - 0.7 * t.vertices[2 * v + 1] + 0.2);
    const std::vector<double> before = t.heights;
    const double I0 = integral(t);
    ASSERT_NEAR(I0, std::exp(-0.2) * (1 - std::exp(-1.5)) / 1.5 * (1 - std::exp(0.7)) / -0.7,
                1e-14);
    const Hyperplanes h = normalise(t, 4.0, 1e-12);
    const double I = integral(t);
    EXPECT_LT(std::fabs(4.0 - I), std::fabs(4.0 - I0));
    for (int v = 0; v < t.m(); ++v)
        EXPECT_NEAR(t.heights[v] - before[v], t.heights[0] - before[0], 1e-13);
    EXPECT_EQ(h.offsets, recalc(t).offsets);
}
