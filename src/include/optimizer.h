// Optimizer: the packed parameter vector and its helpers, the L-BFGS
// direction update, the L-BFGS driver and the initialization run.

// Packed parameter vector: K hyperplanes in dimension D as P = K * (D + 1)
// doubles, the K x (D + 1) matrix whose row k is (a_k, b_k), stored column by
// column: component c of a_k at c * K + k, offset b_k at D * K + k. The first
// D * K entries are the normals, one block of K per coordinate; the last K are
// the offsets. K is never stored: every routine gets D and K (or P), and
// K = P / (D + 1). Gradients, search directions and the L-BFGS history vectors
// use the same layout (the derivative with respect to entry i stands at i).

// Unpacked forms, produced by unzipParams from a packed vector:
//   component-major normals  normals[c * K + k] = a_k component c
//                            (a copy of the first D * K packed entries);
//   hyperplane-major normals normals[k * D + c] = a_k component c
//                            (the D components of a hyperplane together);
//   offsets                  offsets[k] = b_k, in both forms.
// The double-precision objective routines take the component-major form, the
// single-precision ones the hyperplane-major form.

// L-BFGS history: m slots (m is the capacity), stored slot-major so that each
// vector is one contiguous run of P doubles. Slot h holds
//   S[h * P + i]   the step s_h (a packed vector);
//   Y[h * P + i]   the modified gradient change y_h (a packed vector);
//   sy[h]          the curvature product s_h . y_h;
//   rho[h]         its reciprocal 1 / sy[h].

// The caller owns the four arrays, zero-fills them at allocation and keeps
// them between calls; slots are reused cyclically, one per call of CNS. A slot
// with rho = 0 (never written, or a pair that was unusable) contributes nothing
// to the recursion, whatever finite values its vectors hold.

// Index records (for sorting with compare): two consecutive 32-bit ints per
// record, (index, key), the index first, 8 bytes per record.

// All counts and lengths are 32-bit ints; a count of zero or less makes a
// routine's loop do nothing unless stated otherwise. Array lengths below are
// in elements.
#ifndef QUIMBREL_OPTIMIZER_H
#define QUIMBREL_OPTIMIZER_H

#ifdef __cplusplus
extern "C" {
#endif

// newtonBFGSLC (registered, 18 arguments): the log-concave fit. Minimises
// likelihood term + integral (Parts of objective.h) over the packed vector by
// L-BFGS with a backtracking line search, starting in single precision and
// switching to double precision when a step leaves the objective unchanged;
// hyperplanes without activity are pruned as it goes.
//   X             in      n * D sample, column by column (i + c * n)
//   weights       in      n weights (the caller normalises them to sum 1)
//   bounds        in      2 * D: lower bounds, then upper bounds of the grid

//   params        in/out  in: the first start, *nParams doubles; out: the
//                         fitted vector in its first *nParams entries. Must
//                         hold max(*nParams, *nParamsKernel) doubles.
//   paramsKernel  in      the second start, *nParamsKernel doubles
//   nParams       in/out  K1 * (D + 1) on entry; K * (D + 1) of the result
//   nParamsKernel in      K2 * (D + 1); <= 0 means no second start
//   dim, n        in      D and n
//   facetNormals  in      nf * D facet normals of the support polytope
//   facetOffsets  in      nf offsets: the support is {z : A z <= b}

//   nFacets       in      nf
//   integralTol   in      convergence needs |1 - integral| < integralTol
//   decreaseTol   in      ... and a decrease below decreaseTol in one step
//   pruneTol      in      hyperplanes with activity <= pruneTol may go
//   verbose       in      0 silent; > 0 start and final lines; > 1 threads,
//                         start choice and progress lines; > 2 the switch
//                         to double precision
//   gamma         in      sharpness of the smoothed maximum, > 0

//   maxIter       in      iteration limit (0: return the chosen start)
// The start with the lower single-precision objective is used; a tie goes
// to the second start, and a start whose objective is NaN never wins over
// one that evaluates. No accepted step raises the objective the line search
// compares: a line search whose trials all raise it (or are not finite)

// leaves x where it is; in single precision the fit then switches to double
// precision, in double precision it restarts once from steepest descent and
// otherwise ends at x. In the approximative mode the exact objective at the
// list refreshes must not rise either; if it does, the fit returns to the
// last refresh point and continues with the exact objective.
// A user interrupt (hostInterruptPending, polled before every iteration) ends
// the fit at its current point, which is written to params as at the end of
// a fit, and prints "Interrupted by the user after %d iterations\n" whatever
// verbose is, before the final line.

// Errors: "Memory allocation failed in newtonBFGSLC\n" and "Array
// reallocation failed\n" (pruning) are raised only after every buffer of the
// call has been released; params and nParams are then unspecified.
void newtonBFGSLC(const double *X, const double *weights, const double *bounds, double *params,
                  const double *paramsKernel, int *nParams, const int *nParamsKernel,
                  const int *dim, const int *n, const double *facetNormals,
                  const double *facetOffsets, const int *nFacets, const double *integralTol,
                  const double *decreaseTol, const double *pruneTol, const int *verbose,
                  const double *gamma, const int *maxIter);

// newtonBFGSLInitC (registered, 13 arguments): the initialization fit, the
// same scheme with gamma = 1 on the sparse grid, the single-precision
// objective only, a fixed number of hyperplanes, a history of 40 pairs, at
// least 12 and at most 10000 iterations, and no console output.
//   X, weights, bounds      in      as for newtonBFGSLC (sample not reordered)
//   params                  in/out  P doubles: the start, then the fit
//   dim, nParams, n         in      D, P = K * (D + 1) (not written), n
//   facetNormals, facetOffsets, nFacets   in   the support polytope
//   integralTol, decreaseTol              in   convergence tolerances

//   finalObjective          out     likelihood term + integral at params
// A line search whose trials all raise the objective ends the run at its
// last accepted point. A user interrupt ends it there too, with the line
// "Interrupted by the user after %d iterations\n" (its only output).
// "Memory allocation failed in newtonBFGSLInitC\n" is raised after every
// buffer of the call has been released.
void newtonBFGSLInitC(const double *X, const double *weights, const double *bounds, double *params,
                      const int *dim, const int *nParams, const int *n, const double *facetNormals,
                      const double *facetOffsets, const int *nFacets, const double *integralTol,
                      const double *decreaseTol, double *finalObjective);

// resizeArray: removes hyperplanes from an array of nBlocks blocks of
// `stride` values (a packed vector has D + 1 blocks, a history of m slots
// m * (D + 1)), keeping positions keep[0 .. count) of every block in that
// order, then shrinks the block to count * nBlocks doubles and stores its
// new address in *p. keep must satisfy keep[t] >= t, which makes the
// front-to-back compaction in place safe. A failed reallocation leaves *p
// pointing to the (compacted) old block and raises the R error "Array
// reallocation failed\n" through hostFail (it does not return).
void resizeArray(double **p, const int *keep, int count, int stride, int nBlocks);

// resizeCNSarray: keeps newSlots slots of slotSize doubles of a circular
// history, moved to slots 0 .. newSlots - 1. With b == -1, slots a .. a +
// newSlots - 1 move down; otherwise slots 0 .. c move up to b .. b + c and
// then slots a .. a + b - 1 move down to 0 .. b - 1. Then shrinks the block
// as resizeArray does, with the same error.
void resizeCNSarray(double **p, int a, int b, int c, int slotSize, int newSlots);

// unzipParams: splits a packed vector into normals and offsets.
//   params   in   P = K * (D + 1) doubles, packed
//   normals  out  D * K doubles: hyperplane-major if form == 1, component-major
//                 for any other value of form
//   offsets  out  K doubles, offsets[k] = b_k
void unzipParams(const double *params, double *normals, double *offsets, int dim, int nHyperplanes,
                 int form);

// unzipParamsFloat: unzipParams with every value rounded to the nearest float
// (values beyond the float range become infinities).
//   params in (P doubles); normals out (D * K floats); offsets out (K floats).
void unzipParamsFloat(const double *params, float *normals, float *offsets, int dim,
                      int nHyperplanes, int form);

// copyVector: dst[i] = -src[i] if negate == 1 (the sign bit is flipped, so
// 0.0 becomes -0.0 and NaNs keep their payload), otherwise dst[i] = src[i]
// bit for bit; for i < count.
//   dst out (count doubles); src in (count doubles). dst may equal src.
void copyVector(double *dst, const double *src, int count, int negate);

// calcLambdaSq: returns -sum_i y[i] * x[i] over i < K * (D + 1), accumulated
// sequentially from 0 as r = r - y[i] * x[i] in increasing i. With
// (gradient, direction) it gives -g . d.
//   x, y in (K * (D + 1) doubles each).
double calcLambdaSq(const double *x, const double *y, int dim, int nHyperplanes);

// sumVec, sumGrad: out[i] = a[i] + b[i] for i < count. out may equal a or b.
void sumVec(double *out, const double *a, const double *b, int count);
void sumGrad(double *out, const double *a, const double *b, int count);

// resetGradient: g1[0..count) = g2[0..count) = 0.0 and *s1 = *s2 = 0.0 (the
// scalars are zeroed for every count).
void resetGradient(double *g1, double *g2, double *s1, double *s2, int count);

// cumsum: exclusive prefix sum.
//   out  out  count + 1 ints: out[k] = in[0] + ... + in[k - 1], so out[0] = 0
//             and out[count] is the total
//   in   in   count ints
// With count <= 0 only out[0] = 0 is written and in is not read.
void cumsum(int *out, const int *in, int count);

// compare: qsort comparator on index records (layout above). Returns
// key(first) - key(second), saturated to the int range when the difference
// does not fit, so the sign always orders by ascending key. Equal keys compare
// equal (qsort leaves their order undefined); the index plays no part.
int compare(const void *first, const void *second);

// cpuSecond: wall-clock time of day in seconds since the epoch, whole seconds
// plus microseconds * 1e-6. Meant for differences of two calls.
double cpuSecond(void);

// alloc_aligned_mem: allocates count 4-byte elements (count * 4 bytes, none
// for count <= 0) at an address that is a multiple of alignment, stores the
// address in *out and returns it. alignment must be a power of two; for any
// other value, and when the memory is not available, *out = NULL is stored and
// NULL returned. Release the block with free_aligned_mem.
void *alloc_aligned_mem(int count, int alignment, void **out);

// free_aligned_mem: releases a block from alloc_aligned_mem; NULL is ignored.
void free_aligned_mem(void *block);

// CNS: one L-BFGS direction update after an accepted step t * d. Stores the
// new pair in slot cur of the history (layout above) and replaces d by
// -H * gNew from the two-loop recursion over the mUsed newest slots
// cur, cur - 1, ... (wrapping modulo m).

//   S, Y   in/out  m * P doubles; slot cur becomes s = t * d and
//                  y = s * sigma + (gNew - gOld), where
//                    sigma = nu + r if r > 0, else nu,
//                    nu = sqrt(|gOld|^2) taken in single precision,
//                    r = -(gNew - gOld) . s / (s . s)  (NaN counts as not > 0);
//                  the shift makes s . y >= nu * |s|^2, positive whenever
//                  gOld and the step are non-zero. Other slots are read only.

//   sy, rho in/out m doubles; entry cur becomes s . y and 1 / (s . y) when
//                  s . y > 0. A pair with s . y not positive (a zero step, or
//                  gOld = 0 with negative curvature) is stored with
//                  sy = rho = 0, so it contributes nothing.
//   t      in      step factor: the step taken was t * d
//   gNew   in      P doubles, gradient at the new point
//   gOld   in      P doubles, gradient at the previous point

//   d      in/out  P doubles; in: the direction of the step; out: the new
//                  search direction -H * gNew, where H is the L-BFGS inverse
//                  Hessian with initial scale gamma0 * I, gamma0 = (s . y) /
//                  (y . y) of the new pair (1 when that pair is unusable)

//   mUsed  in      pairs used by the recursion, the new one included; with
//                  mUsed <= 0 no pair is used and d = -gamma0 * gNew
//   cur    in      slot of the new pair, 0 <= cur < m; the newest slot
//   P      in      vector length K * (D + 1)
//   m      in      history capacity, mUsed <= m

// The pair sums and the recursion's dot products and updates run in OpenMP
// parallel regions (static schedule); partial sums are merged in an order
// that varies, so results can differ in the last bits between runs and team
// sizes. Call it on R's thread only: if its scratch memory (2 * P + m
// doubles, mUsed ints) cannot be allocated it raises "Memory allocation
// failed in CNS\n", which does not return, so no frame above it may hold a
// C++ object with a destructor.
void CNS(double *S, double *Y, double *sy, double *rho, double t, const double *gNew,
         const double *gOld, double *d, int mUsed, int cur, int P, int m);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>

// The drivers' shared core, for the library's adapters (the two registered
// .C routines above and the package's .Call entry points). The core never
// prints: it reports what happens to a FitReporter and how it ended in a
// FitStatus, and each adapter shows or returns that in its own way.
namespace optimizer {

// Why a run stopped.
//   converged    the convergence test held (decrease below decreaseTol and
//                |1 - integral| below integralTol; the main fit at least
//                51 iterations after its switch to double precision, the
//                initialization run from its 12th iteration on)
//   maxIter      the iteration limit was reached
//   stalled      no trial of the line search kept the objective from
//                rising (main fit: in double precision and again from
//                steepest descent) while the convergence test did not hold

//   interrupted  the user asked to interrupt (hostInterruptPending)
enum class StopReason { converged = 0, maxIter = 1, stalled = 2, interrupted = 3 };

// One iteration of the main fit, after its line search.
//   iteration  0-based number of the iteration
//   objective  likelihood term + integral at the new point
//   decrease   objective before the step minus after it (0 when the line
//              search failed and the fit stayed)
//   lik        likelihood term sum_i w_i phi(x_i) (weights summing to 1)
//   integral   grid integral of exp(-phi)
//   K          hyperplanes
//   seconds    wall time of the iteration
struct FitProgress {
    int iteration = 0;
    double objective = 0.0, decrease = 0.0, lik = 0.0, integral = 0.0;
    int K = 0;
    double seconds = 0.0;
};

// How a run ended, written by the core before it returns.
//   stop, iterations  why it stopped, after how many iterations
//   start             0: the first start was used, 1: the kernel start
//   K, lik, integral  hyperplanes, likelihood term and grid integral at the
//                     result
//   nGrid             grid points of the integral

//   approximative     whether the approximative mode was entered
//   gridSeconds, startSeconds, iterateSeconds  wall time of the grid and
//                     sample set-up, of evaluating the starts and of the
//                     iterations
struct FitStatus {
    StopReason stop = StopReason::converged;
    int iterations = 0, start = 0, K = 0, nGrid = 0;
    double lik = 0.0, integral = 0.0;
    bool approximative = false;
    double gridSeconds = 0.0, startSeconds = 0.0, iterateSeconds = 0.0;
};

// Receives a run's events on R's thread, between parallel regions; the
// default methods ignore them. A reporter may throw (the core's owners then
// release everything on the way up); it must never longjmp.
class FitReporter {
  public:
    virtual ~FitReporter() = default;
    virtual void threads(int /*count*/) {}
    virtual void startChosen(int /*start*/) {} // as FitStatus::start
    virtual void started(int /*nGrid*/, int /*K*/) {}
    virtual void iteration(const FitProgress & /*progress*/) {}
    virtual void switchedToDouble(int /*iteration*/) {}
    virtual void approximativeMode(int /*iteration*/) {}
    virtual void finished(const FitStatus & /*status*/) {}
};

// L-BFGS pairs handed from one main fit to the next, as a re-seeding
// round starts from the last round's planes beside new ones. Pair p is
// S[p * P0 ..) and Y[p * P0 ..), P0 = K * (D + 1), packed vectors of the
// K planes of the run they come from, oldest pair first; sy[p] = s . y > 0.
// The caller's memory, read only.
//   first   the start's plane first + k is that run's plane k; every other
//           plane of the start is new, at zero curvature in every pair
//           (the initial scale acts on it alone)
struct PairHistory {
    const double *S = nullptr, *Y = nullptr, *sy = nullptr;
    int pairs = 0, K = 0, first = 0;
};

// Room for a fit's last pairs in the caller's memory: S and Y hold `slots`
// runs of `length` doubles, sy `slots` doubles. The fit writes `pairs`
// pairs of K * (D + 1) doubles there, oldest first, laid out as in
// PairHistory (first = 0), and K.
struct PairSink {
    double *S = nullptr, *Y = nullptr, *sy = nullptr;
    int slots = 0;
    std::size_t length = 0;
    int pairs = 0, K = 0;
};

// How a main fit may differ from newtonBFGSLC's.
//   earlyLists  the approximative mode (active lists) is entered at the
//               first iteration with more than earlyListsMinK hyperplanes
//               and gamma >= 100, without waiting for K to settle; a prune
//               there takes the removed hyperplanes off the lists in place
//               (a rebuild only where a list would empty). For a start
//               holding many planes that the first iterations drop, as a
//               re-seeding round's does.

//   carried     pairs of an earlier run (PairHistory) mapped onto the
//               start's planes: they fill the history's first slots and
//               give the first direction, -H g in place of -g. Pairs that
//               do not fit the start (first + K beyond its planes), or a
//               kernel start chosen over the first, leave them unused.
struct FitOptions {
    bool earlyLists = false;
    const PairHistory *carried = nullptr;
};

// The direction d = -H g of the history as it stands (layout above): CNS's
// two-loop recursion over the mUsed newest slots newest, newest - 1, ...,
// storing no pair; initial scale (s . y) / (y . y) of slot newest (1 where
// it is unusable). The same bits for every team size; allocation failures
// as in CNS.
void lbfgsDirection(const double *S, const double *Y, const double *sy, const double *rho,
                    const double *g, double *d, int mUsed, int newest, int P, int m);

// The main fit: newtonBFGSLC's arguments by value, its result in params and
// *nParams as there, the ending in status; with history, the pairs of its
// last L-BFGS history on the result's planes, as many as fit there. Run it
// inside hostGuardedCall (allocation failures throw there).
void runMainFit(const double *X, const double *weights, const double *bounds, double *params,
                const double *paramsKernel, int *nParams, int nParamsKernel, int D, int n,
                const double *facetNormals, const double *facetOffsets, int nf, double intTol,
                double decTol, double pruneTol, double gamma, int maxIter,
                FitReporter &reporter, FitStatus &status,
                const FitOptions &options = FitOptions{}, PairSink *history = nullptr);

// The initialization fit: newtonBFGSLInitC's arguments by value, params
// in/out as there. status gets stop, iterations, K, lik and integral; the
// return value is the objective at the result. Inside hostGuardedCall.
double runInitFit(const double *X, const double *weights, const double *bounds, double *params,
                  int D, int nParams, int n, const double *facetNormals,
                  const double *facetOffsets, int nf, double intTol, double decTol,
                  FitStatus &status);

} // namespace optimizer
#endif

#endif
