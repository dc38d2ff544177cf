// The lifted upper hull against hulls known by hand: Delaunay
// triangulations of lifted paraboloids, tents of known pieces, affine
// heights, degenerate point sets, and batches under several team sizes.
#include "host.h"
#include "hull.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Column-major n x D from row-major coordinates.
std::vector<double> columns(const std::vector<std::vector<double>> &rows) {
    const size_t n = rows.size(), D = rows[0].size();
    std::vector<double> out(n * D);
    for (size_t i = 0; i < n; ++i)
        for (size_t d = 0; d < D; ++d)
            out[i + d * n] = rows[i][d];
    return out;
}

// -|x - c|^2 at every row: its upper hull is the Delaunay triangulation.
std::vector<double> paraboloid(const std::vector<std::vector<double>> &rows, double c) {
    std::vector<double> h;
    for (const auto &r : rows) {
        double s = 0;
        for (double v : r)
            s += (v - c) * (v - c);
        h.push_back(-s);
    }
    return h;
}

double total(const UpperHull &h) { return std::accumulate(h.volumes.begin(), h.volumes.end(), 0.0); }

// The 1-based vertices of simplex s.
std::vector<int> vertices(const UpperHull &h, int s, int width) {
    std::vector<int> v;
    for (int j = 0; j < width; ++j)
        v.push_back(h.simplices[s + static_cast<size_t>(j) * h.count]);
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::vector<double>> squareAndCentre() { return {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}}; }

} // namespace

// Unit square's corners and its centre under -|x - c|^2: the four corners
// are cocircular, the centre breaks the tie, so the Delaunay triangulation
// is the four triangles (centre, side), each of area 1/4.
TEST(liftedUpperHull, paraboloidGivesDelaunayFan) {
    const auto rows = squareAndCentre();
    const auto x = columns(rows);
    const auto h = paraboloid(rows, 0.5);
    UpperHull out;
    liftedUpperHull(x.data(), 5, 2, h.data(), HullSettings{}, &out);
    ASSERT_EQ(out.status, HullStatus::ok) << out.message;
    ASSERT_EQ(out.count, 4);
    for (int s = 0; s < 4; ++s) {
        EXPECT_NEAR(out.volumes[s], 0.25, 1e-15);
        EXPECT_EQ(vertices(out, s, 3).back(), 5) << "every triangle holds the centre";
    }
}

// Cube corners and centre under -|x - c|^2: the corners lift to one
// height, so the hull is the six pyramids (centre, face), each split into
// two tetrahedra of volume 1/12 by the triangulation of its face.
TEST(liftedUpperHull, cubePyramidsOfKnownVolume) {
    std::vector<std::vector<double>> rows;
    for (int k = 0; k < 8; ++k)
        rows.push_back({double(k & 1), double((k >> 1) & 1), double((k >> 2) & 1)});
    rows.push_back({0.5, 0.5, 0.5});
    const auto x = columns(rows);
    const auto h = paraboloid(rows, 0.5);
    UpperHull out;
    liftedUpperHull(x.data(), 9, 3, h.data(), HullSettings{}, &out);
    ASSERT_EQ(out.status, HullStatus::ok) << out.message;
    ASSERT_EQ(out.count, 12);
    for (int s = 0; s < out.count; ++s) {
        EXPECT_NEAR(out.volumes[s], 1.0 / 12, 1e-15);
        EXPECT_EQ(vertices(out, s, 4).back(), 9);
    }
    EXPECT_NEAR(total(out), 1.0, 1e-14);
}

// The tent -|x1 - 1/2| on the grid {0, 1/2, 1}^3 has two flat pieces, the
// halves x1 <= 1/2 and x1 >= 1/2: every simplex lies in one half, and
// each half's simplices fill its volume 1/2.
TEST(liftedUpperHull, cubeTentOfTwoPieces) {
    std::vector<std::vector<double>> rows;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                rows.push_back({a / 2.0, b / 2.0, c / 2.0});
    const auto x = columns(rows);
    std::vector<double> h;
    for (const auto &r : rows)
        h.push_back(-std::fabs(r[0] - 0.5));
    UpperHull out;
    liftedUpperHull(x.data(), 27, 3, h.data(), HullSettings{}, &out);
    ASSERT_EQ(out.status, HullStatus::ok) << out.message;
    double left = 0, right = 0;
    for (int s = 0; s < out.count; ++s) {
        double lo = 1, hi = 0;
        for (int v : vertices(out, s, 4)) {
            lo = std::min(lo, rows[v - 1][0]);
            hi = std::max(hi, rows[v - 1][0]);
        }
        ASSERT_TRUE(hi <= 0.5 || lo >= 0.5) << "simplex " << s << " crosses the fold";
        (hi <= 0.5 ? left : right) += out.volumes[s];
    }
    EXPECT_NEAR(left, 0.5, 1e-12);
    EXPECT_NEAR(right, 0.5, 1e-12);
}

// Affine heights: one flat piece, so any triangulation of the points
// serves; its simplices fill the points' hull (area of the square, 1),
// and every point is a vertex of Delaunay's.
TEST(liftedUpperHull, affineHeightsTriangulateThePoints) {
    std::vector<std::vector<double>> rows = squareAndCentre();
    rows.push_back({0.25, 0.6});
    rows.push_back({0.8, 0.3});
    const auto x = columns(rows);
    std::vector<double> h;
    for (const auto &r : rows)
        h.push_back(2 + r[0] - 3 * r[1]);
    UpperHull out;
    liftedUpperHull(x.data(), 7, 2, h.data(), HullSettings{}, &out);
    ASSERT_EQ(out.status, HullStatus::ok) << out.message;
    EXPECT_NEAR(total(out), 1.0, 1e-14);
    std::vector<int> used(out.simplices);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    EXPECT_EQ(used.size(), 7u);
    // One dimension: consecutive intervals in the points' order.
    const std::vector<double> line = {3, 1, 2, 0};
    const std::vector<double> flat = {1, 1, 1, 1};
    liftedUpperHull(line.data(), 4, 1, flat.data(), HullSettings{}, &out);
    ASSERT_EQ(out.status, HullStatus::ok);
    ASSERT_EQ(out.count, 3);
    EXPECT_EQ(vertices(out, 0, 2), (std::vector<int>{2, 4})) << "x = 0 then x = 1";
    EXPECT_NEAR(total(out), 3.0, 0);
}

// A repeated point adds nothing; points on the square's sides (collinear
// with its corners) are vertices of the paraboloid's hull; points all on
// one line have no hull in the plane: Qhull's triangulated run fails, the
// joggled one leaves slivers only, and that comes back as a status.
TEST(liftedUpperHull, duplicateAndCollinearPoints) {
    auto rows = squareAndCentre();
    rows.push_back({1, 1});
    rows.push_back({0.5, 0});
    const auto x = columns(rows);
    const auto h = paraboloid(rows, 0.5);
    UpperHull out;
    liftedUpperHull(x.data(), 7, 2, h.data(), HullSettings{}, &out);
    ASSERT_EQ(out.status, HullStatus::ok) << out.message;
    EXPECT_NEAR(total(out), 1.0, 1e-14);
    EXPECT_EQ(out.count, 5) << "the side's midpoint splits one triangle";

    const std::vector<std::vector<double>> line = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const auto lx = columns(line);
    const std::vector<double> lh = {0, 1, 0, 2, 0};
    liftedUpperHull(lx.data(), 5, 2, lh.data(), HullSettings{}, &out);
    EXPECT_EQ(out.status, HullStatus::degenerate);
    EXPECT_FALSE(out.message.empty());
    EXPECT_EQ(out.count, 0);
}

// Bad settings and inputs come back as bad_input, before Qhull runs.
TEST(liftedUpperHull, rejectsBadInput) {
    const auto rows = squareAndCentre();
    const auto x = columns(rows);
    auto h = paraboloid(rows, 0.5);
    UpperHull out;
    HullSettings s;
    s.tilingTol = -1;
    liftedUpperHull(x.data(), 5, 2, h.data(), s, &out);
    EXPECT_EQ(out.status, HullStatus::badInput);
    h[2] = NAN;
    liftedUpperHull(x.data(), 5, 2, h.data(), HullSettings{}, &out);
    EXPECT_EQ(out.status, HullStatus::badInput);
    liftedUpperHull(x.data(), 2, 2, h.data(), HullSettings{}, &out);
    EXPECT_EQ(out.status, HullStatus::badInput);
}

// Heights -max_k (a_k.x + b_k) - 1e-3 |x|^2 on a grid of the unit square
// and cube: the lifted points of one plane's region are coplanar but for
// the slight bend, which a joggle far above Qhull's would flatten. The hull
// must tile the unit hull (volume 1), come out the same every run and, in
// 2-D, meet every point at its height.
TEST(liftedUpperHull, joggledHullOfCoplanarGroups) {
    for (int D : {2, 3}) {
        const int side = D == 2 ? 60 : 14;
        const int n = D == 2 ? side * side : side * side * side;
        std::vector<double> x(static_cast<size_t>(n) * D);
        for (int i = 0; i < n; ++i)
            for (int d = 0, r = i; d < D; ++d, r /= side)
                x[i + static_cast<size_t>(d) * n] = (r % side) / double(side - 1);
        const std::vector<std::vector<double>> planes = {
            {1.0, 0.5, 0.2, 0.0}, {-1.0, 0.3, -0.4, 0.1}, {0.2, -1.1, 0.6, -0.05}, {0.0, 0.0, -1.2, 0.3}};
        auto surface = [&](const double *z) {
            double top = -INFINITY;
            for (const auto &p : planes) {
                double v = p[3];
                for (int d = 0; d < D; ++d)
                    v += p[d] * z[d];
                top = std::max(top, v);
            }
            double bend = 0;
            for (int d = 0; d < D; ++d)
                bend += z[d] * z[d];
            return -top - 1e-3 * bend;
        };
        std::vector<double> h(n);
        for (int i = 0; i < n; ++i) {
            double z[3];
            for (int d = 0; d < D; ++d)
                z[d] = x[i + static_cast<size_t>(d) * n];
            h[i] = surface(z);
        }
        HullSettings s;
        s.joggle = true;
        UpperHull out, again;
        liftedUpperHull(x.data(), n, D, h.data(), s, &out);
        liftedUpperHull(x.data(), n, D, h.data(), s, &again);
        ASSERT_EQ(out.status, HullStatus::ok) << out.message;
        EXPECT_TRUE(out.joggled);
        EXPECT_NEAR(total(out), 1.0, 1e-12) << "D = " << D;
        EXPECT_EQ(out.simplices, again.simplices) << "D = " << D;
        if (D != 2)
            continue;
        // The heights are concave, so the hull meets every point at its own
        // height: the largest value at p of the triangles that hold it.
        double worst = 0;
        for (int i = 0; i < n; ++i) {
            const double px = x[i], py = x[i + n];
            double best = -INFINITY;
            for (int t = 0; t < out.count; ++t) {
                int v[3];
                for (int j = 0; j < 3; ++j)
                    v[j] = out.simplices[t + static_cast<size_t>(j) * out.count] - 1;
                const double ax = x[v[0]], ay = x[v[0] + n];
                const double bx = x[v[1]] - ax, by = x[v[1] + n] - ay, cx = x[v[2]] - ax, cy = x[v[2] + n] - ay;
                const double det = bx * cy - by * cx;
                const double l1 = ((px - ax) * cy - (py - ay) * cx) / det;
                const double l2 = (bx * (py - ay) - by * (px - ax)) / det;
                if (l1 < -1e-12 || l2 < -1e-12 || l1 + l2 > 1 + 1e-12)
                    continue;
                best = std::max(best, (1 - l1 - l2) * h[v[0]] + l1 * h[v[1]] + l2 * h[v[2]]);
            }
            worst = std::max(worst, std::fabs(best - h[i]));
        }
        EXPECT_LE(worst, 1e-8) << "D = " << D;
    }
}

// A batch is the single hulls in input order, for teams of 1, 2 and 7.
TEST(liftedUpperHullBatch, sameAsSingleHullsForAnyTeam) {
    std::mt19937 gen(7);
    std::normal_distribution<double> g;
    const int n = 60, D = 3, K = 11;
    std::vector<double> x(n * D), h(static_cast<size_t>(n) * K);
    for (double &v : x)
        v = g(gen);
    for (int k = 0; k < K; ++k)
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int d = 0; d < D; ++d)
                s += x[i + d * n] * x[i + d * n];
            // Column 3 affine, column 5 not finite: both kinds of special case.
            h[i + k * n] = k == 3 ? x[i] : -s / (k + 1) + 0.1 * g(gen);
        }
    h[5 * n + 4] = INFINITY;
    std::vector<UpperHull> single(K);
    for (int k = 0; k < K; ++k)
        liftedUpperHull(x.data(), n, D, h.data() + k * n, HullSettings{}, &single[k]);
    EXPECT_EQ(single[5].status, HullStatus::badInput);
    const int saved = omp_get_max_threads();
    for (int team : {1, 2, 7}) {
        omp_set_num_threads(team);
        std::vector<UpperHull> batch;
        liftedUpperHullBatch(x.data(), n, D, h.data(), K, HullSettings{}, &batch);
        ASSERT_EQ(batch.size(), size_t(K));
        for (int k = 0; k < K; ++k) {
            EXPECT_EQ(batch[k].status, single[k].status) << "team " << team << " item " << k;
            EXPECT_EQ(batch[k].simplices, single[k].simplices) << "team " << team << " item " << k;
            EXPECT_EQ(batch[k].volumes, single[k].volumes) << "team " << team << " item " << k;
        }
    }
    omp_set_num_threads(saved);
}

// The points' hull volume: the unit cube's 1, from its corners and centre.
TEST(pointsHullVolume, unitCube) {
    std::vector<std::vector<double>> rows;
    for (int k = 0; k < 8; ++k)
        rows.push_back({double(k & 1), double((k >> 1) & 1), double((k >> 2) & 1)});
    rows.push_back({0.5, 0.5, 0.5});
    const auto x = columns(rows);
    UpperHull failure;
    EXPECT_NEAR(pointsHullVolume(x.data(), 9, 3, &failure), 1.0, 1e-15);
}

// The unit cube from its corners, centre and a face point: its six faces
// (closed form: -x_d <= 0, x_d - 1 <= 0), the corners as vertices, volume
// 1; a flat square in 3-D has no hull (degenerate), too few points are
// bad input.
TEST(pointsHull, cubeFacesCornersAndFlatInput) {
    std::vector<std::vector<double>> rows = {{0.5, 0.5, 0.5}, {1.0, 0.3, 0.6}};
    for (int k = 0; k < 8; ++k)
        rows.push_back({double(k & 1), double((k >> 1) & 1), double((k >> 2) & 1)});
    const auto x = columns(rows);
    PointsHull hull;
    pointsHull(x.data(), 10, 3, &hull);
    ASSERT_EQ(hull.status, HullStatus::ok) << hull.message;
    EXPECT_NEAR(hull.volume, 1.0, 1e-15);
    EXPECT_EQ(hull.vertices, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
    for (int f = 0; f < hull.count; ++f) {
        int axis = -1;
        for (int d = 0; d < 3; ++d)
            if (std::fabs(hull.planes[f + d * hull.count]) > 0.5)
                axis = d;
        ASSERT_GE(axis, 0);
        const double a = hull.planes[f + axis * hull.count], o = hull.planes[f + 3 * hull.count];
        EXPECT_NEAR(std::fabs(a), 1.0, 1e-15);
        EXPECT_NEAR(o, a > 0 ? -1.0 : 0.0, 1e-15) << "facet " << f;
    }
    std::vector<std::vector<double>> square;
    for (int k = 0; k < 9; ++k)
        square.push_back({double(k % 3), double(k / 3), 2.0});
    const auto flat = columns(square);
    pointsHull(flat.data(), 9, 3, &hull);
    EXPECT_EQ(hull.status, HullStatus::degenerate) << hull.message;
    EXPECT_EQ(hull.count, 0);
    pointsHull(flat.data(), 3, 3, &hull);
    EXPECT_EQ(hull.status, HullStatus::badInput);
}

// Three groups of one point set: a 3 x 3 grid (its four corners span its
// hull), a line (flat: every row), and three rows (too few: every row).
TEST(groupHullVertices, cornersFlatAndSmallGroups) {
    std::vector<std::vector<double>> rows;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            rows.push_back({double(a), double(b)});
    for (int k = 0; k < 4; ++k)
        rows.push_back({10.0 + k, 2.0 * k});
    const auto x = columns(rows);
    std::vector<int> members, start = {0};
    for (int i = 0; i < 9; ++i)
        members.push_back(i);
    start.push_back(9);
    for (int i = 9; i < 13; ++i)
        members.push_back(i);
    start.push_back(13);
    for (int i : {0, 4, 9})
        members.push_back(i);
    start.push_back(16);
    std::vector<int> flags(16, -1);
    groupHullVertices(x.data(), 13, 2, members.data(), start.data(), 3, flags.data());
    const std::vector<int> expected = {1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(flags, expected);
}
