#include "objective.h"
#include "host.h"
#include "objective_kernel.h"

#include <cstddef>
#include <cstdlib>
#ifdef _OPENMP
#include <omp.h>
#endif

// The smoothed maximum at given points, for the callers outside the fit
// (heights of a fit at its sample, the normalisation, the checks): the
// objective's own scaled values and term selection, so that a fit and what
// is computed from it agree to the last bit.
namespace {

using objective_internal::ScaledPlanes;

// Points handed out at a time: a thread on a busy core holds back few.
constexpr int kPointsPerHandout = 64;

int threadNumber() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

} // namespace

extern "C" bool smoothMaxTerms(const double *X, int n, int D, const double *params, int K,
                               double gamma, double *phi, int *sole) {
    if (n <= 0)
        return true;
    const std::size_t P = static_cast<std::size_t>(K) * (D + 1);
    const HostTeam region(kRegionSmoothMax, static_cast<double>(n) * K * D);
    const int team = region.threads;
    // Scaled planes, then per thread K values, K exponentials and K indices.
    const std::size_t perThread = 2 * static_cast<std::size_t>(K) + 1;
    double *scratch = static_cast<double *>(
        std::malloc(sizeof(double) * (P + perThread * team) + sizeof(int) * (K + 1) * team));
    if (scratch == nullptr)
        return false;
    double *Ahat = scratch, *Bhat = scratch + static_cast<std::size_t>(D) * K;
    for (std::size_t k = 0; k < P; ++k)
        Ahat[k] = gamma * params[k];
    int *keptAll = reinterpret_cast<int *>(scratch + P + perThread * team);
    const ScaledPlanes<double> h = {Ahat, Bhat, D, K};
    const double invGamma = 1.0 / gamma;
#pragma omp parallel for schedule(dynamic, kPointsPerHandout) num_threads(team) if (team > 1)
    for (int i = 0; i < n; ++i) {
        const int t = threadNumber();
        double *values = scratch + P + perThread * t;
        double *exps = values + K;
        int *kept = keptAll + static_cast<std::size_t>(K + 1) * t;
        for (int k = 0; k < K; ++k)
            values[k] = objective_internal::planeValue(h, k, X + i, static_cast<std::size_t>(n));
        const objective_internal::Terms<double> terms =
            objective_internal::keepAfterMaximum(values, static_cast<const int *>(nullptr), K,
                                                 kept, exps);
        if (phi != nullptr)
            phi[i] = (terms.M + objective_internal::logOf(terms.Z)) * invGamma;
        if (sole != nullptr)
            sole[i] = terms.count == 1 ? kept[0] + 1 : 0;
    }
    std::free(scratch);
    return true;
}

extern "C" bool smoothMaxAtPoints(const double *X, int n, int D, const double *params, int K,
                                  double gamma, double *phi) {
    return smoothMaxTerms(X, n, D, params, K, gamma, phi, nullptr);
}
