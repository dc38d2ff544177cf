#include "grid.h"
#include "host_double.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint16_t noBox = 0xFFFF;

// The outputs of one makeGridC call, copied into vectors and the heap
// blocks freed.
struct Grid {
    std::vector<int> index; // fine indices, read as unsigned 16-bit
    std::vector<uint16_t> ids;
    std::vector<int> start;
    std::vector<double> geometry;
    int nGrid = -1, nBoxes = -1;
};

struct Polytope {
    std::vector<double> A; // nf x D column by column
    std::vector<double> b;
    int nf() const {
        return static_cast<int>(b.size());
    }
};

Grid runMakeGrid(const std::vector<double> &X, const Polytope &P, const std::vector<double> &bounds,
                 int D, int M, int N) {
    const int n = D > 0 ? static_cast<int>(X.size()) / D : 0;
    int16_t *index = nullptr;
    uint16_t *ids = nullptr;
    int *start = nullptr;
    double *geometry = nullptr;
    Grid g;
    makeGridC(X.data(), &index, &ids, &start, &geometry, P.A.data(), P.b.data(), bounds.data(),
              &g.nGrid, &g.nBoxes, D, P.nf(), M, N, n);
    EXPECT_NE(index, nullptr);
    EXPECT_NE(ids, nullptr);
    EXPECT_NE(start, nullptr);
    EXPECT_NE(geometry, nullptr);
    for (int e = 0; e < g.nGrid * D; ++e)
        g.index.push_back(static_cast<uint16_t>(index[e]));
    g.ids.assign(ids, ids + n);
    g.start.assign(start, start + g.nBoxes + 1);
    g.geometry.assign(geometry, geometry + 3 * D * g.nBoxes);
    std::free(index);
    std::free(ids);
    std::free(start);
    std::free(geometry);
    return g;
}

// Independent expectation for a polytope over the grid: every fine index
// vector over the whole (M*N)^D grid, its midpoint from the midpoint rule of
// the full bounds, tested against every facet. The results are grouped by
// box (box digits phi / N, dimension 0 fastest) and within a box by
// sub-digits phi % N. Bounds and widths are chosen by the callers so that
// every coordinate is exact and both midpoint formulas agree bit for bit.
struct Expected {
    std::vector<int> index, start;
    std::vector<double> geometry;
    std::vector<uint16_t> ids;
};

Expected bruteForceGrid(const std::vector<double> &X, const Polytope &P,
                        const std::vector<double> &bounds, int D, int M, int N) {
    const int cells = M * N;
    int total = 1;
    for (int d = 0; d < D; ++d)
        total *= cells;
    struct Point {
        std::vector<int> phi;
        long long key; // box number, then sub-digit number
        int box;
    };
    std::vector<Point> kept;
    for (int r = 0; r < total; ++r) {
        std::vector<int> phi(D);
        std::vector<double> x(D);
        for (int d = 0, rest = r; d < D; ++d, rest /= cells) {
            phi[d] = rest % cells;
            x[d] = bounds[d] + (phi[d] + 0.5) * (bounds[D + d] - bounds[d]) / cells;
        }
        bool inside = true;
        for (int c = 0; c < P.nf(); ++c) {
            double sum = -P.b[c];
            for (int d = 0; d < D; ++d)
                sum += P.A[c + d * P.nf()] * x[d];
            inside = inside && sum <= 0.0;
        }
        if (!inside)
            continue;
        long long box = 0, sub = 0, scaleM = 1, scaleN = 1;
        for (int d = 0; d < D; ++d) {
            box += (phi[d] / N) * scaleM;
            sub += (phi[d] % N) * scaleN;
            scaleM *= M;
            scaleN *= N;
        }
        kept.push_back({phi, box * scaleN + sub, static_cast<int>(box)});
    }
    std::sort(kept.begin(), kept.end(),
              [](const Point &a, const Point &b) { return a.key < b.key; });

    Expected e;
    e.start.push_back(0);
    std::vector<int> boxOf; // box number (digit code) of each kept box
    for (size_t g = 0; g < kept.size(); ++g) {
        for (int v : kept[g].phi)
            e.index.push_back(v);
        if (g + 1 == kept.size() || kept[g + 1].box != kept[g].box) {
            e.start.push_back(static_cast<int>(g + 1));
            boxOf.push_back(kept[g].box);
        }
    }
    // Span of each kept box from the midpoints of its grid points.
    const int nBoxes = static_cast<int>(boxOf.size());
    std::vector<double> lo(nBoxes * D, 1e300), hi(nBoxes * D, -1e300);
    for (int j = 0; j < nBoxes; ++j)
        for (int g = e.start[j]; g < e.start[j + 1]; ++g)
            for (int d = 0; d < D; ++d) {
                const double x =
                    bounds[d] + (kept[g].phi[d] + 0.5) * (bounds[D + d] - bounds[d]) / cells;
                lo[j * D + d] = std::min(lo[j * D + d], x);
                hi[j * D + d] = std::max(hi[j * D + d], x);
            }
    for (int j = 0; j < nBoxes; ++j) {
        std::vector<double> base(D), extent(D), dir(D);
        for (int d = 0; d < D; ++d) {
            const double l = lo[j * D + d], h = hi[j * D + d];
            base[d] = std::fabs(h) <= std::fabs(l) ? h : l;
            extent[d] = h - l;
            dir[d] = std::fabs(h) <= std::fabs(l) ? -1.0 : 1.0;
        }
        e.geometry.insert(e.geometry.end(), base.begin(), base.end());
        e.geometry.insert(e.geometry.end(), extent.begin(), extent.end());
        e.geometry.insert(e.geometry.end(), dir.begin(), dir.end());
    }
    // A sample belongs to the first kept box whose closed cell block holds
    // it; its id is that box when it is also within the box's span.
    const int n = static_cast<int>(X.size()) / D;
    for (int i = 0; i < n; ++i) {
        uint16_t id = noBox;
        for (int j = 0; j < nBoxes; ++j) {
            bool inBox = true, inSpan = true;
            for (int d = 0, rest = boxOf[j]; d < D; ++d, rest /= M) {
                const double width = (bounds[D + d] - bounds[d]) / M;
                const double L = bounds[d] + (rest % M) * width;
                const double x = X[i + d * n];
                inBox = inBox && x >= L - 1e-10 && x <= L + width + 1e-10;
                inSpan = inSpan && x >= lo[j * D + d] - 1e-10 && x <= hi[j * D + d] + 1e-10;
            }
            if (inBox) {
                id = inSpan ? static_cast<uint16_t>(j) : noBox;
                break;
            }
        }
        e.ids.push_back(id);
    }
    return e;
}

} // namespace

// Resolution table, both flags, with the fallback message printed exactly
// once for each invalid dimension. Values: the resolution table of the grid.
TEST(getMN, TableForBothFlagsAndFallbacks) {
    const std::string dense = "Invalid dimension for dense grid.\n";
    const std::string sparse = "Invalid dimension for sparse grid.\n";
    const struct {
        int D, flag, M, N;
        std::string message;
    } rows[] = {
        {1, 0, 10, 50, ""}, {2, 0, 10, 10, ""},    {3, 0, 9, 5, ""},     {4, 0, 6, 4, ""},
        {5, 0, 5, 3, ""},   {6, 0, 4, 3, ""},      {7, 0, 3, 3, ""},     {8, 0, 3, 2, ""},
        {9, 0, 2, 2, ""},   {10, 0, 2, 2, dense},  {0, 0, 2, 2, dense},  {-3, 0, 2, 2, dense},
        {1, 1, 10, 5, ""},  {2, 1, 10, 5, ""},     {3, 1, 6, 4, ""},     {4, 1, 4, 3, ""},
        {5, 1, 5, 2, ""},   {6, 1, 4, 2, ""},      {7, 1, 3, 2, ""},     {8, 1, 2, 2, ""},
        {9, 1, 2, 2, ""},   {10, 1, 1, 1, sparse}, {0, 1, 1, 1, sparse}, {-1, 7, 1, 1, sparse},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "D=" << r.D << " flag=" << r.flag);
        host::clearConsole();
        int M = -1, N = -1;
        getMN(r.D, r.flag, &M, &N);
        EXPECT_EQ(M, r.M);
        EXPECT_EQ(N, r.N);
        EXPECT_EQ(host::console(), r.message);
    }
}

// D = 1 dense on [0, 1]: 500 cells, midpoint j at (j + 0.5) * 0.002, cell
// volume 0.002; D = 2 dense on [-1, 3] x [0, 5]: 100 cells per dimension,
// volume (4/100) * (5/100).
TEST(setGridDensity, MidpointsAndCellVolume) {
    const std::vector<double> b1 = {0.0, 1.0};
    int M = 0, N = 0;
    double *mid = nullptr, volume = 0.0;
    setGridDensity(b1.data(), 1, 0, &M, &N, &mid, &volume);
    ASSERT_EQ(M * N, 500);
    for (int j = 0; j < 500; ++j)
        EXPECT_NEAR(mid[j], (j + 0.5) * 0.002, 1e-15);
    EXPECT_DOUBLE_EQ(mid[0], 0.001);
    EXPECT_DOUBLE_EQ(mid[499], 0.999);
    EXPECT_NEAR(volume, 0.002, 1e-15);
    std::free(mid);

    const std::vector<double> b2 = {-1.0, 0.0, 3.0, 5.0};
    setGridDensity(b2.data(), 2, 0, &M, &N, &mid, &volume);
    ASSERT_EQ(M * N, 100);
    EXPECT_DOUBLE_EQ(mid[0], -0.98);
    EXPECT_DOUBLE_EQ(mid[100], 0.025);
    EXPECT_DOUBLE_EQ(mid[199], 4.975);
    EXPECT_NEAR(volume, 0.04 * 0.05, 1e-15);
    std::free(mid);
}

// Sparse fallback (D = 10, one cell per dimension): the single midpoint is
// the centre and the cell is the whole box, so the volume is the product of
// the extents 1 * 2 * ... * 10 = 10!.
TEST(setGridDensity, SparseFallbackCellIsWholeExtent) {
    const int D = 10;
    std::vector<double> bounds(2 * D);
    for (int d = 0; d < D; ++d) {
        bounds[d] = -0.5 * (d + 1);
        bounds[D + d] = 0.5 * (d + 1);
    }
    host::clearConsole();
    int M = 0, N = 0;
    double *mid = nullptr, volume = 0.0;
    setGridDensity(bounds.data(), D, 1, &M, &N, &mid, &volume);
    EXPECT_EQ(host::console(), "Invalid dimension for sparse grid.\n");
    EXPECT_EQ(M, 1);
    EXPECT_EQ(N, 1);
    for (int d = 0; d < D; ++d)
        EXPECT_EQ(mid[d], 0.0);
    EXPECT_DOUBLE_EQ(volume, 3628800.0);
    std::free(mid);

    // D = 0: no dimensions, volume 1, a freeable table.
    setGridDensity(bounds.data(), 0, 1, &M, &N, &mid, &volume);
    EXPECT_NE(mid, nullptr);
    EXPECT_EQ(volume, 1.0);
    std::free(mid);
}

// Node order of the lattice example: dimension 0 fastest.
TEST(makeGridND, NineNodesOfTwoByTwoBoxes) {
    const std::vector<double> bounds = {0.0, 0.0, 1.0, 2.0};
    std::vector<double> out(18, -1.0);
    makeGridND(bounds.data(), 2, 2, out.data());
    const std::vector<double> want = {0, 0, 0.5, 0, 1, 0, 0, 1, 0.5, 1, 1, 1, 0, 2, 0.5, 2, 1, 2};
    EXPECT_EQ(out, want);
}

TEST(getSubIndex, OdometerRowsAndWrap) {
    std::vector<int> out(20, -1);
    getSubIndex(2, 3, 10, out.data());
    // Base-3 digits of 0 .. 8, least significant first, then the wrap to 0.
    const std::vector<int> want = {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1, 0, 2, 1, 2, 2, 2, 0, 0};
    EXPECT_EQ(out, want);

    std::vector<int> one(4, -1);
    getSubIndex(2, 3, 1, one.data());
    EXPECT_EQ(one, (std::vector<int>{0, 0, -1, -1}));
    getSubIndex(2, 3, 0, one.data());
    EXPECT_EQ(one, (std::vector<int>{0, 0, -1, -1}));
}

// a = 2, b = 2, c = 3 worked by hand: column k of the 4 x 3 result holds
// (X[k] * Y[0], X[k] * Y[1], X[3 + k] * Y[2], X[3 + k] * Y[3]).
TEST(preCalcGrid, BlockwiseOuterProducts) {
    const std::vector<double> X = {1, 2, 3, 4, 5, 6};
    const std::vector<double> Y = {10, 20, 30, 40};
    std::vector<double> out(12, 0.0);
    preCalcGrid(2, 2, 3, X.data(), Y.data(), out.data());
    const std::vector<double> want = {10, 20, 120, 160, 20, 40, 150, 200, 30, 60, 180, 240};
    EXPECT_EQ(out, want);
}

// D = 1, M = N = 2 on [0, 4] with facets x <= 3 and -x <= 0: midpoints 0.5,
// 1.5 | 2.5, 3.5, of which 3.5 is outside. Values worked by hand from the
// binding and geometry rules.
TEST(makeGridC, OneDimensionalWorkedExample) {
    const Polytope P{{1.0, -1.0}, {3.0, 0.0}};
    const std::vector<double> X = {1.0, 1.8, 2.0, 2.5, 2.7};
    const Grid g = runMakeGrid(X, P, {0.0, 4.0}, 1, 2, 2);
    EXPECT_EQ(g.nGrid, 3);
    EXPECT_EQ(g.nBoxes, 2);
    EXPECT_EQ(g.index, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(g.start, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(g.geometry, (std::vector<double>{0.5, 1.0, 1.0, 2.5, 0.0, -1.0}));
    EXPECT_EQ(g.ids, (std::vector<uint16_t>{0, noBox, noBox, 1, noBox}));
}

// No facets: every cell is a grid point, boxes in odometer order and each
// box's N^D cells in odometer order. D = 2, M = 2, N = 3.
TEST(makeGridC, NoFacetsKeepsEveryCellInOdometerOrder) {
    const Grid g = runMakeGrid({0.2, 0.9}, Polytope{}, {0.0, 0.0, 1.0, 1.0}, 2, 2, 3);
    ASSERT_EQ(g.nGrid, 36);
    ASSERT_EQ(g.nBoxes, 4);
    EXPECT_EQ(g.start, (std::vector<int>{0, 9, 18, 27, 36}));
    for (int box = 0; box < 4; ++box)
        for (int cell = 0; cell < 9; ++cell) {
            const int row = 9 * box + cell;
            EXPECT_EQ(g.index[2 * row], 3 * (box % 2) + cell % 3) << row;
            EXPECT_EQ(g.index[2 * row + 1], 3 * (box / 2) + cell / 3) << row;
        }
    // The sample (0.2, 0.9) lies in box 2 (digits (0, 1)), whose midpoints
    // span [1/12, 5/12] x [7/12, 11/12]: id 2.
    EXPECT_EQ(g.ids, (std::vector<uint16_t>{2}));
}

// One box, two cells per dimension on [0, 2]^2, facets x <= 0.5 and
// y <= 0.5: the only kept midpoint (0.5, 0.5) lies exactly on both facets
// (sum 0). A single grid point gives extent 0 and direction -1 everywhere.
TEST(makeGridC, MidpointOnFacetIsKeptAsSingleGridPoint) {
    const Polytope P{{1.0, 0.0, 0.0, 1.0}, {0.5, 0.5}};
    const Grid g = runMakeGrid({0.5, 1.0, 0.5, 0.5}, P, {0.0, 0.0, 2.0, 2.0}, 2, 1, 2);
    EXPECT_EQ(g.nGrid, 1);
    EXPECT_EQ(g.nBoxes, 1);
    EXPECT_EQ(g.index, (std::vector<int>{0, 0}));
    EXPECT_EQ(g.start, (std::vector<int>{0, 1}));
    EXPECT_EQ(g.geometry, (std::vector<double>{0.5, 0.5, 0.0, 0.0, -1.0, -1.0}));
    // (0.5, 0.5) sits on the single point; (1.0, 0.5) is in the box only.
    EXPECT_EQ(g.ids, (std::vector<uint16_t>{0, noBox}));
}

// A polytope that holds no midpoint: empty grid, start = {0}, every sample
// without a box; with n = 0 the id block is still freeable.
TEST(makeGridC, EmptyPolytopeGivesEmptyGrid) {
    const Polytope P{{1.0}, {-1.0}}; // x <= -1, left of [0, 4]
    const Grid g = runMakeGrid({0.5, 3.0}, P, {0.0, 4.0}, 1, 2, 2);
    EXPECT_EQ(g.nGrid, 0);
    EXPECT_EQ(g.nBoxes, 0);
    EXPECT_EQ(g.start, (std::vector<int>{0}));
    EXPECT_EQ(g.ids, (std::vector<uint16_t>{noBox, noBox}));
    const Grid none = runMakeGrid({}, P, {0.0, 4.0}, 1, 2, 2);
    EXPECT_EQ(none.nBoxes, 0);
    // No boxes (M = 0) or no cells per box (N = 0): the same empty grid.
    for (const int MN : {0, 1}) {
        const Grid g0 = runMakeGrid({0.5, 3.0}, Polytope{}, {0.0, 4.0}, 1, MN, 1 - MN);
        EXPECT_EQ(g0.nGrid, 0);
        EXPECT_EQ(g0.start, (std::vector<int>{0}));
        EXPECT_EQ(g0.ids, (std::vector<uint16_t>{noBox, noBox}));
    }
}

// Triangle x >= 1, y >= 1, x + y <= 10 on [0, 12]^2 with M = 4, N = 3 (unit
// cells, midpoints at k + 0.5, all exact), against the brute-force
// computation above. Samples: random points plus points on box faces and
// corners (multiples of 3), where the earlier box must win.
TEST(makeGridC, TriangleMatchesBruteForce) {
    const Polytope P{{-1.0, 0.0, 1.0, 0.0, -1.0, 1.0}, {-1.0, -1.0, 10.0}};
    const std::vector<double> bounds = {0.0, 0.0, 12.0, 12.0};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.5, 12.5);
    std::vector<double> px, py;
    for (int i = 0; i < 300; ++i) {
        px.push_back(u(rng));
        py.push_back(u(rng));
    }
    for (double a : {0.0, 3.0, 6.0, 9.0})
        for (double c : {0.0, 1.5, 3.0, 4.5, 6.0, 9.0}) {
            px.push_back(a);
            py.push_back(c);
            px.push_back(c);
            py.push_back(a);
        }
    std::vector<double> X = px;
    X.insert(X.end(), py.begin(), py.end());

    const Grid g = runMakeGrid(X, P, bounds, 2, 4, 3);
    const Expected e = bruteForceGrid(X, P, bounds, 2, 4, 3);
    EXPECT_EQ(g.nGrid, static_cast<int>(e.index.size()) / 2);
    EXPECT_EQ(g.nBoxes, static_cast<int>(e.start.size()) - 1);
    EXPECT_EQ(g.index, e.index);
    EXPECT_EQ(g.start, e.start);
    EXPECT_EQ(g.geometry, e.geometry);
    EXPECT_EQ(g.ids, e.ids);
    // The case must exercise all three outcomes of the binding.
    EXPECT_GT(std::count(e.ids.begin(), e.ids.end(), noBox), 10);
    EXPECT_GT(g.nBoxes, 5);
    EXPECT_LT(g.nBoxes, 16);
}

namespace {

// The construction done the plain way, step by step as the grid is defined:
// every cell of every box tested against every facet, then every sample
// offered, in order, to each kept box until one's widened closed range holds
// it. Arithmetic follows the definitions: s = (hi - lo) / M,
// L = beta * s + lo, x = L + (sigma + 0.5) * (s / N).
Grid plainMakeGrid(const std::vector<double> &X, const Polytope &P,
                   const std::vector<double> &bounds, int D, int M, int N) {
    const int n = static_cast<int>(X.size()) / D, nf = P.nf();
    const double tol = 1e-10;
    Grid g;
    g.start.push_back(0);
    g.ids.assign(n, noBox);
    std::vector<bool> bound(n, false);
    int boxes = 1, cells = 1;
    for (int d = 0; d < D; ++d) {
        boxes *= M;
        cells *= N;
    }
    std::vector<double> s(D), L(D), x(D), lo(D), hi(D);
    for (int d = 0; d < D; ++d)
        s[d] = (bounds[D + d] - bounds[d]) / M;
    for (int box = 0; box < boxes; ++box) {
        std::vector<int> beta(D), minS(D, N - 1), maxS(D, 0);
        for (int d = 0, r = box; d < D; ++d, r /= M) {
            beta[d] = r % M;
            L[d] = beta[d] * s[d] + bounds[d];
        }
        int kept = 0;
        for (int cell = 0; cell < cells; ++cell) {
            std::vector<int> sigma(D);
            for (int d = 0, r = cell; d < D; ++d, r /= N) {
                sigma[d] = r % N;
                x[d] = L[d] + (sigma[d] + 0.5) * (s[d] / N);
            }
            bool inside = true;
            for (int c = 0; c < nf && inside; ++c) {
                double sum = -P.b[c];
                for (int d = 0; d < D; ++d)
                    sum += P.A[c + d * nf] * x[d];
                inside = !(sum > 0);
            }
            if (!inside)
                continue;
            for (int d = 0; d < D; ++d) {
                g.index.push_back(N * beta[d] + sigma[d]);
                minS[d] = std::min(minS[d], sigma[d]);
                maxS[d] = std::max(maxS[d], sigma[d]);
            }
            ++kept;
        }
        if (kept == 0)
            continue;
        const int j = static_cast<int>(g.start.size()) - 1;
        for (int d = 0; d < D; ++d) {
            lo[d] = L[d] + (minS[d] + 0.5) * (s[d] / N);
            hi[d] = L[d] + (maxS[d] + 0.5) * (s[d] / N);
        }
        for (int i = 0; i < n; ++i) {
            if (bound[i])
                continue;
            bool outer = true, inner = true;
            for (int d = 0; d < D; ++d) {
                const double v = X[i + d * n];
                outer = outer && !(v > (L[d] + s[d]) + tol || v < L[d] - tol);
                inner = inner && !(v > hi[d] + tol || v < lo[d] - tol);
            }
            if (!outer)
                continue;
            bound[i] = true;
            if (inner)
                g.ids[i] = static_cast<uint16_t>(j);
        }
        g.start.push_back(g.start.back() + kept);
        for (int d = 0; d < D; ++d)
            g.geometry.push_back(std::fabs(hi[d]) <= std::fabs(lo[d]) ? hi[d] : lo[d]);
        for (int d = 0; d < D; ++d)
            g.geometry.push_back(hi[d] - lo[d]);
        for (int d = 0; d < D; ++d)
            g.geometry.push_back(std::fabs(hi[d]) <= std::fabs(lo[d]) ? -1.0 : 1.0);
    }
    g.nGrid = static_cast<int>(g.index.size()) / D;
    g.nBoxes = static_cast<int>(g.start.size()) - 1;
    return g;
}

void expectSameGrid(const Grid &got, const Grid &want) {
    EXPECT_EQ(got.nGrid, want.nGrid);
    EXPECT_EQ(got.nBoxes, want.nBoxes);
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.geometry, want.geometry);
    EXPECT_EQ(got.ids, want.ids);
}

} // namespace

// Random polytopes over boxes with inexact widths, samples placed on and
// just around box faces (L, L +- 0.5e-10, L +- 1.5e-10 with L computed as
// the grid defines it), inside, outside, and with a NaN coordinate; and
// degenerate bounds (a reversed and a zero-width dimension). Every output
// must equal the plain construction bit for bit.
TEST(makeGridC, MatchesPlainConstructionBitForBit) {
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const struct {
        int D, M, N, nf;
        std::vector<double> bounds;
        double scale; // of the facet offsets
    } cases[] = {
        {1, 7, 3, 2, {-0.3, 2.9}, 1.0},
        {2, 5, 3, 25, {-1.1, -0.7, 1.3, 0.9}, 1.0},
        {3, 4, 3, 40, {-1.0, -1.2, -0.9, 1.1, 0.8, 1.05}, 1.0},
        {3, 3, 2, 10, {-1.0, 0.9, 0.0, 1.0, -0.8, 0.0}, 1.0}, // reversed y, zero-width z
        // Boxes 1e-10 wide: the widened ranges and spans reach into the
        // neighbouring boxes, so the binding order shows in the ids.
        {1, 5, 1, 2, {-2.5e-10, 2.5e-10}, 2.5e-10},
        {2, 4, 2, 12, {-2e-10, -2e-10, 2e-10, 2e-10}, 2e-10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D << " M=" << c.M << " N=" << c.N);
        const int D = c.D;
        Polytope P;
        P.A.resize(c.nf * D);
        P.b.resize(c.nf);
        for (int f = 0; f < c.nf; ++f) {
            double norm = 0.0;
            std::vector<double> u(D);
            for (double &a : u) {
                a = normal(rng);
                norm += a * a;
            }
            for (int d = 0; d < D; ++d)
                P.A[f + d * c.nf] = u[d] / std::sqrt(norm);
            P.b[f] = (0.6 + 0.4 * unit(rng)) * c.scale;
        }
        std::vector<std::vector<double>> points;
        for (int i = 0; i < 150; ++i) {
            std::vector<double> p(D);
            for (int d = 0; d < D; ++d) {
                const double lo = c.bounds[d], hi = c.bounds[D + d];
                p[d] = lo + (hi - lo) * (1.4 * unit(rng) - 0.2);
            }
            points.push_back(p);
        }
        const double nudges[] = {0.0, 0.5e-10, -0.5e-10, 1.5e-10, -1.5e-10};
        for (int i = 0; i < 150; ++i) {
            std::vector<double> p = points[i];
            const int d = i % D;
            const double s = (c.bounds[D + d] - c.bounds[d]) / c.M;
            const int beta = static_cast<int>(unit(rng) * (c.M + 1));
            p[d] = beta * s + c.bounds[d] + nudges[i % 5];
            points.push_back(p);
        }
        // Per box: just outside its lower and its upper corner along one
        // dimension, centred in the others; a lower neighbour that is
        // dropped then leaves the sample to this box.
        int boxes = 1;
        for (int d = 0; d < D; ++d)
            boxes *= c.M;
        for (int box = 0; box < boxes; ++box)
            for (double nudge : {-0.5e-10, 0.5e-10}) {
                std::vector<double> p(D);
                for (int d = 0, r = box; d < D; ++d, r /= c.M) {
                    const double s = (c.bounds[D + d] - c.bounds[d]) / c.M;
                    const double L = (r % c.M) * s + c.bounds[d];
                    p[d] = d != box % D ? L + 0.5 * s : nudge < 0 ? L + nudge : (L + s) + nudge;
                }
                points.push_back(p);
            }
        std::vector<double> nanPoint(D, 0.0);
        nanPoint[0] = std::nan("");
        points.push_back(nanPoint);
        const int n = static_cast<int>(points.size());
        std::vector<double> X(n * D);
        for (int i = 0; i < n; ++i)
            for (int d = 0; d < D; ++d)
                X[i + d * n] = points[i][d];

        const Grid got = runMakeGrid(X, P, c.bounds, D, c.M, c.N);
        const Grid want = plainMakeGrid(X, P, c.bounds, D, c.M, c.N);
        expectSameGrid(got, want);
        EXPECT_GT(want.nBoxes, 0);
    }
}

// The largest grid the 16-bit box numbers allow: 65535 boxes, the last one
// numbered 0xFFFE, which must stay distinct from "no box".
TEST(makeGridC, LastRepresentableBoxNumber) {
    const int M = 0xFFFF;
    const Grid g = runMakeGrid({0.5, 65534.5, 70000.0}, Polytope{}, {0.0, 65535.0}, 1, M, 1);
    EXPECT_EQ(g.nBoxes, M);
    EXPECT_EQ(g.nGrid, M);
    EXPECT_EQ(g.index.back(), 0xFFFE);
    EXPECT_EQ(g.ids, (std::vector<uint16_t>{0, 0xFFFE, noBox}));
}

// Requests whose capacity cannot be represented: more than 65535 boxes,
// more than INT_MAX index entries, M^D past 64 bits, fine indices past 16
// bits. Each is refused with an R error before anything is allocated, the
// output pointers left null.
TEST(makeGridC, UnrepresentableGridRaisesError) {
    const struct {
        int D, M, N;
    } rows[] = {
        {16, 2, 2},   // dense fallback at D = 16: 2^16 boxes
        {2, 256, 1},  // 65536 boxes
        {14, 2, 2},   // 4^14 points * 14 > INT_MAX entries
        {10, 10, 10}, // 10^10 boxes, would wrap 32 bits
        {64, 3, 3},   // 3^64 would wrap 64 bits
        {1, 300, 300} // fine index up to 89999
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "D=" << r.D << " M=" << r.M << " N=" << r.N);
        std::vector<double> bounds(2 * r.D, 0.0), X(r.D, 0.0);
        int16_t *index = reinterpret_cast<int16_t *>(&bounds);
        uint16_t *ids = reinterpret_cast<uint16_t *>(&bounds);
        int *start = reinterpret_cast<int *>(&bounds);
        double *geometry = &bounds[0];
        int nGrid = -1, nBoxes = -1;
        const std::string want = "Grid too large in makeGridC: M = " + std::to_string(r.M) +
                                 ", N = " + std::to_string(r.N) + ", D = " + std::to_string(r.D) +
                                 "\n";
        std::string message;
        const bool raised = host::raisesRError(
            [&] {
                makeGridC(X.data(), &index, &ids, &start, &geometry, nullptr, nullptr,
                          bounds.data(), &nGrid, &nBoxes, r.D, 0, r.M, r.N, 1);
            },
            &message);
        EXPECT_TRUE(raised) << "no error raised";
        EXPECT_EQ(message, want);
        EXPECT_EQ(index, nullptr);
        EXPECT_EQ(ids, nullptr);
        EXPECT_EQ(start, nullptr);
        EXPECT_EQ(geometry, nullptr);
    }
}

namespace {

// Bytes currently handed out by malloc, small and mmapped blocks together.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

size_t addressSpaceInUse() {
    FILE *status = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (status != nullptr) {
        if (std::fscanf(status, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(status);
    }
    return pages * 4096;
}

// One call whose grid-point index array (D = 12, M = N = 2: 4^12 * 12 * 2
// bytes = 384 MiB) cannot be allocated; true when it raised the allocation
// error and left its outputs null.
bool callThatCannotAllocate() {
    const int D = 12;
    std::vector<double> bounds(2 * D, 0.0), X(D, 0.5);
    for (int d = 0; d < D; ++d)
        bounds[D + d] = 1.0;
    int16_t *index = nullptr;
    uint16_t *ids = nullptr;
    int *start = nullptr;
    double *geometry = nullptr;
    int nGrid = 0, nBoxes = 0;
    std::string message;
    const bool raised = host::raisesRError(
        [&] {
            makeGridC(X.data(), &index, &ids, &start, &geometry, nullptr, nullptr, bounds.data(),
                      &nGrid, &nBoxes, D, 0, 2, 2, 1);
        },
        &message);
    const bool rightMessage = raised && message == "Memory allocation failed in makeGridC\n";
    return rightMessage && !index && !ids && !start && !geometry;
}

// Runs in a child process: caps the address space 64 MiB above its current
// use, so the smaller blocks that come first are allocated and the index
// array is not. The first failing call lets malloc and the unwinder set up
// what they keep for good; two more calls must then leave the heap exactly
// as they found it (a leak would be at least the 16 KiB box start array).
void failAllocationUnderAddressLimit() {
    const rlim_t cap = addressSpaceInUse() + (64u << 20);
    const struct rlimit limit = {cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::exit(3);
    if (!callThatCannotAllocate())
        std::exit(1);
    const size_t before = heapInUse();
    const bool ok = callThatCannotAllocate() && callThatCannotAllocate();
    const size_t after = heapInUse();
    if (!ok)
        std::exit(1);
    if (after != before) {
        std::fprintf(stderr, "heap grew by %ld bytes\n", static_cast<long>(after - before));
        std::exit(4);
    }
    std::exit(0);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define GRID_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRID_UNDER_ASAN 1
#endif
#endif

// A genuine malloc failure (address-space limit in a child process): the
// call frees the blocks it already holds and raises the R error.
//
// The child must not be a fork of this process: by the time this test runs,
// earlier tests have started the OpenMP team, and a forked child inherits
// the runtime's and malloc's state without the threads that own it, so the
// grid's parallel region and the heap count are unreliable there. The
// "threadsafe" style starts the child by executing this binary afresh for
// this test alone, so the child reaches the failing call before any thread
// exists.
TEST(makeGridC, AllocationFailureFreesAndRaises) {
#ifdef GRID_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit cannot coexist with the sanitizer's shadow memory";
#else
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failAllocationUnderAddressLimit(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
#endif
}
