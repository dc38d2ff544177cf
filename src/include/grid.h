// Integration grid: the two-level midpoint grid over a bounding box, the grid
// points that lie inside the support polytope grouped by box, and the binding
// of the sample points to boxes.

// Shared layouts
//   Bounds vector: 2 * D doubles, lo_0 .. lo_{D-1} then hi_0 .. hi_{D-1}.
//   Resolution: M boxes per dimension, N cells per box, so M * N cells of
//     equal width per dimension, numbered 0 .. M*N - 1 from lo upward (the
//     cell's fine index).
//   Midpoint table: D rows of M * N doubles, row d at d * M * N.
//   Sample matrix: n x D doubles column by column (x_{i,d} at i + d * n).

//   Node lattice: (M + 1)^D nodes of D doubles (node r at r * D); digit d of
//     r in base M + 1 (dimension 0 fastest) selects k * s_d + lo_d, with
//     s_d = (hi_d - lo_d) / M.
//   Odometer table: R rows of D ints, row r the base-B digits of r, least
//     significant first; rows wrap to zeros after B^D rows.

//   Support polytope: nf facets {x : A x <= b}, A nf x D column by column.
//     A point is inside when -b_c + A[c] x_0 + ... + A[c + (D-1) nf] x_{D-1},
//     summed in that order, is <= 0 for every facet; nf = 0: all inside.

// The grid of makeGridC (heap arrays the caller frees with free()):
//   grid-point index  int16_t, nGrid * D: row g the D fine indices of grid
//     point g, read as unsigned 16-bit; rows by box, within a box by cell.
//   box start         int, nBoxes + 1: 0, then the grid points in boxes 0 .. j.
//   box geometry      double, 3 * D * nBoxes: per box j the rows base corner,
//     extent (>= 0) and direction (+1 or -1) from 3j * D; its grid points span
//     {base + direction * t * extent : t in [0, 1]^D}.
//   sample box id     uint16_t, n: the box whose grid points span the sample,
//     or 0xFFFF for none.

// Empty arrays: every array handed out is a non-null block free() accepts,
// one element long when it holds nothing; callers read only counted entries.

// Limits: box numbers are 16-bit with 0xFFFF for "none" (M^D <= 65535); fine
// indices fit 16 unsigned bits (M * N <= 65536); counts are 32-bit ints, so
// (M*N)^D * D and 3 * D * M^D must stay below 2^31. Capacities are computed
// in 64 bits with every product checked, and makeGridC raises
//   "Grid too large in makeGridC: M = <M>, N = <N>, D = <D>\n"
// before allocating anything otherwise. getMN's tables stay far below.

// Allocation failure: setGridDensity and makeGridC free what they hold and
// raise "Memory allocation failed in <routine>\n" (hostAllocFailed), on R's
// thread only. All routines here are single-threaded and keep no state.
#ifndef QUIMBREL_GRID_H
#define QUIMBREL_GRID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// getMN: resolution for dimension D; flag == 0 the dense one (the fit),
// otherwise the sparse one (the initialization run).
//            D:  1   2   3   4   5   6   7   8   9  other
//   dense    M: 10  10   9   6   5   4   3   3   2   2
//            N: 50  10   5   4   3   3   3   2   2   2
//   sparse   M: 10  10   6   4   5   4   3   2   2   1
//            N:  5   5   4   3   2   2   2   2   2   1
// For D outside 1 .. 9 it writes the fallback pair and prints "Invalid
// dimension for dense grid.\n" (or sparse) once, then returns normally.
void getMN(int D, int flag, int *M, int *N);

// setGridDensity: resolution, midpoint table and cell volume.
//   D, flag     in   as for getMN;  M, N  out  its pair
//   midpoints   out  a new midpoint table the caller frees (the old value is
//                    overwritten, not freed)
//   cellVolume  out  the product of the cell widths (the whole extent where
//                    M * N = 1); 1.0 for D <= 0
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
// sample binding. Boxes (width s_d, lower corner L_d = beta_d * s_d + lo_d)
// and their cells (midpoints L_d + (sigma_d + 0.5) s_d / N) are visited in
// odometer order; a cell whose midpoint is inside becomes a grid point with
// fine indices N * beta_d + sigma_d. Empty boxes are dropped, the others
// numbered in visiting order.

// A sample belongs to the first kept box whose closed region, widened by
// 1e-10, holds it; its id is that box's number if it also lies in the span
// of the box's midpoints (widened the same way), else 0xFFFF. With lo, hi
// a box's smallest and largest midpoint coordinate, its base is hi where
// |hi| <= |lo| (direction -1), else lo (direction +1); extent = hi - lo.

// Arguments: X the n x D sample matrix; gridIndex, sampleBoxId, boxStart and
// boxGeometry receive the four arrays (overwritten, not freed; null before
// any error); A, b the nf facets; bounds; nGrid, nBoxes out. No midpoint
// inside, or M <= 0 or N <= 0: nGrid = nBoxes = 0, box start {0}, placeholder
// blocks, every sample id 0xFFFF.
void makeGridC(const double *X, int16_t **gridIndex, uint16_t **sampleBoxId, int **boxStart,
               double **boxGeometry, const double *A, const double *b, const double *bounds,
               int *nGrid, int *nBoxes, int D, int nf, int M, int N, int n);

#ifdef __cplusplus
}
#endif

#endif
