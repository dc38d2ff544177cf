// Moments, marginals and the smoothed density of smooth.h against closed
// forms of simple densities: uniform on the unit simplex, and exp(affine)
// on the unit cube (a product of truncated exponentials), triangulated by
// Kuhn's D! simplices.
#include "smooth.h"

#include "../../src/smooth/simplex_algebra.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

struct Triangulation {
    int D = 0;
    std::vector<double> vertices;
    std::vector<double> heights;
    std::vector<int> simplices;
    int S() const {
        return static_cast<int>(simplices.size()) / (D + 1);
    }
};

// Uniform density D! on {x >= 0, sum x <= 1}.
Triangulation unitSimplex(int D) {
    Triangulation t;
    t.D = D;
    t.vertices.assign((D + 1) * D, 0.0);
    for (int k = 0; k < D; ++k)
        t.vertices[(k + 1) * D + k] = 1.0;
    double logFactorial = std::lgamma(D + 1.0);
    t.heights.assign(D + 1, logFactorial);
    for (int i = 0; i <= D; ++i)
        t.simplices.push_back(i);
    return t;
}

// log of int_0^1 exp(a x) dx.
double logExpIntegral(double a) {
    return a == 0.0 ? 0.0 : std::log(std::expm1(a) / a);
}

// The density prod_k exp(a_k x_k) / int_0^1 exp(a_k x) on [0, 1]^D: one
// affine piece, cut into Kuhn's simplices (one per order of the axes).
Triangulation exponentialCube(const std::vector<double> &a) {
    Triangulation t;
    const int D = static_cast<int>(a.size());
    t.D = D;
    double logNorm = 0.0;
    for (double ak : a)
        logNorm += logExpIntegral(ak);
    for (int v = 0; v < (1 << D); ++v) {
        double h = -logNorm;
        for (int k = 0; k < D; ++k) {
            const double x = (v >> k) & 1;
            t.vertices.push_back(x);
            h += a[k] * x;
        }
        t.heights.push_back(h);
    }
    std::vector<int> order(D);
    std::iota(order.begin(), order.end(), 0);
    do {
        int v = 0;
        t.simplices.push_back(v);
        for (int k : order) {
            v |= 1 << k;
            t.simplices.push_back(v);
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return t;
}

// Mean and variance of the density proportional to exp(a x) on [0, 1].
double truncatedMean(double a) {
    return a == 0.0 ? 0.5 : 1.0 / -std::expm1(-a) - 1.0 / a;
}
double truncatedVariance(double a) {
    if (a == 0.0)
        return 1.0 / 12.0;
    const double s = std::sinh(a / 2.0);
    return 1.0 / (a * a) - 1.0 / (4.0 * s * s);
}

struct Moments {
    double mass;
    std::vector<double> mean, cov;
};

Moments moments(const Triangulation &t, const std::vector<double> &centre) {
    const int D = t.D;
    Moments m{0.0, std::vector<double>(D), std::vector<double>(D * D)};
    smooth::densityMoments(t.vertices.data(), t.heights.data(), t.simplices.data(), t.S(), D,
                           centre.data(), &m.mass, m.mean.data(), m.cov.data());
    for (int k = 0; k < D; ++k)
        m.mean[k] /= m.mass;
    for (int a = 0; a < D; ++a)
        for (int b = 0; b < D; ++b)
            m.cov[a * D + b] = m.cov[a * D + b] / m.mass - m.mean[a] * m.mean[b];
    for (int k = 0; k < D; ++k)
        m.mean[k] += centre[k];
    return m;
}

} // namespace

TEST(densityMoments, UniformSimplexIsFlatDirichlet) {
    // Uniform on the unit simplex: the first D of D + 1 flat Dirichlet
    // coordinates, mean 1/(D+1), variance D/((D+1)^2 (D+2)), covariance
    // -1/((D+1)^2 (D+2)).
    for (int D = 1; D <= 4; ++D) {
        SCOPED_TRACE(D);
        const Moments m = moments(unitSimplex(D), std::vector<double>(D, 0.2));
        EXPECT_NEAR(m.mass, 1.0, 1e-13);
        const double n = D + 1.0;
        for (int a = 0; a < D; ++a) {
            EXPECT_NEAR(m.mean[a], 1.0 / n, 1e-13);
            for (int b = 0; b < D; ++b)
                EXPECT_NEAR(m.cov[a * D + b], (a == b ? D : -1.0) / (n * n * (n + 1.0)), 1e-13);
        }
    }
}

TEST(densityMoments, ExponentialCubeIsProductOfTruncatedExponentials) {
    // One affine piece over D! simplices: each coordinate an independent
    // truncated exponential; the flat case is the uniform cube.
    const std::vector<std::vector<double>> cases = {
        {0.0}, {2.5}, {0.0, 0.0}, {1.5, -0.7}, {1.5, -0.7, 2.2}, {-3.0, 0.4, 0.0, 5.0}};
    for (const auto &a : cases) {
        const int D = static_cast<int>(a.size());
        SCOPED_TRACE(D);
        const Moments m = moments(exponentialCube(a), std::vector<double>(D, 0.5));
        EXPECT_NEAR(m.mass, 1.0, 1e-12);
        for (int i = 0; i < D; ++i) {
            EXPECT_NEAR(m.mean[i], truncatedMean(a[i]), 1e-12);
            for (int j = 0; j < D; ++j)
                EXPECT_NEAR(m.cov[i * D + j], i == j ? truncatedVariance(a[i]) : 0.0, 1e-12);
        }
    }
}

TEST(densityMoments, BitIdenticalForAnyThreadCount) {
    const Triangulation t = exponentialCube({1.5, -0.7, 2.2, 0.3});
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const Moments one = moments(t, {0.1, 0.2, 0.3, 0.4});
    omp_set_num_threads(2);
    const Moments two = moments(t, {0.1, 0.2, 0.3, 0.4});
    omp_set_num_threads(saved);
    EXPECT_EQ(one.mass, two.mass);
    EXPECT_EQ(one.mean, two.mean);
    EXPECT_EQ(one.cov, two.cov);
}

TEST(marginalDensity, SimplexAndCubeClosedForms) {
    // Uniform 3-simplex: x_1 ~ Beta(1, 3), density 3 (1 - t)^2; (x_1, x_3)
    // has density 6 (1 - s - t). Exponential cube: each marginal is the
    // truncated exponential a exp(a t) / (exp(a) - 1), each pair the
    // product of two.
    const Triangulation s = unitSimplex(3);
    const std::vector<double> at = {0.05, 0.3, 0.5, 0.77, 0.99};
    std::vector<double> out(at.size());
    const int d0[] = {0};
    smooth::marginalDensity(s.vertices.data(), s.heights.data(), s.simplices.data(), s.S(), 3, d0,
                            1, at.data(), 5, out.data());
    for (std::size_t i = 0; i < at.size(); ++i)
        EXPECT_NEAR(out[i], 3.0 * (1 - at[i]) * (1 - at[i]), 1e-12);
    const std::vector<double> pairs = {0.1, 0.2, 0.5, 0.25, 0.01, 0.9, 0.6, 0.6};
    const int d02[] = {0, 2};
    smooth::marginalDensity(s.vertices.data(), s.heights.data(), s.simplices.data(), s.S(), 3, d02,
                            2, pairs.data(), 4, out.data());
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], std::max(0.0, 6.0 * (1 - pairs[2 * i] - pairs[2 * i + 1])), 1e-12);

    const std::vector<double> a = {1.5, -0.7, 2.2, 0.3};
    const Triangulation c = exponentialCube(a);
    auto density = [&](int k, double t) { return std::exp(a[k] * t - logExpIntegral(a[k])); };
    for (int k = 0; k < 4; ++k) {
        const int dk[] = {k};
        smooth::marginalDensity(c.vertices.data(), c.heights.data(), c.simplices.data(), c.S(), 4,
                                dk, 1, at.data(), 5, out.data());
        for (std::size_t i = 0; i < at.size(); ++i)
            EXPECT_NEAR(out[i], density(k, at[i]), 1e-12);
    }
    const int d31[] = {3, 1};
    smooth::marginalDensity(c.vertices.data(), c.heights.data(), c.simplices.data(), c.S(), 4, d31,
                            2, pairs.data(), 4, out.data());
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], density(3, pairs[2 * i]) * density(1, pairs[2 * i + 1]), 1e-12);
}

TEST(logNormalProbability, BothTailsAndTheMiddle) {
    // Reference values: R 4.2.2, pnorm(-40, log.p = TRUE) and
    // log(pnorm(b) - pnorm(a)) in double precision where it has no
    // cancellation.
    EXPECT_NEAR(smooth::logNormalProbability(-1e300, -40.0), -804.6084420137538, 1e-10);
    EXPECT_NEAR(smooth::logNormalProbability(40.0, 1e300), -804.6084420137538, 1e-10);
    EXPECT_NEAR(smooth::logNormalProbability(-2.0, 3.0), -0.024395187554887357, 1e-14);
    EXPECT_NEAR(smooth::logNormalProbability(-31.0, -30.0), -454.32124395634327, 1e-9);
    // A narrow interval: the probability is the density times the width.
    const double h = std::ldexp(1.0, -30); // 0.5 + h is exact
    const double mid = 0.5 + h / 2;
    EXPECT_NEAR(smooth::logNormalProbability(0.5, 0.5 + h),
                std::log(h) - 0.5 * mid * mid - 0.5 * std::log(2 * M_PI), 1e-9);
}

TEST(smoothedLogDensity1, UniformConvolvedWithNormal) {
    // Uniform on [0, 1] convolved with N(0, sd^2): Phi(z / sd) - Phi((z - 1) / sd).
    const double knots[] = {0.0, 0.4, 1.0};
    const double heights[] = {0.0, 0.0, 0.0};
    const double sd = 0.3;
    const std::vector<double> z = {-0.5, 0.0, 0.3, 0.9, 2.0};
    std::vector<double> out(z.size());
    smooth::smoothedLogDensity1(knots, heights, 3, sd, z.data(), 5, out.data());
    for (std::size_t i = 0; i < z.size(); ++i) {
        const double p = 0.5 * std::erfc(-z[i] / sd / std::sqrt(2.0)) -
                         0.5 * std::erfc(-(z[i] - 1.0) / sd / std::sqrt(2.0));
        EXPECT_NEAR(out[i], std::log(p), 1e-12);
    }
}

TEST(smoothedLogDensity, ExponentialSquareConvolvedWithNormal) {
    // exp(a . x) on the unit square, one piece over two triangles,
    // convolved with N(0, sd^2 I): a product over the coordinates of
    // exp(a z + a^2 sd^2 / 2) (Phi((1 - m) / sd) - Phi(-m / sd)), m = z + a sd^2,
    // divided by int_0^1 exp(a x). Within 1e-5 relative at points inside
    // and near the square, the accuracy stated for the default settings.
    const std::vector<double> a = {1.2, -0.8};
    const Triangulation t = exponentialCube(a);
    const double sd = 0.2;
    const double centre[] = {0.5, 0.5};
    const double whiten[] = {1 / sd, 0.0, 0.0, 1 / sd};
    smooth::SmoothSettings settings;
    ASSERT_EQ(smooth::checkSmoothSettings(settings), nullptr);
    smooth::SmoothQuadrature q;
    ASSERT_TRUE(smooth::buildSmoothQuadrature(t.vertices.data(), t.heights.data(),
                                              t.simplices.data(), t.S(), 2, centre, whiten,
                                              settings, q));
    const std::vector<double> z = {0.5, 0.5, 0.0, 0.0, 0.95, 0.1, -0.3, 0.6, 1.2, 1.3};
    std::vector<double> out(z.size() / 2);
    smooth::smoothedLogDensity(q, centre, whiten, settings, z.data(), 5, out.data());
    for (int i = 0; i < 5; ++i) {
        double exact = 1.0;
        for (int k = 0; k < 2; ++k) {
            const double m = z[2 * i + k] + a[k] * sd * sd;
            exact *=
                std::exp(a[k] * z[2 * i + k] + 0.5 * a[k] * a[k] * sd * sd - logExpIntegral(a[k])) *
                (0.5 * std::erfc(-(1 - m) / sd / std::sqrt(2.0)) -
                 0.5 * std::erfc(m / sd / std::sqrt(2.0)));
        }
        EXPECT_NEAR(std::exp(out[i]) / exact, 1.0, 1e-5) << i;
    }
    // Far away: positive and finite.
    const double far[] = {40.0, -25.0};
    double value = 0.0;
    smooth::smoothedLogDensity(q, centre, whiten, settings, far, 1, &value);
    EXPECT_TRUE(std::isfinite(value));
}

TEST(checkSmoothSettings, NamesTheFieldOutOfRange) {
    smooth::SmoothSettings s;
    s.order = 0;
    EXPECT_STREQ(smooth::checkSmoothSettings(s), "order");
    s = smooth::SmoothSettings();
    s.cellEdge = 0.0;
    EXPECT_STREQ(smooth::checkSmoothSettings(s), "cellEdge");
    s = smooth::SmoothSettings();
    s.cutoff = 5.0;
    EXPECT_STREQ(smooth::checkSmoothSettings(s), "cutoff");
}

TEST(expDividedDifference, ArithmeticProgressionClosedForm) {
    // Nodes x, x + h, ..., x + (n - 1) h: the (n-1)-th forward difference
    // of exp over (n-1)! h^(n-1), exp(x) (expm1(h) / h)^(n-1) / (n-1)!.
    // The cases span narrow runs, the spreads where plain differences lose
    // digits, and wide runs; order of the nodes given does not matter.
    for (int n : {2, 4, 6, 9, 11})
        for (double h : {1e-7, 1e-3, 0.02, 0.3, 1.5, 7.0}) {
            std::vector<double> x(n);
            for (int i = 0; i < n; ++i)
                x[i] = -3.0 + h * ((i * 7) % n);
            const double exact = std::exp(-3.0) * std::pow(std::expm1(h) / h, n - 1) /
                                 std::tgamma(static_cast<double>(n));
            EXPECT_NEAR(smooth::expDividedDifference(x.data(), n) / exact, 1.0, 1e-13)
                << "n = " << n << ", h = " << h;
        }
}
