// Host binding: how R reaches the library and how the library reaches R.
//
// R loads the shared library `quimbrel` and calls R_init_quimbrel, which
// registers the six `.C` routines below and turns off every other way in:
// dynamic symbol lookup is disabled and the routines can be called only
// through R's registered-symbol objects (in the package: `C_<name>`), never
// by a name given as a character string.

// The `.C` argument convention, shared by every registered routine:
//   - each argument points to the first element of an R vector: 32-bit
//     signed integers (int) or IEEE 754 doubles; there are no other types;
//   - a scalar is a vector of length 1, read as its first element;
//   - matrices arrive column by column: element (i, j) of an r x c matrix
//     stands at i + j * r;
//   - no lengths travel with the pointers and nothing is checked: the R
//     functions of the package validate every argument before the call;
//   - results are written into the caller's vectors; routines return void.

// Registered routines (name, number of arguments):
//   calcExactIntegralC 10   exact integral over a triangulation (integral.h)
//   calcKernelDens      6   kernel density at the sample points (kernel.h)
//   newtonBFGSLC       18   the log-concave fit (optimizer.h)
//   newtonBFGSLInitC   13   the initialization fit (optimizer.h)
//   printAVXInfo        0   build capabilities (below)
//   recalcParamsC       7   hyperplanes from vertex heights (integral.h)
// and the `.Call` entries hostSetThreadCap and hostSetTeamCycleCall (1
// argument each, below).

// The package's own .Call entry points, which return R values, are declared
// below and in the headers of their subsystems.

// Console output goes through Rprintf and errors through Rf_error, both only
// on the thread that R called the routine on, never inside a parallel
// region. Rf_error does not return (it longjmps back into R), so no C++
// object with a destructor may be alive in any library frame when it runs.
// Routines that keep owners (RAII) run their body through hostGuardedCall
// (below): inside it the library's errors are C++ exceptions that unwind
// every owner, and the R error is raised only after the body has returned.
#ifndef QUIMBREL_HOST_H
#define QUIMBREL_HOST_H

#include <R_ext/Rdynload.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the routine table, then disables dynamic lookup and forces the
// use of registered symbols.
void R_init_quimbrel(DllInfo *dll);

// Prints the build's two capability lines:
//   "No vector extensions activated. (no AVX)\n"
//   "Parallel computing activated (OMP).\n"
void printAVXInfo(void);

// Raises the R error "Memory allocation failed in <routine>\n". Call it only
// on R's thread, after freeing every buffer the caller still holds (owners
// with destructors are fine inside a guarded call). It does not return:
// inside hostGuardedCall it throws, elsewhere it calls Rf_error.
[[noreturn]] void hostAllocFailed(const char *routine);

// Raises the R error with the given text (printed as it is), like
// hostAllocFailed.
[[noreturn]] void hostFail(const char *message);

// calloc and realloc for the routines that report a failure through the two
// functions above. hostFailAllocationsAfter(k) (native tests only; R never
// calls it) makes the (k+1)-th call from then on fail, and every call after
// it until hostFailAllocationsAfter(-1); a failed hostRealloc leaves the
// block as it was.
void *hostCalloc(size_t count, size_t size);
void *hostRealloc(void *block, size_t size);
void hostFailAllocationsAfter(long calls);

// Whether the user has asked to interrupt (Ctrl-C) since R last looked.
// Never jumps: R's interrupt check runs inside R_ToplevelExec, so a long
// routine can poll this between its steps, release what it holds and
// return. Call it only on R's thread, outside any parallel region.
bool hostInterruptPending(void);

// Threads (team_policy.cpp). The library-wide cap on the team of every
// parallel region: 0 means none (the default policy), k > 0 at most k
// threads. R sets it through the `.Call` entry hostSetThreadCap, which
// returns the cap it replaces (an R integer), so that the fitting functions
// can put it back on exit whatever way they leave.
// (SEXP as Rinternals.h declares it, without its macros.)
typedef struct SEXPREC *SEXP;
SEXP hostSetThreadCap(SEXP cap);
// The `.Call` form of hostSetTeamCycle (below); returns the previous k.
SEXP hostSetTeamCycleCall(SEXP k);

// quimbrel_fit(x, weights, bounds, start, kernel, facet_normals,
// facet_offsets, tolerances = c(integral, decrease, prune), gamma, max_iter,
// verbose, progress, early_lists, history): newtonBFGSLC's fit of the n x
// D matrix x; kernel of length 0 is none; progress NULL or an R function
// given one record (a list whose `event` is "start", "iteration", "double"
// or "approximative"); early_lists an integer, non-zero to enter the
// approximative mode early (optimizer::FitOptions); history NULL or
// list(S, Y, sy, K, first), L-BFGS pairs carried into the fit.

// Returns list(planes (K x (D + 1)), heights (-phi at x), iterations,
// status ("converged", "max_iter", "stalled", "interrupted"), start
// ("first", "kernel"), lik, integral, grid_points, approximative, timings,
// history: list(S, Y, sy, K) of its last pairs, NULL where history was).
SEXP quimbrel_fit(SEXP x, SEXP weights, SEXP bounds, SEXP start, SEXP kernel, SEXP facetNormals,
                  SEXP facetOffsets, SEXP tolerances, SEXP gamma, SEXP maxIter, SEXP verbose,
                  SEXP progress, SEXP earlyLists, SEXP history);

// quimbrel_init_fit(x, weights, bounds, start, facet_normals, facet_offsets,
// tolerances = c(integral, decrease)): newtonBFGSLInitC's fit; returns
// list(params, objective, iterations, status).
SEXP quimbrel_init_fit(SEXP x, SEXP weights, SEXP bounds, SEXP start, SEXP facetNormals,
                       SEXP facetOffsets, SEXP tolerances);

// quimbrel_smooth_max(z, planes, gamma): phi at the rows of the n x D double
// matrix z for the K x (D + 1) matrix of planes (rows (a_k, b_k)), as the
// objective computes it (smoothMaxAtPoints, objective.h); -Inf for K = 0.
SEXP quimbrel_smooth_max(SEXP z, SEXP planes, SEXP gamma);

// quimbrel_smooth_max_terms(z, planes, gamma): for the same arguments,
// list(phi, sole) from one pass: phi as above, and sole[i] = k (1-based)
// where the cut-off keeps only plane k's term, so phi there is that
// plane's value, else 0 (smoothMaxTerms); 0 for K = 0.
SEXP quimbrel_smooth_max_terms(SEXP z, SEXP planes, SEXP gamma);

// quimbrel_locate_points(q, u, simplices): for the query rows of q, the
// vertices u (double matrices of D columns) and the 1-based integer
// simplices (S x (D + 1)), list(simplex (NA where none), lambda, margin)
// of locatePoints (locate.h).
SEXP quimbrel_locate_points(SEXP q, SEXP u, SEXP simplices);

// quimbrel_edge_inverses(x, simplices): list(det, inverse) of edgeInverses
// (inverse an S x D^2 matrix); quimbrel_simplex_volumes(x, simplices): the
// volumes of simplexVolumes (locate.h).
SEXP quimbrel_edge_inverses(SEXP x, SEXP simplices);
SEXP quimbrel_simplex_volumes(SEXP x, SEXP simplices);

// quimbrel_facet_reach(u, normals, offsets): facetReach's largest
// normal . u + offset per facet over the rows of u (locate.h).
SEXP quimbrel_facet_reach(SEXP u, SEXP normals, SEXP offsets);

// quimbrel_merge_equal_rows(x, weights): list(first, weights, group) of
// mergeEqualRows (first and weights of length G); quimbrel_directional_
// extremes(u, directions): the rows of directionalExtremes;
// quimbrel_hull_may_hold(u, normals, offsets, slack): hullMayHold's keep as
// a logical vector (locate.h).
SEXP quimbrel_merge_equal_rows(SEXP x, SEXP weights);
SEXP quimbrel_directional_extremes(SEXP u, SEXP directions);
SEXP quimbrel_hull_may_hold(SEXP u, SEXP normals, SEXP offsets, SEXP slack);

// quimbrel_exp_dd_parts(y): for the S x m double matrix y (m <= 64),
// list(top, log_dd) of expDividedDifferenceParts (integral.h).
SEXP quimbrel_exp_dd_parts(SEXP y);

// quimbrel_exp_moments(a, b, which): for double vectors a, b of length n,
// the n x length(which) matrix of J_pq(a_i, b_i) = int_0^1 (1 - r)^p r^q
// exp((1 - r) a_i + r b_i) dr, one column per entry of the integer vector
// which (0 = J00, 1 = J10, 2 = J01, 3 = J20, 4 = J11, 5 = J02): divided
// differences of exp with repeated nodes (expDividedDifference).
SEXP quimbrel_exp_moments(SEXP a, SEXP b, SEXP which);

#ifdef __cplusplus
}

// list(names[0] = values[0], ...) of `count` values for a .Call adapter's
// result; the values stay protected as the caller left them.
SEXP hostNamedList(const char *const *names, const SEXP *values, int count);

// The cap set by hostSetThreadCap or ThreadCapScope (0: none).
int hostThreadCap();

// Sets the cap for the lifetime of the object and restores the previous one
// on destruction: for native entry points that take a thread count.
class ThreadCapScope {
  public:
    explicit ThreadCapScope(int cap);
    ~ThreadCapScope();
    ThreadCapScope(const ThreadCapScope &) = delete;
    ThreadCapScope &operator=(const ThreadCapScope &) = delete;

  private:
    int previous_;
};

// The most threads a region may use now: OpenMP's maximum (OMP_NUM_THREADS
// or the cores), within the cap and the room other programs leave
// (team_policy::teamRoom), and 1 in a forked child (libgomp's pool does not
// survive fork(): the child must never touch the parent's team).
int hostMaxTeam();

// As hostMaxTeam, but within the cores other programs leave free, without
// the share of busy cores that hostMaxTeam keeps open to the policy's
// timing: for work that nothing times, such as hulls built ahead on the
// chance that they are needed, which pay only on idle cores.
int hostFreeTeam();

// The team-size policy, one for every parallel region of the library. A
// region asks with the work it is about to do (about one unit per
// multiply-add) and runs on team.threads threads:
//     const HostTeam team(kRegionKernel, work);
//     #pragma omp parallel num_threads(team.threads) if (team.threads > 1)
// Team sizes never change a result: every region sums fixed chunks in order.

// Small work (kHostTeamMinWork, kHostTeamMinSeconds) runs alone, as a team's
// workers spin on after it; regions on blocking threads (hostRunChunks)
// take kHostPoolMinSeconds instead. Otherwise each region times the candidate sizes
// (1, 2, 4, 6, 8, 12, ... up to hostMaxTeam()), runs on the cheapest and
// retries its neighbours rarely (about 5 % of the time), so it follows the
// load; a new region starts from the size the others found best. With
// OMP_DYNAMIC true the runtime sizes the team. Coarse batches between serial
// work (the steps' hulls) run on blocking threads instead (hostRunItems).
enum HostRegion {
    kRegionExactObjective,
    kRegionFloatObjective,
    kRegionFastObjective,
    kRegionFastFloatObjective,
    kRegionActiveLists,
    kRegionDirection,
    kRegionKernel,
    kRegionSimplices,
    kRegionPlanes,
    kRegionSmoothMax,
    kRegionLocate,
    kRegionDividedDifferences,
    kRegionMassTerms,
    kRegionMassDerivatives,
    kRegionSample,
    kRegionSmoothBuild,
    kRegionSmoothDensity,
    kRegionMarginal,
    kRegionMoments,
    kHostRegions
};
constexpr double kHostTeamMinWork = 2.0e5;
constexpr double kHostTeamMinSeconds = 4.0e-3;
// The same bound for regions on blocking threads (hostRunChunks), which
// cost only the threads' wake-up.
constexpr double kHostPoolMinSeconds = 2.0e-4;

class HostTeam {
    bool timed_ = false; // set by choose(), before threads

  public:
    HostTeam(HostRegion region, double work);
    ~HostTeam(); // records the time when the team was timed
    HostTeam(const HostTeam &) = delete;
    HostTeam &operator=(const HostTeam &) = delete;
    const int threads;

  private:
    static int choose(HostRegion region, double work, bool *timed);
    const HostRegion region_;
    const double work_;
    double started_;
};

// Runs item(k) for k = 0 .. count - 1 on `threads` threads (at most count)
// that block, never spin, when their work is done: the calling thread and
// the library's own pool, started when first needed and kept until the
// library is unloaded. For items run now and then between serial work (a
// hull each, a chunk of the steps' masses), where an OpenMP team's workers
// would spin on for some 13 ms after the region (bench/RESULTS.md). Items
// are handed out one at a time in index order; item(k) must write only
// item k's results and must not throw. Where a thread cannot be started its
// items go to the others. Call it on R's thread.
void hostRunItems(int threads, int count, void (*item)(void *context, int k), void *context);
template <class Item> void hostRunItems(int threads, int count, Item &&item) {
    hostRunItems(
        threads, count, [](void *c, int k) { (*static_cast<Item *>(c))(k); },
        static_cast<void *>(&item));
}

// Runs body(first, last) over the ranges that split 0 .. count - 1 into
// about four per thread (at least `least` long), on hostRunItems' blocking
// threads: for regions between serial work whose items each write only
// their own results (the steps' masses), where a team would spin on.
template <class Body> void hostRunChunks(int threads, int count, int least, Body &&body) {
    if (threads <= 1 || count <= least) {
        body(0, count);
        return;
    }
    int chunk = (count + 4 * threads - 1) / (4 * threads);
    chunk = chunk < least ? least : chunk;
    hostRunItems(threads, (count + chunk - 1) / chunk, [&](int k) {
        const int first = k * chunk;
        body(first, count - first < chunk ? count : first + chunk);
    });
}

// Test setting (R: quimbrel:::set_team_cycle(k)): for k > 1 the regions
// that would be timed (work of at least kHostTeamMinWork) run on teams of
// 1, 2, ..., k threads in turn, whatever hostMaxTeam() says, so that tests
// see a fit under changing team sizes; k < 0 runs them on exactly -k
// threads (for benchmarks of fixed team sizes); 0 turns it off.
void hostSetTeamCycle(int k);

// The policy's pure parts, for its tests.
namespace team_policy {
constexpr int kMaxCandidates = 24;
// The ladder sizes at least 20 % below most, then most itself, ascending;
// returns their number (at least 1).
int candidates(int most, int *out);
// What one region has learned: cost[t] seconds per unit of work with a team
// of t threads (< 0: never timed; t <= kMaxTeam).
constexpr int kMaxTeam = 256;
struct Record {
    double cost[kMaxTeam + 1];
    int sinceTry = 0, tryAfter = 4;
    int lastTried = 0;   // the team size of the last try, 0: none
    bool trying = false; // the running team is a try
    Record();
};
// The team size for the next run: the cheapest timed candidate, or, while
// untried, the candidate nearest to hint from below (where that is above
// the cheapest) and then the neighbours of the cheapest in the ladder, or
// (every tryAfter runs) a timed neighbour again; with nothing timed the
// candidate nearest to hint from below.
int choose(Record &r, const int *cands, int count, int hint);
// Records a run of `threads` that cost `cost` per unit of work.
void record(Record &r, const int *cands, int count, int threads, double cost);
// Seconds one thread would take for `work`: the least of its own cost and
// t times the cost of any team of t; -1 with nothing timed.
double serialSeconds(const Record &r, double work);
// Cores free for this process: cores minus runnable threads of other
// processes, at least 1.
int freeCores(int cores, int runnable, int ownRunnable);
// The largest team the machine leaves room for: the free cores, but at
// least a 1 / kLeastShareOf share of all cores. Where other programs keep every
// core busy the scheduler shares the cores among all runnable threads, so
// a team of t still gets about t shares, and the timing decides whether
// they pay (bench/RESULTS.md, "Threads under load").
constexpr int kLeastShareOf = 2;
int teamRoom(int cores, int free);
} // namespace team_policy

// What an error inside a guarded call carries up to its boundary.
struct HostFailure {
    char message[160];
};

// Whether the library's errors currently throw HostFailure (inside
// hostGuardedCall) instead of calling Rf_error.
void hostEnterGuard();
void hostLeaveGuard();
// Rf_error("%s", message), on R's thread.
[[noreturn]] void hostRaise(const char *message);

// Runs body() so that every error raised inside it (hostAllocFailed,
// hostFail) unwinds body's frames, whose owners release what they hold;
// only then, with nothing held, the R error is raised. Use it at the
// extern "C" boundary of a registered routine.
template <class Body> void hostGuardedCall(const char *routine, Body &&body) {
    HostFailure failure{};
    bool failed = false;
    hostEnterGuard();
    try {
        body();
    } catch (const HostFailure &f) {
        failure = f;
        failed = true;
    } catch (...) {
        // std::bad_alloc from a container, or anything unforeseen.
        const char *prefix = "Memory allocation failed in ";
        int k = 0;
        for (const char *c = prefix; *c && k < 150; ++c)
            failure.message[k++] = *c;
        for (const char *c = routine; *c && k < 158; ++c)
            failure.message[k++] = *c;
        failure.message[k++] = '\n';
        failure.message[k] = '\0';
        failed = true;
    }
    hostLeaveGuard();
    if (failed)
        hostRaise(failure.message);
}
#endif

#endif
