/*
 * Copies the caller's data into fixed stack buffers, edge vectors for the determinant and sorted
 * nodes for the divided difference, then leaves the numerical work to the library routines.
 */
#include "simplex_algebra.h"

#include "integral.h"

#include <algorithm>
#include <cmath>

namespace smooth {

double simplexAbsDeterminant(const double *p, int n, int stride) {
    double e[maxDimension * maxDimension];
    for (int r = 0; r < n; ++r)
        for (int k = 0; k < n; ++k)
            e[r * n + k] = p[(r + 1) * stride + k] - p[k];
    return pivotedAbsDeterminant(e, n);
}

double expDividedDifference(const double *x, int n) {
    double sorted[maxNodes];
    std::copy(x, x + n, sorted);
    std::sort(sorted, sorted + n);
    return ::expDividedDifference(sorted, n);
}

} // namespace smooth
