// Times makeGridC at the dense resolution for D = 2 .. 5 with a polytope of
// 300 facets (random tangent planes of the sphere of radius 3, clipped to
// the box [-3, 3]^D) and 10,000 standard normal sample points.
#include "grid.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Each dimension gets one random polytope and one sample, and makeGridC is then called on that
// same input until the timing loop has enough runs to average. One generator is passed through the
// whole sweep, so the input for a given D also depends on the draws made for the smaller ones. The
// facets A x <= b are stored as makeGridC reads them, component d of facet c at c + d * nf.
struct Polytope {
    std::vector<double> A, b; // nf x D column by column, nf offsets
};

Polytope tangentPlanes(int D, int nf, double radius, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    // Every offset equals the radius because the normals are scaled to length 1 below, which puts
    // each plane at that distance from the origin.
    Polytope P{std::vector<double>(static_cast<size_t>(nf) * D), std::vector<double>(nf, radius)};
    for (int c = 0; c < nf; ++c) {
        // Independent normal draws, once normalised, give a direction uniform on the sphere.
        std::vector<double> u(D);
        double norm = 0.0;
        for (double &v : u) {
            v = normal(rng);
            norm += v * v;
        }
        norm = std::sqrt(norm);
        for (int d = 0; d < D; ++d)
            P.A[c + static_cast<size_t>(d) * nf] = u[d] / norm;
    }
    return P;
}

} // namespace

int main() {
    const int n = 10000, nf = 300;
    const double radius = 3.0;
    std::mt19937 rng(20261222);
    std::normal_distribution<double> normal;
    std::printf("%2s %3s %3s %10s %8s %8s %12s %6s\n", "D", "M", "N", "cells", "nGrid", "nBoxes",
                "ms/call", "calls");
    for (int D = 2; D <= 5; ++D) {
        int M = 0, N = 0;
        getMN(D, 0, &M, &N);
        std::vector<double> bounds(2 * D);
        for (int d = 0; d < D; ++d) {
            bounds[d] = -radius;
            bounds[D + d] = radius;
        }
        const Polytope P = tangentPlanes(D, nf, radius, rng);
        std::vector<double> X(static_cast<size_t>(n) * D);
        for (double &x : X)
            x = normal(rng);

        int nGrid = 0, nBoxes = 0, calls = 0;
        double seconds = 0.0;
        // At least three calls and two seconds of measured time, so fast cases average over many
        // calls.
        while (calls < 3 || seconds < 2.0) {
            int16_t *index = nullptr;
            uint16_t *ids = nullptr;
            int *start = nullptr;
            double *geometry = nullptr;
            const auto t0 = std::chrono::steady_clock::now();
            makeGridC(X.data(), &index, &ids, &start, &geometry, P.A.data(), P.b.data(),
                      bounds.data(), &nGrid, &nBoxes, D, nf, M, N, n);
            const auto t1 = std::chrono::steady_clock::now();
            // Only the call itself is timed; the four blocks it allocates are freed outside the
            // interval, on every pass.
            seconds += std::chrono::duration<double>(t1 - t0).count();
            ++calls;
            std::free(index);
            std::free(ids);
            std::free(start);
            std::free(geometry);
        }
        // All cells of the box before clipping, for example (10 * 10)^2 = 10000 for D = 2.
        const double cells = std::pow(static_cast<double>(M) * N, D);
        std::printf("%2d %3d %3d %10.0f %8d %8d %12.3f %6d\n", D, M, N, cells, nGrid, nBoxes,
                    1e3 * seconds / calls, calls);
    }
    return 0;
}
