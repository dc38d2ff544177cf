#include "optimizer.h"
#include "grid.h"
#include "host.h"
#include "approx_schedule.h"
#include "buffers.h"
#include "fit_grid.h"
#include "lbfgs_steps.h"
#include "objective.h"
#include "pruning.h"

#include <R_ext/Print.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef _OPENMP
#include <omp.h>
#endif

// The main fit. All state lives in plain structs of malloc'd buffers (no
// destructors), because pruning can end the call through Rf_error.
namespace {

template <class T> T *alloc(std::size_t count) {
    return buffers::zeroed<T>(count, "newtonBFGSLC");
}

struct FitGrid {
    int M, N;
    double *midpoints;
    double V;
    int16_t *gridIdxSigned; // D * nGrid fine indices, as the grid builder hands them out
    const uint16_t *gridIdx; // the same non-negative indices, as the objectives read them
    uint16_t *sampleBox; // n box ids; rewritten in sorted order
    int *boxStart;       // nBoxes + 1
    double *boxGeom;     // 3 * D * nBoxes
    int nGrid, nBoxes;
};

// The sample in box order, in both precisions, with the grid's origin and
// step and the float copy of the box geometry.
struct FitData {
    int n, D;
    double *X, *w, *origin, *step;
    float *Xf, *wf, *originF, *stepF, *boxGeomF;
    double gamma;
};

// Buffers of one objective evaluation, reused for every trial.
struct Evaluation {
    double *gradLik, *gradInt, *activity;
    double *normals, *offsets;
    double lik, integral;
};

int maxThreads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// Orders the sample by box id (points outside every box, id 0xFFFF, last)
// so that the points of each box form one contiguous run.
void sortSampleByBox(const double *X, const double *weights, FitGrid &grid, FitData &data) {
    const int n = data.n, D = data.D;
    int *records = alloc<int>(2 * static_cast<std::size_t>(n)); // (index, key)
    for (int i = 0; i < n; ++i) {
        records[2 * i] = i;
        records[2 * i + 1] = grid.sampleBox[i];
    }
    std::qsort(records, n, 2 * sizeof(int), compare);
    for (int p = 0; p < n; ++p) {
        const int r = records[2 * p];
        for (int c = 0; c < D; ++c)
            data.X[p + static_cast<std::size_t>(c) * n] = X[r + static_cast<std::size_t>(c) * n];
        data.w[p] = weights[r];
        grid.sampleBox[p] = static_cast<uint16_t>(records[2 * p + 1]);
    }
    std::free(records);
}

void makeFloatCopies(const FitGrid &grid, const double *bounds, FitData &data) {
    const int n = data.n, D = data.D;
    fitgrid::originAndStep(grid.midpoints, bounds, grid.M, grid.N, D, data.origin, data.step);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * D; ++k)
        data.Xf[k] = static_cast<float>(data.X[k]);
    for (int i = 0; i < n; ++i)
        data.wf[i] = static_cast<float>(data.w[i]);
    for (std::size_t k = 0; k < 3 * static_cast<std::size_t>(D) * grid.nBoxes; ++k)
        data.boxGeomF[k] = static_cast<float>(grid.boxGeom[k]);
    for (int c = 0; c < D; ++c) {
        data.originF[c] = static_cast<float>(data.origin[c]);
        data.stepF[c] = static_cast<float>(data.step[c]);
    }
}

// Evaluates the exact objective at theta in the given precision, writes the
// combined gradient into g and returns likelihood term + integral.
double evaluateExact(const FitGrid &grid, const FitData &data, Evaluation &ev,
                     const double *theta, int K, bool doubleMode, double *g) {
    const int D = data.D, P = K * (D + 1);
    if (doubleMode) {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 0);
        calcGradC(ev.gradLik, ev.gradInt, ev.activity, &ev.lik, &ev.integral, data.X, data.w,
                  data.origin, grid.gridIdx, grid.boxStart, grid.boxGeom, grid.sampleBox,
                  grid.nBoxes, ev.normals, ev.offsets, data.gamma, grid.V, data.step, data.n,
                  grid.nGrid, D, K, grid.N);
    } else {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 1);
        callOptimization(ev.gradLik, ev.gradInt, ev.activity, &ev.lik, &ev.integral, data.Xf,
                         data.wf, data.originF, grid.gridIdx, grid.boxStart, data.boxGeomF,
                         grid.sampleBox, grid.nBoxes, ev.normals, ev.offsets,
                         static_cast<float>(data.gamma), static_cast<float>(grid.V),
                         data.stepF, data.n, grid.nGrid, D, K);
    }
    for (int k = 0; k < P; ++k)
        g[k] = ev.gradLik[k] + ev.gradInt[k];
    return ev.lik + ev.integral;
}

Evaluation allocEvaluation(int K, int D) {
    const std::size_t P = static_cast<std::size_t>(K) * (D + 1);
    Evaluation ev;
    ev.gradLik = alloc<double>(P);
    ev.gradInt = alloc<double>(P);
    ev.activity = alloc<double>(K);
    ev.normals = alloc<double>(static_cast<std::size_t>(K) * D);
    ev.offsets = alloc<double>(K);
    ev.lik = ev.integral = 0.0;
    return ev;
}

void freeEvaluation(Evaluation &ev) {
    std::free(ev.gradLik);
    std::free(ev.gradInt);
    std::free(ev.activity);
    std::free(ev.normals);
    std::free(ev.offsets);
}

// The chosen start: its vector, length and evaluation (objective buffers).
struct Start {
    double *x, *g;
    int K;
    Evaluation ev;
};

Start evaluateStart(const FitGrid &grid, const FitData &data, const double *theta, int K) {
    const std::size_t P = static_cast<std::size_t>(K) * (data.D + 1);
    Start s;
    s.K = K;
    s.x = alloc<double>(P);
    s.g = alloc<double>(P);
    std::memcpy(s.x, theta, sizeof(double) * P);
    s.ev = allocEvaluation(K, data.D);
    evaluateExact(grid, data, s.ev, s.x, K, false, s.g);
    return s;
}

void freeStart(Start &s) {
    std::free(s.x);
    std::free(s.g);
    freeEvaluation(s.ev);
}

// Evaluates both starts in single precision and keeps the lower objective.
// A tie goes to the kernel start; a NaN objective loses to a number, so a
// failed start never replaces one that evaluates.
Start chooseStart(const FitGrid &grid, const FitData &data, const double *params,
                  const double *paramsKernel, int *nParams, int nParamsKernel, int verbose) {
    const int D = data.D;
    Start first = evaluateStart(grid, data, params, *nParams / (D + 1));
    if (nParamsKernel <= 0)
        return first;
    Start kernel = evaluateStart(grid, data, paramsKernel, nParamsKernel / (D + 1));
    const double F1 = first.ev.lik + first.ev.integral;
    const double F2 = kernel.ev.lik + kernel.ev.integral;
    if (F2 > F1 || (std::isnan(F2) && !std::isnan(F1))) {
        if (verbose > 1)
            Rprintf("Choose log-concave density with gamma = 1 for initialization\n");
        freeStart(kernel);
        return first;
    }
    if (verbose > 1)
        Rprintf("Choose kernel density for initialization\n");
    freeStart(first);
    *nParams = nParamsKernel;
    return kernel;
}

int historyLength(int K) {
    if (K > 199)
        return 40;
    return K / 5 > 1 ? K / 5 : 1;
}

// Approximative mode: per-point active hyperplane lists, rebuilt on entry,
// after a prune and on a refresh schedule whose interval adapts to how well
// the approximate gradient matches the exact one.
struct ApproxState {
    bool on;
    int interval;  // iterations between scheduled rebuilds
    int countdown; // counted down every iteration; a rebuild is due below 0
    int *counts, *lead, *entryRows, *offsets;
    int *activeList, *totalHolder; // replaced by every rebuild
};

ApproxState approxOff() {
    return {false, approx::kRefreshStart, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Rebuilds the active lists at the packed vector z, always in single
// precision, and their offsets.
void rebuildActiveLists(const FitGrid &grid, const FitData &data, Evaluation &ev, ApproxState &ap,
                        const double *z, int K) {
    const int D = data.D;
    unzipParams(z, ev.normals, ev.offsets, D, K, 0);
    preCondGradFloatC(&ap.activeList, &ap.totalHolder, ap.counts, ap.lead, ap.entryRows, data.Xf,
                      data.originF, grid.gridIdxSigned, grid.boxStart, data.boxGeomF, grid.nBoxes,
                      ev.normals, ev.offsets, static_cast<float>(data.gamma),
                      static_cast<float>(grid.V), data.stepF, data.n, grid.nGrid, D, K, grid.N);
    cumsum(ap.offsets, ap.counts, data.n + grid.nGrid);
}

void enterApproxMode(const FitGrid &grid, const FitData &data, Evaluation &ev, ApproxState &ap,
                     const double *x, int K, int verbose) {
    if (verbose > 1)
        Rprintf("Switch to approximative mode\n");
    const std::size_t points = static_cast<std::size_t>(data.n) + grid.nGrid;
    ap.counts = alloc<int>(points);
    ap.lead = alloc<int>(points);
    ap.entryRows = alloc<int>(grid.nGrid);
    ap.offsets = alloc<int>(points + 1);
    rebuildActiveLists(grid, data, ev, ap, x, K);
    ap.on = true;
    ap.countdown = ap.interval;
}

void freeApprox(ApproxState &ap) {
    std::free(ap.counts);
    std::free(ap.lead);
    std::free(ap.entryRows);
    std::free(ap.offsets);
    std::free(ap.activeList);
    std::free(ap.totalHolder);
}

// The approximate objective over the active lists at theta, in the given
// precision; writes the combined gradient into g.
double evaluateApprox(const FitGrid &grid, const FitData &data, Evaluation &ev,
                      const ApproxState &ap, const double *theta, int K, bool doubleMode,
                      double *g) {
    const int D = data.D;
    if (doubleMode) {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 0);
        calcGradFastC(ap.offsets, ap.activeList, ap.lead, ap.entryRows, g, ev.activity, &ev.lik,
                      &ev.integral, data.X, data.w, data.origin, grid.gridIdx, ev.normals,
                      ev.offsets, data.gamma, grid.V, data.step, data.n, grid.nGrid, D, K);
    } else {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 1);
        calcGradFastFloatC(ap.offsets, ap.activeList, ap.lead, ap.entryRows, g, ev.activity,
                           &ev.lik, &ev.integral, data.Xf, data.wf, data.originF, grid.gridIdx,
                           ev.normals, ev.offsets, static_cast<float>(data.gamma),
                           static_cast<float>(grid.V), data.stepF, data.n, grid.nGrid, D, K);
    }
    return ev.lik + ev.integral;
}

void printProgress(int i, double F, double decrease, const FitData &data, const Evaluation &ev,
                   int K, int nGrid, double seconds) {
    const double q = static_cast<double>((data.n + nGrid) / 1000);
    Rprintf("%d: Objective: %.4f, Step: %.2e \t (Log-Like: %.2f, Integral: %.5f, # hyperplanes: "
            "%d) \t Nodes per ms: %.2e \n",
            i, F, decrease, static_cast<double>(data.n) * (-ev.lik), ev.integral, K,
            K * q / seconds);
}

} // namespace

extern "C" void newtonBFGSLC(const double *X, const double *weights, const double *bounds,
                             double *params, const double *paramsKernel, int *nParams,
                             const int *nParamsKernel, const int *dim, const int *nPtr,
                             const double *facetNormals, const double *facetOffsets,
                             const int *nFacets, const double *integralTol,
                             const double *decreaseTol, const double *pruneTolPtr,
                             const int *verbosePtr, const double *gammaPtr, const int *maxIterPtr) {
    const int D = *dim, n = *nPtr, nf = *nFacets, verbose = *verbosePtr, maxIter = *maxIterPtr;
    const double intTol = *integralTol, decTol = *decreaseTol, pruneTol = *pruneTolPtr;

    if (verbose > 1)
        Rprintf("Using %d threads\n", maxThreads());
    const double tStart = cpuSecond();

    FitGrid grid;
    setGridDensity(bounds, D, 0, &grid.M, &grid.N, &grid.midpoints, &grid.V);
    makeGridC(X, &grid.gridIdxSigned, &grid.sampleBox, &grid.boxStart, &grid.boxGeom, facetNormals,
              facetOffsets, bounds, &grid.nGrid, &grid.nBoxes, D, nf, grid.M, grid.N, n);
    grid.gridIdx = reinterpret_cast<const uint16_t *>(grid.gridIdxSigned);

    FitData data;
    data.n = n;
    data.D = D;
    data.gamma = *gammaPtr;
    data.X = alloc<double>(static_cast<std::size_t>(n) * D);
    data.w = alloc<double>(n);
    data.origin = alloc<double>(D);
    data.step = alloc<double>(D);
    data.Xf = alloc<float>(static_cast<std::size_t>(n) * D);
    data.wf = alloc<float>(n);
    data.originF = alloc<float>(D);
    data.stepF = alloc<float>(D);
    data.boxGeomF = alloc<float>(3 * static_cast<std::size_t>(D) * grid.nBoxes);
    sortSampleByBox(X, weights, grid, data);
    makeFloatCopies(grid, bounds, data);

    Start start = chooseStart(grid, data, params, paramsKernel, nParams, *nParamsKernel, verbose);
    int K = start.K;
    int P = K * (D + 1);
    double *x = start.x, *g = start.g;
    Evaluation ev = start.ev;
    if (verbose > 0)
        Rprintf("******* Run optimization on %d grid points for %d hyperplanes ***********\n",
                grid.nGrid, K);

    // Buffers that keep the starting length; pruning only shortens the
    // vectors it compacts, so these stay large enough.
    double *d = alloc<double>(P);
    double *gOld = alloc<double>(P);
    double *xTrial = alloc<double>(P);
    copyVector(d, g, P, 1);

    int m = historyLength(K);
    double *S = alloc<double>(static_cast<std::size_t>(m) * P);
    double *Y = alloc<double>(static_cast<std::size_t>(m) * P);
    double *sy = alloc<double>(m);
    double *rho = alloc<double>(m);
    int *countLog = alloc<int>(maxIter > 0 ? maxIter : 1);
    int next = 0;

    double *gApprox = alloc<double>(P);
    // The last refresh point of the approximative mode and its exact
    // objective (+inf while there is none to compare with).
    double *xRefresh = alloc<double>(P);
    double lastExact = HUGE_VAL;
    ApproxState approxState = approxOff();
    bool approxDisabled = false; // set for good once stale lists let the fit climb

    const pruning::FitArrays arrays = {&x, &g, &d, &S, &Y, &sy, &rho, &ev.activity};
    bool doubleMode = false;
    int switchIter = -50;
    bool restarted = false; // d is steepest descent after a failed line search

    // The objective the line search compares: every Fold and every trial
    // come from the same function (precision, exact or approximate, and the
    // same active lists), so an accepted step never raises it.
    auto evaluate = [&](const double *theta) {
        if (approxState.on)
            return evaluateApprox(grid, data, ev, approxState, theta, K, doubleMode, g);
        return evaluateExact(grid, data, ev, theta, K, doubleMode, g);
    };
    // Forgets the curvature pairs and points d downhill: slots with rho = 0
    // contribute nothing to the recursion.
    auto restartSteepest = [&]() {
        std::fill(sy, sy + m, 0.0);
        std::fill(rho, rho + m, 0.0);
        copyVector(d, g, P, 1);
        restarted = true;
    };
    auto switchToDouble = [&](int iter) {
        doubleMode = true;
        switchIter = iter;
        lastExact = HUGE_VAL; // the exact values so far were single precision
        if (verbose > 2)
            Rprintf("Switch to double\n");
    };

    int i = 0;
    for (; i < maxIter; ++i) {
        countLog[i] = K;
        const double t0 = cpuSecond();
        --approxState.countdown;

        if (i > 0 && K > 1 &&
            pruning::pruneHyperplanes(arrays, &K, D, &m, &next, pruneTol, nParams)) {
            P = K * (D + 1);
            if (approxState.on) {
                rebuildActiveLists(grid, data, ev, approxState, x, K);
                approxState.countdown = approxState.interval;
                lastExact = HUGE_VAL; // a different set of planes
            }
            // The pruned planes carried activity up to pruneTol: evaluate the
            // pruned problem so that this line search starts from its value.
            evaluate(x);
        }
        if (!approxDisabled && i >= approx::kLookBack &&
            approx::entryDue(countLog, i, K, approxState.on) && data.gamma >= approx::kMinGamma) {
            // The last evaluation was exact, at x: the first refresh point.
            lastExact = ev.lik + ev.integral;
            std::memcpy(xRefresh, x, sizeof(double) * P);
            enterApproxMode(grid, data, ev, approxState, x, K, verbose);
            evaluate(x);
        } else if (approxState.on && approxState.countdown < 0) {
            // Scheduled refresh at x: g holds the approximate gradient over
            // the old lists. The exact objective at the refresh points must
            // not rise (beyond rounding); if it does, the approximation let
            // the fit climb, and the fit goes back to the last refresh point
            // and continues with the exact objective only.
            std::memcpy(gApprox, g, sizeof(double) * P);
            rebuildActiveLists(grid, data, ev, approxState, x, K);
            const double exact = evaluateExact(grid, data, ev, x, K, doubleMode, g);
            approxState.interval =
                approx::nextInterval(approxState.interval, approx::gradientDistance(g, gApprox, P));
            approxState.countdown = approxState.interval;
            if (!(exact <= lastExact + approx::kClimbTolerance * (1.0 + std::fabs(lastExact)))) {
                std::memcpy(x, xRefresh, sizeof(double) * P);
                approxState.on = false;
                approxDisabled = true;
                evaluate(x);
                restartSteepest();
            } else {
                lastExact = exact;
                std::memcpy(xRefresh, x, sizeof(double) * P);
                evaluate(x);
            }
        }

        const double lambda = lbfgs::safeguardDirection(g, d, D, K);
        const double Fold = ev.lik + ev.integral;
        std::memcpy(gOld, g, sizeof(double) * P);

        const lbfgs::LineSearchResult step =
            lbfgs::backtrack(x, d, xTrial, P, Fold, lambda, evaluate);
        if (!step.accepted) {
            // No trial kept the objective from rising: stay at x. In single
            // precision that is the sign that the objective cannot resolve
            // a decrease any more; in double precision, steepest descent gets
            // one chance, and when that fails too the fit ends at x, its best
            // point so far.
            if (!doubleMode) {
                switchToDouble(i);
            } else if (restarted || (decTol > 0.0 && intTol > std::fabs(1.0 - ev.integral) &&
                                     i - switchIter > 50)) {
                evaluate(x);
                break;
            }
            evaluate(x);
            restartSteepest();
            const double t1 = cpuSecond();
            if (verbose > 1 && (i <= 9 || i % 10 == 0))
                printProgress(i, ev.lik + ev.integral, 0.0, data, ev, K, grid.nGrid, t1 - t0);
            continue;
        }
        restarted = false;
        std::memcpy(x, xTrial, sizeof(double) * P);
        const double Fnew = step.F;
        const double decrease = Fold - Fnew;

        bool switched = false;
        if (decrease == 0.0 && !doubleMode) {
            switchToDouble(i);
            switched = true;
        } else if (decrease < decTol && intTol > std::fabs(1.0 - ev.integral) &&
                   i - switchIter > 50) {
            break;
        }

        const int mUsed = std::min(std::min(i + 1, m), P);
        CNS(S, Y, sy, rho, step.c, g, gOld, d, mUsed, next, P, m);
        next = next + 1 == m ? 0 : next + 1;
        if (switched)
            evaluate(x); // the next line search compares double with double

        const double t1 = cpuSecond();
        if (verbose > 1 && (i <= 9 || i % 10 == 0))
            printProgress(i, Fnew, decrease, data, ev, K, grid.nGrid, t1 - t0);
    }

    const double tEnd = cpuSecond();
    if (verbose > 0)
        Rprintf("Optimization with L-BFGS (CPU) finished: %d Iterations, %d hyperplanes "
                "remaining, LogLike: %.4f, Integral: %.4e, Run time: %.2fs\n",
                i, K, static_cast<double>(n) * (-ev.lik), std::fabs(1.0 - ev.integral),
                tEnd - tStart);
    std::memcpy(params, x, sizeof(double) * P);
    *nParams = P;

    freeApprox(approxState);
    std::free(gApprox);
    std::free(xRefresh);
    std::free(countLog);
    std::free(S);
    std::free(Y);
    std::free(sy);
    std::free(rho);
    std::free(d);
    std::free(gOld);
    std::free(xTrial);
    std::free(x);
    std::free(g);
    freeEvaluation(ev);
    std::free(data.X);
    std::free(data.w);
    std::free(data.origin);
    std::free(data.step);
    std::free(data.Xf);
    std::free(data.wf);
    std::free(data.originF);
    std::free(data.stepF);
    std::free(data.boxGeomF);
    std::free(grid.midpoints);
    std::free(grid.gridIdxSigned);
    std::free(grid.sampleBox);
    std::free(grid.boxStart);
    std::free(grid.boxGeom);
}
