/*
 * Finds, for a batch of query points, the simplex of a mesh that holds each one, and supplies the
 * per-simplex numbers this needs. The inverse edge matrices written by edgeInverses have the
 * layout locatePoints reads, so they are computed first. locatePoints sorts the simplices into a
 * uniform grid, then tests a query only against those listed in its cell. Volumes and the largest
 * facet value over a point set are separate calculations sharing the same column-major inputs.
 * Parallel loops write to separate slots for each item or chunk, so they need no locks.
 */
#include "locate.h"
#include "host.h"
#include "integral.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// Items handed out at a time: a thread on a busy core holds back few.
constexpr int kItemsPerHandout = 256;
// Largest dimension the fixed-size work arrays take.
constexpr int kMaxDim = 16;

// Column-major index. Both terms are widened before the multiplication, so a large matrix does not
// overflow int.
std::size_t at(int row, int col, int rows) {
    return static_cast<std::size_t>(row) + static_cast<std::size_t>(col) * rows;
}

// The simplex table is S by D + 1 and holds 1-based vertex numbers; the result is a 0-based row of
// points.
int vertexOf(const int *simplices, int S, int s, int j) { return simplices[at(s, j, S)] - 1; }

// Gauss-Jordan on [E | I] (D rows of 2D, row-major) with partial pivoting;
// returns det E, 0 (and leaves NaN) where a pivot is exactly 0.
double invertInPlace(double *a, int D) {
    const int W = 2 * D;
    double det = 1.0;
    for (int k = 0; k < D; ++k) {
        int pivot = k;
        for (int r = k + 1; r < D; ++r)
            if (std::fabs(a[r * W + k]) > std::fabs(a[pivot * W + k]))
                pivot = r;
        // Swapping two rows flips the sign of the determinant, so det is negated to stay that of
        // the original matrix.
        if (pivot != k) {
            for (int c = 0; c < W; ++c)
                std::swap(a[k * W + c], a[pivot * W + c]);
            det = -det;
        }
        // The pivot is copied first because the division below overwrites it with 1 partway along
        // the row.
        const double p = a[k * W + k];
        if (p == 0.0) {
            std::fill(a, a + D * W, std::nan(""));
            return 0.0;
        }
        det *= p;
        for (int c = 0; c < W; ++c)
            a[k * W + c] /= p;
        for (int r = 0; r < D; ++r) {
            if (r == k)
                continue;
            // Saved before the loop for the same reason: column k of row r becomes 0 while later
            // columns still need the factor.
            const double f = a[r * W + k];
            for (int c = 0; c < W; ++c)
                a[r * W + c] -= f * a[k * W + c];
        }
    }
    return det;
}

// Row r of [E_s | I]: coordinate r of the edges from vertex 0.
void edgeRows(const double *points, int m, int D, const int *simplices, int S, int s,
              double *a) {
    const int v0 = vertexOf(simplices, S, s, 0);
    for (int r = 0; r < D; ++r) {
        for (int j = 0; j < D; ++j)
            a[r * 2 * D + j] =
                points[at(vertexOf(simplices, S, s, j + 1), r, m)] - points[at(v0, r, m)];
        for (int c = 0; c < D; ++c)
            a[r * 2 * D + D + c] = r == c ? 1.0 : 0.0;
    }
}

// Buckets of a uniform grid of g^D cells over the points' box, each listing
// (ascending) the simplices whose widened box meets it.
struct Buckets {
    int D = 0, g = 1;
    double lo[kMaxDim], perWidth[kMaxDim];
    // The simplices of cell c are ids[start[c]] up to but not including ids[start[c + 1]], so an
    // empty cell has two equal starts.
    std::vector<std::int64_t> start; // g^D + 1
    std::vector<int> ids;

    int cellOf(double x, int d) const {
        const double t = std::floor((x - lo[d]) * perWidth[d]);
        // Written as a negation so that NaN also lands in cell 0. Coordinates outside the grid are
        // clamped to the border cells, for boxes and queries alike, and the upper bound is tested
        // before the cast so that a huge t is never converted to int.
        if (!(t >= 0.0))
            return 0;
        return t >= g ? g - 1 : static_cast<int>(t);
    }
};

// The simplices' widened boxes as cell ranges: first[s * D + d] .. last[...].
void cellRanges(const double *points, int m, int D, const int *simplices, int S,
                const Buckets &b, int *first, int *last) {
    for (int s = 0; s < S; ++s) {
        double lo[kMaxDim], hi[kMaxDim], size = 0.0;
        for (int d = 0; d < D; ++d) {
            lo[d] = hi[d] = points[at(vertexOf(simplices, S, s, 0), d, m)];
            for (int j = 1; j <= D; ++j) {
                const double x = points[at(vertexOf(simplices, S, s, j), d, m)];
                lo[d] = std::min(lo[d], x);
                hi[d] = std::max(hi[d], x);
            }
            size = std::max(size, hi[d] - lo[d]);
        }
        // The pad follows the simplex's longest side, so a simplex that is flat along one axis is
        // still widened along that axis.
        const double pad = kLocateBoxSlack * size;
        for (int d = 0; d < D; ++d) {
            first[s * D + d] = b.cellOf(lo[d] - pad, d);
            last[s * D + d] = b.cellOf(hi[d] + pad, d);
        }
    }
}

std::int64_t entriesOf(const int *first, const int *last, int S, int D) {
    std::int64_t total = 0;
    for (int s = 0; s < S; ++s) {
        // A range of 3 cells in one dimension and 2 in another gives 6 entries. This count sizes
        // ids, so it has to agree with the cells forCells visits.
        std::int64_t cells = 1;
        for (int d = 0; d < D; ++d)
            cells *= last[s * D + d] - first[s * D + d] + 1;
        total += cells;
    }
    return total;
}

// Calls f(cell) for every cell of simplex s's range, cells numbered with
// dimension 0 fastest.
template <typename F> void forCells(const int *first, const int *last, int s, int D, int g, F f) {
    int idx[kMaxDim];
    for (int d = 0; d < D; ++d)
        idx[d] = first[s * D + d];
    for (;;) {
        // With g = 4, indices (1, 2) give cell 2 * 4 + 1 = 9. The query loop in locatePoints uses
        // the same numbering.
        std::int64_t cell = 0;
        for (int d = D - 1; d >= 0; --d)
            cell = cell * g + idx[d];
        f(cell);
        // Steps like an odometer: dimensions at their last cell go back to their first, and the
        // next one advances. When all of them have wrapped, the range is finished.
        int d = 0;
        while (d < D && idx[d] == last[s * D + d]) {
            idx[d] = first[s * D + d];
            ++d;
        }
        if (d == D)
            return;
        ++idx[d];
    }
}

// About one simplex a cell; halved per dimension while the widened boxes
// would list more than 16 entries a simplex (long thin simplices).
bool buildBuckets(const double *points, int m, int D, const int *simplices, int S,
                  Buckets *b) {
    b->D = D;
    double hi[kMaxDim];
    for (int d = 0; d < D; ++d) {
        b->lo[d] = std::numeric_limits<double>::infinity();
        hi[d] = -b->lo[d];
        for (int v = 0; v < m; ++v) {
            b->lo[d] = std::min(b->lo[d], points[at(v, d, m)]);
            hi[d] = std::max(hi[d], points[at(v, d, m)]);
        }
    }
    std::vector<int> first, last;
    try {
        first.resize(static_cast<std::size_t>(S) * D);
        last.resize(static_cast<std::size_t>(S) * D);
    } catch (...) {
        return false;
    }
    // For example, 100 simplices in 2 dimensions give 10 cells a side. The lower bound of 1 also
    // covers S = 0.
    int g = std::max(1, std::min(1024, static_cast<int>(std::pow(static_cast<double>(S), 1.0 / D))));
    std::int64_t entries = 0;
    for (;; g /= 2) {
        b->g = g;
        for (int d = 0; d < D; ++d) {
            const double width = (hi[d] - b->lo[d]) / g;
            // A dimension without extent gets factor 0, which puts its finite coordinates in cell
            // 0 and avoids a division by zero.
            b->perWidth[d] = width > 0.0 ? 1.0 / width : 0.0;
        }
        // The ranges depend on g, so they are recomputed after each halving; those of the last
        // round are used to fill the lists below.
        cellRanges(points, m, D, simplices, S, *b, first.data(), last.data());
        entries = entriesOf(first.data(), last.data(), S, D);
        if (g == 1 || entries <= 16 * static_cast<std::int64_t>(S))
            break;
    }
    std::int64_t cells = 1;
    for (int d = 0; d < D; ++d)
        cells *= g;
    try {
        b->start.assign(static_cast<std::size_t>(cells) + 1, 0);
        b->ids.resize(static_cast<std::size_t>(entries));
    } catch (...) {
        return false;
    }
    // Counts go one slot to the right, so that the running sum turns them into starts: counts 2,
    // 0, 3 become 0, 2, 2, 5.
    for (int s = 0; s < S; ++s)
        forCells(first.data(), last.data(), s, D, g, [&](std::int64_t c) { ++b->start[c + 1]; });
    for (std::int64_t c = 0; c < cells; ++c)
        b->start[c + 1] += b->start[c];
    // Next free position of each cell, kept apart so that start stays intact. Visiting s in
    // increasing order is what makes each cell's list ascending.
    std::vector<std::int64_t> fill(b->start.begin(), b->start.end() - 1);
    for (int s = 0; s < S; ++s)
        forCells(first.data(), last.data(), s, D, g, [&](std::int64_t c) { b->ids[fill[c]++] = s; });
    return true;
}

} // namespace

bool edgeInverses(const double *points, int m, int D, const int *simplices, int S,
                  double *inverse, double *det) {
    // The work arrays on the stack are sized by kMaxDim, so a larger D must be refused before any
    // of them is filled.
    if (D < 1 || D > kMaxDim)
        return false;
    const HostTeam team(kRegionLocate, static_cast<double>(S) * 2.0 * D * D * D);
#pragma omp parallel for schedule(dynamic, kItemsPerHandout) num_threads(team.threads) if (team.threads > 1)
    for (int s = 0; s < S; ++s) {
        double a[kMaxDim * 2 * kMaxDim];
        edgeRows(points, m, D, simplices, S, s, a);
        det[s] = invertInPlace(a, D);
        // Entry (j, c) of simplex s goes to s + (c * D + j) * S, an S by D by D column-major
        // array. A simplex with a zero pivot has det 0 and NaN throughout here.
        for (int j = 0; j < D; ++j)
            for (int c = 0; c < D; ++c)
                inverse[s + static_cast<std::size_t>(c * D + j) * S] = a[j * 2 * D + D + c];
    }
    return true;
}

bool simplexVolumes(const double *points, int m, int D, const int *simplices, int S,
                    double *volume) {
    if (D < 1 || D > kMaxDim)
        return false;
    // A simplex has 1/D! of the volume spanned by its edges: in 3 dimensions, an absolute
    // determinant of 12 means a volume of 2.
    const double scale = 1.0 / factorial(D);
    const HostTeam team(kRegionLocate, static_cast<double>(S) * D * D * D);
#pragma omp parallel for schedule(dynamic, kItemsPerHandout) num_threads(team.threads) if (team.threads > 1)
    for (int s = 0; s < S; ++s) {
        double e[kMaxDim * kMaxDim];
        const int v0 = vertexOf(simplices, S, s, 0);
        for (int r = 0; r < D; ++r)
            for (int j = 0; j < D; ++j)
                e[r * D + j] = points[at(vertexOf(simplices, S, s, j + 1), r, m)] - points[at(v0, r, m)];
        volume[s] = pivotedAbsDeterminant(e, D) * scale;
    }
    return true;
}

bool locatePoints(const double *points, int m, int D, const int *simplices, int S,
                  const double *inverse, const double *queries, int q, int *simplex,
                  double *lambda, double *margin) {
    if (D < 1 || D > kMaxDim)
        return false;
    Buckets b;
    std::vector<double> packed; // per simplex: vertex 0, then E^-1 row-major
    const std::size_t width = static_cast<std::size_t>(D) * (D + 1);
    try {
        if (!buildBuckets(points, m, D, simplices, S, &b))
            return false;
        packed.resize(static_cast<std::size_t>(S) * width);
    } catch (...) {
        return false;
    }
    // The inverses are strided by S; copying them next to vertex 0 lets the query loop read one
    // contiguous block per candidate.
    for (int s = 0; s < S; ++s) {
        double *p = packed.data() + s * width;
        for (int d = 0; d < D; ++d)
            p[d] = points[at(vertexOf(simplices, S, s, 0), d, m)];
        for (int j = 0; j < D; ++j)
            for (int c = 0; c < D; ++c)
                p[D + j * D + c] = inverse[s + static_cast<std::size_t>(c * D + j) * S];
    }
    // Average list length per cell, used only to estimate the work for the team size.
    const double perQuery =
        static_cast<double>(b.ids.size()) / std::max<std::int64_t>(1, b.start.size() - 1);
    const HostTeam team(kRegionLocate, static_cast<double>(q) * (perQuery + 1.0) * D * (D + 1));
#pragma omp parallel for schedule(dynamic, kItemsPerHandout) num_threads(team.threads) if (team.threads > 1)
    for (int i = 0; i < q; ++i) {
        double x[kMaxDim], lam[kMaxDim + 1], best[kMaxDim + 1];
        std::int64_t cell = 0;
        for (int d = D - 1; d >= 0; --d) {
            x[d] = queries[at(i, d, q)];
            cell = cell * b.g + b.cellOf(x[d], d);
        }
        int found = -1;
        double top = -std::numeric_limits<double>::infinity();
        for (std::int64_t e = b.start[cell]; e < b.start[cell + 1]; ++e) {
            const int s = b.ids[e];
            const double *p = packed.data() + s * width;
            // rest ends as the coordinate of vertex 0, since barycentric coordinates sum to 1. low
            // is the smallest coordinate, negative when the query lies outside the simplex.
            double rest = 1.0, low = std::numeric_limits<double>::infinity();
            bool finite = true;
            for (int j = 0; j < D; ++j) {
                const double *row = p + D + j * D;
                double acc = 0.0;
                for (int c = 0; c < D; ++c)
                    acc += row[c] * (x[c] - p[c]);
                lam[j + 1] = acc;
                rest -= acc;
                // Tracked separately because std::min(low, acc) keeps low when acc is NaN, so low
                // alone would not reveal a NaN.
                finite = finite && std::isfinite(acc);
                low = std::min(low, acc);
            }
            lam[0] = rest;
            low = std::min(low, rest);
            // The comparison is strict and the ids ascend, so on a tie, as on a shared face, the
            // lowest simplex number wins.
            if (finite && std::isfinite(rest) && low > top) { // a flat simplex never wins
                top = low;
                found = s;
                std::copy(lam, lam + D + 1, best);
            }
        }
        // A simplex is reported even when its margin is negative: coordinates 0.5, 0.7, -0.2 give
        // margin -0.2, so the caller has to look at the margin. With no usable candidate the
        // result is simplex 0, margin minus infinity and NaN coordinates.
        simplex[i] = found + 1;
        margin[i] = top;
        for (int j = 0; j <= D; ++j)
            lambda[at(i, j, q)] = found >= 0 ? best[j] : std::nan("");
    }
    return true;
}

// For each facet, the largest value of normal · point + offset over all points. Without points,
// reach stays at minus infinity.
bool facetReach(const double *points, int m, int D, const double *normals, const double *offsets,
                int nf, double *reach) {
    const double none = -std::numeric_limits<double>::infinity();
    std::fill(reach, reach + nf, none);
    if (m == 0 || nf == 0)
        return true;
    // Rounds up, so 600 points make 3 chunks, the last with 88 points.
    const int chunks = (m + kItemsPerHandout - 1) / kItemsPerHandout;
    std::vector<double> partial;
    try {
        // One row of nf maxima per chunk, so that threads never update the same entry.
        partial.assign(static_cast<std::size_t>(chunks) * nf, none);
    } catch (...) {
        return false;
    }
    const HostTeam team(kRegionLocate, static_cast<double>(m) * nf * D);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int c = 0; c < chunks; ++c) {
        double *top = partial.data() + static_cast<std::size_t>(c) * nf;
        const int last = std::min(m, (c + 1) * kItemsPerHandout);
        for (int i = c * kItemsPerHandout; i < last; ++i)
            for (int f = 0; f < nf; ++f) {
                double v = offsets[f];
                for (int d = 0; d < D; ++d)
                    v += normals[at(f, d, nf)] * points[at(i, d, m)];
                // With this argument order a NaN value leaves the maximum unchanged.
                top[f] = std::max(top[f], v);
            }
    }
    // Combined on one thread after the region; a maximum does not depend on how the points were
    // split.
    for (int c = 0; c < chunks; ++c)
        for (int f = 0; f < nf; ++f)
            reach[f] = std::max(reach[f], partial[static_cast<std::size_t>(c) * nf + f]);
    return true;
}
