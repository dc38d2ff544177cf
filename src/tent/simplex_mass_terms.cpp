#include "host.h"
#include "integral.h"
#include "tent.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int maxDimension = 16;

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
    std::copy(y, y + D1, nodes);
    mass[s] = det * unsortedExpDD(nodes, D1);
    if (gradient == nullptr)
        return;
    for (int a = 0; a < D1; ++a) {
        std::copy(y, y + D1, nodes);
        nodes[D1] = y[a];
        gradient[s + S * a] = det * unsortedExpDD(nodes, D1 + 1);
    }
    if (hessian == nullptr)
        return;
    int p = 0;
    for (int a = 0; a < D1; ++a)
        for (int b = a; b < D1; ++b, ++p) {
            std::copy(y, y + D1, nodes);
            nodes[D1] = y[a];
            nodes[D1 + 1] = y[b];
            hessian[s + S * p] = (a == b ? 2.0 : 1.0) * det * unsortedExpDD(nodes, D1 + 2);
        }
}

} // namespace

void simplexMassTerms(const double *points, const double *heights, const int *simplices, int n,
                      int S, int D, double *mass, double *gradient, double *hessian) {
    const int D1 = D + 1;
    const int terms = 1 + (gradient ? D1 : 0) + (hessian ? D1 * (D1 + 1) / 2 : 0);
    // Every simplex writes only its own entries: any team gives the same bits.
    const HostTeam team(kRegionSimplices, static_cast<double>(S) * terms * 20.0 * (D + 3));
#pragma omp parallel for schedule(static) num_threads(team.threads) if (team.threads > 1)
    for (int s = 0; s < S; ++s)
        massTermsOf(points, heights, simplices, n, S, D, s, mass, gradient, hessian);
}
