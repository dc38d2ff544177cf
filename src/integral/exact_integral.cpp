#define USE_FC_LEN_T
#include "integral.h"
#include "host.h"

#include <Rconfig.h>
#include <R_ext/Lapack.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

// Rejected trials after which every pass of the normalisation makes one
// trial only, and after which the run ends.
constexpr int halvingLimit = 10;
constexpr int rejectionLimit = 50;

// Work arrays of one thread for the per-simplex integral.
struct SimplexWork {
    double *sorted; // D + 1 heights
    double *E;      // D x D edge matrix, overwritten by the eigenvalue solver
    double *wr, *wi;
    double *vl, *vr; // not referenced: no eigenvectors are requested
};

bool allocateWork(SimplexWork &w, int D) {
    const std::size_t d = static_cast<std::size_t>(D);
    w.sorted = static_cast<double *>(std::malloc(sizeof(double) * (d + 1)));
    w.E = static_cast<double *>(std::malloc(sizeof(double) * d * d));
    w.wr = static_cast<double *>(std::malloc(sizeof(double) * d));
    w.wi = static_cast<double *>(std::malloc(sizeof(double) * d));
    w.vl = static_cast<double *>(std::malloc(sizeof(double) * d * d));
    w.vr = static_cast<double *>(std::malloc(sizeof(double) * d * d));
    return w.sorted && w.E && w.wr && w.wi && w.vl && w.vr;
}

void freeWork(SimplexWork &w) {
    std::free(w.sorted);
    std::free(w.E);
    std::free(w.wr);
    std::free(w.wi);
    std::free(w.vl);
    std::free(w.vr);
}

// Fills E with the edge vectors vertex t_r - vertex t_0 as its columns;
// false when an entry is not finite (the eigenvalue solver must not see one).
bool fillEdgeMatrix(const double *vertices, const int *simplex, int D, double *E) {
    const double *origin = vertices + static_cast<std::size_t>(simplex[0]) * D;
    bool finite = true;
    for (int r = 1; r <= D; ++r) {
        const double *v = vertices + static_cast<std::size_t>(simplex[r]) * D;
        for (int k = 0; k < D; ++k) {
            const double e = v[k] - origin[k];
            E[(r - 1) * D + k] = e;
            finite = finite && std::isfinite(e);
        }
    }
    return finite;
}

// |det E| as the absolute real part of the product of E's eigenvalues,
// multiplied as complex numbers in index order (conjugate pairs make the
// product real up to rounding). NaN when the solver fails; false when its
// workspace cannot be allocated.
bool absDeterminant(SimplexWork &w, int D, double *det) {
    const char job = 'N';
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    F77_CALL(dgeev)
    (&job, &job, &D, w.E, &D, w.wr, w.wi, w.vl, &D, w.vr, &D, &query, &lwork, &info FCONE FCONE);
    lwork = static_cast<int>(query);
    double *work = static_cast<double *>(std::malloc(sizeof(double) * (lwork > 0 ? lwork : 1)));
    if (work == nullptr)
        return false;
    F77_CALL(dgeev)
    (&job, &job, &D, w.E, &D, w.wr, w.wi, w.vl, &D, w.vr, &D, work, &lwork, &info FCONE FCONE);
    std::free(work);
    if (info != 0) {
        *det = std::nan("");
        return true;
    }
    double p = w.wr[0], q = w.wi[0];
    for (int r = 1; r < D; ++r) {
        const double np = p * w.wr[r] - q * w.wi[r];
        q = q * w.wr[r] + w.wi[r] * p;
        p = np;
    }
    *det = std::fabs(p);
    return true;
}

// Simplices handed out at a time: a thread on a busy core holds back
// little work, and each hand-out still covers some 10^4 multiply-adds.
constexpr int kSimplexChunk = 64;
// Multiply-adds of one simplex, about: the sorted heights' divided
// differences (an exponential each, about 20) and the determinant.
constexpr double kWorkPerSimplex(int D) {
    return 20.0 * (D + 1) + static_cast<double>(D) * D * D;
}

// Sum over the simplices of |det E_s| * exp[sorted heights]; writes both
// factors per simplex. The threads only fill the two arrays; the products
// are then added in simplex order on the calling thread, so the total is the
// same bit for bit with every thread count. Sets *allocFailed when any
// thread lacked memory (its simplices are skipped).
double integrateSimplices(const double *vertices, const double *heights, const int *simplices,
                          int S, int D, double *dets, double *gds, int *allocFailed) {
    const std::size_t n = static_cast<std::size_t>(D) + 1;
    int failed = 0;

    const HostTeam team(kRegionSimplices, static_cast<double>(S) * kWorkPerSimplex(D));
#pragma omp parallel num_threads(team.threads) if (team.threads > 1)
    {
        SimplexWork w;
        const bool ready = allocateWork(w, D);
        if (!ready) {
#pragma omp atomic write
            failed = 1;
        }
#pragma omp for schedule(dynamic, kSimplexChunk)
        for (int s = 0; s < S; ++s) {
            if (!ready)
                continue;
            const int *simplex = simplices + static_cast<std::size_t>(s) * n;
            for (std::size_t j = 0; j < n; ++j)
                w.sorted[j] = heights[simplex[j]];
            std::qsort(w.sorted, n, sizeof(double), comp);
            const double g = calcGD(w.sorted, D + 1);
            double det = std::nan("");
            if (fillEdgeMatrix(vertices, simplex, D, w.E) && !absDeterminant(w, D, &det)) {
#pragma omp atomic write
                failed = 1;
                continue;
            }
            dets[s] = det;
            gds[s] = g;
        }

        freeWork(w);
    }

    *allocFailed = failed;
    double total = 0.0;
    if (!failed)
        for (int s = 0; s < S; ++s)
            total += dets[s] * gds[s];
    return total;
}

// Shifts all heights by one constant until |T - integral| <= tol. Each pass
// tries the shift step * diff for step = 1, 1/2, ...; `rejected` counts the
// rejected trials of the whole run. Past the halving limit a pass makes one
// trial only and a rejection hands its discrepancy on as the next shift to
// try. That proposal is not the discrepancy of the current heights, so a
// trial must also beat `current`, the discrepancy the heights really have:
// compared with the proposal alone, a trial far worse than the current
// heights could be accepted and the run could end with an integral of
// about zero. Returns nonzero when work memory ran out.
int shiftToTarget(const double *vertices, double *heights, const int *simplices, int S, int m,
                  int D, double T, double tol, double *trial, double *dets, double *gds) {
    int allocFailed = 0;
    double current =
        T - integrateSimplices(vertices, heights, simplices, S, D, dets, gds, &allocFailed);
    double diff = current;
    int rejected = 0;
    while (!allocFailed && !(std::fabs(current) <= tol) && !std::isnan(diff) &&
           rejected < rejectionLimit) {
        double step = 1.0;
        for (;;) {
            for (int v = 0; v < m; ++v)
                trial[v] = heights[v] + diff * step;
            const double newDiff =
                T - integrateSimplices(vertices, trial, simplices, S, D, dets, gds, &allocFailed);
            if (allocFailed)
                break;
            if (std::fabs(diff) > std::fabs(newDiff) && std::fabs(current) > std::fabs(newDiff)) {
                for (int v = 0; v < m; ++v)
                    heights[v] += step * diff;
                current = diff = newDiff;
                break;
            }
            step *= 0.5;
            ++rejected;
            if (rejected > halvingLimit) {
                diff = newDiff;
                break;
            }
        }
    }
    return allocFailed;
}

} // namespace

extern "C" double calcIntegral(const double *vertices, const double *heights, const int *simplices,
                               int S, int D, double *dets, double *gds) {
    int allocFailed = 0;
    const double total =
        integrateSimplices(vertices, heights, simplices, S, D, dets, gds, &allocFailed);
    if (allocFailed)
        hostAllocFailed("calcIntegral");
    return total;
}

extern "C" void calcExactIntegralC(const double *vertices, double *heights, const int *simplices,
                                   const int *nSimplices, const int *nVertices, const int *dim,
                                   const double *target, const double *tolerance, double *normals,
                                   double *offsets) {
    const int S = *nSimplices;
    const int m = *nVertices;
    const int D = *dim;
    const double T = *target;
    const double tol = *tolerance;

    // Sized at least 1 so that a null pointer always means failure.
    double *trial = static_cast<double *>(std::malloc(sizeof(double) * (m > 0 ? m : 1)));
    double *dets = static_cast<double *>(std::malloc(sizeof(double) * (S > 0 ? S : 1)));
    double *gds = static_cast<double *>(std::malloc(sizeof(double) * (S > 0 ? S : 1)));
    int allocFailed = trial == nullptr || dets == nullptr || gds == nullptr;

    if (!allocFailed)
        allocFailed =
            shiftToTarget(vertices, heights, simplices, S, m, D, T, tol, trial, dets, gds);

    std::free(trial);
    std::free(dets);
    std::free(gds);
    if (allocFailed)
        hostAllocFailed("calcExactIntegralC");

    recalcParamsC(vertices, heights, simplices, nSimplices, dim, normals, offsets);
}
