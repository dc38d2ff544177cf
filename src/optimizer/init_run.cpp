#include "optimizer.h"
#include "grid.h"
#include "host.h"
#include "buffers.h"
#include "fit_grid.h"
#include "lbfgs_steps.h"
#include "objective.h"
#include "settings.h"

#include <R_ext/Print.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The initialization fit: gamma = 1, the sparse grid, the single-precision
// objective over all hyperplanes, a fixed number of hyperplanes and no
// console output. The sample is used in its given order. It shares the main
// fit's line search and history (lbfgs_steps.h) and runs, like it, inside
// hostGuardedCall with every buffer owned.
namespace {

using buffers::Owned;
constexpr const optimizer::Settings &kSet = optimizer::kSettings;

template <class T> Owned<T> alloc(std::size_t count) {
    return buffers::zeroed<T>(count, "newtonBFGSLInitC");
}

struct InitProblem {
    int n = 0, D = 0, K = 0, nGrid = 0;
    // The sparse grid; only the midpoints and the fine indices are read.
    int M = 0, N = 0, nBoxes = 0;
    Owned<double> midpoints, boxGeom;
    Owned<int16_t> gridIdxSigned;
    Owned<uint16_t> sampleBox;
    Owned<int> boxStart;
    double cellVolume = 0.0;
    Owned<float> Xf, wf, originF, stepF;
    Owned<double> normals, offsets, gradLik, gradInt, activity;
    double lik = 0.0, integral = 0.0;
};

void buildInitProblem(const double *X, const double *weights, const double *bounds,
                      const double *facetNormals, const double *facetOffsets, int nf,
                      InitProblem &pr) {
    const int n = pr.n, D = pr.D, K = pr.K, P = K * (D + 1);
    setGridDensity(bounds, D, 1, &pr.M, &pr.N, pr.midpoints.slot(), &pr.cellVolume);
    makeGridC(X, pr.gridIdxSigned.slot(), pr.sampleBox.slot(), pr.boxStart.slot(),
              pr.boxGeom.slot(), facetNormals, facetOffsets, bounds, &pr.nGrid, &pr.nBoxes, D,
              nf, pr.M, pr.N, n);
    pr.Xf = alloc<float>(static_cast<std::size_t>(n) * D);
    pr.wf = alloc<float>(n);
    pr.originF = alloc<float>(D);
    pr.stepF = alloc<float>(D);
    const Owned<double> origin = alloc<double>(D), step = alloc<double>(D);
    fitgrid::originAndStep(pr.midpoints, bounds, pr.M, pr.N, D, origin, step);
    for (int c = 0; c < D; ++c) {
        pr.originF[c] = static_cast<float>(origin[c]);
        pr.stepF[c] = static_cast<float>(step[c]);
    }
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * D; ++k)
        pr.Xf[k] = static_cast<float>(X[k]);
    for (int i = 0; i < n; ++i)
        pr.wf[i] = static_cast<float>(weights[i]);
    pr.normals = alloc<double>(static_cast<std::size_t>(K) * D);
    pr.offsets = alloc<double>(K);
    pr.gradLik = alloc<double>(P);
    pr.gradInt = alloc<double>(P);
    pr.activity = alloc<double>(K);
}

// Objective and combined gradient g at theta; returns likelihood + integral.
double evaluateInit(InitProblem &pr, const double *theta, double *g) {
    const int P = pr.K * (pr.D + 1);
    unzipParams(theta, pr.normals, pr.offsets, pr.D, pr.K, 1);
    // Fine indices are non-negative: the objectives read them as unsigned.
    calcGradFloatAVXCaller(pr.Xf, pr.wf, pr.originF, pr.normals, pr.offsets, kSet.initGamma,
                           static_cast<float>(pr.cellVolume), pr.stepF, pr.n, pr.D, pr.K,
                           pr.nGrid, pr.gradLik, pr.gradInt, &pr.lik, &pr.integral, pr.activity,
                           reinterpret_cast<const uint16_t *>(pr.gridIdxSigned.get()));
    for (int k = 0; k < P; ++k)
        g[k] = pr.gradLik[k] + pr.gradInt[k];
    return pr.lik + pr.integral;
}

// The L-BFGS iteration from params (overwritten by the result); returns the
// objective at the result and sets status's stop and iterations.
double runInitIterations(InitProblem &pr, double *params, double decTol, double intTol,
                         optimizer::FitStatus &status) {
    const int D = pr.D, K = pr.K, P = K * (D + 1);
    const Owned<double> g = alloc<double>(P), gOld = alloc<double>(P);
    const Owned<double> d = alloc<double>(P), xTrial = alloc<double>(P);
    lbfgs::History history(kSet.initHistory, P, "newtonBFGSLInitC");
    double F = evaluateInit(pr, params, g);
    copyVector(d, g, P, 1);
    auto evaluate = [&](const double *theta) { return evaluateInit(pr, theta, g); };
    status.stop = optimizer::StopReason::maxIter;
    status.iterations = kSet.initMaxIter;
    for (int i = 0; i < kSet.initMaxIter; ++i) {
        status.iterations = i;
        // Between iterations params is the best point so far: a user
        // interrupt ends the run there.
        if (hostInterruptPending()) {
            status.stop = optimizer::StopReason::interrupted;
            break;
        }
        const double Fold = pr.lik + pr.integral;
        const lbfgs::LineSearchResult step =
            lbfgs::searchAlong(params, g, d, gOld, xTrial, D, K, Fold, evaluate);
        if (!step.accepted) {
            // No trial kept the objective from rising: keep the last accepted
            // point, whose objective is F.
            status.stop = optimizer::StopReason::stalled;
            break;
        }
        std::memcpy(params, xTrial, sizeof(double) * P);
        F = step.F;
        const double decrease = Fold - F;
        if (decrease < decTol && std::fabs(1.0 - pr.integral) < intTol && i >= kSet.initFirstStop) {
            status.stop = optimizer::StopReason::converged;
            status.iterations = i + 1;
            break;
        }
        history.update(step.c, g, gOld, d, i, P);
    }
    return F;
}

} // namespace

double optimizer::runInitFit(const double *X, const double *weights, const double *bounds,
                             double *params, int D, int nParams, int n,
                             const double *facetNormals, const double *facetOffsets, int nf,
                             double intTol, double decTol, FitStatus &status) {
    status = FitStatus{};
    InitProblem pr;
    pr.n = n;
    pr.D = D;
    pr.K = nParams / (D + 1);
    const double t0 = cpuSecond();
    buildInitProblem(X, weights, bounds, facetNormals, facetOffsets, nf, pr);
    const double t1 = cpuSecond();
    const double F = runInitIterations(pr, params, decTol, intTol, status);
    status.K = pr.K;
    status.nGrid = pr.nGrid;
    status.lik = pr.lik;
    status.integral = pr.integral;
    status.gridSeconds = t1 - t0;
    status.iterateSeconds = cpuSecond() - t1;
    return F;
}

extern "C" void newtonBFGSLInitC(const double *X, const double *weights, const double *bounds,
                                 double *params, const int *dim, const int *nParamsPtr,
                                 const int *nPtr, const double *facetNormals,
                                 const double *facetOffsets, const int *nFacets,
                                 const double *integralTol, const double *decreaseTol,
                                 double *finalObjective) {
    hostGuardedCall("newtonBFGSLInitC", [&] {
        optimizer::FitStatus status;
        *finalObjective =
            optimizer::runInitFit(X, weights, bounds, params, *dim, *nParamsPtr, *nPtr,
                                  facetNormals, facetOffsets, *nFacets, *integralTol,
                                  *decreaseTol, status);
        // The routine's only output.
        if (status.stop == optimizer::StopReason::interrupted)
            Rprintf("Interrupted by the user after %d iterations\n", status.iterations);
    });
}
