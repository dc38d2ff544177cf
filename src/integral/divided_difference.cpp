#include "integral.h"

#include <cmath>
#include <cstdlib>

namespace {

// Runs narrower than this are evaluated by the expansion about their mean.
constexpr double expansionSpread = 0.001;

// Inputs up to this length use a table on the stack.
constexpr int stackTableLength = 64;

// Third-order expansion of the divided difference of exp at the n values
// x[0..n-1] about their mean mu, with d_i = x_i - mu:
//   exp(mu) * (1/(n-1)! + S2/(2 (n+1)!) + S3/(3 (n+2)!)),
// S2 = sum d_i^2, S3 = sum d_i^3, all sums in index order. For n equal
// values it is exp(x)/(n-1)! without any division by a difference.
double expansionAboutMean(const double *x, int n) {
    double mu = 0.0;
    for (int i = 0; i < n; ++i)
        mu += x[i];
    mu /= n;
    double s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = x[i] - mu;
        const double d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
    }
    const double c1 = 1.0 / factorial(n - 1);
    const double c2 = 1.0 / (2.0 * factorial(n + 1));
    const double c3 = 1.0 / (3.0 * factorial(n + 2));
    return std::exp(mu) * (s3 * c3 + (s2 * c2 + c1));
}

// The divided difference of a run x[i..j] of the sorted input depends only
// on that run: it is the expansion when the run is narrow, otherwise
//   (G(i+1, j) - G(i, j-1)) / (x[j] - x[i]).
// The runs of one length are computed from those one shorter, in place:
// before level L, table[i] holds G(i, i+L-2); updating i in ascending order
// reads table[i+1] before it is overwritten. This is the value the
// textbook recursion returns, with the same operations on the same
// operands, in O(n^2) runs instead of about 2^n calls.
double dividedDifferenceTable(const double *x, int n, double *table) {
    for (int i = 0; i < n; ++i)
        table[i] = std::exp(x[i]);
    for (int length = 2; length <= n; ++length)
        for (int i = 0; i + length <= n; ++i) {
            const double spread = x[i + length - 1] - x[i];
            if (spread < expansionSpread)
                table[i] = expansionAboutMean(x + i, length);
            else
                table[i] = (table[i + 1] - table[i]) / spread;
        }
    return table[0];
}

} // namespace

extern "C" double calcGD(const double *x, int n) {
    if (n == 1)
        return std::exp(x[0]);
    // A narrow input needs no table at all (and no sub-run would be used).
    if (x[n - 1] - x[0] < expansionSpread)
        return expansionAboutMean(x, n);
    if (n <= stackTableLength) {
        double table[stackTableLength];
        return dividedDifferenceTable(x, n, table);
    }
    double *table = static_cast<double *>(std::malloc(sizeof(double) * n));
    if (table == nullptr)
        return std::nan("");
    const double result = dividedDifferenceTable(x, n, table);
    std::free(table);
    return result;
}

extern "C" double factorial(int n) {
    return n == 0 ? 1.0 : factorial(n - 1) * n;
}

extern "C" int comp(const void *a, const void *b) {
    const double x = *static_cast<const double *>(a);
    const double y = *static_cast<const double *>(b);
    if (x < y)
        return -1;
    if (x > y)
        return 1;
    return 0;
}
