// Objective and gradient: the two parts of the fit's objective (the weighted
// negative log-likelihood of the sample and the midpoint-rule integral of the
// density over the grid) with their gradients and the per-hyperplane
// activity, in double precision (calcGradC) and in single precision
// (calcGradFloatC and its two wrappers).

// Model. K hyperplanes a_k.x + b_k in dimension D, sharpness gamma > 0.
// At a point x the scaled values are s_k(x) = gamma*a_k.x + gamma*b_k, formed
// as Ahat(k,0)*x_0 + Bhat(k), then + Ahat(k,d)*x_d for d = 1 .. D-1, with
// Ahat = gamma*A and Bhat = gamma*B computed once per call. With
// M = max_k s_k(x), the term of hyperplane k is kept when s_k(x) - M > -25
// (strict); e_k = exp(s_k(x) - M) for kept terms and Z = sum of the kept e_k.

//   smoothed maximum  phi(x) = (M + ln Z) / gamma
//   density           f(x)   = exp(-M / gamma) * Z^(-1 / gamma) = exp(-phi(x))
//   share             pi_k(x) = e_k / Z when kept, 0 otherwise
// dphi/dA(k,d) = pi_k(x) * x_d and dphi/dB(k) = pi_k(x).

// Packed parameter layout (also of every gradient output): P = (D + 1) * K
// doubles, the derivative with respect to component d of a_k at d*K + k and
// with respect to b_k at D*K + k.

// Unpacked normals, always double precision as the caller hands them over:
//   component-major  A[d*K + k] = component d of a_k   (calcGradC)
//   hyperplane-major A[k*D + d] = component d of a_k   (single-precision routines)
// Offsets: B[k] = b_k, K doubles, in both cases.

// Grid arrays (as built by the grid construction and ordered by the driver):
//   gridIdx    D * nGrid unsigned 16-bit fine indices, point-major: the index
//              of grid point g along d at g*D + d. The coordinate is
//              x_{g,d} = u * step[d] + origin[d] (u converted to the working
//              precision), origin[d] being the first cell midpoint and
//              step[d] the cell width along d.

//   boxStart   nBoxes + 1 ints, boxStart[0] = 0; box b owns the grid points
//              boxStart[b] .. boxStart[b+1] - 1, at least one each. Along
//              each dimension a box's fine indices lie in one run of N
//              consecutive values N*beta .. N*beta + N - 1.
//   boxGeom    3 * D doubles per box, starting at 3*b*D: the base corner c
//              (D values), the extent L (D values, >= 0) and the direction s
//              (D values, +1.0 or -1.0). Every grid point of box b, and every
//              sample assigned to it, is c_d + s_d * t_d with 0 <= t_d <= L_d.

//   sampleBox  n unsigned 16-bit box ids, one per sample, ascending; 0xFFFF
//              marks a sample in no box (these come last).
// Samples: n * D values column by column with column stride n (coordinate d
// of sample i at i + d*n), sorted by their box id; weights n values in the
// same order. Weights enter unchanged: nothing is normalised.

// Objective outputs:
//   likelihood term      sum_i w_i * phi(x_i) over the samples
//   likelihood gradient  P doubles: sum_i w_i * pi_k(x_i) * x_{i,d} at d*K + k,
//                        sum_i w_i * pi_k(x_i) at D*K + k
//   integral             V * sum_g f(x_g) over the grid points, V the cell volume
//   integral gradient    P doubles: -V * sum_g f(x_g) * pi_k(x_g) * x_{g,d} at
//                        d*K + k, -V * sum_g f(x_g) * pi_k(x_g) at D*K + k

//   activity             K doubles: sum_g pi_k(x_g) over the grid points (no V)
// The driver adds the two scalars to form the objective and the two gradient
// arrays to form its gradient.

// Threads: every routine runs at most one OpenMP parallel region per call,
// on the team the library's policy gives it (HostTeam, host.h). The points
// are split into fixed chunks whose boundaries do not depend on the team
// size, handed out one at a time; partial sums are formed per chunk and
// added in chunk order, so every output is the same bit for bit in every
// run and with every team size.

// Allocation failure: the routines raise the R error
// "Memory allocation failed in <routine>\n" on the calling thread after
// releasing their buffers (the call does not return then), so they must be
// called on R's thread with no C++ object with a destructor alive above them.
#ifndef QUIMBREL_OBJECTIVE_H
#define QUIMBREL_OBJECTIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// calcGradC: exact objective and gradient in double precision. Inputs are
// not modified; what the outputs hold on entry is not read.
//   gradLik    out  P doubles, the likelihood gradient (overwritten)
//   gradInt    out  P doubles, the integral gradient (overwritten)
//   activity   out  K doubles, the hyperplane activity (overwritten)
//   likTerm    out  the likelihood term (overwritten)
//   integral   out  the integral (overwritten)
//   X          in   n * D samples, column stride n, sorted by box id
//   w          in   n weights, same order

//   origin     in   D doubles, the grid origin
//   gridIdx    in   D * nGrid fine indices (layout above)
//   boxStart   in   nBoxes + 1 ints
//   boxGeom    in   3 * D * nBoxes doubles
//   sampleBox  in   n box ids, same order as the samples, ascending
//   nBoxes     in   number of boxes (0 allowed: no grid point then)
//   A          in   D * K doubles, component-major normals
//   B          in   K doubles, offsets
//   gamma      in   sharpness, > 0

//   V          in   cell volume
//   step       in   D doubles, the grid step
//   n          in   number of samples and the column stride of X
//   nGrid      in   number of grid points; not read (boxStart holds it)
//   D, K       in   dimension and number of hyperplanes

//   N          in   cells per box side, >= 1
// Each grid point is evaluated only over the box's candidates: the
// hyperplanes that can come within 25 of the largest scaled value somewhere
// in the box. With D <= 3 the samples assigned to a box use the same list;
// the other samples, and all samples when D > 3, are evaluated over all K.
// Either way every point keeps the terms that an evaluation over all K keeps
// (a hyperplane within rounding of the cut-off border aside, whose term is
// below exp(-25) relative to the leading one).

// With K = 0 the likelihood term is -Inf for positive weights and the
// integral +Inf.
void calcGradC(double *gradLik, double *gradInt, double *activity, double *likTerm,
               double *integral, const double *X, const double *w, const double *origin,
               const uint16_t *gridIdx, const int *boxStart, const double *boxGeom,
               const uint16_t *sampleBox, int nBoxes, const double *A, const double *B,
               double gamma, double V, const double *step, int n, int nGrid, int D, int K, int N);

// calcGradFloatC: the same five outputs in single-precision arithmetic and
// accumulation, every point over all K hyperplanes, no boxes.
//   gradLik    in/out  P doubles; the likelihood gradient is added to it
//   gradInt    in/out  P doubles; the integral gradient is added to it
//   activity   out     K doubles; overwritten with the activity
//   likTerm    in/out  the likelihood term is added to it
//   integral   in/out  the integral is added to it
//   X          in      samples in single precision, coordinate d of sample i
//                      at i + d*stride

//   w          in      weights in single precision
//   origin     in      D floats, the grid origin
//   gridIdx    in      D * nGrid fine indices
//   A          in      D * K doubles, hyperplane-major normals
//   B          in      K doubles, offsets
//   gamma, V   in      sharpness and cell volume in single precision
//   step       in      D floats, the grid step
//   stride     in      column stride of X
//   nSamples   in      samples 0 .. nSamples - 1 are evaluated

//   nGrid      in      grid points 0 .. nGrid - 1 are evaluated
//   D, K       in      dimension and number of hyperplanes
// Ahat and Bhat are the double products A*gamma, B*gamma rounded to single.
// Candidates are chosen by a running maximum: hyperplane k (in ascending
// order) joins the list when its scaled value exceeds the largest value seen
// so far minus 25, so a hyperplane that passed early stays even if the final
// maximum is more than 25 above it (it adds an exponential below exp(-25)).
void calcGradFloatC(double *gradLik, double *gradInt, double *activity, double *likTerm,
                    double *integral, const float *X, const float *w, const float *origin,
                    const uint16_t *gridIdx, const double *A, const double *B, float gamma, float V,
                    const float *step, int stride, int nSamples, int nGrid, int D, int K);

// callOptimization: the driver's single-precision objective. Same argument
// list as calcGradC without N, with single-precision samples, weights, grid
// origin, grid step, gamma and V, and hyperplane-major normals. All five
// outputs are overwritten: the scalars and both gradients are cleared, then
// calcGradFloatC runs over all n samples and nGrid grid points. boxStart,
// boxGeom (the box geometry in single precision), sampleBox and nBoxes are
// not read (they may be null).
void callOptimization(double *gradLik, double *gradInt, double *activity, double *likTerm,
                      double *integral, const float *X, const float *w, const float *origin,
                      const uint16_t *gridIdx, const int *boxStart, const float *boxGeom,
                      const uint16_t *sampleBox, int nBoxes, const double *A, const double *B,
                      float gamma, float V, const float *step, int n, int nGrid, int D, int K);

// calcGradFloatAVXCaller: the initialization run's objective (which passes
// gamma = 1), inputs first; the inputs are those of calcGradFloatC.
// Clears activity (K), gradLik and gradInt (P each) and both scalars, then
// runs calcGradFloatC over all n samples (column stride n) and nGrid grid
// points; all five outputs are overwritten.
void calcGradFloatAVXCaller(const float *X, const float *w, const float *origin, const double *A,
                            const double *B, float gamma, float V, const float *step, int n, int D,
                            int K, int nGrid, double *gradLik, double *gradInt, double *likTerm,
                            double *integral, double *activity, const uint16_t *gridIdx);

// Vector-extension variants that this build does not contain: they take no
// arguments and return at once without any effect.
void calcGradAVXC(void);
void calcGradFullAVXC(void);

// ---------------------------------------------------------------------------
// Active hyperplane lists and the approximate objective.

// Active list of a point x (preCondGradFloatC): with Ahat = (float)(A*gamma)
// and Bhat = (float)(B*gamma) (double products rounded to float) and the
// scaled values v_k(x) in float, formed as Ahat(k,0)*x_0 + Bhat(k), then
// Ahat(k,d)*x_d + v for d = 1 .. D-1, the hyperplanes k with
// v_k(x) - max_j v_j(x) > -250 (difference in float, strict), in increasing
// k. The leading hyperplane is the first k attaining the maximum; it is
// always on the list (with K >= 1).

// Points are numbered samples first, then grid entries:
//   point i        sample i (i < n), in the caller's sample order;
//   point n + e    grid entry e (e < nGrid), which describes the grid point in
//                  row entryRows[e] of the grid-point index array. Every grid
//                  point has exactly one entry. This build writes the entries
//                  in grid-point order (entryRows[e] = e) whatever the team
//                  size; consumers still go through entryRows.

// Arrays:
//   activeList  the lists of points 0, 1, ..., n + nGrid - 1 one after the
//               other; point p's list starts at counts[0] + ... + counts[p-1]
//   counts      n + nGrid ints, the length of each point's list
//   lead        n + nGrid ints, the leading hyperplane of each point
//   entryRows   nGrid ints, see above

//   offsets     n + nGrid + 1 ints, offsets[0] = 0 and
//               offsets[p + 1] = offsets[p] + counts[p] (cumsum of counts);
//               point p's list is activeList[offsets[p] .. offsets[p+1] - 1]
// The total length is an int: a call whose lists would hold more than
// INT_MAX entries fails like an allocation.

// preCondGradFloatC: builds the active lists of all n samples and all nGrid
// grid points in single precision.
//   activeList  in/out  *activeList is null or the list of the previous call;
//                       it is freed and replaced by a new malloc'd list
//   totalHolder in/out  *totalHolder is null or the holder of the previous
//                       call; it is freed and replaced by a malloc'd int that
//                       holds the total length of the new list
//   counts      out     n + nGrid ints
//   lead        out     n + nGrid ints

//   entryRows   out     nGrid ints
//   X           in      n * D floats, column stride n
//   origin      in      D floats, the grid origin
//   gridIdx     in      D * nGrid fine indices (layout above), read unsigned;
//                       grid point g has coordinates
//                       (float)u_{g,d} * step[d] + origin[d]
//   boxStart    in      nBoxes + 1 ints
//   boxGeom     in      3 * D * nBoxes floats, the box geometry in float
//   nBoxes      in      number of boxes

//   A           in      D * K doubles, component-major normals
//   B           in      K doubles, offsets
//   gamma       in      the scale of the hyperplane values
//   V           in      not read
//   step        in      D floats, the grid step
//   n, nGrid    in      numbers of samples and grid points
//   D, K        in      dimension (>= 1) and number of hyperplanes

//   N           in      cells per box side, >= 1
// The caller owns the two new buffers and frees them (free) after the last
// use. Each box first drops the hyperplanes that stay more than 250 below
// its leading one everywhere in the span of its grid points (up to float
// rounding), then tests the rest at each grid point.
// On allocation failure everything is freed, *activeList and *totalHolder
// are left null and the R error "Memory allocation failed in
// preCondGradFloatC\n" is raised.
void preCondGradFloatC(int **activeList, int **totalHolder, int *counts, int *lead, int *entryRows,
                       const float *X, const float *origin, const int16_t *gridIdx,
                       const int *boxStart, const float *boxGeom, int nBoxes, const double *A,
                       const double *B, float gamma, float V, const float *step, int n, int nGrid,
                       int D, int K, int N);

// callPreConditioner: preCondGradFloatC with one more argument in 13th
// position, which is not read; the others are forwarded unchanged.
void callPreConditioner(int **activeList, int **totalHolder, int *counts, int *lead, int *entryRows,
                        const float *X, const float *origin, const int16_t *gridIdx,
                        const int *boxStart, const float *boxGeom, int nBoxes, const double *A,
                        const void *ignored, const double *B, float gamma, float V,
                        const float *step, int n, int nGrid, int D, int K, int N);

// Vector-extension variant of preCondGradFloatC that this build does not
// contain: no arguments, no effect.
void preCondGradAVXC(void);

// calcGradFastC: the objective as calcGradC defines it, but every point is
// evaluated over the hyperplanes on its active list only (in list order,
// with the cut-off of 25 after the maximum over the list), in double
// precision. A hyperplane missing from a point's list contributes nothing
// there. All four outputs are overwritten.
//   offsets     in   n + nGrid + 1 ints (layout above)
//   activeList  in   the lists; each holds at most K distinct indices < K
//   lead        in   not read
//   entryRows   in   nGrid ints

//   grad        out  P doubles, likelihood gradient + integral gradient
//   activity    out  K doubles, the hyperplane activity
//   likTerm     out  the likelihood term
//   integral    out  the integral
//   X, w        in   n * D samples (column stride n) and n weights, in the
//                    order the lists were built for
//   origin      in   D doubles, the grid origin
//   gridIdx     in   D * nGrid fine indices
//   A           in   D * K doubles, component-major normals

//   B           in   K doubles, offsets
//   gamma, V    in   sharpness (> 0) and cell volume
//   step        in   D doubles, the grid step
//   n, nGrid    in   numbers of samples and grid entries
//   D, K        in   dimension (>= 1) and number of hyperplanes
// A point with an empty list gives -Inf (sample, positive weight) or +Inf
// (grid point).
void calcGradFastC(const int *offsets, const int *activeList, const int *lead, const int *entryRows,
                   double *grad, double *activity, double *likTerm, double *integral,
                   const double *X, const double *w, const double *origin, const uint16_t *gridIdx,
                   const double *A, const double *B, double gamma, double V, const double *step,
                   int n, int nGrid, int D, int K);

// calcGradFastFloatC: calcGradFastC in single-precision arithmetic and
// accumulation (the scaled parameters are the double products rounded to
// float; results are converted to double when merged into the outputs), with
// single-precision X, w, origin, gamma, V and step and hyperplane-major
// normals (A[k*D + d], double). At samples the terms are selected by a
// running maximum in list order: an entry is kept when its value minus the
// largest value so far exceeds -25, so the list order decides which tiny
// terms stay. At grid points the cut-off follows the maximum over the list.
// All four outputs are overwritten.
void calcGradFastFloatC(const int *offsets, const int *activeList, const int *lead,
                        const int *entryRows, double *grad, double *activity, double *likTerm,
                        double *integral, const float *X, const float *w, const float *origin,
                        const uint16_t *gridIdx, const double *A, const double *B, float gamma,
                        float V, const float *step, int n, int nGrid, int D, int K);

// smoothMaxAtPoints: phi(x) of the model above (double precision, the same
// scaled values, cut-off and sums as calcGradC) at n points, over all K
// hyperplanes. Points are independent, so the result does not depend on the
// team size.
//   X       in   n * D points, column by column (i + d * n)
//   params  in   K * (D + 1) doubles, packed: A component-major, then B

//   phi     out  n doubles
// NaN or infinite planes give NaN or infinite values. Scratch of
// 3 * K values per thread; returns false (phi untouched) when it cannot be
// allocated.
bool smoothMaxAtPoints(const double *X, int n, int D, const double *params, int K, double gamma,
                       double *phi);

// smoothMaxTerms: smoothMaxAtPoints with, where `sole` is not null, which
// plane alone makes up phi at each point: sole[i] = k + 1 when the cut-off
// keeps only plane k's term (phi(x_i) is then that plane's value), else 0.
// Either output may be null.
bool smoothMaxTerms(const double *X, int n, int D, const double *params, int K, double gamma,
                    double *phi, int *sole);

#ifdef __cplusplus
}

#include <cstddef>

// Helpers shared by the objective sources; not part of the library's
// interface.
namespace objective_internal {

// The smoothed maximum's cut-off: at a point, the term of a hyperplane whose
// scaled value lies 25 or more below the largest one is dropped. Its
// exponential would be below exp(-25) ~ 1.4e-11 of the leading term, under
// the rounding of a single-precision sum, so dropping it changes phi by less
// than a float's last bit while it saves one exponential per hyperplane.
// The active lists reach ten times as far (-250), so that a list built at one
// parameter vector still holds every term that passes this cut-off after the
// optimizer has moved on. R/fit.R's smooth_max carries its own copy of 25.
constexpr double kCutoff = 25.0;
constexpr double kActiveReach = 10.0 * kCutoff;

// calloc of count elements of the given size (at least one element, so that
// null always means failure).
void *zeroedBlock(std::size_t count, std::size_t size);

// Call from every thread of a parallel region after allocating its private
// buffers (mine = success). Sets *flag when this thread failed and returns,
// identically on every thread, whether the whole team succeeded, so that all
// threads or none enter the worksharing loop. Contains a barrier.
bool teamAllocated(bool mine, int *flag);

// Fixed chunks of a loop over `count` items: chunk c covers
// begin(c) .. end(c) - 1. The boundaries depend on count and the minimum
// chunk size only, never on the team size, and every parallel sum is formed
// per chunk and then added in chunk order, so a result is the same bit for
// bit in every run and with every thread count. There is always at least one
// chunk (empty when count = 0). Up to kMaxChunks chunks: enough that
// threads handed chunks one at a time share the work evenly and that a
// thread the system deschedules holds back little of it, few enough that
// the per-chunk partial gradients stay small next to the work.
constexpr int kMaxChunks = 64;
struct Chunks {
    int count, size, number;
    int begin(int c) const {
        return c * size < count ? c * size : count;
    }
    int end(int c) const {
        return (c + 1) * size < count ? (c + 1) * size : count;
    }
};
Chunks fixedChunks(int count, int minSize);

// Adds slots 1 .. number - 1 of `width` values each (slot c at c * width)
// into slot 0, entry by entry in slot order. Call from every thread of a
// region (it is a worksharing loop with its closing barrier) or outside one.
void foldSlots(double *slots, int number, std::size_t width);
void foldSlots(float *slots, int number, std::size_t width);

} // namespace objective_internal
#endif

#endif
