#include "kernel.h"
#include "host.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

// Kernel terms (pairs of points) evaluated between two interrupt polls:
// about 0.2 s of work on one core, so Ctrl-C is answered within a fraction
// of a second at any n, a poll costs nothing measurable, and each thread of
// a large team still gets many rows per chunk (rows are handed out one at
// a time, so a thread on a busy core holds back at most one row).
constexpr double termsPerChunk = 32.0 * 1024 * 1024;

// Output rows per parallel region: enough rows for termsPerChunk terms,
// at least one.
int rowsPerChunk(int n) {
    const double rows = std::ceil(termsPerChunk / static_cast<double>(n));
    return rows < static_cast<double>(n) ? static_cast<int>(rows) : n;
}

// Density at points first .. last-1. Each output entry is summed by a single
// thread over j in order, so the result is the same for every team size and
// for every split of the rows into chunks.
void densityRows(const double *X, const double *w, const double *c, double P, int n, int D,
                 int first, int last, double *out) {
    const HostTeam team(kRegionKernel, static_cast<double>(last - first) * n * (D + 1));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int i = first; i < last; ++i) {
        const double *xi = X + static_cast<std::size_t>(i) * D;
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            const double *xj = X + static_cast<std::size_t>(j) * D;
            double s = 0.0;
            for (int k = 0; k < D; ++k) {
                const double diff = xi[k] - xj[k];
                s += (diff * diff) * c[k];
            }
            sum += std::exp(s) * w[j] * P;
        }
        out[i] = sum;
    }
}

} // namespace

extern "C" void calcKernelDens(const double *X, const double *w, double *out, const double *h,
                               const int *nPtr, const int *dimPtr) {
    const int n = *nPtr;
    const int D = *dimPtr;
    if (n <= 0)
        return;

    // Per-dimension exponent factors, computed once so that the inner loop
    // holds one subtraction, one square, one multiply and one add.
    double *c = static_cast<double *>(std::malloc(sizeof(double) * (D > 0 ? D : 1)));
    if (c == nullptr)
        hostAllocFailed("calcKernelDens");

    double P = 1.0;
    for (int k = 0; k < D; ++k) {
        const double divisor = h[k] * 2.5066282746310002; // h_k * sqrt(2 pi)
        P *= 1.0 / divisor;
        c[k] = -0.5 / (h[k] * h[k]);
    }

    // One parallel region per chunk of rows; between regions R's thread
    // looks for a user interrupt. On one, the rows not yet computed keep
    // what the caller put there, c is released and the call returns.
    const int chunk = rowsPerChunk(n);
    for (int first = 0; first < n; first += chunk) {
        const int last = n - first > chunk ? first + chunk : n;
        densityRows(X, w, c, P, n, D, first, last, out);
        if (last < n && hostInterruptPending())
            break;
    }

    std::free(c);
}
