// Exact moments of a triangulated exp-affine density. On a simplex with
// vertices v_i and heights y_i, with barycentric coordinates l,
//   int l_i f = |det E| exp[y, y_i]          (y_i repeated once),
//   int l_i l_j f = |det E| exp[y, y_i, y_j] (times 2 when i = j),
// the derivatives of the mass |det E| exp[y] in the heights.
#include "host.h"
#include "simplex_algebra.h"
#include "smooth.h"

#include <vector>

namespace smooth {

namespace {

constexpr int momentChunk = 256;

// Adds simplex s's mass, first and second moments about the centre to acc
// (1 + D + D * D doubles).
void addSimplexMoments(const double *vertices, const double *heights, const int *simplex, int D,
                       const double *centre, double *acc) {
    const int n = D + 1;
    double p[(maxDimension + 1) * maxDimension];
    double nodes[maxNodes];
    for (int i = 0; i < n; ++i) {
        const int v = simplex[i];
        for (int k = 0; k < D; ++k)
            p[i * D + k] = vertices[v * D + k] - centre[k];
        nodes[i] = heights[v];
    }
    const double det = simplexAbsDeterminant(p, D, D);
    if (det == 0.0)
        return;
    acc[0] += det * expDividedDifference(nodes, n);
    double *first = acc + 1;
    double *second = acc + 1 + D;
    for (int i = 0; i < n; ++i) {
        nodes[n] = nodes[i];
        const double gi = det * expDividedDifference(nodes, n + 1);
        for (int k = 0; k < D; ++k)
            first[k] += gi * p[i * D + k];
        for (int j = 0; j <= i; ++j) {
            nodes[n + 1] = nodes[j];
            double hij = det * expDividedDifference(nodes, n + 2);
            if (i == j)
                hij *= 2.0;
            for (int a = 0; a < D; ++a)
                for (int b = 0; b < D; ++b) {
                    const double t = p[i * D + a] * p[j * D + b];
                    second[a * D + b] += i == j ? hij * t : hij * (t + p[j * D + a] * p[i * D + b]);
                }
        }
    }
}

} // namespace

void densityMoments(const double *vertices, const double *heights, const int *simplices, int S,
                    int D, const double *centre, double *mass, double *first, double *second) {
    const int len = 1 + D + D * D;
    const int chunks = (S + momentChunk - 1) / momentChunk;
    std::vector<double> partial(static_cast<std::size_t>(chunks) * len, 0.0);
    {
        // Every pair of vertices adds to the D^2 second moments.
        const HostTeam team(kRegionMoments, static_cast<double>(S) * len * (D + 1) * (D + 1));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
        for (int c = 0; c < chunks; ++c) {
            double *acc = partial.data() + static_cast<std::size_t>(c) * len;
            const int end = S < (c + 1) * momentChunk ? S : (c + 1) * momentChunk;
            for (int s = c * momentChunk; s < end; ++s)
                addSimplexMoments(vertices, heights, simplices + s * (D + 1), D, centre, acc);
        }
    } // the team is timed until here
    std::vector<double> total(len, 0.0);
    for (int c = 0; c < chunks; ++c)
        for (int k = 0; k < len; ++k)
            total[k] += partial[static_cast<std::size_t>(c) * len + k];
    *mass = total[0];
    for (int k = 0; k < D; ++k)
        first[k] = total[1 + k];
    for (int k = 0; k < D * D; ++k)
        second[k] = total[1 + D + k];
}

} // namespace smooth
