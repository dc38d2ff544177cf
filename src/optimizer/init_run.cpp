#include "optimizer.h"
#include "grid.h"
#include "host.h"
#include "buffers.h"
#include "fit_grid.h"
#include "lbfgs_steps.h"
#include "objective.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The initialization fit: gamma = 1, the sparse grid, the single-precision
// objective over all hyperplanes, a fixed number of hyperplanes and no
// console output. The sample is used in its given order.
namespace {

template <class T> T *alloc(std::size_t count) {
    return buffers::zeroed<T>(count, "newtonBFGSLInitC");
}

constexpr int kInitHistory = 40;
constexpr int kInitMaxIter = 10000;
constexpr int kInitFirstStop = 11; // convergence is accepted from iteration 11 (the 12th) on

struct InitProblem {
    int n, D, K, nGrid;
    float *Xf, *wf, *originF, *stepF;
    float V;
    const uint16_t *gridIdx;
    double *normals, *offsets, *gradLik, *gradInt, *activity;
    double lik, integral;
};

// Objective and combined gradient g at theta; returns likelihood + integral.
double evaluateInit(InitProblem &pr, const double *theta, double *g) {
    const int P = pr.K * (pr.D + 1);
    unzipParams(theta, pr.normals, pr.offsets, pr.D, pr.K, 1);
    calcGradFloatAVXCaller(pr.Xf, pr.wf, pr.originF, pr.normals, pr.offsets, 1.0f, pr.V,
                           pr.stepF, pr.n, pr.D, pr.K, pr.nGrid, pr.gradLik, pr.gradInt, &pr.lik,
                           &pr.integral, pr.activity, pr.gridIdx);
    for (int k = 0; k < P; ++k)
        g[k] = pr.gradLik[k] + pr.gradInt[k];
    return pr.lik + pr.integral;
}

} // namespace

extern "C" void newtonBFGSLInitC(const double *X, const double *weights, const double *bounds,
                                 double *params, const int *dim, const int *nParamsPtr,
                                 const int *nPtr, const double *facetNormals,
                                 const double *facetOffsets, const int *nFacets,
                                 const double *integralTol, const double *decreaseTol,
                                 double *finalObjective) {
    const int D = *dim, P = *nParamsPtr, n = *nPtr, nf = *nFacets;
    const double intTol = *integralTol, decTol = *decreaseTol;
    const int K = P / (D + 1);

    int M, N, nGrid, nBoxes;
    double *midpoints, cellVolume;
    setGridDensity(bounds, D, 1, &M, &N, &midpoints, &cellVolume);
    int16_t *gridIdx;
    uint16_t *sampleBox;
    int *boxStart;
    double *boxGeom;
    makeGridC(X, &gridIdx, &sampleBox, &boxStart, &boxGeom, facetNormals, facetOffsets, bounds,
              &nGrid, &nBoxes, D, nf, M, N, n);

    InitProblem pr;
    pr.n = n;
    pr.D = D;
    pr.K = K;
    pr.nGrid = nGrid;
    pr.V = static_cast<float>(cellVolume);
    // Fine indices are non-negative: the objectives read them as unsigned.
    pr.gridIdx = reinterpret_cast<const uint16_t *>(gridIdx);
    pr.Xf = alloc<float>(static_cast<std::size_t>(n) * D);
    pr.wf = alloc<float>(n);
    pr.originF = alloc<float>(D);
    pr.stepF = alloc<float>(D);
    double *origin = alloc<double>(D), *step = alloc<double>(D);
    fitgrid::originAndStep(midpoints, bounds, M, N, D, origin, step);
    for (int c = 0; c < D; ++c) {
        pr.originF[c] = static_cast<float>(origin[c]);
        pr.stepF[c] = static_cast<float>(step[c]);
    }
    std::free(origin);
    std::free(step);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * D; ++k)
        pr.Xf[k] = static_cast<float>(X[k]);
    for (int i = 0; i < n; ++i)
        pr.wf[i] = static_cast<float>(weights[i]);
    pr.normals = alloc<double>(static_cast<std::size_t>(K) * D);
    pr.offsets = alloc<double>(K);
    pr.gradLik = alloc<double>(P);
    pr.gradInt = alloc<double>(P);
    pr.activity = alloc<double>(K);

    double *g = alloc<double>(P), *gOld = alloc<double>(P);
    double *d = alloc<double>(P), *xTrial = alloc<double>(P);
    double *S = alloc<double>(static_cast<std::size_t>(kInitHistory) * P);
    double *Y = alloc<double>(static_cast<std::size_t>(kInitHistory) * P);
    double *sy = alloc<double>(kInitHistory), *rho = alloc<double>(kInitHistory);

    double F = evaluateInit(pr, params, g);
    copyVector(d, g, P, 1);
    int next = 0;
    for (int i = 0; i < kInitMaxIter; ++i) {
        const double lambda = lbfgs::safeguardDirection(g, d, D, K);
        const double Fold = pr.lik + pr.integral;
        std::memcpy(gOld, g, sizeof(double) * P);
        auto evaluate = [&](const double *theta) { return evaluateInit(pr, theta, g); };
        const lbfgs::LineSearchResult step =
            lbfgs::backtrack(params, d, xTrial, P, Fold, lambda, evaluate);
        if (!step.accepted) {
            // No finite objective even for the shortest step: keep the last
            // accepted point, whose objective is F.
            break;
        }
        std::memcpy(params, xTrial, sizeof(double) * P);
        F = step.F;
        const double decrease = Fold - F;
        if (decrease < decTol && std::fabs(1.0 - pr.integral) < intTol && i >= kInitFirstStop)
            break;
        const int mUsed = std::min(std::min(i + 1, kInitHistory), P);
        CNS(S, Y, sy, rho, step.c, g, gOld, d, mUsed, next, P, kInitHistory);
        next = next + 1 == kInitHistory ? 0 : next + 1;
    }
    *finalObjective = F;

    std::free(S);
    std::free(Y);
    std::free(sy);
    std::free(rho);
    std::free(g);
    std::free(gOld);
    std::free(d);
    std::free(xTrial);
    std::free(pr.normals);
    std::free(pr.offsets);
    std::free(pr.gradLik);
    std::free(pr.gradInt);
    std::free(pr.activity);
    std::free(pr.Xf);
    std::free(pr.wf);
    std::free(pr.originF);
    std::free(pr.stepF);
    std::free(midpoints);
    std::free(gridIdx);
    std::free(sampleBox);
    std::free(boxStart);
    std::free(boxGeom);
}
