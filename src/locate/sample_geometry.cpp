// The sample's own geometry before a fit: equal rows found by one sort, and
// the points that may lie on its hull (see locate.h).

#include "locate.h"
#include "host.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace {

// Rows sorted at a time before the merges, and points handed out at a time.
constexpr int kSortChunk = 4096;
constexpr int kItemsPerHandout = 1024;

std::size_t at(int row, int col, int rows) {
    return static_cast<std::size_t>(row) + static_cast<std::size_t>(col) * rows;
}

// Lexicographic order of rows, ties by row number: a strict total order, so
// every correct sort gives the same permutation, whatever the team.
struct RowLess {
    const double *x;
    int n, D;
    bool operator()(int a, int b) const {
        for (int d = 0; d < D; ++d) {
            const double u = x[at(a, d, n)], v = x[at(b, d, n)];
            if (u < v)
                return true;
            if (v < u)
                return false;
        }
        return a < b;
    }
    bool equal(int a, int b) const {
        for (int d = 0; d < D; ++d)
            if (!(x[at(a, d, n)] == x[at(b, d, n)]))
                return false;
        return true;
    }
};

// Sorts fixed chunks, then merges neighbouring runs pass by pass; the runs
// of a pass are independent, so they go to the team.
void sortRows(const RowLess &less, std::vector<int> &order, std::vector<int> &spare) {
    const int n = static_cast<int>(order.size());
    const int chunks = (n + kSortChunk - 1) / kSortChunk;
    {
        const HostTeam team(kRegionSample, static_cast<double>(n) * less.D * 16.0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
        for (int c = 0; c < chunks; ++c)
            std::sort(order.begin() + c * kSortChunk,
                      order.begin() + std::min(n, (c + 1) * kSortChunk), less);
    }
    for (long run = kSortChunk; run < n; run *= 2) {
        const int pairs = static_cast<int>((n + 2 * run - 1) / (2 * run));
        const HostTeam team(kRegionSample, static_cast<double>(n) * less.D * 2.0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
        for (int p = 0; p < pairs; ++p) {
            const long first = 2 * run * p;
            const long mid = std::min<long>(n, first + run), last = std::min<long>(n, first + 2 * run);
            std::merge(order.begin() + first, order.begin() + mid, order.begin() + mid,
                       order.begin() + last, spare.begin() + first, less);
        }
        order.swap(spare);
    }
}

} // namespace

bool mergeEqualRows(const double *x, int n, int D, const double *weights, int *first,
                    double *merged, int *group, int *groups) {
    *groups = 0;
    if (n == 0)
        return true;
    std::vector<int> order, spare;
    try {
        order.resize(n);
        spare.resize(n);
    } catch (...) {
        return false;
    }
    for (int i = 0; i < n; ++i)
        order[i] = i;
    const RowLess less{x, n, D};
    sortRows(less, order, spare);
    // One pass in sorted order: each group's weight is summed from 0 in that
    // order, as R's rowsum() would over the sorted weights.
    int g = -1;
    for (int k = 0; k < n; ++k) {
        const int i = order[k];
        if (k == 0 || !less.equal(order[k - 1], i)) {
            ++g;
            first[g] = i + 1;
            merged[g] = 0.0;
        }
        merged[g] += weights[i];
        group[i] = g + 1;
    }
    *groups = g + 1;
    return true;
}

bool hullMayHold(const double *points, int m, int D, const double *normals, const double *offsets,
                 int nf, double slack, int *keep) {
    const int chunks = (m + kItemsPerHandout - 1) / kItemsPerHandout;
    const HostTeam team(kRegionLocate, static_cast<double>(m) * nf * D);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int c = 0; c < chunks; ++c) {
        const int last = std::min(m, (c + 1) * kItemsPerHandout);
        for (int i = c * kItemsPerHandout; i < last; ++i) {
            bool inside = nf > 0;
            for (int f = 0; f < nf && inside; ++f) {
                double v = offsets[f];
                for (int d = 0; d < D; ++d)
                    v += normals[at(f, d, nf)] * points[at(i, d, m)];
                inside = v < -slack;
            }
            keep[i] = !inside;
        }
    }
    return true;
}

bool directionalExtremes(const double *points, int m, int D, const double *directions, int nd,
                         int *extreme) {
    std::fill(extreme, extreme + nd, 0);
    if (m == 0 || nd == 0)
        return true;
    const int chunks = (m + kItemsPerHandout - 1) / kItemsPerHandout;
    std::vector<int> partial;
    try {
        partial.assign(static_cast<std::size_t>(chunks) * nd, -1);
    } catch (...) {
        return false;
    }
    // Each chunk's best row per direction, the lowest on a tie; the chunks
    // are then compared in chunk order, so the lowest row wins overall.
    auto value = [&](int i, int k) {
        double v = 0.0;
        for (int d = 0; d < D; ++d)
            v += directions[at(k, d, nd)] * points[at(i, d, m)];
        return v;
    };
    const HostTeam team(kRegionLocate, static_cast<double>(m) * nd * D);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int c = 0; c < chunks; ++c) {
        int *best = partial.data() + static_cast<std::size_t>(c) * nd;
        const int last = std::min(m, (c + 1) * kItemsPerHandout);
        for (int k = 0; k < nd; ++k) {
            double top = -std::numeric_limits<double>::infinity();
            for (int i = c * kItemsPerHandout; i < last; ++i) {
                const double v = value(i, k);
                if (v > top || best[k] < 0) {
                    top = v;
                    best[k] = i;
                }
            }
        }
    }
    for (int k = 0; k < nd; ++k) {
        int best = partial[k];
        double top = value(best, k);
        for (int c = 1; c < chunks; ++c) {
            const int i = partial[static_cast<std::size_t>(c) * nd + k];
            const double v = value(i, k);
            if (v > top) {
                top = v;
                best = i;
            }
        }
        extreme[k] = best + 1;
    }
    return true;
}
