#include "host.h"
#include "integral.h"
#include "tent.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int maxDimension = 16;
// Heights at least this far apart take a curvature from their slopes.
constexpr double quotientGap = 1e-2;
constexpr double diagonalShare = 1e-3;

// |det| of the D x D edge matrix of simplex s (each simplex on its own).
double edgeDeterminant(const double *points, const int *simplices, int n, int S, int D, int s) {
    double e[maxDimension * maxDimension];
    const int base = simplices[s];
    for (int r = 0; r < D; ++r) {
        const int v = simplices[s + S * (r + 1)];
        for (int k = 0; k < D; ++k)
            e[r * D + k] = points[v + n * k] - points[base + n * k];
    }
    return pivotedAbsDeterminant(e, D);
}

// exp[nodes] for up to D + 3 unsorted nodes, which the normalisation's
// divided differences take ascending.
double unsortedExpDD(double *nodes, int count) {
    std::sort(nodes, nodes + count);
    return expDividedDifference(nodes, count);
}

// The terms of simplex s: its mass, then (when asked) its D + 1 slopes and
// its pairs' curvatures.
void massTermsOf(const double *points, const double *heights, const int *simplices, int n, int S,
                 int D, int s, double *mass, double *gradient, double *hessian) {
    const int D1 = D + 1;
    double nodes[maxDimension + 3];
    const double det = D <= maxDimension ? edgeDeterminant(points, simplices, n, S, D, s)
                                         : std::nan("");
    double y[maxDimension + 1];
    for (int j = 0; j < D1 && j <= maxDimension; ++j)
        y[j] = heights[simplices[s + S * j]];
    double slope[maxDimension + 1], value;
    // Heights within the series' spread share one series for the mass and
    // its slopes: a fifth of the divided differences' cost in 4-D
    // (bench/RESULTS.md, "Exact steps").
    const bool shared = gradient != nullptr && D1 <= maxDimension + 1 &&
                        expDividedDifferenceSlopes(y, D1, &value, slope);
    if (!shared) {
        std::copy(y, y + D1, nodes);
        value = unsortedExpDD(nodes, D1);
    }
    mass[s] = det * value;
    if (gradient == nullptr)
        return;
    for (int a = 0; a < D1; ++a) {
        if (!shared) {
            std::copy(y, y + D1, nodes);
            nodes[D1] = y[a];
            slope[a] = unsortedExpDD(nodes, D1 + 1);
        }
        gradient[s + S * a] = det * slope[a];
    }
    if (hessian == nullptr)
        return;
    // Off the diagonal exp[X, y_a, y_b] = (exp[X, y_a] - exp[X, y_b]) /
    // (y_a - y_b), which loses about 1e-15 / |y_a - y_b| of its digits, so
    // close heights take the series. On it, shifting every height by t
    // scales the slopes by e^t, so a row of curvatures sums to its slope;
    // all terms are positive, and a diagonal below `diagonalShare` of the
    // slope (digits lost to the difference) takes the series.
    double curvature[(maxDimension + 1) * (maxDimension + 1)];
    for (int a = 0; a < D1; ++a)
        for (int b = a + 1; b < D1; ++b) {
            double c;
            if (std::fabs(y[a] - y[b]) >= quotientGap) {
                c = (slope[a] - slope[b]) / (y[a] - y[b]);
            } else {
                std::copy(y, y + D1, nodes);
                nodes[D1] = y[a];
                nodes[D1 + 1] = y[b];
                c = unsortedExpDD(nodes, D1 + 2);
            }
            curvature[a * D1 + b] = curvature[b * D1 + a] = c;
        }
    for (int a = 0; a < D1; ++a) {
        double rest = slope[a];
        for (int b = 0; b < D1; ++b)
            if (b != a)
                rest -= curvature[a * D1 + b];
        if (!(rest >= diagonalShare * slope[a])) {
            std::copy(y, y + D1, nodes);
            nodes[D1] = nodes[D1 + 1] = y[a];
            rest = 2.0 * unsortedExpDD(nodes, D1 + 2);
        }
        curvature[a * D1 + a] = rest;
    }
    int p = 0;
    for (int a = 0; a < D1; ++a)
        for (int b = a; b < D1; ++b, ++p)
            hessian[s + S * p] = det * curvature[a * D1 + b];
}

} // namespace

void simplexMassTerms(const double *points, const double *heights, const int *simplices, int n,
                      int S, int D, double *mass, double *gradient, double *hessian) {
    const int D1 = D + 1;
    const int terms = 1 + (gradient ? D1 : 0) + (hessian ? D1 * (D1 + 1) / 2 : 0);
    // Every simplex writes only its own entries: any team gives the same bits.
    const HostRegion region = gradient ? kRegionMassDerivatives : kRegionMassTerms;
    const HostTeam team(region, static_cast<double>(S) * terms * 20.0 * (D + 3));
    hostRunChunks(team.threads, S, 16, [&](int first, int last) {
        for (int s = first; s < last; ++s)
            massTermsOf(points, heights, simplices, n, S, D, s, mass, gradient, hessian);
    });
}
