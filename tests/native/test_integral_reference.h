// The divided difference of the exponential by the textbook recursion,
// written out plainly: every call copies and sorts both halves and recurses
// on them, about 2^n calls for n well-separated values. Runs narrower than
// 0.001 use the third-order expansion about their mean. Shared by the native
// tests (as the reference for calcGD) and the calcGD benchmark.
#ifndef QUIMBREL_TEST_INTEGRAL_REFERENCE_H
#define QUIMBREL_TEST_INTEGRAL_REFERENCE_H

#include "integral.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

inline double loopFactorial(int n) {
    double f = 1.0;
    for (int i = 1; i <= n; ++i)
        f *= i;
    return f;
}

inline double plainRecursionGD(const double *x, int n) {
    if (n == 1)
        return std::exp(x[0]);
    if (x[n - 1] - x[0] < 0.001) {
        double mu = 0.0;
        for (int i = 0; i < n; ++i)
            mu += x[i];
        mu /= n;
        double s2 = 0.0, s3 = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = x[i] - mu;
            s2 += d * d;
            s3 += (d * d) * d;
        }
        const double c1 = 1.0 / loopFactorial(n - 1);
        const double c2 = 1.0 / (2.0 * loopFactorial(n + 1));
        const double c3 = 1.0 / (3.0 * loopFactorial(n + 2));
        return std::exp(mu) * (s3 * c3 + (s2 * c2 + c1));
    }
    double *lower = static_cast<double *>(std::malloc(sizeof(double) * (n - 1)));
    double *upper = static_cast<double *>(std::malloc(sizeof(double) * (n - 1)));
    std::memcpy(lower, x, sizeof(double) * (n - 1));
    std::memcpy(upper, x + 1, sizeof(double) * (n - 1));
    std::qsort(lower, n - 1, sizeof(double), comp);
    std::qsort(upper, n - 1, sizeof(double), comp);
    const double up = plainRecursionGD(upper, n - 1);
    const double low = plainRecursionGD(lower, n - 1);
    const double result = (up - low) / (x[n - 1] - x[0]);
    std::free(lower);
    std::free(upper);
    return result;
}

#endif
