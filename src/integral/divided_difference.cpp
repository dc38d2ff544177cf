#include "integral.h"
#include "host.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

// Runs narrower than this are evaluated by the expansion about their mean.
constexpr double expansionSpread = 0.001;

// Inputs up to this length use a table on the stack.
constexpr int stackTableLength = 64;
// Most values the accurate divided differences take (simplices of up to
// 63 dimensions, and repeated nodes of the one-dimensional moments).
constexpr int maxNodes = 64;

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

namespace {

// The accurate divided differences, for the normalisation, the checks, the
// moments and the slices: every run whose spread is at most seriesSpread
// comes from the power series about its smallest value
//   exp[t_0, ..., t_m] = exp(t_0) sum_k h_k(t - t_0) / (k + m)!
// (h_k the complete homogeneous symmetric polynomials), summed to rounding,
// and wider runs from the difference quotient, which then loses at most a
// few bits. Every term is non-negative, so nothing cancels; relative to
// the first term the k-th is below s^k / k! for a spread s.
constexpr double seriesSpread = 4.0;
constexpr int maxSeriesTerms = 48;
// Relative tail the series is summed to.
constexpr double seriesTail = 0x1p-54;

// limits[k - 1]: the largest spread s that k terms serve, i.e. with
// e^s s^(k+1) / (k+1)! < seriesTail, by bisection (once).
struct SeriesLimits {
    double limit[maxSeriesTerms - 1];
    SeriesLimits() {
        for (int k = 1; k < maxSeriesTerms; ++k) {
            double lo = 0.0, hi = seriesSpread;
            for (int step = 0; step < 60; ++step) {
                const double mid = (lo + hi) / 2;
                if (std::exp(mid) * std::pow(mid, k + 1) / factorial(k + 1) < seriesTail)
                    lo = mid;
                else
                    hi = mid;
            }
            limit[k - 1] = lo;
        }
    }
};

const SeriesLimits &seriesLimits() {
    static const SeriesLimits limits;
    return limits;
}

// 1 / j! for the series' terms, j < inverseFactorials.
constexpr int inverseFactorials = maxNodes + maxSeriesTerms + 1;
struct InverseFactorials {
    double value[inverseFactorials];
    InverseFactorials() {
        for (int j = 0; j < inverseFactorials; ++j)
            value[j] = 1.0 / factorial(j);
    }
};

const double *inverseFactorial() {
    static const InverseFactorials table;
    return table.value;
}

int seriesTerms(double s) {
    const SeriesLimits &l = seriesLimits();
    int k = 1;
    while (k < maxSeriesTerms && s > l.limit[k - 1])
        ++k;
    return k;
}

// H[k] = h_k(d_0 .. d_{n-1}) for k = 0 ... terms (n <= maxNodes).
void completeHomogeneous(const double *d, int n, int terms, double *H) {
    double h[maxNodes];
    std::fill(h, h + n, 1.0);
    H[0] = 1.0;
    // h[j] holds h_k of the first j + 1 deviations:
    // h_k(d_0..d_j) = h_k(d_0..d_{j-1}) + d_j h_{k-1}(d_0..d_j).
    for (int k = 1; k <= terms; ++k) {
        double acc = 0.0;
        for (int j = 0; j < n; ++j) {
            acc += d[j] * h[j];
            h[j] = acc;
        }
        H[k] = h[n - 1];
    }
}

// sum_k H[k] / (k + m)!, k = 0 ... terms: the divided difference of order
// m at nodes of deviations d (H from completeHomogeneous), over exp(t0).
double seriesSum(const double *H, int terms, int m) {
    const double *inv = inverseFactorial();
    double total = inv[m];
    for (int k = 1; k <= terms; ++k)
        total += H[k] * inv[k + m];
    return total;
}

// The series at the n sorted values t[0..n-1] (n <= maxNodes), about t[0].
double seriesAboutSmallest(const double *t, int n) {
    double d[maxNodes], H[maxSeriesTerms + 1];
    for (int i = 0; i < n; ++i)
        d[i] = t[i] - t[0];
    const int m = n - 1, terms = seriesTerms(d[m]);
    completeHomogeneous(d, n, terms, H);
    return std::exp(t[0]) * seriesSum(H, terms, m);
}

} // namespace

extern "C" double expDividedDifference(const double *sorted, int n) {
    if (n < 1 || n > maxNodes)
        return std::nan("");
    // A narrow input is one series: the table's other runs would not be used.
    if (n > 1 && sorted[n - 1] - sorted[0] <= seriesSpread)
        return seriesAboutSmallest(sorted, n);
    double table[maxNodes];
    for (int i = 0; i < n; ++i)
        table[i] = std::exp(sorted[i]);
    for (int order = 1; order < n; ++order)
        for (int i = 0; i + order < n; ++i) {
            const double spread = sorted[i + order] - sorted[i];
            table[i] = spread <= seriesSpread ? seriesAboutSmallest(sorted + i, order + 1)
                                             : (table[i + 1] - table[i]) / spread;
        }
    return table[0];
}

extern "C" bool expDividedDifferenceSlopes(const double *nodes, int n, double *value,
                                           double *slopes) {
    if (n < 1 || n + 1 > maxNodes)
        return false;
    const double t0 = *std::min_element(nodes, nodes + n);
    const double spread = *std::max_element(nodes, nodes + n) - t0;
    if (n == 1 || !(spread <= seriesSpread))
        return false;
    // H[k] = h_k(d) of every deviation; appending node a to them,
    // h_k(d, d_a) = H[k] + d_a h_{k-1}(d, d_a): one pass a slope.
    double d[maxNodes], H[maxSeriesTerms + 1];
    for (int i = 0; i < n; ++i)
        d[i] = nodes[i] - t0;
    const int m = n - 1, terms = seriesTerms(spread);
    const double *inv = inverseFactorial();
    const double scale = std::exp(t0);
    completeHomogeneous(d, n, terms, H);
    *value = scale * seriesSum(H, terms, m);
    for (int a = 0; a < n; ++a) {
        double g = 1.0, sum = inv[n];
        for (int k = 1; k <= terms; ++k) {
            g = H[k] + d[a] * g;
            sum += g * inv[k + n];
        }
        slopes[a] = scale * sum;
    }
    return true;
}

extern "C" void expDividedDifferenceParts(const double *y, int S, int n, double *top,
                                          double *logDD) {
    // Every row writes only its own entries: any team gives the same bits.
    const HostTeam team(kRegionDividedDifferences, static_cast<double>(S) * n * n * 4.0);
#pragma omp parallel for schedule(static) num_threads(team.threads) if (team.threads > 1)
    for (int s = 0; s < S; ++s) {
        double v[maxNodes];
        double t = -HUGE_VAL;
        for (int j = 0; j < n; ++j) {
            v[j] = y[s + static_cast<std::size_t>(j) * S];
            t = std::fmax(t, v[j]);
        }
        top[s] = t;
        if (n == 2) {
            // exp[t - delta, t] = exp(t) (1 - exp(-delta)) / delta: expm1
            // does not cancel, however close the heights.
            const double delta = -std::fabs(v[1] - v[0]);
            logDD[s] = std::log(delta == 0.0 ? 1.0 : std::expm1(delta) / delta);
            continue;
        }
        for (int j = 0; j < n; ++j)
            v[j] -= t;
        std::sort(v, v + n);
        logDD[s] = std::log(expDividedDifference(v, n));
    }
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
