// Integration grid: the two-level midpoint grid over a bounding box, the grid
// points that lie inside the support polytope grouped by box, and the binding
// of the sample points to boxes.
//
// Shared layouts
//   Bounds vector: 2 * D doubles, the lower bounds lo_0 .. lo_{D-1} followed
//     by the upper bounds hi_0 .. hi_{D-1} (lo_d at d, hi_d at D + d).
//   Resolution: M boxes per dimension, N cells per box per dimension, so each
//     dimension holds M * N cells of equal width, numbered 0 .. M*N - 1 from
//     lo upward; that number is the cell's fine index in the dimension.
//   Midpoint table: D rows of M * N doubles, row d at d * M * N, entry j of
//     row d the midpoint of cell j along d.
//   Node lattice: (M + 1)^D nodes of D doubles, node by node (node r at
//     r * D). Digit d of r in base M + 1 (dimension 0 fastest) selects the
//     coordinate k * s_d + lo_d, s_d = (hi_d - lo_d) / M.
//   Odometer table: R rows of D ints, row r the base-B digits of r, least
//     significant first; rows wrap to zeros after B^D rows.
//   Sample matrix: n x D doubles column by column (coordinate d of sample i
//     at i + d * n).
//   Support polytope: nf facets {x : A x <= b}; A is nf x D column by column
//     (component d of facet c at c + d * nf), b holds nf offsets. A point is
//     inside when, for every facet, the sum -b_c + A[c] x_0 + ... + A[c +
//     (D-1) nf] x_{D-1}, accumulated in that order, is <= 0. With nf = 0
//     every point is inside.
//   Grid produced by makeGridC (all arrays on the heap, owned and freed by
//     the caller with free()):
//     grid-point index array  int16_t, nGrid * D: row g holds the D fine
//                             indices of grid point g; read them as
//                             unsigned 16-bit. Rows are ordered by box, and
//                             within a box by cell (sub-digit 0 fastest).
//     box start array         int, nBoxes + 1: entry 0 is 0, entry j + 1 the
//                             number of grid points in boxes 0 .. j.
//     box geometry array      double, 3 * D * nBoxes: for box j the rows
//                             3j (base corner), 3j + 1 (extent >= 0) and
//                             3j + 2 (direction +1 or -1), D values each,
//                             row 3j starting at 3j * D. The grid points of
//                             box j span {base + direction * t * extent : t
//                             in [0, 1]^D}.
//     sample box id array     uint16_t, n: the number of the box whose grid
//                             points span the sample, or 0xFFFF for none.
//
// Empty arrays: every array makeGridC or setGridDensity hands out is a
// non-null block that free() accepts, even when it holds no entries (an
// empty grid, n = 0 or D <= 0); such a block is one element long and its
// content is meaningless. Callers copy or read only the counted entries.
//
// Limits: box numbers are 16-bit with 0xFFFF reserved for "none", so a grid
// has at most 65535 boxes (M^D <= 65535); counts and array lengths are
// 32-bit ints, so the capacities (M*N)^D * D index entries and 3 * D * M^D
// geometry entries must not exceed 2147483647; fine indices must fit 16
// unsigned bits, so M * N <= 65536. Capacities are computed in 64 bits with
// every product checked, so none of this can wrap unnoticed. makeGridC
// raises the R error
//   "Grid too large in makeGridC: M = <M>, N = <N>, D = <D>\n"
// before allocating anything when a request breaks one of these limits. The
// tables of getMN stay far below them (the dense fallback of M = N = 2 works
// up to D = 13).
//
// Allocation failure: setGridDensity and makeGridC free everything they hold
// and raise "Memory allocation failed in <routine>\n" (hostAllocFailed). They
// run on R's thread only. Buffers the caller holds at that moment are the
// caller's to protect.
//
// All routines here are single-threaded and keep no state between calls.
// None of them checks its arguments beyond the limits above.
#ifndef QUIMBREL_GRID_H
#define QUIMBREL_GRID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// getMN: resolution for dimension D. flag == 0 selects the dense resolution
// (the fit), any other value the sparse one (the initialization run).
//            D:  1   2   3   4   5   6   7   8   9  other
//   dense    M: 10  10   9   6   5   4   3   3   2   2
//            N: 50  10   5   4   3   3   3   2   2   2
//   sparse   M: 10  10   6   4   5   4   3   2   2   1
//            N:  5   5   4   3   2   2   2   2   2   1
// For D outside 1 .. 9 it writes the fallback pair and prints
// "Invalid dimension for dense grid.\n" or "Invalid dimension for sparse
// grid.\n" once; then it returns normally.
//   M, N  out  the pair
void getMN(int D, int flag, int *M, int *N);

// setGridDensity: resolution, midpoint table and cell volume.
//   bounds      in   bounds vector
//   D, flag     in   as for getMN (prints its message for an invalid D)
//   M, N        out  the pair from getMN
//   midpoints   out  receives a new midpoint table (M * N * D doubles, the
//                    caller frees it); the old value is overwritten, not freed
//   cellVolume  out  the product over d of the cell width: the distance
//                    between the first two midpoints of dimension d, or the
//                    whole extent hi_d - lo_d when M * N = 1 (sparse
//                    fallback, one cell per dimension); 1.0 for D <= 0
void setGridDensity(const double *bounds, int D, int flag, int *M, int *N, double **midpoints,
                    double *cellVolume);

// makeGridMidpoint: midpoint rule with `count` equal cells per dimension.
//   bounds  in   bounds vector
//   out     out  D rows of count doubles: out[d * count + j] =
//                (j + 0.5) * ((hi_d - lo_d) / count) + lo_d
// count <= 0 or D <= 0 writes nothing.
void makeGridMidpoint(const double *bounds, double *out, int count, int D);

// makeGridND: node lattice of the M^D boxes.
//   bounds  in   bounds vector
//   out     out  (M + 1)^D * D doubles, the node lattice (layout above)
void makeGridND(const double *bounds, int M, int D, double *out);

// getSubIndex: odometer table in base B.
//   out  out  R * D ints (layout above); R <= 0 writes nothing
void getSubIndex(int D, int B, int R, int *out);

// preCalcGrid: block-wise outer products into an (a*b) x c matrix stored
// column by column: for i < a, j < b, k < c,
//   out[(i*b + j) + k*(a*b)] = X[i*c + k] * Y[i*b + j].
//   X  in  a * c doubles;  Y  in  a * b doubles;  out  out  a * b * c doubles
void preCalcGrid(int a, int b, int c, const double *X, const double *Y, double *out);

// makeGridC: the grid points inside the polytope, grouped by box, and the
// sample binding. Boxes are visited in odometer order of their digits
// (digit 0 fastest); box beta has width s_d = (hi_d - lo_d) / M, lower corner
// L_d = beta_d * s_d + lo_d and cells with midpoints L_d + (sigma_d + 0.5) *
// (s_d / N), visited in odometer order of sigma. A cell whose midpoint is
// inside the polytope becomes a grid point with fine indices N*beta_d +
// sigma_d. Boxes without grid points are dropped; the others are numbered
// 0, 1, ... in visiting order.
// Each sample is offered to the kept boxes in order until one's closed
// region [L_d - 1e-10, (L_d + s_d) + 1e-10] holds it; it then belongs to that
// box and gets its number as id if it also lies in the span of the box's
// midpoints (widened by 1e-10 the same way), otherwise 0xFFFF.
// Box geometry per kept box and dimension, with lo/hi the smallest/largest
// midpoint coordinate among its grid points: base = hi if |hi| <= |lo| (so a
// single grid point gives direction -1), else lo; extent = hi - lo;
// direction = +1 when the base is lo, -1 when it is hi.
//   X            in   sample matrix, n x D
//   gridIndex    out  receives the grid-point index array (nGrid * D)
//   sampleBoxId  out  receives the sample box id array (n)
//   boxStart     out  receives the box start array (nBoxes + 1)
//   boxGeometry  out  receives the box geometry array (3 * D * nBoxes)
//   A, b         in   facets of the support polytope (nf of them)
//   bounds       in   bounds vector
//   nGrid        out  number of grid points
//   nBoxes       out  number of kept boxes
//   D, nf, M, N, n  in  dimension, facets, resolution, sample size
// The four pointers are overwritten, not freed, and set to null before any
// error is raised. Empty result (no cell midpoint inside the polytope):
// nGrid = nBoxes = 0, the box start array is the single entry 0, the index
// and geometry arrays are one-element placeholder blocks (see "Empty
// arrays"), and every sample id is 0xFFFF.
// M <= 0 or N <= 0 (with D >= 1) gives that empty grid.
void makeGridC(const double *X, int16_t **gridIndex, uint16_t **sampleBoxId, int **boxStart,
               double **boxGeometry, const double *A, const double *b, const double *bounds,
               int *nGrid, int *nBoxes, int D, int nf, int M, int N, int n);

#ifdef __cplusplus
}
#endif

#endif
