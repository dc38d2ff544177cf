// The lifted upper hull in 2-D from cells built in parallel. Median splits
// cut the plane into a fixed number of cells (the data's, not the team's);
// each hulls, with Qhull, its points and those within a margin around it,
// and keeps the triangles whose centroid it owns. The heights get a fixed
// tiny joggle first (by point number), so that the cells' hulls agree on
// what the whole hull holds; the result is the same for any team.
#include "hull_parts.h"

#include "host.h"
#include "hull.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kCellPoints = 4096;      // points of a cell, about
constexpr double kCellMargin = 0.25;   // of a cell's sides, at first
constexpr int kCellRounds = 4;         // a failing cell's margin doubles each round
constexpr double kHullJoggle = 1e-10;  // of the heights, scaled to a largest deviation of 1
constexpr double kConvexSlack = 1e-12; // Qhull's rounding of the scaled heights

// A number in [-1, 1) fixed by i alone (splitmix64).
double jitter(uint64_t i) {
    uint64_t z = i + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

// Cell c owns the centroids in [lo, hi) (per axis, +-inf outside); [a, b]
// is that part within the points' box, and the cell hulls every point of
// [a, b] widened by `margin` of its sides (a closed box).
struct Cell {
    double lo[2], hi[2], a[2], b[2];
    double margin;
    bool holds(double x, double y) const {
        const double w0 = margin * (b[0] - a[0]), w1 = margin * (b[1] - a[1]);
        return x >= a[0] - w0 && x <= b[0] + w0 && y >= a[1] - w1 && y <= b[1] + w1;
    }
};

void splitCells(const double *points, int n, std::vector<int> idx, Cell cell, int count, std::vector<Cell> *cells) {
    if (count == 1) {
        cells->push_back(cell);
        return;
    }
    const int d = cell.b[1] - cell.a[1] > cell.b[0] - cell.a[0] ? 1 : 0;
    const double *c = points + static_cast<size_t>(d) * n;
    const size_t mid = idx.size() / 2;
    std::nth_element(idx.begin(), idx.begin() + mid, idx.end(),
                     [c](int a, int b) { return c[a] != c[b] ? c[a] < c[b] : a < b; });
    const double v = c[idx[mid]];
    std::vector<int> left, right;
    for (int i : idx)
        (c[i] < v ? left : right).push_back(i);
    Cell first = cell, second = cell;
    first.hi[d] = first.b[d] = v;
    second.lo[d] = second.a[d] = v;
    splitCells(points, n, std::move(left), first, count / 2, cells);
    splitCells(points, n, std::move(right), second, count / 2, cells);
}

// Median splits, each along the longer side of its part, into a power of 2
// of cells with about kCellPoints points each.
std::vector<Cell> makeCells(const double *points, int n) {
    int count = 1;
    while (count * 2 * kCellPoints <= n)
        count *= 2;
    const double inf = std::numeric_limits<double>::infinity();
    Cell all{{-inf, -inf}, {inf, inf}, {0, 0}, {0, 0}, kCellMargin};
    for (int d = 0; d < 2; ++d) {
        const double *c = points + static_cast<size_t>(d) * n;
        all.a[d] = *std::min_element(c, c + n);
        all.b[d] = *std::max_element(c, c + n);
    }
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::vector<Cell> cells;
    splitCells(points, n, std::move(idx), all, count, &cells);
    return cells;
}

// The cell's triangles (rows of point numbers): the upper facets of its
// box's points whose centroid it owns. Every point under such a triangle
// lies in the (convex) box with its vertices, so it was in the cell's hull.
bool cellTriangles(const double *points, int n, const std::vector<double> &z, const Cell &cell,
                   std::vector<int> *rows) {
    rows->clear();
    const double *x = points, *y = points + n;
    std::vector<int> set;
    for (int i = 0; i < n; ++i)
        if (cell.holds(x[i], y[i]))
            set.push_back(i);
    const int m = static_cast<int>(set.size());
    if (m < 4)
        return true;
    std::vector<double> local(static_cast<size_t>(m) * 3);
    for (int j = 0; j < m; ++j)
        std::copy_n(&z[static_cast<size_t>(set[j]) * 3], 3, &local[static_cast<size_t>(j) * 3]);
    std::vector<int> facets;
    if (!liftedFacetRows(local, m, 2, "Qt Q5", &facets))
        return false;
    for (size_t f = 0; f < facets.size(); f += 3) {
        int v[3];
        double cx = 0.0, cy = 0.0;
        for (int j = 0; j < 3; ++j) {
            v[j] = set[facets[f + j]];
            cx += x[v[j]];
            cy += y[v[j]];
        }
        cx /= 3.0;
        cy /= 3.0;
        if (cx >= cell.lo[0] && cx < cell.hi[0] && cy >= cell.lo[1] && cy < cell.hi[1])
            rows->insert(rows->end(), v, v + 3);
    }
    return true;
}

// Whether edge a-b lies on one of the points' hull's facet lines.
bool onHullBoundary(const double *points, int n, const PointsHull &hull, int a, int b) {
    const int F = hull.count;
    for (int f = 0; f < F; ++f) {
        const double n0 = hull.planes[f], n1 = hull.planes[f + F], o = hull.planes[f + 2 * F];
        const double tol = 1e-12 * (1.0 + std::fabs(o));
        if (std::fabs(n0 * points[a] + n1 * points[a + n] + o) <= tol &&
            std::fabs(n0 * points[b] + n1 * points[b + n] + o) <= tol)
            return true;
    }
    return false;
}

// The triangles (rows, turned counter-clockwise here) as one surface: on
// exit *bad lists those that break it (flat; a directed edge twice; an edge
// without its twin inside the hull; a shared edge where the surface is not
// concave over the joggled heights), and the return value is their area.
// Without bad ones and with the hull's area they tile the hull as the
// concave surface over their vertices, above every point: the upper hull.
double checkSurface(const double *points, int n, const std::vector<double> &z, const PointsHull &hull,
                    std::vector<int> *rows, std::vector<int> *bad) {
    const double *x = points, *y = points + n;
    const int T = static_cast<int>(rows->size() / 3);
    std::vector<char> flag(T, 0);
    double area = 0.0;
    for (int t = 0; t < T; ++t) {
        int *v = rows->data() + 3 * static_cast<size_t>(t);
        const double c = (x[v[1]] - x[v[0]]) * (y[v[2]] - y[v[0]]) - (y[v[1]] - y[v[0]]) * (x[v[2]] - x[v[0]]);
        if (c < 0)
            std::swap(v[1], v[2]);
        flag[t] = !(c != 0.0) || !std::isfinite(c);
        area += std::fabs(c) / 2.0;
    }
    // (directed edge a -> b as a * n + b, its triangle)
    std::vector<std::pair<uint64_t, int>> edges(3 * static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
        const int *v = rows->data() + 3 * static_cast<size_t>(t);
        for (int j = 0; j < 3; ++j)
            edges[3 * static_cast<size_t>(t) + j] = {static_cast<uint64_t>(v[j]) * n + v[(j + 1) % 3], t};
    }
    std::sort(edges.begin(), edges.end());
    for (size_t e = 1; e < edges.size(); ++e)
        if (edges[e].first == edges[e - 1].first)
            flag[edges[e].second] = flag[edges[e - 1].second] = 1;
    auto third = [&](int t, int a, int b) {
        const int *v = rows->data() + 3 * static_cast<size_t>(t);
        return v[0] != a && v[0] != b ? v[0] : v[1] != a && v[1] != b ? v[1] : v[2];
    };
    // d above the plane of a, b, c (counter-clockwise) by more than the slack.
    auto above = [&](int a, int b, int c, int d) {
        const double *A = &z[3 * static_cast<size_t>(a)];
        double B[3], C[3], P[3];
        for (int j = 0; j < 3; ++j) {
            B[j] = z[3 * static_cast<size_t>(b) + j] - A[j];
            C[j] = z[3 * static_cast<size_t>(c) + j] - A[j];
            P[j] = z[3 * static_cast<size_t>(d) + j] - A[j];
        }
        const double bc = B[0] * C[1] - B[1] * C[0];
        const double cp = C[0] * P[1] - C[1] * P[0];
        const double bp = B[0] * P[1] - B[1] * P[0];
        return B[2] * cp - C[2] * bp + P[2] * bc > kConvexSlack * bc;
    };
    for (const auto &e : edges) {
        const int a = static_cast<int>(e.first / n), b = static_cast<int>(e.first % n), t = e.second;
        const uint64_t back = static_cast<uint64_t>(b) * n + a;
        auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(back, -1));
        if (it == edges.end() || it->first != back) {
            if (!onHullBoundary(points, n, hull, a, b))
                flag[t] = 1;
            continue;
        }
        if (a < b && (above(a, b, third(t, a, b), third(it->second, a, b)) ||
                      above(b, a, third(it->second, a, b), third(t, a, b))))
            flag[t] = flag[it->second] = 1;
    }
    bad->clear();
    for (int t = 0; t < T; ++t)
        if (flag[t])
            bad->push_back(t);
    return area;
}

// Cells whose part meets a bad triangle's box widened by its own size.
void markCells(const double *points, int n, const std::vector<int> &rows, const std::vector<int> &bad,
               const std::vector<Cell> &cells, std::vector<char> *redo) {
    for (int t : bad) {
        const int *v = rows.data() + 3 * static_cast<size_t>(t);
        double lo[2], hi[2];
        for (int d = 0; d < 2; ++d) {
            const double *c = points + static_cast<size_t>(d) * n;
            lo[d] = std::min({c[v[0]], c[v[1]], c[v[2]]});
            hi[d] = std::max({c[v[0]], c[v[1]], c[v[2]]});
        }
        const double w = std::max(hi[0] - lo[0], hi[1] - lo[1]);
        for (size_t k = 0; k < cells.size(); ++k) {
            const Cell &c = cells[k];
            if (c.b[0] >= lo[0] - w && c.a[0] <= hi[0] + w && c.b[1] >= lo[1] - w && c.a[1] <= hi[1] + w)
                (*redo)[k] = 1;
        }
    }
}

} // namespace

bool stripUpperHull(const double *points, int n, int D, const std::vector<double> &lifted, std::vector<int> *rows) {
    rows->clear();
    if (D != 2 || n < kStripMinPoints)
        return false;
    PointsHull hull;
    pointsHull(points, n, D, &hull);
    if (hull.status != HullStatus::ok || !(hull.volume > 0))
        return false;
    std::vector<double> z = lifted;
    for (int i = 0; i < n; ++i)
        z[3 * static_cast<size_t>(i) + 2] += kHullJoggle * jitter(static_cast<uint64_t>(i));
    std::vector<Cell> cells = makeCells(points, n);
    const int K = static_cast<int>(cells.size());
    std::vector<std::vector<int>> parts(K);
    std::vector<char> redo(K, 1), built(K, 1);
    std::vector<int> bad, todo;
    for (int round = 0; round < kCellRounds; ++round) {
        todo.clear();
        for (int k = 0; k < K; ++k)
            if (redo[k])
                todo.push_back(k);
        // Every cell is needed, so the policy's room, not only free cores;
        // the threads block when done, as the hull comes between serial steps.
        hostRunItems(std::min(hostMaxTeam(), static_cast<int>(todo.size())), static_cast<int>(todo.size()),
                     [&](int j) {
                         const int k = todo[j];
                         try {
                             built[k] = cellTriangles(points, n, z, cells[k], &parts[k]);
                         } catch (const std::bad_alloc &) {
                             built[k] = 0;
                         }
                     });
        rows->clear();
        for (int k = 0; k < K; ++k) {
            if (!built[k])
                return false;
            rows->insert(rows->end(), parts[k].begin(), parts[k].end());
        }
        const double area = checkSurface(points, n, z, hull, rows, &bad);
        if (std::getenv("QDBG")) { int r = 0; for (char c : redo) r += c; std::fprintf(stderr, "round %d redo %d T %zu bad %zu area %.12g / %.12g\n", round, r, rows->size() / 3, bad.size(), area, hull.volume); for (size_t q = 0; q < bad.size() && q < 6; ++q) { const int *v = rows->data() + 3 * bad[q]; std::fprintf(stderr, "  %.3f,%.3f %.3f,%.3f %.3f,%.3f\n", points[v[0]], points[v[0]+n], points[v[1]], points[v[1]+n], points[v[2]], points[v[2]+n]); } }
        if (bad.empty()) {
            if (std::fabs(area / hull.volume - 1.0) <= 1e-9)
                return true;
            break;
        }
        std::fill(redo.begin(), redo.end(), 0);
        markCells(points, n, *rows, bad, cells, &redo);
        for (int k = 0; k < K; ++k)
            if (redo[k])
                cells[k].margin *= 2.0;
    }
    rows->clear();
    return false;
}
