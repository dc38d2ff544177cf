#include "simplex_algebra.h"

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

namespace {

// Runs of sorted nodes at most this wide are summed as a series.
constexpr double seriesSpread = 4.0;
// Terms of the series: the k-th is below spread^k / k! of the first, so
// 40 terms reach 4^40 / 40! ~ 1e-24.
constexpr int seriesTerms = 40;

// exp[x_0 .. x_{n-1}] for sorted nodes spanning at most seriesSpread:
// exp(x_0) sum_k h_k(u) / (n - 1 + k)!, u_i = x_i - x_0 >= 0, with h_k the
// complete homogeneous symmetric polynomials. Every term is positive, so
// nothing cancels (the recurrence's differences lose up to 1e-6 relative
// at six nodes 0.02 to 1 apart; bench/RESULTS.md).
double expSeries(const double *x, int n) {
    double h[seriesTerms];
    double u0 = 0.0;
    h[0] = 1.0;
    for (int k = 1; k < seriesTerms; ++k)
        h[k] = h[k - 1] * u0;
    for (int j = 1; j < n; ++j) {
        const double u = x[j] - x[0];
        for (int k = 1; k < seriesTerms; ++k)
            h[k] += u * h[k - 1];
    }
    double sum = 0.0, inverseFactorial = 1.0;
    for (int k = 1; k < n; ++k)
        inverseFactorial /= k;
    for (int k = 0; k < seriesTerms; ++k) {
        sum += h[k] * inverseFactorial;
        inverseFactorial /= (n + k);
    }
    return std::exp(x[0]) * sum;
}

} // namespace

double expDividedDifference(const double *x, int n) {
    double sorted[maxNodes];
    std::copy(x, x + n, sorted);
    std::sort(sorted, sorted + n);
    // Runs of each length from the next shorter, as in calcGD, with the
    // narrow runs from the series.
    double table[maxNodes];
    for (int i = 0; i < n; ++i)
        table[i] = std::exp(sorted[i]);
    for (int length = 2; length <= n; ++length)
        for (int i = 0; i + length <= n; ++i) {
            const double spread = sorted[i + length - 1] - sorted[i];
            table[i] = spread <= seriesSpread ? expSeries(sorted + i, length)
                                              : (table[i + 1] - table[i]) / spread;
        }
    return table[0];
}

} // namespace smooth
