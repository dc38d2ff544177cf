// Time per call of the exact and the single-precision objective on fixed
// inputs, to set the cost of one build's objective against another's (for
// example the fixed-chunk sums against plain per-thread sums):
//   sh bench/objective_cost.sh [source tree]     (default: this tree)
// Prints, per case, the median wall time of 15 calls after 3 warm-up calls,
// with the runtime's default team size (set OMP_NUM_THREADS).
#include "grid_fixture.h"
#include "objective.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

template <typename Call> double medianSeconds(Call call) {
    for (int r = 0; r < 3; ++r)
        call();
    std::vector<double> t;
    for (int r = 0; r < 15; ++r) {
        const double start = omp_get_wtime();
        call();
        t.push_back(omp_get_wtime() - start);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void runCase(int D, int M, int N, int K, int n, double gamma) {
    using namespace fixture;
    std::mt19937 rng(11);
    const Grid g = makeGrid(D, M, N, -2.5, 2.5, insideBall(2.4));
    const Params p = tangentPlanes(D, K, rng, 1.2);
    const Sample s = randomSample(D, n, 2.4, rng);
    // Every sample outside the boxes: all of them go through the loop over
    // samples, whatever D.
    const std::vector<uint16_t> ids(n, 0xFFFF);
    const std::vector<double> A = p.componentMajor(), B = p.offsets(), Ah = p.hyperplaneMajor();
    const int P = (D + 1) * K;
    std::vector<double> gl(P), gi(P), act(K);
    double lik, integral;
    const double exact = medianSeconds([&] {
        calcGradC(gl.data(), gi.data(), act.data(), &lik, &integral, s.X.data(), s.w.data(),
                  g.origin.data(), g.idx.data(), g.start.data(), g.geom.data(), ids.data(),
                  g.nBoxes, A.data(), B.data(), gamma, g.V, g.step.data(), n, g.nGrid, D, K, N);
    });
    const std::vector<float> Xf = toFloat(s.X), wf = toFloat(s.w), of = toFloat(g.origin),
                             sf = toFloat(g.step), gf = toFloat(g.geom);
    const double single = medianSeconds([&] {
        callOptimization(gl.data(), gi.data(), act.data(), &lik, &integral, Xf.data(), wf.data(),
                         of.data(), g.idx.data(), g.start.data(), gf.data(), ids.data(), g.nBoxes,
                         Ah.data(), B.data(), static_cast<float>(gamma), static_cast<float>(g.V),
                         sf.data(), n, g.nGrid, D, K);
    });
    std::printf("D = %d, K = %d, n = %d, grid points = %d, %d threads: exact %.3f ms, "
                "single %.3f ms\n",
                D, K, n, g.nGrid, omp_get_max_threads(), exact * 1e3, single * 1e3);
}

} // namespace

int main() {
    runCase(2, 16, 16, 300, 20000, 50.0);
    runCase(3, 6, 8, 300, 5000, 20.0);
    return 0;
}
