#define USE_FC_LEN_T
#include "integral.h"
#include "host.h"

#include <Rconfig.h>
#include <R_ext/Lapack.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

// Solves for the hyperplane of simplex s: row j of the (D+1) x (D+1)
// column-major matrix M holds the coordinates of vertex t_j and a 1, the
// right-hand side r holds -y_{t_j}, so the solution is (a, b) with
// a . v + b = -y_v at every vertex. M and r are refilled every time because
// the solver overwrites both with its factors and the solution.
void solveSimplex(const double *vertices, const double *heights, const int *simplex, int D,
                  double *M, double *r, int *pivots, double *normal, double *offset) {
    const int n = D + 1;
    for (int j = 0; j < n; ++j) {
        const double *v = vertices + static_cast<std::size_t>(simplex[j]) * D;
        for (int k = 0; k < D; ++k)
            M[j + k * n] = v[k];
        M[j + D * n] = 1.0;
        r[j] = -heights[simplex[j]];
    }
    const int nrhs = 1;
    int info = 0;
    F77_CALL(dgesv)(&n, &nrhs, M, &n, pivots, r, &n, &info);
    if (info != 0) {
        // An exactly singular M (a flat simplex) leaves r untouched; copying
        // it out would pass the negated heights off as coefficients.
        const double notANumber = std::nan("");
        for (int k = 0; k < D; ++k)
            normal[k] = notANumber;
        *offset = notANumber;
        return;
    }
    for (int k = 0; k < D; ++k)
        normal[k] = r[k];
    *offset = r[D];
}

} // namespace

// Simplices handed out at a time: a thread on a busy core holds back
// little work, and each hand-out still covers some 10^4 multiply-adds.
constexpr int kSimplexChunk = 64;

extern "C" void recalcParamsC(const double *vertices, const double *heights, const int *simplices,
                              const int *nSimplices, const int *dim, double *normals,
                              double *offsets) {
    const int S = *nSimplices;
    const int D = *dim;
    const std::size_t n = static_cast<std::size_t>(D) + 1;
    int allocFailed = 0;

    {
        const HostTeam team(kRegionPlanes, static_cast<double>(S) * (D + 1) * (D + 1) * (D + 1));
#pragma omp parallel num_threads(team.threads) if (team.threads > 1)
        {
            double *M = static_cast<double *>(std::malloc(sizeof(double) * n * n));
            double *r = static_cast<double *>(std::malloc(sizeof(double) * n));
            int *pivots = static_cast<int *>(std::malloc(sizeof(int) * n));
            const bool ready = M != nullptr && r != nullptr && pivots != nullptr;
            if (!ready) {
#pragma omp atomic write
                allocFailed = 1;
            }

#pragma omp for schedule(dynamic, kSimplexChunk)
            for (int s = 0; s < S; ++s) {
                if (!ready)
                    continue;
                solveSimplex(vertices, heights, simplices + static_cast<std::size_t>(s) * n, D, M,
                             r, pivots, normals + static_cast<std::size_t>(s) * D, offsets + s);
            }

            std::free(M);
            std::free(r);
            std::free(pivots);
        }
    } // the team is timed until here; nothing with a destructor below

    if (allocFailed)
        hostAllocFailed("recalcParamsC");
}
