// Exact marginal densities by slicing the simplices.
//
// The slice of a simplex by x_c = t, with vertices B below or on the plane
// and U above it, is the product of a (|B|-1)- and a (|U|-1)-simplex; its
// vertices are the crossings p(b, u) of the edges from B to U. The
// staircase triangulation takes one simplex per monotone lattice path from
// (0, 0) to (|B|-1, |U|-1), with the crossings along the path as vertices:
// no new vertices, C(|B|+|U|-2, |B|-1) pieces of dimension D - 1.

#include "host.h"
#include "simplex_algebra.h"
#include "smooth.h"

#include <algorithm>

namespace smooth {

namespace {

// A simplex with n vertices in d coordinates (n = d + 1) and its heights.
struct Piece {
    int d = 0;
    double p[(maxDimension + 1) * maxDimension];
    double y[maxDimension + 1];
};

// Calls emit(slice) for every piece of the staircase triangulation of the
// slice of `in` by x_c = t (coordinate c dropped), if it has any.
template <class Emit> void sliceByPlane(const Piece &in, int c, double t, Emit &&emit) {
    const int n = in.d + 1;
    int below[maxDimension + 1], above[maxDimension + 1];
    int nb = 0, nu = 0;
    for (int i = 0; i < n; ++i) {
        if (in.p[i * in.d + c] <= t)
            below[nb++] = i;
        else
            above[nu++] = i;
    }
    if (nb == 0 || nu == 0)
        return;
    const int d = in.d - 1;
    // crossing[b][u]: coordinates (c dropped) and height.
    double cross[maxDimension + 1][maxDimension + 1][maxDimension + 1];
    for (int b = 0; b < nb; ++b)
        for (int u = 0; u < nu; ++u) {
            const double *pb = in.p + below[b] * in.d;
            const double *pu = in.p + above[u] * in.d;
            const double f = (t - pb[c]) / (pu[c] - pb[c]);
            int k2 = 0;
            for (int k = 0; k < in.d; ++k)
                if (k != c)
                    cross[b][u][k2++] = pb[k] + f * (pu[k] - pb[k]);
            const double yb = in.y[below[b]], yu = in.y[above[u]];
            cross[b][u][d] = yb + f * (yu - yb);
        }
    const int steps = nb + nu - 2;
    Piece out;
    out.d = d;
    for (unsigned mask = 0; mask < (1u << steps); ++mask) {
        if (__builtin_popcount(mask) != nb - 1)
            continue;
        int b = 0, u = 0;
        for (int v = 0; v <= steps; ++v) {
            if (v > 0) {
                if (mask & (1u << (v - 1)))
                    ++b;
                else
                    ++u;
            }
            for (int k = 0; k < d; ++k)
                out.p[v * d + k] = cross[b][u][k];
            out.y[v] = cross[b][u][d];
        }
        emit(out);
    }
}

double pieceMass(const Piece &piece) {
    const double det = simplexAbsDeterminant(piece.p, piece.d, piece.d);
    if (det == 0.0)
        return 0.0;
    return det * expDividedDifference(piece.y, piece.d + 1);
}

// The marginal density at one point: the masses of the slices.
double marginalAt(const double *vertices, const double *heights, const int *simplices, int S, int D,
                  const int *dims, int nd, const double *t) {
    double total = 0.0;
    Piece piece;
    piece.d = D;
    for (int s = 0; s < S; ++s) {
        const int *simplex = simplices + s * (D + 1);
        bool spans = true;
        for (int r = 0; r < nd && spans; ++r) {
            double lo = vertices[simplex[0] * D + dims[r]], hi = lo;
            for (int i = 1; i <= D; ++i) {
                const double v = vertices[simplex[i] * D + dims[r]];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            spans = lo <= t[r] && t[r] < hi;
        }
        if (!spans)
            continue;
        for (int i = 0; i <= D; ++i) {
            for (int k = 0; k < D; ++k)
                piece.p[i * D + k] = vertices[simplex[i] * D + k];
            piece.y[i] = heights[simplex[i]];
        }
        if (nd == 1) {
            sliceByPlane(piece, dims[0], t[0],
                         [&](const Piece &slice) { total += pieceMass(slice); });
        } else {
            // The second coordinate's index once the first is dropped.
            const int second = dims[1] - (dims[1] > dims[0] ? 1 : 0);
            sliceByPlane(piece, dims[0], t[0], [&](const Piece &slice) {
                sliceByPlane(slice, second, t[1],
                             [&](const Piece &line) { total += pieceMass(line); });
            });
        }
    }
    return total;
}

} // namespace

void marginalDensity(const double *vertices, const double *heights, const int *simplices, int S,
                     int D, const int *dims, int nd, const double *at, int P, double *out) {
    // One point per iteration, each summed in simplex order by one thread;
    // slicing a simplex costs some D^3 operations per slice.
    const HostTeam team(kRegionMarginal,
                        static_cast<double>(P) * S * (D + 1) * (D + 1) * (D + 1) * nd);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team.threads) if (team.threads > 1)
    for (int p = 0; p < P; ++p)
        out[p] = marginalAt(vertices, heights, simplices, S, D, dims, nd, at + p * nd);
}

} // namespace smooth
