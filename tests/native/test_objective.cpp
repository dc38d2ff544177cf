#include "grid_fixture.h"
#include "objective.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Shared with the other objective tests: packed parameters, tangent-plane
// models, the hand-built grid, keep predicates and float copies.
using fixture::everywhere;
using fixture::Grid;
using fixture::insideBall;
using fixture::makeGrid;
using fixture::maxAbs;
using fixture::Params;
using fixture::PointValue;
using fixture::evaluateOver;
using fixture::Predicate;
using fixture::tangentPlanes;
using fixture::toFloat;

constexpr uint16_t kNoBox = 0xFFFF;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A weighted sample, column-major with stride n, sorted by box id.
struct Sample {
    int n = 0;
    std::vector<double> X, w;
    std::vector<uint16_t> id;
};

// Box id of x: the kept box whose cell range contains x, provided x also lies
// within the span of that box's grid points; 0xFFFF otherwise.
uint16_t boxIdOf(const Grid &g, const std::vector<double> &x) {
    int box = 0;
    for (int d = g.D - 1; d >= 0; --d) {
        const double s = (g.hi[d] - g.lo[d]) / g.M;
        const int beta = static_cast<int>(std::floor((x[d] - g.lo[d]) / s));
        if (beta < 0 || beta >= g.M)
            return kNoBox;
        box = box * g.M + beta;
    }
    const int j = g.boxOfDigits[box];
    if (j < 0)
        return kNoBox;
    const double *base = &g.geom[3 * j * g.D];
    for (int d = 0; d < g.D; ++d) {
        const double a = base[d], b = base[d] + base[2 * g.D + d] * base[g.D + d];
        if (x[d] < std::min(a, b) - 1e-10 || x[d] > std::max(a, b) + 1e-10)
            return kNoBox;
    }
    return static_cast<uint16_t>(j);
}

Sample makeSample(const Grid &g, const std::vector<std::vector<double>> &points,
                  const std::vector<double> &weights) {
    const int n = static_cast<int>(points.size());
    std::vector<uint16_t> ids(n);
    for (int i = 0; i < n; ++i)
        ids[i] = boxIdOf(g, points[i]);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ids[a] < ids[b]; });
    Sample s;
    s.n = n;
    s.X.resize(static_cast<std::size_t>(n) * g.D);
    for (int r = 0; r < n; ++r) {
        for (int d = 0; d < g.D; ++d)
            s.X[r + d * n] = points[order[r]][d];
        s.w.push_back(weights[order[r]]);
        s.id.push_back(ids[order[r]]);
    }
    return s;
}

struct Outputs {
    std::vector<double> gradLik, gradInt, activity;
    double lik = 0.0, integral = 0.0;
};

// Plain evaluation of the model at x over every hyperplane.
PointValue evaluatePoint(const Params &p, double gamma, const std::vector<double> &x) {
    std::vector<int> all(p.K);
    std::iota(all.begin(), all.end(), 0);
    return evaluateOver(p, gamma, x, all);
}

// The five outputs by direct summation over every sample and grid point.
Outputs reference(const Params &p, double gamma, const Grid &g, const Sample &smp) {
    const int D = p.D, K = p.K, P = (D + 1) * K;
    Outputs o{std::vector<double>(P, 0.0), std::vector<double>(P, 0.0),
              std::vector<double>(K, 0.0)};
    for (int i = 0; i < smp.n; ++i) {
        std::vector<double> x(D);
        for (int d = 0; d < D; ++d)
            x[d] = smp.X[i + d * smp.n];
        const PointValue v = evaluatePoint(p, gamma, x);
        o.lik += smp.w[i] * v.phi;
        for (int k = 0; k < K; ++k) {
            for (int d = 0; d < D; ++d)
                o.gradLik[d * K + k] += smp.w[i] * v.share[k] * x[d];
            o.gradLik[D * K + k] += smp.w[i] * v.share[k];
        }
    }
    for (int q = 0; q < g.nGrid; ++q) {
        const std::vector<double> x = g.point(q);
        const PointValue v = evaluatePoint(p, gamma, x);
        const double f = std::exp(-v.phi);
        o.integral += g.V * f;
        for (int k = 0; k < K; ++k) {
            o.activity[k] += v.share[k];
            for (int d = 0; d < D; ++d)
                o.gradInt[d * K + k] -= g.V * f * v.share[k] * x[d];
            o.gradInt[D * K + k] -= g.V * f * v.share[k];
        }
    }
    return o;
}

// calcGradC into the given buffers (whatever they hold).
void runExactInto(Outputs &o, const Params &p, double gamma, const Grid &g, const Sample &smp) {
    const std::vector<double> A = p.componentMajor(), B = p.offsets();
    calcGradC(o.gradLik.data(), o.gradInt.data(), o.activity.data(), &o.lik, &o.integral,
              smp.X.data(), smp.w.data(), g.origin.data(), g.idx.data(), g.start.data(),
              g.geom.data(), smp.id.data(), g.nBoxes, A.data(), B.data(), gamma, g.V, g.step.data(),
              smp.n, g.nGrid, p.D, p.K, g.N);
}

Outputs garbageOutputs(const Params &p) {
    const int P = (p.D + 1) * p.K;
    return {std::vector<double>(P, kNaN), std::vector<double>(P, kNaN),
            std::vector<double>(p.K, kNaN), kNaN, kNaN};
}

Outputs runExact(const Params &p, double gamma, const Grid &g, const Sample &smp) {
    Outputs o = garbageOutputs(p);
    runExactInto(o, p, gamma, g, smp);
    return o;
}

// Each array is compared entry by entry to within tol times its largest
// entry; the scalars to within tol relative (at least tol absolute).
void expectOutputsNear(const Outputs &got, const Outputs &want, double tol) {
    EXPECT_NEAR(got.lik, want.lik, tol * std::max(std::fabs(want.lik), 1.0));
    EXPECT_NEAR(got.integral, want.integral, tol * std::max(std::fabs(want.integral), 1.0));
    const struct {
        const char *name;
        const std::vector<double> &g, &w;
    } arrays[] = {{"gradLik", got.gradLik, want.gradLik},
                  {"gradInt", got.gradInt, want.gradInt},
                  {"activity", got.activity, want.activity}};
    for (const auto &a : arrays) {
        ASSERT_EQ(a.g.size(), a.w.size()) << a.name;
        const double bound = tol * maxAbs(a.w);
        for (std::size_t j = 0; j < a.w.size(); ++j)
            EXPECT_NEAR(a.g[j], a.w[j], bound) << a.name << "[" << j << "]";
    }
}

std::vector<std::vector<double>> randomPoints(int D, int n, double halfWidth, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-halfWidth, halfWidth);
    std::vector<std::vector<double>> pts(n, std::vector<double>(D));
    for (auto &x : pts)
        for (double &c : x)
            c = u(rng);
    return pts;
}

std::vector<double> randomWeights(int n, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(0.2, 1.5);
    std::vector<double> w(n);
    for (double &v : w)
        v = u(rng);
    return w;
}

// The test cases of the comparisons: one per dimension, each with boxes cut
// by a ball so that some boxes are partly filled, samples inside and outside
// the boxes, and gamma sharp enough that boxes drop hyperplanes.
struct Case {
    int D, M, N, K, n;
    double gamma;
};

const Case kCases[] = {
    {1, 5, 10, 6, 40, 8.0},
    {2, 4, 5, 12, 60, 6.0},
    {3, 3, 4, 12, 60, 5.0},
    {4, 2, 3, 10, 50, 4.0},
};

struct Fixture {
    Grid grid;
    Sample sample;
    Params params;
};

Fixture makeFixture(const Case &c, unsigned seed) {
    std::mt19937 rng(seed);
    Fixture f{makeGrid(c.D, c.M, c.N, std::vector<double>(c.D, -2.5), std::vector<double>(c.D, 2.5),
                       insideBall(2.4)),
              {},
              tangentPlanes(c.D, c.K, rng, 1.2)};
    f.sample = makeSample(f.grid, randomPoints(c.D, c.n, 2.7, rng), randomWeights(c.n, rng));
    return f;
}

// True when some box has a hyperplane that the cut-off drops at every one of
// its grid points: the fixture then exercises the candidate lists.
bool someBoxDropsAHyperplane(const Fixture &f, double gamma) {
    for (int b = 0; b < f.grid.nBoxes; ++b)
        for (int k = 0; k < f.params.K; ++k) {
            bool droppedEverywhere = true;
            for (int q = f.grid.start[b]; q < f.grid.start[b + 1]; ++q)
                droppedEverywhere &=
                    evaluatePoint(f.params, gamma, f.grid.point(q)).share[k] == 0.0;
            if (droppedEverywhere)
                return true;
        }
    return false;
}

} // namespace

TEST(calcGradC, MatchesDirectEvaluationInOneToFourDimensions) {
    // Reference: the plain evaluation above, every point over all K.
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 1000 + c.D);
        ASSERT_TRUE(someBoxDropsAHyperplane(f, c.gamma));
        const auto inBox = std::count_if(f.sample.id.begin(), f.sample.id.end(),
                                         [](uint16_t id) { return id != kNoBox; });
        ASSERT_GT(inBox, 0);
        ASSERT_LT(inBox, f.sample.n);

        Outputs got = runExact(f.params, c.gamma, f.grid, f.sample);
        expectOutputsNear(got, reference(f.params, c.gamma, f.grid, f.sample), 1e-11);

        // A second call on the same buffers overwrites them.
        const Outputs first = got;
        runExactInto(got, f.params, c.gamma, f.grid, f.sample);
        expectOutputsNear(got, first, 1e-13);
    }
}

TEST(calcGradC, GradientsMatchCentralDifferences) {
    // Reference: (F(theta + h e_j) - F(theta - h e_j)) / 2h for the
    // likelihood term and the integral separately.
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 2000 + c.D);
        const double gamma = 3.0;
        const Outputs at = runExact(f.params, gamma, f.grid, f.sample);
        const double h = 1e-5;
        for (std::size_t j = 0; j < f.params.theta.size(); ++j) {
            Params up = f.params, down = f.params;
            up.theta[j] += h;
            down.theta[j] -= h;
            const Outputs u = runExact(up, gamma, f.grid, f.sample);
            const Outputs d = runExact(down, gamma, f.grid, f.sample);
            EXPECT_NEAR((u.lik - d.lik) / (2 * h), at.gradLik[j], 1e-6 * maxAbs(at.gradLik))
                << "likelihood, j=" << j;
            EXPECT_NEAR((u.integral - d.integral) / (2 * h), at.gradInt[j],
                        1e-6 * maxAbs(at.gradInt))
                << "integral, j=" << j;
        }
    }
}

TEST(calcGradC, SameResultForEveryBoxGrouping) {
    // The same grid points (24 or 12 cells per dimension over the same
    // bounds) grouped into boxes of different sizes, down to one grid point
    // per box; reference: the plain evaluation, identical for all groupings.
    const struct {
        int D, K;
        std::vector<std::pair<int, int>> MN;
    } groupings[] = {{2, 14, {{1, 24}, {2, 12}, {4, 6}, {6, 4}, {24, 1}}},
                     {3, 12, {{1, 12}, {3, 4}, {4, 3}, {12, 1}}},
                     {4, 10, {{1, 6}, {2, 3}, {6, 1}}}};
    for (const auto &gr : groupings) {
        std::mt19937 rng(3000 + gr.D);
        const Params p = tangentPlanes(gr.D, gr.K, rng, 1.2);
        const auto pts = randomPoints(gr.D, 50, 2.4, rng);
        const auto w = randomWeights(50, rng);
        const double gamma = 7.0;
        Outputs first;
        for (std::size_t t = 0; t < gr.MN.size(); ++t) {
            const auto [M, N] = gr.MN[t];
            SCOPED_TRACE(testing::Message() << "D=" << gr.D << " M=" << M << " N=" << N);
            const Grid g = makeGrid(gr.D, M, N, std::vector<double>(gr.D, -2.5),
                                    std::vector<double>(gr.D, 2.5), insideBall(2.3));
            const Sample s = makeSample(g, pts, w);
            const Outputs got = runExact(p, gamma, g, s);
            expectOutputsNear(got, reference(p, gamma, g, s), 1e-11);
            if (t == 0)
                first = got;
            else
                expectOutputsNear(got, first, 1e-11);
        }
    }
}

TEST(calcGradC, ClosedFormsForOneAndForTwoEqualHyperplanes) {
    // K = 1: phi = a.x + b, share 1. Two copies of one hyperplane: share 1/2
    // each and phi = a.x + b + ln(2)/gamma. Hence
    //   likelihood = sum_i w_i phi(x_i), gradLik = sum_i w_i share (x_i, 1),
    //   integral = V sum_g exp(-phi(x_g)),
    //   gradInt = -V sum_g exp(-phi(x_g)) share (x_g, 1), activity = share nGrid.
    const std::vector<double> a = {0.7, -0.4, 0.25, 1.1};
    const double b = 0.3, gamma = 2.5;
    for (int D : {1, 2, 3, 4}) {
        for (int copies : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "D=" << D << " copies=" << copies);
            std::mt19937 rng(4000 + D);
            const Grid g = makeGrid(D, 3, 2, std::vector<double>(D, -1.0),
                                    std::vector<double>(D, 2.0), insideBall(1.8));
            const Sample s = makeSample(g, randomPoints(D, 30, 1.8, rng), randomWeights(30, rng));
            const int K = copies;
            Params p{D, K, std::vector<double>((D + 1) * K)};
            for (int k = 0; k < K; ++k) {
                for (int d = 0; d < D; ++d)
                    p.theta[d * K + k] = a[d];
                p.theta[D * K + k] = b;
            }
            const double share = 1.0 / copies, shift = std::log(copies) / gamma;
            auto phi = [&](const std::vector<double> &x) {
                double v = b + shift;
                for (int d = 0; d < D; ++d)
                    v += a[d] * x[d];
                return v;
            };
            Outputs want{std::vector<double>((D + 1) * K, 0.0),
                         std::vector<double>((D + 1) * K, 0.0),
                         std::vector<double>(K, share * g.nGrid)};
            for (int i = 0; i < s.n; ++i) {
                std::vector<double> x(D);
                for (int d = 0; d < D; ++d)
                    x[d] = s.X[i + d * s.n];
                want.lik += s.w[i] * phi(x);
                for (int k = 0; k < K; ++k) {
                    for (int d = 0; d < D; ++d)
                        want.gradLik[d * K + k] += s.w[i] * share * x[d];
                    want.gradLik[D * K + k] += s.w[i] * share;
                }
            }
            for (int q = 0; q < g.nGrid; ++q) {
                const std::vector<double> x = g.point(q);
                const double f = std::exp(-phi(x));
                want.integral += g.V * f;
                for (int k = 0; k < K; ++k) {
                    for (int d = 0; d < D; ++d)
                        want.gradInt[d * K + k] -= g.V * f * share * x[d];
                    want.gradInt[D * K + k] -= g.V * f * share;
                }
            }
            expectOutputsNear(runExact(p, gamma, g, s), want, 1e-12);
        }
    }
}

TEST(calcGradC, HyperplaneBelowTheCutoffContributesNothing) {
    // D = 1, gamma = 1: hyperplane 0 is the constant 0, hyperplane 1 is x.
    // Where x <= -25 hyperplane 1 is dropped: no share, no gradient, no
    // activity, and phi = 0 exactly. Above -25 it is kept with share
    // pi = e^x / (1 + e^x) (closed form).
    const Params p{1, 2, {0.0, 1.0, 0.0, 0.0}};
    const Grid g = makeGrid(1, 2, 10, {-40.0}, {-20.0}); // midpoints -39.5 ... -20.5
    const struct {
        double x;
        bool inBox;
    } samples[] = {{-32.0, true}, {-26.2, true}, {-39.8, false}, {-24.5, true}, {-20.2, false}};
    for (const auto &c : samples) {
        SCOPED_TRACE(testing::Message() << "x=" << c.x);
        const Sample s = makeSample(g, {{c.x}}, {0.75});
        ASSERT_EQ(s.id[0] != kNoBox, c.inBox);
        const Outputs o = runExact(p, 1.0, g, s);
        const double pi = c.x <= -25.0 ? 0.0 : std::exp(c.x) / (1.0 + std::exp(c.x));
        if (pi == 0.0) {
            EXPECT_EQ(o.lik, 0.0);
            EXPECT_EQ(o.gradLik[1], 0.0);
            EXPECT_EQ(o.gradLik[3], 0.0);
            EXPECT_EQ(o.gradLik[0], 0.75 * c.x);
            EXPECT_EQ(o.gradLik[2], 0.75);
        } else {
            EXPECT_NEAR(o.lik, 0.75 * std::log1p(std::exp(c.x)),
                        1e-15); // ln Z with Z = 1 + e^x rounded
            EXPECT_NEAR(o.gradLik[3], 0.75 * pi, 1e-12 * pi);
            EXPECT_NEAR(o.gradLik[1], 0.75 * pi * c.x, 1e-12 * pi * std::fabs(c.x));
        }
        // Grid points at or below -25.5 give hyperplane 1 no activity; the
        // five at -24.5 ... -20.5 do.
        double activity1 = 0.0;
        for (int q = 15; q < 20; ++q) {
            const double x = g.point(q)[0];
            activity1 += std::exp(x) / (1.0 + std::exp(x));
        }
        EXPECT_NEAR(o.activity[1], activity1, 1e-12 * activity1);
    }
    // On a grid wholly below -25 hyperplane 1 vanishes from every output.
    const Grid low = makeGrid(1, 2, 7, {-40.0}, {-26.0});
    const Outputs o = runExact(p, 1.0, low, makeSample(low, {{-30.5}}, {1.0}));
    EXPECT_EQ(o.activity[1], 0.0);
    EXPECT_EQ(o.gradInt[1], 0.0);
    EXPECT_EQ(o.gradInt[3], 0.0);
    EXPECT_EQ(o.activity[0], low.nGrid);
    EXPECT_NEAR(o.integral, low.nGrid * low.V, 1e-12);
}

TEST(calcGradC, NoHyperplanes) {
    // K = 0: the maximum stays at the most negative double and Z = 0, so
    // phi = -Inf at every sample and the density +Inf at every grid point.
    const Grid g = makeGrid(2, 2, 2, {0.0, 0.0}, {1.0, 1.0});
    const Sample s = makeSample(g, {{0.3, 0.3}, {2.0, 2.0}}, {1.0, 0.5});
    const Outputs o = runExact(Params{2, 0, {}}, 1.0, g, s);
    EXPECT_EQ(o.lik, -INFINITY);
    EXPECT_EQ(o.integral, INFINITY);
}

// ---------------------------------------------------------------------------
// Single precision

namespace {

// The single-precision inputs of a fixture, as the driver prepares them.
struct FloatInputs {
    std::vector<float> X, w, origin, step, geom;
    std::vector<double> A, B;
    float gamma, V;
};

FloatInputs floatInputs(const Params &p, double gamma, const Grid &g, const Sample &s) {
    return {
        toFloat(s.X),           toFloat(s.w),        toFloat(g.origin), toFloat(g.step),
        toFloat(g.geom),        p.hyperplaneMajor(), p.offsets(),       static_cast<float>(gamma),
        static_cast<float>(g.V)};
}

void runCallOptimization(Outputs &o, const FloatInputs &in, const Params &p, const Grid &g,
                         const Sample &s) {
    callOptimization(o.gradLik.data(), o.gradInt.data(), o.activity.data(), &o.lik, &o.integral,
                     in.X.data(), in.w.data(), in.origin.data(), g.idx.data(), g.start.data(),
                     in.geom.data(), s.id.data(), g.nBoxes, in.A.data(), in.B.data(), in.gamma,
                     in.V, in.step.data(), s.n, g.nGrid, p.D, p.K);
}

void runAVXCaller(Outputs &o, const FloatInputs &in, const Params &p, const Grid &g,
                  const Sample &s) {
    calcGradFloatAVXCaller(in.X.data(), in.w.data(), in.origin.data(), in.A.data(), in.B.data(),
                           in.gamma, in.V, in.step.data(), s.n, p.D, p.K, g.nGrid, o.gradLik.data(),
                           o.gradInt.data(), &o.lik, &o.integral, o.activity.data(), g.idx.data());
}

void runFloatInto(Outputs &o, const FloatInputs &in, const Params &p, const Grid &g, int stride,
                  int count) {
    calcGradFloatC(o.gradLik.data(), o.gradInt.data(), o.activity.data(), &o.lik, &o.integral,
                   in.X.data(), in.w.data(), in.origin.data(), g.idx.data(), in.A.data(),
                   in.B.data(), in.gamma, in.V, in.step.data(), stride, count, g.nGrid, p.D, p.K);
}

// Tolerance of the single-precision routines against the double one:
// values near gamma * 10 carry absolute errors near 1e-6, and sums over up
// to a thousand points accumulate further rounding (observed below 1e-5).
constexpr double kFloatTol = 5e-5;

} // namespace

TEST(calcGradFloatC, WrappersMatchTheDoubleRoutine) {
    // Reference: calcGradC on the same inputs in double precision. Outputs
    // start as NaN: both wrappers clear (or overwrite) all five.
    for (const Case &c : kCases) {
        for (double gamma : {c.gamma, 1.0}) {
            SCOPED_TRACE(testing::Message() << "D=" << c.D << " gamma=" << gamma);
            const Fixture f = makeFixture(c, 5000 + c.D);
            const FloatInputs in = floatInputs(f.params, gamma, f.grid, f.sample);
            const Outputs want = runExact(f.params, gamma, f.grid, f.sample);
            Outputs viaDriver = garbageOutputs(f.params), viaInit = garbageOutputs(f.params);
            runCallOptimization(viaDriver, in, f.params, f.grid, f.sample);
            runAVXCaller(viaInit, in, f.params, f.grid, f.sample);
            expectOutputsNear(viaDriver, want, kFloatTol);
            expectOutputsNear(viaInit, want, kFloatTol);
        }
    }
}

TEST(calcGradFloatC, AddsToOutputsButOverwritesActivity) {
    // Reference: callOptimization's result r. Starting from gradients g0 and
    // scalars s0 (activity NaN), calcGradFloatC leaves g0 + r, s0 + r and
    // activity r; a second call adds r again while activity stays r.
    const Fixture f = makeFixture(kCases[1], 6000);
    const double gamma = kCases[1].gamma;
    const FloatInputs in = floatInputs(f.params, gamma, f.grid, f.sample);
    Outputs r = garbageOutputs(f.params);
    runCallOptimization(r, in, f.params, f.grid, f.sample);

    const int P = static_cast<int>(r.gradLik.size());
    Outputs o{std::vector<double>(P, 1.5), std::vector<double>(P, -2.0),
              std::vector<double>(f.params.K, kNaN), 3.0, 4.0};
    for (int calls = 1; calls <= 2; ++calls) {
        SCOPED_TRACE(testing::Message() << "calls=" << calls);
        runFloatInto(o, in, f.params, f.grid, f.sample.n, f.sample.n);
        Outputs shifted = o;
        for (int j = 0; j < P; ++j) {
            shifted.gradLik[j] = (o.gradLik[j] - 1.5) / calls;
            shifted.gradInt[j] = (o.gradInt[j] + 2.0) / calls;
        }
        shifted.lik = (o.lik - 3.0) / calls;
        shifted.integral = (o.integral - 4.0) / calls;
        expectOutputsNear(shifted, r, 1e-5);
    }
}

TEST(calcGradFloatC, EvaluatesTheFirstCountSamplesAtTheGivenStride) {
    // Reference: callOptimization on a copy that holds only the first n1
    // samples (stride n1).
    const Fixture f = makeFixture(kCases[2], 7000);
    const double gamma = kCases[2].gamma;
    const int n = f.sample.n, n1 = n / 3, D = f.params.D;
    Sample head = f.sample;
    head.n = n1;
    head.X.assign(static_cast<std::size_t>(n1) * D, 0.0);
    for (int d = 0; d < D; ++d)
        for (int i = 0; i < n1; ++i)
            head.X[i + d * n1] = f.sample.X[i + d * n];
    head.w.resize(n1);
    head.id.resize(n1);
    Outputs want = garbageOutputs(f.params);
    runCallOptimization(want, floatInputs(f.params, gamma, f.grid, head), f.params, f.grid, head);

    const int P = static_cast<int>(want.gradLik.size());
    Outputs got{std::vector<double>(P, 0.0), std::vector<double>(P, 0.0),
                std::vector<double>(f.params.K, 0.0)};
    runFloatInto(got, floatInputs(f.params, gamma, f.grid, f.sample), f.params, f.grid, n, n1);
    expectOutputsNear(got, want, 1e-5);
}

TEST(callOptimization, IgnoresTheBoxArguments) {
    // Reference: the call with the real box arrays; the second call passes
    // null arrays and a nonsense box count.
    const Fixture f = makeFixture(kCases[1], 8000);
    const FloatInputs in = floatInputs(f.params, kCases[1].gamma, f.grid, f.sample);
    Outputs want = garbageOutputs(f.params), got = garbageOutputs(f.params);
    runCallOptimization(want, in, f.params, f.grid, f.sample);
    callOptimization(got.gradLik.data(), got.gradInt.data(), got.activity.data(), &got.lik,
                     &got.integral, in.X.data(), in.w.data(), in.origin.data(), f.grid.idx.data(),
                     nullptr, nullptr, nullptr, -12345, in.A.data(), in.B.data(), in.gamma, in.V,
                     in.step.data(), f.sample.n, f.grid.nGrid, f.params.D, f.params.K);
    expectOutputsNear(got, want, 1e-5);
}

TEST(calcGradFloatC, RunningMaximumKeepsEarlierLowerHyperplanes) {
    // D = 1, gamma = 1, one sample at x = 0 and one grid point, two constant
    // hyperplanes with values -30 and 0. Listed as (-30, 0), the first passes
    // against the running maximum and stays with share
    // e^-30 / (1 + e^-30) (closed form); listed as (0, -30) the second fails
    // the filter. The double routine drops the -30 term in both orders.
    const Grid g = makeGrid(1, 1, 1, {-0.5}, {0.5});
    const Sample s = makeSample(g, {{0.0}}, {1.0});
    const double tail = std::exp(-30.0) / (1.0 + std::exp(-30.0));
    const struct {
        Params p;
        int low;
    } orders[] = {{{1, 2, {0.0, 0.0, -30.0, 0.0}}, 0}, {{1, 2, {0.0, 0.0, 0.0, -30.0}}, 1}};
    for (const auto &c : orders) {
        SCOPED_TRACE(testing::Message() << "low hyperplane " << c.low);
        Outputs o = garbageOutputs(c.p);
        runCallOptimization(o, floatInputs(c.p, 1.0, g, s), c.p, g, s);
        const double expected = c.low == 0 ? tail : 0.0;
        EXPECT_NEAR(o.gradLik[2 + c.low], expected, 1e-6 * tail);
        EXPECT_NEAR(o.activity[c.low], expected, 1e-6 * tail);
        EXPECT_FLOAT_EQ(static_cast<float>(o.gradLik[2 + (1 - c.low)]), 1.0f);

        const Outputs exact = runExact(c.p, 1.0, g, s);
        EXPECT_EQ(exact.gradLik[2 + c.low], 0.0);
        EXPECT_EQ(exact.activity[c.low], 0.0);
    }
}

namespace {

// The terms at one point by the definition, over all K hyperplanes in
// ascending order in float: v_k = Ahat(k,0)*x_0 + Bhat(k) + Ahat(k,1)*x_1 + ...,
// hyperplane k kept when v_k > R - 25 (R the largest earlier value), M the
// largest value, e_k = exp(v_k - M) taken in double and rounded, Z their sum
// in kept order.
struct FloatTerms {
    std::vector<int> kept;
    std::vector<float> e;
    float M, Z;
};

FloatTerms allPlaneTerms(const FloatInputs &in, int D, int K, const std::vector<float> &x) {
    FloatTerms t{{}, {}, -std::numeric_limits<float>::max(), 0.0f};
    std::vector<float> v(K);
    for (int k = 0; k < K; ++k) {
        const float gamma = in.gamma;
        v[k] = static_cast<float>(in.A[k * D] * gamma) * x[0] + static_cast<float>(in.B[k] * gamma);
        for (int d = 1; d < D; ++d)
            v[k] += static_cast<float>(in.A[k * D + d] * gamma) * x[d];
        if (v[k] > t.M - 25.0f) {
            t.kept.push_back(k);
            t.M = std::max(t.M, v[k]);
        }
    }
    for (int k : t.kept) {
        t.e.push_back(static_cast<float>(std::exp(static_cast<double>(v[k] - t.M))));
        t.Z += t.e.back();
    }
    return t;
}

} // namespace

TEST(calcGradFloatC, EveryPointGetsTheTermsOfAllHyperplanes) {
    // The routine finds each point's terms from candidate lists shared by
    // nearby points and leaves out the terms whose exponential is zero; the
    // outputs must be those of the definition over all K, bit for bit.
    // Samples: 256 of them (one chunk, summed in sample order), gradLik +=
    // (x_d e_k) (w / Z) and likTerm += w (M + ln Z) / gamma in float. Grid
    // points one at a time, so that activity = e_k / Z and integral =
    // V exp(-M/gamma) Z^(-1/gamma) are single terms. gamma = 1000 and 150
    // tangent planes in random order: most planes are far below the leading
    // one and many early ones pass the running maximum with a zero
    // exponential. A NaN weight must make every kept term NaN, zero
    // exponentials included.
    const int D = 2, K = 150, n = 256;
    std::mt19937 rng(404);
    const Params p = tangentPlanes(D, K, rng, 1.2);
    const Grid g = makeGrid(D, 4, 5, {-2.5, -2.5}, {2.5, 2.5}, insideBall(2.4));
    const Sample s = makeSample(g, randomPoints(D, n, 2.3, rng), randomWeights(n, rng));
    const FloatInputs in = floatInputs(p, 1000.0, g, s);
    const float invGamma = 1.0f / in.gamma;
    const auto run = [&](const float *w, int samples, const uint16_t *idx, int gridPoints) {
        Outputs o = garbageOutputs(p);
        std::fill(o.gradLik.begin(), o.gradLik.end(), 0.0);
        std::fill(o.gradInt.begin(), o.gradInt.end(), 0.0);
        o.lik = o.integral = 0.0;
        calcGradFloatC(o.gradLik.data(), o.gradInt.data(), o.activity.data(), &o.lik, &o.integral,
                       in.X.data(), w, in.origin.data(), idx, in.A.data(), in.B.data(), in.gamma,
                       in.V, in.step.data(), n, samples, gridPoints, D, K);
        return o;
    };

    std::vector<float> acc((D + 1) * K, 0.0f);
    float lik = 0.0f;
    int zeroTerms = 0;
    std::vector<int> keptAtFirst;
    for (int i = 0; i < n; ++i) {
        const std::vector<float> x = {in.X[i], in.X[i + n]};
        const FloatTerms t = allPlaneTerms(in, D, K, x);
        const float w = in.w[i], scale = (1.0f / t.Z) * w;
        for (std::size_t j = 0; j < t.kept.size(); ++j) {
            zeroTerms += t.e[j] == 0.0f;
            for (int d = 0; d < D; ++d)
                acc[d * K + t.kept[j]] += (x[d] * t.e[j]) * scale;
            acc[D * K + t.kept[j]] += t.e[j] * scale;
        }
        lik += (w * (t.M + std::log(t.Z))) * invGamma;
        if (i == 0)
            keptAtFirst = t.kept;
    }
    EXPECT_GT(zeroTerms, n); // the fixture has the terms that are left out
    const Outputs all = run(in.w.data(), n, g.idx.data(), g.nGrid);
    EXPECT_EQ(all.lik, static_cast<double>(lik));
    for (std::size_t j = 0; j < acc.size(); ++j)
        ASSERT_EQ(all.gradLik[j], static_cast<double>(acc[j])) << "gradLik[" << j << "]";

    const float nanWeight = std::numeric_limits<float>::quiet_NaN();
    const Outputs poisoned = run(&nanWeight, 1, g.idx.data(), 0);
    for (int k = 0; k < K; ++k) {
        const bool kept =
            std::find(keptAtFirst.begin(), keptAtFirst.end(), k) != keptAtFirst.end();
        EXPECT_EQ(std::isnan(poisoned.gradLik[D * K + k]), kept) << k;
    }

    for (int q = 0; q < g.nGrid; ++q) {
        const Outputs o = run(in.w.data(), 0, g.idx.data() + q * D, 1);
        std::vector<float> x(D);
        for (int d = 0; d < D; ++d)
            x[d] = static_cast<float>(g.idx[q * D + d]) * in.step[d] + in.origin[d];
        const FloatTerms t = allPlaneTerms(in, D, K, x);
        std::vector<double> want(K, 0.0);
        for (std::size_t j = 0; j < t.kept.size(); ++j)
            want[t.kept[j]] = t.e[j] * (1.0f / t.Z);
        const float F = static_cast<float>(std::exp(static_cast<double>(-t.M * invGamma))) *
                        static_cast<float>(std::pow(static_cast<double>(t.Z),
                                                    static_cast<double>(-invGamma)));
        SCOPED_TRACE(testing::Message() << "grid point " << q);
        EXPECT_EQ(o.integral, static_cast<double>(F * in.V));
        for (int k = 0; k < K; ++k)
            ASSERT_EQ(o.activity[k], want[k]) << "activity[" << k << "]";
    }
}

// ---------------------------------------------------------------------------
// Every team size, the same bits

namespace {

// Runs a block with a given team size (and, optionally, OMP_DYNAMIC set so
// that every long evaluation runs on the team instead of the timed choice),
// restoring both afterwards.
struct Team {
    int saved;
    bool hadDynamic;
    std::string savedDynamic;
    Team(int n, bool forceTeam) : saved(omp_get_max_threads()) {
        const char *d = std::getenv("OMP_DYNAMIC");
        hadDynamic = d != nullptr;
        savedDynamic = d ? d : "";
        if (forceTeam)
            setenv("OMP_DYNAMIC", "false", 1);
        else
            unsetenv("OMP_DYNAMIC");
        omp_set_num_threads(n);
    }
    ~Team() {
        omp_set_num_threads(saved);
        if (hadDynamic)
            setenv("OMP_DYNAMIC", savedDynamic.c_str(), 1);
        else
            unsetenv("OMP_DYNAMIC");
    }
};

// Every output of every routine in one flat array, to be compared bit for
// bit (memcmp: NaN payloads and signed zeros count too).
std::vector<double> allOutputs(const Fixture &f, double gamma) {
    const Params &p = f.params;
    const Grid &g = f.grid;
    const Sample &s = f.sample;
    const int P = (p.D + 1) * p.K;
    std::vector<double> all;
    const auto append = [&all](const Outputs &o) {
        all.insert(all.end(), o.gradLik.begin(), o.gradLik.end());
        all.insert(all.end(), o.gradInt.begin(), o.gradInt.end());
        all.insert(all.end(), o.activity.begin(), o.activity.end());
        all.push_back(o.lik);
        all.push_back(o.integral);
    };
    append(runExact(p, gamma, g, s));
    const FloatInputs in = floatInputs(p, gamma, g, s);
    Outputs fl = garbageOutputs(p);
    runCallOptimization(fl, in, p, g, s);
    append(fl);

    // Active lists and both approximate objectives over them.
    const std::vector<double> A = p.componentMajor(), B = p.offsets();
    std::vector<int> counts(s.n + g.nGrid), lead(s.n + g.nGrid), rows(g.nGrid);
    int *list = nullptr, *total = nullptr;
    std::vector<int16_t> idx(g.idx.begin(), g.idx.end());
    preCondGradFloatC(&list, &total, counts.data(), lead.data(), rows.data(), in.X.data(),
                      in.origin.data(), idx.data(), g.start.data(), in.geom.data(), g.nBoxes,
                      A.data(), B.data(), in.gamma, in.V, in.step.data(), s.n, g.nGrid, p.D, p.K,
                      g.N);
    std::vector<int> offsets(s.n + g.nGrid + 1, 0);
    std::partial_sum(counts.begin(), counts.end(), offsets.begin() + 1);
    for (int j = 0; j < *total; ++j)
        all.push_back(list[j]);
    all.insert(all.end(), counts.begin(), counts.end());
    all.insert(all.end(), lead.begin(), lead.end());
    all.insert(all.end(), rows.begin(), rows.end());
    std::vector<double> grad(P), act(p.K);
    double lik, integral;
    calcGradFastC(offsets.data(), list, lead.data(), rows.data(), grad.data(), act.data(), &lik,
                  &integral, s.X.data(), s.w.data(), g.origin.data(), g.idx.data(), A.data(),
                  B.data(), gamma, g.V, g.step.data(), s.n, g.nGrid, p.D, p.K);
    all.insert(all.end(), grad.begin(), grad.end());
    all.insert(all.end(), act.begin(), act.end());
    all.push_back(lik);
    all.push_back(integral);
    calcGradFastFloatC(offsets.data(), list, lead.data(), rows.data(), grad.data(), act.data(),
                       &lik, &integral, in.X.data(), in.w.data(), in.origin.data(), g.idx.data(),
                       in.A.data(), in.B.data(), in.gamma, in.V, in.step.data(), s.n, g.nGrid, p.D,
                       p.K);
    all.insert(all.end(), grad.begin(), grad.end());
    all.insert(all.end(), act.begin(), act.end());
    all.push_back(lik);
    all.push_back(integral);
    std::free(list);
    std::free(total);
    return all;
}

bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

} // namespace

TEST(objectives, SameBitsWithEveryTeamSizeAndInEveryRun) {
    // Reference: the one-thread result. Large enough that every routine's
    // work passes the threshold for a team (with D = 2 the samples go with
    // their boxes, with D = 4 through the loop over samples), with samples
    // outside the boxes, and several chunks of boxes and of points. With
    // OMP_DYNAMIC set every evaluation runs on the team; without it the
    // timed choice alternates between the team and one thread, three runs
    // per team size.
    const Case cases[] = {{2, 10, 8, 40, 3000, 6.0}, {4, 3, 4, 30, 2500, 4.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 7100 + c.D);
        ASSERT_GT(f.grid.nBoxes, 1);
        std::vector<double> want;
        {
            Team one(1, true);
            want = allOutputs(f, c.gamma);
        }
        for (int threads : {1, 2, 7})
            for (bool forceTeam : {true, false}) {
                Team team(threads, forceTeam);
                for (int run = 0; run < 3; ++run)
                    EXPECT_TRUE(sameBits(allOutputs(f, c.gamma), want))
                        << threads << " threads, team forced " << forceTeam << ", run " << run;
            }
    }
}

TEST(smoothMaxTerms, NamesThePlaneWhoseTermAloneIsKept) {
    // 1-D planes z -> z and z -> -z, gamma 10: the terms 10 z and -10 z are
    // 20 |z| apart, so one term alone passes the cut-off of 25 where
    // |z| >= 1.25 (the test keeps a term strictly above -25).
    const double planes[] = {1.0, -1.0, 0.0, 0.0};
    const double z[] = {-2.0, -0.5, 0.0, 1.0, 1.3, 3.0};
    double phi[6];
    int sole[6];
    ASSERT_TRUE(smoothMaxTerms(z, 6, 1, planes, 2, 10.0, phi, sole));
    const int expected[] = {2, 0, 0, 0, 1, 1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(sole[i], expected[i]) << "z = " << z[i];
        if (sole[i] > 0) // phi is then that plane's value, |z|
            EXPECT_DOUBLE_EQ(phi[i], std::fabs(z[i]));
    }
    // Without phi the labels are the same.
    int again[6];
    ASSERT_TRUE(smoothMaxTerms(z, 6, 1, planes, 2, 10.0, nullptr, again));
    EXPECT_TRUE(std::equal(sole, sole + 6, again));
}
