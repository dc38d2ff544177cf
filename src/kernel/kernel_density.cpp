#include "kernel.h"
#include "host.h"

#include <cmath>
#include <cstdlib>

extern "C" void calcKernelDens(const double *X, const double *w, double *out, const double *h,
                               const int *nPtr, const int *dimPtr) {
    const int n = *nPtr;
    const int D = *dimPtr;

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

    // Each output entry is summed by a single thread over j in order, so the
    // result is the same for every team size.
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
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

    std::free(c);
}
