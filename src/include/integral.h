// Exact integral: hyperplanes of a triangulated density from its vertex
// heights, and the exact integral of the density over the triangulation.

// Triangulation with heights, shared by every routine below:
//   vertices   m * D doubles, vertex v at vertices[v * D + k] (an R matrix,
//              D rows, one column per vertex)
//   heights    m doubles, y_v = the log-density at vertex v
//   simplices  S * (D + 1) ints, zero-based vertex numbers of simplex s at
//              simplices[s * (D + 1) + j]; the caller keeps them in 0 ... m-1

// On each simplex the log-density is -(a . x + b), with a . v + b = -y_v at
// its vertices. Normals: S * D doubles, simplex s at normals[s * D + k] (a
// D x S matrix); offsets: S doubles. D >= 1.

// A simplex whose system is exactly singular gets NaN normal and offset,
// the others are unaffected; a nearly flat one gets what the solver returns
// (large values) and adds its volume, zero up to rounding, to the integral.

// Loops over simplices run in OpenMP regions on the default team. Work
// arrays that cannot be allocated raise "Memory allocation failed in
// <routine>\n" after the region, on the calling thread, all buffers freed.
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
//   heights               in/out  m doubles, shifted by one constant so the
//                                 integral is within `tolerance` of `target`
//                                 (unchanged when it already is)
//   nSimplices, nVertices, dim    in  S, m, D
//   target, tolerance     in      T and the bound on |T - integral| (0 allowed)
//   normals, offsets      out     the shifted heights' hyperplanes, as
//                                 recalcParamsC computes them

// Each pass shifts the heights by step * (T - I), step = 1, 1/2, ..., and
// takes the first trial that lowers |T - I|. After 10 rejections in the run
// a pass makes one trial, a rejection passing its discrepancy on as the next
// shift; after 50 the run ends with the best heights. It never ends farther
// from T than it started; a NaN discrepancy ends it at once.

// T - I is a Newton step for the constant at T = I = 1; far from that the run
// may stop short of the tolerance. Neither the integral nor the constant is
// returned; the decisions do not depend on the thread count.
void calcExactIntegralC(const double *vertices, double *heights, const int *simplices,
                        const int *nSimplices, const int *nVertices, const int *dim,
                        const double *target, const double *tolerance, double *normals,
                        double *offsets);

// calcIntegral: the exact integral of exp(height) over the triangulation,
// sum over s of |det E_s| * exp[y_{t_0}, ..., y_{t_D}]: E_s is the edge
// matrix of simplex s (column r-1 = vertex t_r - vertex t_0), exp[...] the
// divided difference of order D of exp (Hermite-Genocchi; it absorbs 1/D!).
//   dets   out  S doubles, |det E_s| (NaN where the solver fails or E_s is
//              not finite)
//   gds    out  S doubles, the divided difference of simplex s

// Threads fill dets and gds only; the products are summed in simplex order
// on the calling thread, so the total is bit-identical for any team.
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

// expDividedDifferenceSlopes: exp[x] and, for every a, exp[x, x_a] (its
// derivative in x_a) at n unsorted values spanning at most the series'
// spread, from one shared power series (each as accurate as
// expDividedDifference); false, leaving value and slopes as they are,
// where the values span more or n is out of 2 ... 63.
bool expDividedDifferenceSlopes(const double *x, int n, double *value, double *slopes);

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
