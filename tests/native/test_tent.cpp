// The exact steps' kernels: simplex masses with their derivatives, and the
// constrained Newton step, against closed forms; the supernodal Cholesky
// factorisation against LAPACK's dense solve.
#include "integral.h"
#include "tent.h"

#include <gtest/gtest.h>

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <vector>

// Unit triangle (0,0), (1,0), (0,1) at equal heights 0: |det E| = 1 and
// exp[0, ..., 0] with k nodes is 1 / (k - 1)!, so the mass is 1/2, each
// slope 1/6 and each second derivative 1/24 (twice that on the diagonal).
TEST(simplexMassTerms, flatTriangleClosedForms) {
    const std::vector<double> points = {0, 1, 0, 0, 0, 1};  // 3 x 2, column-major
    const std::vector<double> heights = {0, 0, 0};
    const std::vector<int> simplex = {0, 1, 2};
    double mass = 0, gradient[3], hessian[6];
    simplexMassTerms(points.data(), heights.data(), simplex.data(), 3, 1, 2, &mass, gradient,
                     hessian);
    EXPECT_NEAR(mass, 0.5, 1e-15);
    for (double g : gradient)
        EXPECT_NEAR(g, 1.0 / 6.0, 1e-15);
    const double expected[6] = {2.0 / 24, 1.0 / 24, 1.0 / 24, 2.0 / 24, 1.0 / 24, 2.0 / 24};
    for (int p = 0; p < 6; ++p)
        EXPECT_NEAR(hessian[p], expected[p], 1e-15) << "pair " << p;
}

// The segment [0, 1] at heights 0 and t = 2: the mass (e^t - 1) / t, slopes
// exp[0, 0, t] = (e^t - 1 - t) / t^2 and exp[0, t, t] = (t e^t - e^t + 1) /
// t^2, curvatures 2 exp[0, 0, 0, t] = 2 ((e^t - 1 - t) / t^2 - 1/2) / t,
// exp[0, 0, t, t] = (t e^t - 2 e^t + 2 + t) / t^3 and 2 exp[0, t, t, t] =
// 2 (e^t / 2 - (t e^t - e^t + 1) / t^2) / t (the recurrence by hand).
TEST(simplexMassTerms, spreadSegmentClosedForms) {
    const double t = 2, e = std::exp(t);
    const std::vector<double> points = {0, 1};
    const std::vector<double> heights = {0, t};
    const std::vector<int> simplex = {0, 1};
    double mass = 0, gradient[2], hessian[3];
    simplexMassTerms(points.data(), heights.data(), simplex.data(), 2, 1, 1, &mass, gradient,
                     hessian);
    EXPECT_NEAR(mass, (e - 1) / t, 1e-14);
    EXPECT_NEAR(gradient[0], (e - 1 - t) / (t * t), 1e-14);
    EXPECT_NEAR(gradient[1], (t * e - e + 1) / (t * t), 1e-14);
    EXPECT_NEAR(hessian[0], 2 * ((e - 1 - t) / (t * t) - 0.5) / t, 1e-14);
    EXPECT_NEAR(hessian[1], (t * e - 2 * e + 2 + t) / (t * t * t), 1e-14);
    EXPECT_NEAR(hessian[2], 2 * (e / 2 - (t * e - e + 1) / (t * t)) / t, 1e-14);
}

// Heights close (1e-3 apart, below the quotient's gap), spread and far
// apart on one tetrahedron of volume 1/6: every curvature against
// expDividedDifference at its repeated nodes, times |det E| = 1.
TEST(simplexMassTerms, curvaturesAgainstRepeatedNodes) {
    const std::vector<double> points = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // 4 x 3
    const std::vector<double> heights = {0, 1e-3, -3, -40};
    const std::vector<int> simplex = {0, 1, 2, 3};
    double mass = 0, gradient[4], hessian[10];
    simplexMassTerms(points.data(), heights.data(), simplex.data(), 4, 1, 3, &mass, gradient,
                     hessian);
    int p = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b, ++p) {
            double nodes[6] = {heights[0], heights[1], heights[2], heights[3], heights[a],
                               heights[b]};
            std::sort(nodes, nodes + 6);
            const double expected = (a == b ? 2.0 : 1.0) * expDividedDifference(nodes, 6);
            EXPECT_NEAR(hessian[p], expected, 1e-12 * expected) << "pair " << a << ", " << b;
        }
}

// The segment [0, 1] at heights 0 with weights 0.7 and 0.3: g = (-0.2, 0.2)
// and H = [[1/3, 1/6], [1/6, 1/3]], so Newton's step is -H^-1 g = (1.2, -1.2);
// the fold d_0 - d_1 <= 1 is then active, and the constrained minimiser is
// (0.5, -0.5) (multiplier 0.2 - 0.5 / 6 > 0).
TEST(constrainedNewtonStep, segmentWithAndWithoutFold) {
    const std::vector<double> points = {0, 1}, weights = {0.7, 0.3}, heights = {0, 0};
    const std::vector<int> simplex = {0, 1};
    const ConstraintRows none;
    const StepSettings settings;
    const StepResult free = constrainedNewtonStep(points.data(), weights.data(), heights.data(),
                                                  simplex.data(), 2, 1, 1, none, none, nullptr,
                                                  settings, nullptr);
    ASSERT_EQ(free.status, StepStatus::converged);
    EXPECT_NEAR(free.direction[0], 1.2, 1e-9);
    EXPECT_NEAR(free.direction[1], -1.2, 1e-9);
    EXPECT_NEAR(free.gradient[0], -0.2, 1e-15);

    const std::vector<int> index = {0, 1};
    const std::vector<double> coef = {1, -1}, bound = {1};
    const ConstraintRows fold{index.data(), coef.data(), 1, 2};
    const StepResult held = constrainedNewtonStep(points.data(), weights.data(), heights.data(),
                                                  simplex.data(), 2, 1, 1, none, fold,
                                                  bound.data(), settings, nullptr);
    ASSERT_EQ(held.status, StepStatus::converged);
    EXPECT_NEAR(held.direction[0], 0.5, 1e-8);
    EXPECT_NEAR(held.direction[1], -0.5, 1e-8);
    EXPECT_NEAR(held.decrease, 0.2, 1e-8);
}

// Points 0, 0.5, 1 with weights 0.5, 0.3, 0.2 at heights log 2, the
// middle one no vertex but tied to the segment: d_1 = (d_0 + d_2) / 2.
// The mass is 2, each slope 1 and H = [[2/3, 1/3], [1/3, 2/3]], so g =
// (0.5, -0.3, 0.8), the vertices' reduced gradient q = (0.35, 0.65),
// d = -H^-1 q = (-0.05, -0.95), d_1 = -0.5 and the decrease -g.d = 0.635,
// by hand. A fold bound far from binding leaves that step as it is,
// through the interior-point path.
TEST(constrainedNewtonStep, tiedPointAndLooseFold) {
    const double y = std::log(2.0);
    const std::vector<double> points = {0, 0.5, 1}, weights = {0.5, 0.3, 0.2},
                              heights = {y, y, y};
    const std::vector<int> simplex = {0, 2};
    const std::vector<int> tieIndex = {1, 0, 2};
    const std::vector<double> tieCoef = {1, -0.5, -0.5};
    const ConstraintRows tie{tieIndex.data(), tieCoef.data(), 1, 3};
    const std::vector<int> foldIndex = {0, 2};
    const std::vector<double> foldCoef = {1, -1}, bound = {10};
    const ConstraintRows none, fold{foldIndex.data(), foldCoef.data(), 1, 2};
    const StepSettings settings;
    for (const ConstraintRows *folds : {&none, &fold}) {
        const StepResult step = constrainedNewtonStep(
            points.data(), weights.data(), heights.data(), simplex.data(), 3, 1, 1, tie, *folds,
            folds->rows ? bound.data() : nullptr, settings, nullptr);
        ASSERT_NE(step.status, StepStatus::failed);
        EXPECT_NEAR(step.direction[0], -0.05, 1e-8);
        EXPECT_NEAR(step.direction[1], -0.5, 1e-8);
        EXPECT_NEAR(step.direction[2], -0.95, 1e-8);
        EXPECT_NEAR(step.decrease, 0.635, 1e-8);
    }
}

// The unit square split along its diagonal (0,0)-(1,1) into s0 = (0, 1, 2)
// and s1 = (0, 2, 3), and a fifth point (0.75, 0.25) inside s0. By hand:
// the square's only interior ridge is (0, 2), opposite vertex 1 of s0 and
// vertex 2 of s1; vertex 3 = (0, 1) has barycentric coordinates (1, -1, 1)
// in s0, so its fold is y3 - y0 + y1 - y2; the fifth point has (0.25, 0.5,
// 0.25) there.
namespace {
const std::vector<double> squarePoints = {0, 1, 1, 0, 0.75, 0, 0, 1, 1, 0.25};  // 5 x 2
const std::vector<int> squareSimplices = {0, 0, 1, 2, 2, 3};                     // 2 x 3
} // namespace

TEST(tentStepRows, squareNeighboursFoldAndTie) {
    const std::vector<double> heights = {0.1, -0.4, 0.3, 0.5, -2.0};
    StepRows rows;
    ASSERT_TRUE(tentStepRows(squarePoints.data(), heights.data(), squareSimplices.data(), 5, 2, 2,
                             rows));
    EXPECT_EQ(rows.neighbours, (std::vector<int>{-1, -1, 1, -1, -1, 0}));
    ASSERT_EQ(rows.folds, 1);
    EXPECT_EQ(rows.foldIndex, (std::vector<int>{3, 0, 1, 2}));
    const std::vector<double> foldCoef = {1, -1, 1, -1};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(rows.foldCoef[k], foldCoef[k], 1e-15);
    EXPECT_NEAR(rows.fold[0], 0.5 - 0.1 - 0.4 - 0.3, 1e-15);
    ASSERT_EQ(rows.ties, 1);
    EXPECT_EQ(rows.tieIndex, (std::vector<int>{4, 0, 1, 2}));
    const std::vector<double> tieCoef = {1, -0.25, -0.5, -0.25};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(rows.tieCoef[k], tieCoef[k], 1e-15);
}

// Heights y = x_1 at the square's corners: the tent is x_1, of integral
// e - 1 over the square. The fifth point at -1 is raised to the tent's
// 0.75; at 2, above the tent, it keeps its height.
TEST(tentSigma, squareRaisesTheLoosePointOnly) {
    const std::vector<double> weights(5, 0.2);
    const double total = std::exp(1.0) - 1.0;
    const double cases[][2] = {{-1.0, 0.75}, {2.0, 2.0}};
    for (const auto &c : cases) {
        const std::vector<double> heights = {0, 1, 1, 0, c[0]};
        std::vector<double> raised(5);
        const double sigma = tentSigma(squarePoints.data(), weights.data(), heights.data(),
                                       squareSimplices.data(), 5, 2, 2, raised.data());
        EXPECT_NEAR(raised[4], c[1], 1e-15);
        EXPECT_EQ(raised[0], 0.0);
        EXPECT_NEAR(sigma, -0.2 * (2.0 + c[1]) + total, 1e-13);
    }
}

// The k x k grid on the unit square (point i at column i % k, row i / k),
// each cell cut along its rising diagonal, at heights height(x, y) and
// weights heavier at both sides in x (summing to 1), with its step rows
// and the folds' bounds.
struct GridTent {
    int k = 0, n = 0, S = 0;
    std::vector<double> points, weights, heights, bounds;
    std::vector<int> simplices;
    StepRows rows;
};

GridTent gridTent(int k, double (*height)(double, double)) {
    GridTent g;
    g.k = k;
    g.n = k * k;
    g.S = 2 * (k - 1) * (k - 1);
    g.points.resize(2 * g.n);
    g.weights.resize(g.n);
    g.heights.resize(g.n);
    double total = 0;
    for (int i = 0; i < g.n; ++i) {
        const double x = (i % k) / double(k - 1), y = (i / k) / double(k - 1);
        g.points[i] = x;
        g.points[i + g.n] = y;
        g.heights[i] = height(x, y);
        g.weights[i] = 1.0 + 8 * (x - 0.5) * (x - 0.5) + y + (i * 7 % 5) / 5.0;
        total += g.weights[i];
    }
    for (double &w : g.weights)
        w /= total;
    g.simplices.resize(3 * g.S);
    for (int r = 0, s = 0; r + 1 < k; ++r)
        for (int c = 0; c + 1 < k; ++c, s += 2) {
            const int a = r * k + c, b = a + 1, d = a + k, e = d + 1;
            const int tri[2][3] = {{a, b, e}, {a, e, d}};
            for (int t = 0; t < 2; ++t)
                for (int j = 0; j < 3; ++j)
                    g.simplices[s + t + g.S * j] = tri[t][j];
        }
    EXPECT_TRUE(tentStepRows(g.points.data(), g.heights.data(), g.simplices.data(), g.n, g.S, 2,
                             g.rows));
    g.bounds.resize(g.rows.folds);
    for (int f = 0; f < g.rows.folds; ++f)
        g.bounds[f] = std::max(-g.rows.fold[f], 0.0);
    return g;
}

StepResult gridStep(const GridTent &g, const StepSettings &settings) {
    const ConstraintRows none,
        folds{g.rows.foldIndex.data(), g.rows.foldCoef.data(), g.rows.folds, 4};
    return constrainedNewtonStep(g.points.data(), g.weights.data(), g.heights.data(),
                                 g.simplices.data(), g.n, g.S, 2, none, folds, g.bounds.data(),
                                 settings, nullptr);
}

// The folds of step d that bind (within 1e-7 of a bound above `least`),
// each checked to hold.
int bindingFolds(const GridTent &g, const std::vector<double> &d, double least) {
    int binding = 0;
    for (int f = 0; f < g.rows.folds; ++f) {
        double fold = 0;
        for (int j = 0; j < 4; ++j)
            fold += g.rows.foldCoef[f + g.rows.folds * j] * d[g.rows.foldIndex[f + g.rows.folds * j]];
        EXPECT_LE(fold, g.bounds[f] + 1e-9);
        binding += fold > g.bounds[f] - 1e-7 && g.bounds[f] >= least;
    }
    return binding;
}

// A 6 x 6 grid at equal heights (every fold 0, so every bound is 0): Newton's
// free step would bend the tent convex, so folds bind. The step must not
// depend on how the systems are factorised or on the correctors (the plain
// Mehrotra method, sparse, is the reference); it keeps every fold and
// beats the zero step.
TEST(constrainedNewtonStep, gridSameStepEveryFactorisation) {
    const GridTent g = gridTent(6, [](double, double) { return std::log(1.0); });
    ASSERT_GT(g.rows.folds, 20);
    auto step = [&](int correctors, Factorisation factorisation) {
        StepSettings settings;
        settings.tolerance = 1e-11;
        settings.correctors = correctors;
        settings.factorisation = factorisation;
        return gridStep(g, settings);
    };
    const StepResult reference = step(0, Factorisation::sparse);
    ASSERT_EQ(reference.status, StepStatus::converged);
    EXPECT_GT(reference.decrease, 0);
    EXPECT_GT(bindingFolds(g, reference.direction, 0.0), 0);
    const std::pair<int, Factorisation> variants[] = {{0, Factorisation::dense},
                                                      {2, Factorisation::sparse},
                                                      {2, Factorisation::dense},
                                                      {0, Factorisation::supernodal},
                                                      {4, Factorisation::automatic}};
    for (const auto &[correctors, factorisation] : variants) {
        const StepResult other = step(correctors, factorisation);
        ASSERT_EQ(other.status, StepStatus::converged);
        for (int i = 0; i < g.n; ++i)
            EXPECT_NEAR(other.direction[i], reference.direction[i], 1e-7) << i;
        EXPECT_NEAR(other.decrease, reference.decrease, 1e-9);
    }
}

// A 7 x 7 grid at the concave heights -(x^4 + 2 y^4), whose folds differ
// from ridge to ridge, so that folds of positive bound bind. The step with
// the folds screened by their reach (re-solved where a left-out fold
// breaks) must be the full problem's step for every screen.
TEST(constrainedNewtonStep, screenedFoldsSameStep) {
    const GridTent g =
        gridTent(7, [](double x, double y) { return -(std::pow(x, 4) + 2 * std::pow(y, 4)); });
    StepSettings settings;
    settings.tolerance = 1e-11;
    const StepResult full = gridStep(g, settings);
    ASSERT_EQ(full.status, StepStatus::converged);
    ASSERT_GT(bindingFolds(g, full.direction, 1e-6), 0);
    double size = 0;
    for (double d : full.direction)
        size = std::max(size, std::fabs(d));
    for (double screen : {1e-6 * size, 0.1 * size, 0.5 * size, 2 * size, 100 * size}) {
        settings.screen = screen;
        const StepResult other = gridStep(g, settings);
        ASSERT_EQ(other.status, StepStatus::converged) << screen;
        for (int i = 0; i < g.n; ++i)
            EXPECT_NEAR(other.direction[i], full.direction[i], 1e-7) << screen << " " << i;
        EXPECT_NEAR(other.decrease, full.decrease, 1e-9) << screen;
    }
}

// exp[x] and its derivatives exp[x, x_a] from the shared series, against
// central differences of expDividedDifference in each node; spreads over
// the series' 4, and a single node, are refused.
TEST(expDividedDifferenceSlopes, againstFiniteDifferences) {
    const std::vector<std::vector<double>> cases = {
        {0.3, -1.2, 2.0, 0.31, 1.5}, {-7.0, -7.0, -7.0}, {1e-3, 0.0, 3.9}, {2.0, -0.5}};
    for (const auto &x : cases) {
        const int n = static_cast<int>(x.size());
        auto dd = [&](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return expDividedDifference(v.data(), n);
        };
        double value = 0, slopes[8];
        ASSERT_TRUE(expDividedDifferenceSlopes(x.data(), n, &value, slopes));
        EXPECT_NEAR(value, dd(x), 1e-14 * dd(x));
        for (int a = 0; a < n; ++a) {
            const double h = 1e-5;
            std::vector<double> up = x, down = x;
            up[a] += h;
            down[a] -= h;
            const double expected = (dd(up) - dd(down)) / (2 * h);
            EXPECT_NEAR(slopes[a], expected, 1e-8 * expected) << "node " << a;
        }
    }
    const double wide[] = {0.0, 4.5, 1.0}, single[] = {0.3};
    double value = 0, slopes[3];
    EXPECT_FALSE(expDividedDifferenceSlopes(wide, 3, &value, slopes));
    EXPECT_FALSE(expDividedDifferenceSlopes(single, 1, &value, slopes));
}

// Lower triangle of a symmetric matrix in compressed columns, every slot
// also kept in a dense column-major copy for LAPACK.
struct LowerPattern {
    int n = 0;
    std::vector<int> start, rows;
    std::vector<double> values, dense;
};

// A k x k grid's 5-point Laplacian plus c on the diagonal (positive
// definite for c > 0), with `couplings` extra pairs (i, j) at value v and
// every vertex joined to vertex 0 when `arrow` (a dense row and column:
// one wide supernode at the end).
LowerPattern gridMatrix(int k, double c, const std::vector<std::pair<int, int>> &couplings,
                        double v, bool arrow) {
    LowerPattern m;
    m.n = k * k;
    m.dense.assign(static_cast<size_t>(m.n) * m.n, 0.0);
    auto add = [&](int i, int j, double value) {
        m.dense[i + static_cast<size_t>(m.n) * j] += value;
        if (i != j)
            m.dense[j + static_cast<size_t>(m.n) * i] += value;
    };
    for (int i = 0; i < m.n; ++i) {
        add(i, i, 4 + c);
        if (i % k + 1 < k)
            add(i + 1, i, -1);
        if (i + k < m.n)
            add(i + k, i, -1);
        if (arrow && i > 0)
            add(i, 0, 0.5 / m.n);
    }
    for (const auto &[i, j] : couplings) {
        add(std::max(i, j), std::min(i, j), v);
        add(i, i, std::fabs(v));
        add(j, j, std::fabs(v));
    }
    m.start.assign(1, 0);
    for (int j = 0; j < m.n; ++j) {
        for (int i = j; i < m.n; ++i)
            if (i == j || m.dense[i + static_cast<size_t>(m.n) * j] != 0) {
                m.rows.push_back(i);
                m.values.push_back(m.dense[i + static_cast<size_t>(m.n) * j]);
            }
        m.start.push_back(static_cast<int>(m.rows.size()));
    }
    return m;
}

// The solution of the dense copy by LAPACK's Cholesky solver.
std::vector<double> lapackSolve(LowerPattern m, std::vector<double> b) {
    int n = m.n, one = 1, info = 0;
    char lower = 'L';
    F77_CALL(dposv)(&lower, &n, &one, m.dense.data(), &n, b.data(), &n, &info FCONE);
    EXPECT_EQ(info, 0);
    return b;
}

// Sparse patterns of growing fill (a grid, a grid with random long-range
// couplings, one with a dense row and column): the supernodal solve against
// LAPACK's dense dposv of the same matrix, and again after new values on
// the same pattern (one analysis, several factorisations).
TEST(SupernodalCholesky, solvesAsDenseLapack) {
    std::vector<std::pair<int, int>> random;
    for (int t = 0; t < 60; ++t)
        random.emplace_back((t * 37 + 11) % 144, (t * 91 + 5) % 144);
    random.erase(std::remove_if(random.begin(), random.end(),
                                [](const std::pair<int, int> &p) { return p.first == p.second; }),
                 random.end());
    const LowerPattern cases[] = {gridMatrix(12, 0.1, {}, 0, false),
                                  gridMatrix(12, 0.01, random, -0.7, false),
                                  gridMatrix(12, 1e-3, random, 0.3, true),
                                  gridMatrix(1, 1.0, {}, 0, false)};
    for (const LowerPattern &m : cases) {
        std::vector<double> b(m.n);
        for (int i = 0; i < m.n; ++i)
            b[i] = std::sin(1.0 + 3.0 * i);
        SupernodalCholesky factor;
        ASSERT_TRUE(factor.analyse(m.n, m.start.data(), m.rows.data()));
        EXPECT_LE(factor.supernodes(), m.n);
        ASSERT_TRUE(factor.factorise(m.values.data()));
        std::vector<double> x = b;
        factor.solve(x.data());
        const std::vector<double> expected = lapackSolve(m, b);
        for (int i = 0; i < m.n; ++i)
            EXPECT_NEAR(x[i], expected[i], 1e-10 * (1 + std::fabs(expected[i]))) << m.n << " " << i;
        // Doubled values on the same pattern: half the solution.
        std::vector<double> doubled = m.values;
        for (double &value : doubled)
            value *= 2;
        ASSERT_TRUE(factor.factorise(doubled.data()));
        x = b;
        factor.solve(x.data());
        for (int i = 0; i < m.n; ++i)
            EXPECT_NEAR(x[i], expected[i] / 2, 1e-10 * (1 + std::fabs(expected[i]))) << i;
    }
}

// A symmetric matrix that is not positive definite (the grid's Laplacian
// shifted by -1 on the diagonal: its least eigenvalue 4 - 4 cos(pi / 9) - 1,
// about -0.76) is refused rather than factorised.
TEST(SupernodalCholesky, refusesIndefinite) {
    const LowerPattern m = gridMatrix(8, -1.0, {}, 0, false);
    SupernodalCholesky factor;
    ASSERT_TRUE(factor.analyse(m.n, m.start.data(), m.rows.data()));
    EXPECT_FALSE(factor.factorise(m.values.data()));
}
