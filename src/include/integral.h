// Exact integral: hyperplanes of a triangulated density from its vertex
// heights, and the exact integral of the density over the triangulation.
//
// Triangulation with heights, shared by every routine below:
//   vertices   m * D doubles, the D coordinates of vertex v contiguous at
//              vertices[v * D + k], k = 0 ... D-1 (an R matrix with D rows
//              and one column per vertex); m is passed only where a routine
//              needs it
//   heights    m doubles, y_v = the log-density at vertex v
//   simplices  S * (D + 1) ints, the zero-based vertex numbers of simplex s
//              contiguous at simplices[s * (D + 1) + j], j = 0 ... D; every
//              number must lie in 0 ... m-1 (the caller keeps them in range,
//              nothing is checked); their order within a simplex does not
//              matter for the hyperplanes
// On every simplex the log-density is affine, -(a . x + b), with a normal a
// (D values) and an offset b such that a . v + b = -y_v at each of its
// vertices v. Normals are written as S * D doubles, the normal of simplex s
// contiguous at normals[s * D + k] (a D x S matrix, one column per simplex),
// offsets as S doubles. D must be at least 1.
//
// Degenerate simplices (vertices in a common hyperplane): a simplex whose
// system the solver finds exactly singular gets NaN in all D components of
// its normal and in its offset; every other simplex is solved on its own and
// is unaffected. A nearly flat simplex that the solver can still factor gets
// what the solver returns, typically very large values. In the integral such
// a simplex contributes its volume, zero up to rounding.
//
// All routines run their loops over the simplices in OpenMP parallel regions
// with the runtime's default team size. Per-thread work arrays that cannot
// be allocated raise "Memory allocation failed in <routine>\n" after the
// region, on the calling thread, with every buffer freed.
#ifndef QUIMBREL_INTEGRAL_H
#define QUIMBREL_INTEGRAL_H

#ifdef __cplusplus
extern "C" {
#endif

// recalcParamsC (registered, 7 arguments)
//   vertices, heights, simplices   in   the triangulation (layout above)
//   nSimplices                     in   S; S = 0 writes nothing
//   dim                            in   D
//   normals                        out  S * D doubles, every entry written
//   offsets                        out  S doubles, every entry written
// One (D+1) x (D+1) LAPACK solve per simplex. The results do not depend on
// the number of threads: each simplex is solved by one thread on its own.
void recalcParamsC(const double *vertices, const double *heights, const int *simplices,
                   const int *nSimplices, const int *dim, double *normals, double *offsets);

// calcExactIntegralC (registered, 10 arguments)
//   vertices, simplices   in      the triangulation (layout above)
//   heights               in/out  m doubles; on return shifted by one common
//                                 constant so that the exact integral of
//                                 exp(height) over the triangulation is within
//                                 `tolerance` of `target` (bit-identical to the
//                                 input when the first integral already is)
//   nSimplices            in      S
//   nVertices             in      m
//   dim                   in      D
//   target                in      T, the wanted value of the integral
//   tolerance             in      bound on |T - integral|; 0 is allowed
//   normals, offsets      out     the hyperplanes of the shifted heights,
//                                 exactly as recalcParamsC computes them
// Normalisation: with diff = T - I, each pass tries the heights shifted by
// step * diff with step = 1, 1/2, 1/4, ... and accepts the first trial that
// strictly lowers |diff|. Rejected trials are counted over the whole run:
// after 10 every pass makes one trial only, and a rejection hands the
// trial's discrepancy on as the shift of the next pass; a trial is accepted
// only if it also lowers the discrepancy of the current heights, so the run
// never ends farther from T than it started. After 50 rejections the run
// ends with the best heights found. A discrepancy that is not a number ends
// the run at once. The shift T - I is a Newton step for the constant when
// T = I = 1; far from that the run may end before reaching the tolerance.
// Neither the final integral nor the constant is returned. The integrals
// behind the accept/reject decisions do not depend on the thread count.
void calcExactIntegralC(const double *vertices, double *heights, const int *simplices,
                        const int *nSimplices, const int *nVertices, const int *dim,
                        const double *target, const double *tolerance, double *normals,
                        double *offsets);

// calcIntegral: the exact integral of exp(height) over the triangulation,
// sum over s of |det E_s| * exp[y_{t_0}, ..., y_{t_D}], where E_s is the
// D x D edge matrix of simplex s (column r-1 = vertex t_r - vertex t_0) and
// exp[...] the divided difference of order D of the exponential at the
// simplex's heights (Hermite-Genocchi; it absorbs the 1/D! of the volume).
//   dets   out  S doubles, |det E_s| (NaN where the eigenvalue solver fails
//              or E_s has a non-finite entry)
//   gds    out  S doubles, the divided difference of simplex s
// The threads fill dets and gds only; the products are added in simplex
// order on the calling thread, so the total is the same bit for bit with
// every thread count and run. Non-finite heights propagate into the result.
double calcIntegral(const double *vertices, const double *heights, const int *simplices, int S,
                    int D, double *dets, double *gds);

// calcGD: the divided difference of order n-1 of the exponential at the n
// values x[0] <= ... <= x[n-1] (sorted ascending, n >= 1); x is not modified.
// Any run of values whose spread x[j] - x[i] is below 0.001 is evaluated by
// the third-order expansion about its mean, every wider run by the
// divided-difference recurrence, so equal and nearly equal values are never
// divided by their differences. Safe to call inside parallel regions; for
// n > 64 it allocates n doubles and returns NaN if it cannot.
double calcGD(const double *x, int n);

// expDividedDifference: exp[x_0, ..., x_{n-1}] at n sorted values
// (1 <= n <= 64, else NaN), accurate to a few units in the last place
// however the values cluster (repeated values give derivatives): runs
// narrower than 1 come from the power series about their mean summed to
// rounding, wider ones from the difference quotient. For the package's own
// normalisation and moments; calcGD keeps the routine's own rule.
double expDividedDifference(const double *sorted, int n);

// expDividedDifferenceParts: for S rows of n heights (y[s + j * S], column
// by column as R stores an S x n matrix), top[s] = the row's largest height
// and logDD[s] = log exp[y_s - top[s]], so that exp[y_s] = exp(top[s] +
// logDD[s]) without overflow or underflow; two heights take the expm1
// form. Rows are independent (OpenMP over rows), so the result does not
// depend on the team size.
void expDividedDifferenceParts(const double *y, int S, int n, double *top, double *logDD);

// pivotedAbsDeterminant: |det M| of the n x n row-major matrix m (an edge
// matrix of a simplex, n small), by Gaussian elimination with partial
// pivoting; m is destroyed. 0 where a pivot is exactly 0, 1 for n = 0.
// Each call on its own: safe inside parallel regions.
double pivotedAbsDeterminant(double *m, int n);

// factorial: n! as a double for n >= 0, factorial(0) = 1.
double factorial(int n);

// comp: qsort comparison for doubles ascending: -1 if *a < *b, 1 if *a > *b,
// 0 otherwise (also when either is NaN).
int comp(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
