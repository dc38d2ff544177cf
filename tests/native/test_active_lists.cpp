#include "objective.h"

#include "grid_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <numeric>
#include <vector>

using namespace fixture;

namespace {

// The outputs of one preCondGradFloatC call, copied out of its buffers.
struct Lists {
    std::vector<int> list, counts, lead, rows;
    int total = -1;
    std::vector<long> starts; // where each point's list starts: sums of the counts before it
};

// The single-precision inputs, as the driver hands them over.
struct FloatInputs {
    std::vector<float> X, origin, step, geom;
    std::vector<double> A, B;
    float gamma;
};

FloatInputs floatInputs(const Params &p, double gamma, const Grid &g, const Sample &s) {
    return {toFloat(s.X),       toFloat(g.origin), toFloat(g.step),          toFloat(g.geom),
            p.componentMajor(), p.offsets(),       static_cast<float>(gamma)};
}

Lists copyOut(int *list, int *total, std::vector<int> counts, std::vector<int> lead,
              std::vector<int> rows) {
    Lists out{{list, list + *total},  std::move(counts), std::move(lead), std::move(rows), *total,
              std::vector<long>(1, 0)};
    for (int c : out.counts)
        out.starts.push_back(out.starts.back() + c);
    std::free(list);
    std::free(total);
    return out;
}

Lists buildLists(const FloatInputs &in, const Params &p, const Grid &g, int n) {
    int *list = nullptr, *total = nullptr;
    std::vector<int> counts(n + g.nGrid, -1), lead(n + g.nGrid, -1), rows(g.nGrid, -1);
    preCondGradFloatC(&list, &total, counts.data(), lead.data(), rows.data(), in.X.data(),
                      in.origin.data(), g.signedIdx(), g.start.data(), in.geom.data(), g.nBoxes,
                      in.A.data(), in.B.data(), in.gamma, 0.5f, in.step.data(), n, g.nGrid, p.D,
                      p.K, g.N);
    return copyOut(list, total, counts, lead, rows);
}

// The active list at x by brute force: every hyperplane's scaled value in
// float (Ahat(k,0)*x_0 + Bhat(k), then + Ahat(k,d)*x_d, with the parameters
// scaled in double and rounded), the first largest one leading, and every
// hyperplane whose difference to the maximum exceeds -250.
struct BruteForce {
    std::vector<int> active;
    int lead;
};

BruteForce bruteForce(const Params &p, float gamma, const std::vector<float> &x) {
    std::vector<float> v(p.K);
    float top = -FLT_MAX;
    int lead = 0;
    for (int k = 0; k < p.K; ++k) {
        v[k] = static_cast<float>(p.normal(k, 0) * gamma) * x[0] +
               static_cast<float>(p.offset(k) * gamma);
        for (int d = 1; d < p.D; ++d)
            v[k] += static_cast<float>(p.normal(k, d) * gamma) * x[d];
        if (v[k] > top)
            top = v[k], lead = k;
    }
    BruteForce b{{}, lead};
    for (int k = 0; k < p.K; ++k)
        if (v[k] - top > -250.0f)
            b.active.push_back(k);
    return b;
}

std::vector<int> listOf(const Lists &l, int point) {
    return {l.list.begin() + l.starts[point], l.list.begin() + l.starts[point + 1]};
}

// Checks every sample and every grid entry (through its grid entry row)
// against the brute force; returns the mean list length.
double expectBruteForceLists(const Lists &l, const Params &p, float gamma, const Grid &g,
                             const FloatInputs &in, int n) {
    EXPECT_EQ(l.total, l.starts.back());
    if (l.starts.back() != l.total)
        return 0.0;
    for (int i = 0; i < n; ++i) {
        std::vector<float> x(p.D);
        for (int d = 0; d < p.D; ++d)
            x[d] = in.X[i + d * n];
        const BruteForce want = bruteForce(p, gamma, x);
        EXPECT_EQ(listOf(l, i), want.active) << "sample " << i;
        EXPECT_EQ(l.lead[i], want.lead) << "sample " << i;
    }
    std::vector<int> seen(g.nGrid, 0);
    for (int e = 0; e < g.nGrid; ++e) {
        const int row = l.rows[e];
        EXPECT_TRUE(row >= 0 && row < g.nGrid) << "entry " << e;
        if (row < 0 || row >= g.nGrid)
            continue;
        ++seen[row];
        const BruteForce want = bruteForce(p, gamma, g.pointFloat(row));
        EXPECT_EQ(listOf(l, n + e), want.active) << "grid point " << row;
        EXPECT_EQ(l.lead[n + e], want.lead) << "grid point " << row;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), g.nGrid) << "one entry per grid point";
    return static_cast<double>(l.total) / (n + g.nGrid);
}

struct Case {
    int D, M, N, K, n;
    double gamma;
};

// Grids cut by a ball (partly filled boxes, some with a single grid point),
// one of them with one grid point per box throughout (N = 1); gamma such
// that the lists hold some but not all hyperplanes.
const Case kCases[] = {
    {1, 5, 10, 12, 80, 150.0}, {2, 4, 5, 40, 150, 150.0}, {2, 12, 1, 40, 50, 150.0},
    {3, 3, 4, 30, 100, 150.0}, {4, 2, 3, 30, 100, 150.0},
};

} // namespace

TEST(preCondGradFloatC, MatchesBruteForceForSamplesAndGridPoints) {
    // Reference: bruteForce above at every sample and every grid point, for
    // one thread (grid entries then in grid-point order), three threads and
    // the default team.
    for (const Case &c : kCases) {
        std::mt19937 rng(100 + c.D * 10 + c.N);
        const Grid g = makeGrid(c.D, c.M, c.N, -2.5, 2.5, insideBall(2.4));
        const Params p = tangentPlanes(c.D, c.K, rng, 1.2);
        const Sample s = randomSample(c.D, c.n, 2.7, rng);
        const FloatInputs in = floatInputs(p, c.gamma, g, s);
        for (int threads : {1, 3, 0}) {
            SCOPED_TRACE(testing::Message()
                         << "D=" << c.D << " N=" << c.N << " threads=" << threads);
            const TeamSize team(threads);
            const Lists l = buildLists(in, p, g, s.n);
            const double mean = expectBruteForceLists(l, p, in.gamma, g, in, s.n);
            EXPECT_GT(mean, 1.5);
            EXPECT_LT(mean, 0.8 * c.K);
            if (threads == 1)
                for (int e = 0; e < g.nGrid; ++e)
                    ASSERT_EQ(l.rows[e], e);
        }
    }
}

TEST(preCondGradFloatC, OneHyperplane) {
    // K = 1: every list is {0}, every count 1, every leader 0.
    std::mt19937 rng(7);
    const Grid g = makeGrid(2, 3, 3, -1.0, 1.0, insideBall(0.9));
    const Params p{2, 1, {0.4, -1.3, 0.2}};
    const Sample s = randomSample(2, 25, 1.0, rng);
    const Lists l = buildLists(floatInputs(p, 150.0, g, s), p, g, s.n);
    EXPECT_EQ(l.total, s.n + g.nGrid);
    EXPECT_EQ(l.list, std::vector<int>(s.n + g.nGrid, 0));
    EXPECT_EQ(l.counts, std::vector<int>(s.n + g.nGrid, 1));
    EXPECT_EQ(l.lead, std::vector<int>(s.n + g.nGrid, 0));
}

TEST(preCondGradFloatC, ReachBorderAndTies) {
    // D = 1, gamma = 4, constant hyperplanes with offsets -62.5, 0, 0,
    // -62.25 and -70: scaled values -250, 0, 0, -249 and -280, all exact in
    // float. Hyperplane 0 lies exactly 250 below the maximum and is not
    // active (strict test); 1 and 2 tie, so 1 leads and both are active; 3
    // is active, 4 is not. The same at every sample and every grid point,
    // including boxes of one grid point.
    const Params p{1, 5, {0, 0, 0, 0, 0, -62.5, 0.0, 0.0, -62.25, -70.0}};
    const Grid g = makeGrid(1, 3, 2, -1.0, 1.0, [](const std::vector<double> &x) {
        return x[0] < 0.0; // the middle box keeps one of its two cells
    });
    const Sample s = {3, {-0.9, 0.1, 2.0}, {1.0, 1.0, 1.0}};
    const Lists l = buildLists(floatInputs(p, 4.0, g, s), p, g, s.n);
    for (int point = 0; point < s.n + g.nGrid; ++point) {
        SCOPED_TRACE(testing::Message() << "point " << point);
        EXPECT_EQ(listOf(l, point), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(l.lead[point], 1);
    }
}

TEST(preCondGradFloatC, ListsFarLongerThanTheirStart) {
    // Every hyperplane active everywhere (gamma = 1 keeps all values within a
    // few units of each other): the lists hold K entries per point, far more
    // than the private lists start with, so they double several times. The
    // second row gives one point more entries than two doublings of a small
    // start hold. Reference: bruteForce, and the total is (n + nGrid) * K.
    const struct { int K, n, M, N; } rows[] = {{300, 20000, 10, 10}, {9000, 3, 1, 2}};
    for (const auto &c : rows) {
        SCOPED_TRACE(testing::Message() << "K=" << c.K);
        std::mt19937 rng(c.K);
        const Grid g = makeGrid(2, c.M, c.N, -1.0, 1.0, everywhere);
        const Params p = tangentPlanes(2, c.K, rng, 0.5);
        const Sample s = randomSample(2, c.n, 1.0, rng);
        const FloatInputs in = floatInputs(p, 1.0, g, s);
        const Lists l = buildLists(in, p, g, s.n);
        ASSERT_EQ(l.total, static_cast<int>(static_cast<long>(s.n + g.nGrid) * c.K));
        expectBruteForceLists(l, p, in.gamma, g, in, s.n);
    }
}

TEST(preCondGradFloatC, ReplacesThePreviousBuffers) {
    // A second call with the buffers of the first frees them (the leak
    // checker of the sanitizer build sees it) and gives the same lists; so
    // does callPreConditioner, whatever its 13th argument. One thread, so
    // that the grid entries come in the same order every time.
    std::mt19937 rng(11);
    const Grid g = makeGrid(2, 4, 5, -2.5, 2.5, insideBall(2.4));
    const Params p = tangentPlanes(2, 40, rng, 1.2);
    const Sample s = randomSample(2, 150, 2.7, rng);
    const FloatInputs in = floatInputs(p, 40.0, g, s);
    const TeamSize team(1);
    const Lists first = buildLists(in, p, g, s.n);

    int *list = nullptr, *total = nullptr;
    const int points = s.n + g.nGrid;
    std::vector<int> counts(points), lead(points), rows(g.nGrid);
    const double junk[] = {-1.0, 1e300};
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        if (call < 2)
            preCondGradFloatC(&list, &total, counts.data(), lead.data(), rows.data(), in.X.data(),
                              in.origin.data(), g.signedIdx(), g.start.data(), in.geom.data(),
                              g.nBoxes, in.A.data(), in.B.data(), in.gamma, 0.5f, in.step.data(),
                              s.n, g.nGrid, p.D, p.K, g.N);
        else
            callPreConditioner(&list, &total, counts.data(), lead.data(), rows.data(), in.X.data(),
                               in.origin.data(), g.signedIdx(), g.start.data(), in.geom.data(),
                               g.nBoxes, in.A.data(), junk, in.B.data(), in.gamma, 0.5f,
                               in.step.data(), s.n, g.nGrid, p.D, p.K, g.N);
        ASSERT_EQ(*total, first.total);
        EXPECT_EQ(std::vector<int>(list, list + *total), first.list);
        EXPECT_EQ(counts, first.counts);
        EXPECT_EQ(lead, first.lead);
        EXPECT_EQ(rows, first.rows);
    }
    std::free(list);
    std::free(total);
    preCondGradAVXC();
}
