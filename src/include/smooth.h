// Quantities derived from a fitted density: its exact moments, its exact
// marginals, and its convolution with a normal density (the smoothed
// estimate).

// Triangulated log-density, shared by every routine below (the layout of
// integral.h):
//   vertices   m * D doubles, vertex v's coordinates contiguous at
//              vertices[v * D + k]
//   heights    m doubles, the log-density at each vertex
//   simplices  S * (D + 1) ints, zero-based vertex numbers of simplex s at
//              simplices[s * (D + 1) + j]; the caller keeps them in range
// The density is exp(affine) on every simplex, with the given heights at
// its vertices, and 0 outside the simplices. 1 <= D <= maxDimension.

// Every integral of exp(affine) times a polynomial of degree <= 2 over a
// simplex is a divided difference of exp at the heights with some of them
// repeated (Hermite-Genocchi), times |det E| of the
// simplex's edge matrix E.

// Loops over simplices or evaluation points run in OpenMP regions of at most
// hostMaxTeam() threads (host.h), over fixed chunks; sums across chunks are added in chunk
// order, so every result is bit-identical for any number of threads.
#ifndef QUIMBREL_SMOOTH_H
#define QUIMBREL_SMOOTH_H

#include <cstddef>
#include <vector>

namespace smooth {

constexpr int maxDimension = 8;

// densityMoments: the mass, the first moment about `centre` and the second
// moment about `centre`:
//   mass    out  1 double,  sum over simplices of  int f
//   first   out  D doubles, int (x - c) f
//   second  out  D * D doubles (symmetric, row-major), int (x - c)(x - c)^T f
// centre (D doubles) should be near the density's mean: the covariance is
// second / mass - m m^T with m = first / mass, and a far centre would lose
// digits to that cancellation.
void densityMoments(const double *vertices, const double *heights, const int *simplices, int S,
                    int D, const double *centre, double *mass, double *first, double *second);

// marginalDensity: the marginal density of coordinates dims[0 .. nd-1]
// (nd = 1 or 2, nd < D, distinct coordinates in 0 ... D-1) at P points:
//   at   in   P * nd doubles, point p's nd coordinates contiguous
//   out  out  P doubles, the density of (x_dims) at each point
// Exact up to rounding: the slice of a simplex by x_j = t is a product of
// two simplices (vertices below and above t), triangulated without new
// vertices by its staircase triangulation; the density is affine on each
// piece, so each piece's integral is a divided difference again. Two
// coordinates slice twice.
void marginalDensity(const double *vertices, const double *heights, const int *simplices, int S,
                     int D, const int *dims, int nd, const double *at, int P, double *out);

// Settings of the smoothed density's quadrature, with their ranges.
struct SmoothSettings {
    // Longest edge of a quadrature cell, in units of the normal's standard
    // deviation (whitened coordinates); (0, 10].
    double cellEdge = 1.0;
    // Largest change of the log-density across a cell; (0, 10].
    double cellRise = 1.0;
    // Gauss-Legendre points per coordinate of a cell's collapsed cube; 1 ... 8.
    int order = 3;
    // Terms below exp(-cutoff) times the largest term are left out; [10, 700].
    double cutoff = 36.0;
    // Largest number of quadrature points; the build fails beyond it.
    std::size_t maxPoints = 20000000;
};

// A settings struct whose fields lie in their ranges, else the name of the
// first field out of range (nullptr when all are fine).
const char *checkSmoothSettings(const SmoothSettings &settings);

// The smoothed density as a weighted point set in whitened coordinates
// u = W (x - centre), W a square root of the inverse of the normal's
// covariance A (A^{-1} = W^T W): g(z) = |det W| sum_k w_k phi(u_z - u_k)
// with phi the standard normal density in D dimensions and w_k summing to
// the fit's mass.
struct SmoothQuadrature {
    int D = 0;
    std::vector<double> points;     // K * D whitened coordinates
    std::vector<double> logWeights; // K, log w_k
    // Cells of side cellSide over the points' bounding box, for the cutoff.
    double cellSide = 0.0;
    std::vector<double> lower;  // D, the box's lower corner
    std::vector<int> cells;     // D, cells per coordinate
    std::vector<int> cellStart; // cells + 1, points of cell c at cellStart[c] ...
    std::vector<double> cellMaxLogWeight;
};

// buildSmoothQuadrature: the point set of the smoothed density.
//   centre   in  D doubles
//   whiten   in  D * D doubles, W row-major
// Each simplex is cut by longest-edge bisection until every cell's longest
// whitened edge is at most cellEdge and its heights differ by at most
// cellRise; each cell carries a collapsed-cube Gauss-Legendre rule, and the
// weights of a simplex are scaled so that they sum to its exact mass.
// Returns false when more than maxPoints points would be needed.
bool buildSmoothQuadrature(const double *vertices, const double *heights, const int *simplices,
                           int S, int D, const double *centre, const double *whiten,
                           const SmoothSettings &settings, SmoothQuadrature &q);

// smoothedLogDensity: log g at P points z (P * D doubles, x's coordinates)
// into out (P doubles); finite at every finite point.
void smoothedLogDensity(const SmoothQuadrature &q, const double *centre, const double *whiten,
                        const SmoothSettings &settings, const double *z, int P, double *out);

// smoothedLogDensity1: the same in one dimension, in closed form: the
// fitted density has pieces exp(y_i + s_i (x - v_i)) on [v_i, v_{i+1}]
// (nv sorted knots v, heights y), and its convolution with N(0, sd^2) at z
// is a sum of normal probabilities of intervals, summed in logs.
void smoothedLogDensity1(const double *knots, const double *heights, int nv, double sd,
                         const double *z, int P, double *out);

// logNormalProbability: log(Phi(b) - Phi(a)) for a < b, accurate in both
// tails.
double logNormalProbability(double a, double b);

} // namespace smooth

#endif
