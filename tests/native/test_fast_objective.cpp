#include "objective.h"
#include "optimizer.h"

#include "grid_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

using namespace fixture;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Active lists in the layout the approximate routines read: one run per
// point (samples, then grid entries), the runs' starts, and the grid point
// of each grid entry. The leading hyperplanes are not read; they hold junk.
struct ListInput {
    std::vector<int> offsets, list, lead, rows;
};

ListInput fromRuns(const std::vector<std::vector<int>> &runs, std::vector<int> rows) {
    ListInput in{{0}, {}, std::vector<int>(runs.size(), -77), std::move(rows)};
    for (const auto &r : runs) {
        in.list.insert(in.list.end(), r.begin(), r.end());
        in.offsets.push_back(static_cast<int>(in.list.size()));
    }
    return in;
}

// Grid entries in a shuffled order, so that the routines must go through
// the grid entry rows.
std::vector<int> shuffledRows(int nGrid, std::mt19937 &rng) {
    std::vector<int> rows(nGrid);
    std::iota(rows.begin(), rows.end(), 0);
    std::shuffle(rows.begin(), rows.end(), rng);
    return rows;
}

struct Outputs {
    std::vector<double> grad, activity;
    double lik = kNaN, integral = kNaN;
};

Outputs garbage(const Params &p) {
    return {std::vector<double>((p.D + 1) * p.K, kNaN), std::vector<double>(p.K, kNaN)};
}

void runFastInto(Outputs &o, const ListInput &l, const Params &p, double gamma, const Grid &g,
                 const Sample &s) {
    const std::vector<double> A = p.componentMajor(), B = p.offsets();
    calcGradFastC(l.offsets.data(), l.list.data(), l.lead.data(), l.rows.data(), o.grad.data(),
                  o.activity.data(), &o.lik, &o.integral, s.X.data(), s.w.data(), g.origin.data(),
                  g.idx.data(), A.data(), B.data(), gamma, g.V, g.step.data(), s.n, g.nGrid, p.D,
                  p.K);
}

Outputs runFast(const ListInput &l, const Params &p, double gamma, const Grid &g, const Sample &s) {
    Outputs o = garbage(p);
    runFastInto(o, l, p, gamma, g, s);
    return o;
}

Outputs runFastFloat(const ListInput &l, const Params &p, double gamma, const Grid &g,
                     const Sample &s) {
    Outputs o = garbage(p);
    const std::vector<double> A = p.hyperplaneMajor(), B = p.offsets();
    const std::vector<float> X = toFloat(s.X), w = toFloat(s.w), origin = toFloat(g.origin),
                             step = toFloat(g.step);
    calcGradFastFloatC(l.offsets.data(), l.list.data(), l.lead.data(), l.rows.data(), o.grad.data(),
                       o.activity.data(), &o.lik, &o.integral, X.data(), w.data(), origin.data(),
                       g.idx.data(), A.data(), B.data(), static_cast<float>(gamma),
                       static_cast<float>(g.V), step.data(), s.n, g.nGrid, p.D, p.K);
    return o;
}

// calcGradC with every sample marked as in no box, so that it evaluates the
// samples over all K; the result is folded into one gradient.
Outputs runExact(const Params &p, double gamma, const Grid &g, const Sample &s) {
    const int P = (p.D + 1) * p.K;
    std::vector<double> gradLik(P, kNaN), gradInt(P, kNaN);
    const std::vector<double> A = p.componentMajor(), B = p.offsets();
    const std::vector<uint16_t> noBox(s.n, 0xFFFF);
    Outputs o = garbage(p);
    calcGradC(gradLik.data(), gradInt.data(), o.activity.data(), &o.lik, &o.integral, s.X.data(),
              s.w.data(), g.origin.data(), g.idx.data(), g.start.data(), g.geom.data(),
              noBox.data(), g.nBoxes, A.data(), B.data(), gamma, g.V, g.step.data(), s.n, g.nGrid,
              p.D, p.K, g.N);
    for (int j = 0; j < P; ++j)
        o.grad[j] = gradLik[j] + gradInt[j];
    return o;
}

// The four outputs by direct summation, each point over its own list.
Outputs reference(const ListInput &l, const Params &p, double gamma, const Grid &g,
                  const Sample &s) {
    const int D = p.D, K = p.K;
    Outputs o{std::vector<double>((D + 1) * K, 0.0), std::vector<double>(K, 0.0), 0.0, 0.0};
    auto setOf = [&](int point) {
        return std::vector<int>(l.list.begin() + l.offsets[point],
                                l.list.begin() + l.offsets[point + 1]);
    };
    for (int i = 0; i < s.n; ++i) {
        const std::vector<double> x = s.point(i, D);
        const PointValue v = evaluateOver(p, gamma, x, setOf(i));
        o.lik += s.w[i] * v.phi;
        for (int k = 0; k < K; ++k) {
            for (int d = 0; d < D; ++d)
                o.grad[d * K + k] += s.w[i] * v.share[k] * x[d];
            o.grad[D * K + k] += s.w[i] * v.share[k];
        }
    }
    for (int e = 0; e < g.nGrid; ++e) {
        const std::vector<double> x = g.point(l.rows[e]);
        const PointValue v = evaluateOver(p, gamma, x, setOf(s.n + e));
        const double f = std::exp(-v.phi);
        o.integral += g.V * f;
        for (int k = 0; k < K; ++k) {
            o.activity[k] += v.share[k];
            for (int d = 0; d < D; ++d)
                o.grad[d * K + k] -= g.V * f * v.share[k] * x[d];
            o.grad[D * K + k] -= g.V * f * v.share[k];
        }
    }
    return o;
}

// Arrays entry by entry to within tol times their largest entry, scalars to
// within tol relative (at least tol absolute).
void expectNear(const Outputs &got, const Outputs &want, double tol) {
    EXPECT_NEAR(got.lik, want.lik, tol * std::max(std::fabs(want.lik), 1.0));
    EXPECT_NEAR(got.integral, want.integral, tol * std::max(std::fabs(want.integral), 1.0));
    for (const auto &[g, w, name] : {std::tuple(&got.grad, &want.grad, "grad"),
                                     std::tuple(&got.activity, &want.activity, "activity")}) {
        ASSERT_EQ(g->size(), w->size()) << name;
        const double bound = tol * maxAbs(*w);
        for (std::size_t j = 0; j < w->size(); ++j)
            EXPECT_NEAR((*g)[j], (*w)[j], bound) << name << "[" << j << "]";
    }
}

struct Case {
    int D, M, N, K, n;
    double gamma;
};

const Case kCases[] = {
    {1, 5, 10, 8, 40, 8.0},
    {2, 4, 5, 14, 60, 6.0},
    {3, 3, 4, 12, 60, 5.0},
    {4, 2, 3, 10, 50, 4.0},
};

struct Fixture {
    Grid grid;
    Params params;
    Sample sample;
};

Fixture makeFixture(const Case &c, unsigned seed) {
    std::mt19937 rng(seed);
    Grid g = makeGrid(c.D, c.M, c.N, -2.5, 2.5, insideBall(2.4));
    Params p = tangentPlanes(c.D, c.K, rng, 1.2);
    return {std::move(g), std::move(p), randomSample(c.D, c.n, 2.7, rng)};
}

// Every point's list holds all K hyperplanes in increasing order.
ListInput fullLists(const Fixture &f, std::mt19937 &rng) {
    std::vector<int> all(f.params.K);
    std::iota(all.begin(), all.end(), 0);
    return fromRuns(std::vector<std::vector<int>>(f.sample.n + f.grid.nGrid, all),
                    shuffledRows(f.grid.nGrid, rng));
}

// Random non-empty subsets in random order: a point's largest hyperplane is
// often missing from its list.
ListInput randomLists(const Fixture &f, std::mt19937 &rng) {
    std::vector<std::vector<int>> runs;
    std::bernoulli_distribution take(0.4);
    for (int point = 0; point < f.sample.n + f.grid.nGrid; ++point) {
        std::vector<int> run;
        for (int k = 0; k < f.params.K; ++k)
            if (take(rng))
                run.push_back(k);
        if (run.empty())
            run.push_back(point % f.params.K);
        std::shuffle(run.begin(), run.end(), rng);
        runs.push_back(run);
    }
    return fromRuns(runs, shuffledRows(f.grid.nGrid, rng));
}

// Tolerance of the single-precision routine against the double one: values
// near gamma * 10 carry absolute errors near 1e-6, and sums over up to a
// thousand points accumulate further rounding.
constexpr double kFloatTol = 5e-5;

} // namespace

TEST(calcGradFastC, FullListsGiveTheExactObjective) {
    // Reference: calcGradC on the same inputs; its two gradients summed.
    // Outputs start as NaN, and a second call on the same buffers gives the
    // same result: all four are overwritten.
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 10 + c.D);
        std::mt19937 rng(20 + c.D);
        const ListInput l = fullLists(f, rng);
        Outputs got = runFast(l, f.params, c.gamma, f.grid, f.sample);
        expectNear(got, runExact(f.params, c.gamma, f.grid, f.sample), 1e-12);
        const Outputs first = got;
        runFastInto(got, l, f.params, c.gamma, f.grid, f.sample);
        expectNear(got, first, 1e-14);
    }
}

TEST(calcGradFastC, EvaluatesEachPointOverItsListOnly) {
    // Reference: the plain evaluation over each point's own list, in any
    // order of the list.
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 30 + c.D);
        std::mt19937 rng(40 + c.D);
        const ListInput l = randomLists(f, rng);
        expectNear(runFast(l, f.params, c.gamma, f.grid, f.sample),
                   reference(l, f.params, c.gamma, f.grid, f.sample), 1e-11);
    }
}

TEST(calcGradFastC, MissingHyperplaneContributesNothing) {
    // D = 1, gamma = 2: hyperplane 0 is 0.5 x + 0.1, hyperplane 1 the
    // constant 1000, far above it everywhere but on no list. Closed forms of
    // the one-hyperplane model: phi = 0.5 x + 0.1, share 1, so
    //   lik = sum_i w_i phi(x_i), integral = V sum_g exp(-phi(x_g)),
    //   grad = (sum_i w_i x_i - V sum_g f_g x_g, 0, sum_i w_i - V sum_g f_g, 0),
    //   activity = (nGrid, 0).
    const Params p{1, 2, {0.5, 0.0, 0.1, 1000.0}};
    const Grid g = makeGrid(1, 2, 5, -1.0, 1.0, everywhere);
    const Sample s{3, {-0.7, 0.2, 1.4}, {0.5, 1.0, 2.0}};
    std::mt19937 rng(5);
    const ListInput l =
        fromRuns(std::vector<std::vector<int>>(s.n + g.nGrid, {0}), shuffledRows(g.nGrid, rng));
    Outputs want{{0.0, 0.0, 0.0, 0.0}, {static_cast<double>(g.nGrid), 0.0}, 0.0, 0.0};
    for (int i = 0; i < s.n; ++i) {
        const double x = s.X[i];
        want.lik += s.w[i] * (0.5 * x + 0.1);
        want.grad[0] += s.w[i] * x;
        want.grad[2] += s.w[i];
    }
    for (int q = 0; q < g.nGrid; ++q) {
        const double x = g.point(q)[0], f = std::exp(-(0.5 * x + 0.1));
        want.integral += g.V * f;
        want.grad[0] -= g.V * f * x;
        want.grad[2] -= g.V * f;
    }
    for (const Outputs &got : {runFast(l, p, 2.0, g, s), runFastFloat(l, p, 2.0, g, s)}) {
        expectNear(got, want, 1e-6);
        EXPECT_EQ(got.grad[1], 0.0);
        EXPECT_EQ(got.grad[3], 0.0);
        EXPECT_EQ(got.activity[1], 0.0);
    }
    expectNear(runFast(l, p, 2.0, g, s), want, 1e-13);
}

TEST(calcGradFastFloatC, MatchesTheDoubleRoutine) {
    // Reference: calcGradFastC on the same lists in double precision.
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 50 + c.D);
        std::mt19937 rng(60 + c.D);
        for (const ListInput &l : {fullLists(f, rng), randomLists(f, rng)})
            expectNear(runFastFloat(l, f.params, c.gamma, f.grid, f.sample),
                       runFast(l, f.params, c.gamma, f.grid, f.sample), kFloatTol);
    }
}

TEST(calcGradFastFloatC, ListOrderDecidesTheTermsAtSamples) {
    // D = 1, gamma = 1, one sample at 0 and one grid point at 0, constant
    // hyperplanes with values -30 and 0. At the sample the running maximum
    // keeps -30 when it comes first in the list, with share
    // e^-30 / (1 + e^-30) (closed form), and drops it when it comes second.
    // At the grid point the cut-off follows the maximum: dropped either way.
    const Params p{1, 2, {0.0, 0.0, -30.0, 0.0}};
    const Grid g = makeGrid(1, 1, 1, -0.5, 0.5, everywhere);
    const Sample s{1, {0.0}, {1.0}};
    const double tail = std::exp(-30.0) / (1.0 + std::exp(-30.0));
    for (const auto &[order, share] :
         {std::pair(std::vector<int>{0, 1}, tail), std::pair(std::vector<int>{1, 0}, 0.0)}) {
        SCOPED_TRACE(testing::Message() << "first " << order[0]);
        const ListInput l = fromRuns({order, order}, {0});
        const Outputs o = runFastFloat(l, p, 1.0, g, s);
        EXPECT_NEAR(o.grad[2], share, 1e-6 * tail); // the grid point adds nothing here
        EXPECT_EQ(o.activity[0], 0.0);
        EXPECT_FLOAT_EQ(static_cast<float>(o.activity[1]), 1.0f);
        // The double routine drops the -30 term at the sample in both orders.
        EXPECT_EQ(runFast(l, p, 1.0, g, s).grad[2], 0.0);
    }
}

TEST(calcGradFastC, ListsBuiltAtTheSameParametersGiveTheExactObjective) {
    // The active lists reach 250 below the maximum, ten times the cut-off, so
    // lists built at the evaluated parameters hold every kept term.
    // Reference: calcGradC (double) and callOptimization (single precision)
    // over all K. The lists come from preCondGradFloatC with the default team,
    // offsets from cumsum, as the driver passes them.
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D);
        const Fixture f = makeFixture(c, 70 + c.D);
        const Grid &g = f.grid;
        const Sample &s = f.sample;
        const double gamma = 150.0;
        const int points = s.n + g.nGrid;
        ListInput l{
            std::vector<int>(points + 1), {}, std::vector<int>(points), std::vector<int>(g.nGrid)};
        std::vector<int> counts(points);
        int *list = nullptr, *total = nullptr;
        const std::vector<float> X = toFloat(s.X), origin = toFloat(g.origin),
                                 step = toFloat(g.step), geom = toFloat(g.geom);
        const std::vector<double> A = f.params.componentMajor(), B = f.params.offsets();
        preCondGradFloatC(&list, &total, counts.data(), l.lead.data(), l.rows.data(), X.data(),
                          origin.data(), g.signedIdx(), g.start.data(), geom.data(), g.nBoxes,
                          A.data(), B.data(), static_cast<float>(gamma), static_cast<float>(g.V),
                          step.data(), s.n, g.nGrid, f.params.D, f.params.K, g.N);
        l.list.assign(list, list + *total);
        std::free(list);
        std::free(total);
        cumsum(l.offsets.data(), counts.data(), points);
        ASSERT_LT(l.list.size(), 0.8 * points * f.params.K); // the lists do leave hyperplanes out

        expectNear(runFast(l, f.params, gamma, g, s), runExact(f.params, gamma, g, s), 1e-11);

        const std::vector<double> Ahm = f.params.hyperplaneMajor();
        const std::vector<float> w = toFloat(s.w);
        const int P = (f.params.D + 1) * f.params.K;
        std::vector<double> gradLik(P), gradInt(P);
        Outputs want = garbage(f.params);
        callOptimization(gradLik.data(), gradInt.data(), want.activity.data(), &want.lik,
                         &want.integral, X.data(), w.data(), origin.data(), g.idx.data(), nullptr,
                         nullptr, nullptr, 0, Ahm.data(), B.data(), static_cast<float>(gamma),
                         static_cast<float>(g.V), step.data(), s.n, g.nGrid, f.params.D,
                         f.params.K);
        for (int j = 0; j < P; ++j)
            want.grad[j] = gradLik[j] + gradInt[j];
        expectNear(runFastFloat(l, f.params, gamma, g, s), want, kFloatTol);
    }
}
