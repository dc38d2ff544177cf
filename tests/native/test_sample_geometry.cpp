// The sample's geometry before a fit: equal rows merged after one sort, the
// extremes along directions and the points a hull may hold. Oracles: small
// cases worked by hand, and for large samples a plain std::stable_sort and
// scans over every point.
#include "host.h"
#include "locate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

struct Merged {
    std::vector<int> first, group;
    std::vector<double> weights;
};

Merged mergeOf(const std::vector<double> &x, int n, int D, const std::vector<double> &w) {
    Merged m;
    m.first.assign(n, 0);
    m.group.assign(n, 0);
    m.weights.assign(n, 0.0);
    int groups = -1;
    EXPECT_TRUE(mergeEqualRows(x.data(), n, D, w.data(), m.first.data(), m.weights.data(),
                               m.group.data(), &groups));
    m.first.resize(groups);
    m.weights.resize(groups);
    return m;
}

// A sample of n rows on a coarse lattice, so that many rows repeat.
std::vector<double> latticeSample(int n, int D, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> cell(-6, 6);
    std::vector<double> x(static_cast<std::size_t>(n) * D);
    for (double &v : x)
        v = 0.25 * cell(rng);
    return x;
}

} // namespace

TEST(mergeEqualRows, GroupsExactlyEqualRowsInLexicographicOrder) {
    // Rows (column-major, n = 5): (1, 2), (0, 5), (1, 2), (-0, 5), (1, 3).
    const std::vector<double> x = {1, 0, 1, -0.0, 1, 2, 5, 2, 5, 3};
    const std::vector<double> w = {0.5, 1, 2, 4, 8};
    const Merged m = mergeOf(x, 5, 2, w);
    // Sorted: (0, 5) rows 2 and 4 (0 == -0), (1, 2) rows 1 and 3, (1, 3).
    EXPECT_EQ(m.first, (std::vector<int>{2, 1, 5}));
    EXPECT_EQ(m.weights, (std::vector<double>{5, 2.5, 8}));
    EXPECT_EQ(m.group, (std::vector<int>{2, 1, 2, 1, 3}));
}

TEST(mergeEqualRows, MatchesAStableSortAndAnyTeam) {
    const int n = 30000, D = 3;
    const std::vector<double> x = latticeSample(n, D, 7);
    std::vector<double> w(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double &v : w)
        v = unit(rng);
    // Oracle: a stable sort by the rows' coordinates, groups by a scan.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto row = [&](int i) {
        return std::vector<double>{x[i], x[i + n], x[i + 2 * n]};
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row(a) < row(b); });
    std::vector<int> first, group(n);
    std::vector<double> sums;
    for (int k = 0; k < n; ++k) {
        if (k == 0 || row(order[k]) != row(order[k - 1])) {
            first.push_back(order[k] + 1);
            sums.push_back(0.0);
        }
        sums.back() += w[order[k]];
        group[order[k]] = static_cast<int>(first.size());
    }
    for (int cycle : {-1, 3, -7}) {
        hostSetTeamCycle(cycle);
        const Merged m = mergeOf(x, n, D, w);
        EXPECT_EQ(m.first, first) << "team cycle " << cycle;
        EXPECT_EQ(m.weights, sums) << "team cycle " << cycle;
        EXPECT_EQ(m.group, group) << "team cycle " << cycle;
    }
    hostSetTeamCycle(0);
}

TEST(directionalExtremes, LowestRowOfTheLargestProjection) {
    // Points (0, 0), (2, 0), (2, 1), (0, 2), (2, 1); directions +x, +y,
    // x + y, -x.
    const std::vector<double> p = {0, 2, 2, 0, 2, 0, 0, 1, 2, 1};
    const std::vector<double> dirs = {1, 0, 1, -1, 0, 1, 1, 0};
    std::vector<int> ext(4);
    ASSERT_TRUE(directionalExtremes(p.data(), 5, 2, dirs.data(), 4, ext.data()));
    // +x: rows 2, 3, 5 tie at 2, row 2; +y: row 4; x + y: 3 and 5 tie at 3;
    // -x: rows 1 and 4 tie at 0.
    EXPECT_EQ(ext, (std::vector<int>{2, 4, 3, 1}));
}

TEST(directionalExtremes, MatchesAScanWithAnyTeam) {
    const int m = 50000, D = 2;
    const std::vector<double> p = latticeSample(m, D, 11);
    const std::vector<double> dirs = {1, -1, 1, 0, 0, 1, 1, -1};
    std::vector<int> scan(4);
    for (int k = 0; k < 4; ++k) {
        double top = -1e300;
        for (int i = 0; i < m; ++i) {
            const double v = dirs[k] * p[i] + dirs[k + 4] * p[i + m];
            if (v > top) {
                top = v;
                scan[k] = i + 1;
            }
        }
    }
    for (int cycle : {-1, 4, -7}) {
        hostSetTeamCycle(cycle);
        std::vector<int> ext(4);
        ASSERT_TRUE(directionalExtremes(p.data(), m, D, dirs.data(), 4, ext.data()));
        EXPECT_EQ(ext, scan) << "team cycle " << cycle;
    }
    hostSetTeamCycle(0);
}

TEST(hullMayHold, DropsOnlyPointsDeeperThanTheSlack) {
    // The unit square {0 <= x, y <= 1} as -x <= 0, x - 1 <= 0, -y <= 0,
    // y - 1 <= 0; points inside, on an edge, just inside and outside.
    const std::vector<double> normals = {-1, 1, 0, 0, 0, 0, -1, 1};
    const std::vector<double> offsets = {0, -1, 0, -1};
    const std::vector<double> p = {0.5, 1.0, 0.5, 2.0, 1e-12, 0.5, 0.5, 0.5, 0.5, 0.5};
    std::vector<int> keep(5);
    ASSERT_TRUE(hullMayHold(p.data(), 5, 2, normals.data(), offsets.data(), 4, 1e-9,
                            keep.data()));
    EXPECT_EQ(keep, (std::vector<int>{0, 1, 0, 1, 1}));
    // No facets: nothing is known to be inside.
    ASSERT_TRUE(hullMayHold(p.data(), 5, 2, normals.data(), offsets.data(), 0, 1e-9,
                            keep.data()));
    EXPECT_EQ(keep, (std::vector<int>{1, 1, 1, 1, 1}));
}
