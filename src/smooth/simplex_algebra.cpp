#include "simplex_algebra.h"

#include "integral.h"

#include <algorithm>
#include <cmath>

namespace smooth {

double absDeterminant(double *m, int n) {
    double det = 1.0;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r * n + c]) > std::fabs(m[pivot * n + c]))
                pivot = r;
        if (m[pivot * n + c] == 0.0)
            return 0.0;
        if (pivot != c)
            for (int k = 0; k < n; ++k)
                std::swap(m[c * n + k], m[pivot * n + k]);
        const double d = m[c * n + c];
        det *= d;
        for (int r = c + 1; r < n; ++r) {
            const double f = m[r * n + c] / d;
            for (int k = c + 1; k < n; ++k)
                m[r * n + k] -= f * m[c * n + k];
        }
    }
    return std::fabs(det);
}

double simplexAbsDeterminant(const double *p, int n, int stride) {
    double e[maxDimension * maxDimension];
    for (int r = 0; r < n; ++r)
        for (int k = 0; k < n; ++k)
            e[r * n + k] = p[(r + 1) * stride + k] - p[k];
    return absDeterminant(e, n);
}

double expDividedDifference(const double *x, int n) {
    double sorted[maxNodes];
    std::copy(x, x + n, sorted);
    std::sort(sorted, sorted + n);
    return ::expDividedDifference(sorted, n);
}

} // namespace smooth
