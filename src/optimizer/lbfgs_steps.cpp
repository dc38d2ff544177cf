/*
 * Keeps a ring of m L-BFGS pairs and resets an unusable direction to steepest descent. carry fills
 * the ring before the first iteration, update overwrites slot next after an accepted step, and
 * exportTo reads the pairs out oldest first. A slot with rho 0 counts as empty.
 */
#include "lbfgs_steps.h"
#include "optimizer.h"

#include <algorithm>

namespace lbfgs {

double safeguardDirection(const double *g, double *d, int D, int K) {
    double lambda = calcLambdaSq(g, d, D, K);
    // Written as a negated range test so that a NaN lambda also resets d.
    if (!(lambda >= 0.0 && lambda <= kMaxLambda)) {
        copyVector(d, g, K * (D + 1), 1);
        lambda = calcLambdaSq(g, d, D, K);
    }
    return lambda;
}

void History::update(double c, const double *g, const double *gOld, double *d, int i, int P) {
    const int mUsed = std::min(std::min(i + 1 + primed, m), P);
    CNS(S, Y, sy, rho, c, g, gOld, d, mUsed, next, P, m);
    next = next + 1 == m ? 0 : next + 1;
}

int History::carry(const optimizer::PairHistory &carried, int D, int K) {
    const int K0 = carried.K;
    const std::size_t P0 = static_cast<std::size_t>(K0) * (D + 1);
    const std::size_t P = static_cast<std::size_t>(K) * (D + 1);
    if (carried.pairs <= 0 || K0 <= 0 || carried.first < 0 || carried.first + K0 > K ||
        carried.S == nullptr || carried.Y == nullptr || carried.sy == nullptr)
        return 0;
    const int taken = std::min(carried.pairs, m);
    for (int h = 0; h < taken; ++h) {
        // Drops the oldest when too many are carried: with 7 pairs and m = 5, p runs from 2 to 6.
        const int p = carried.pairs - taken + h;
        const double *s0 = carried.S + p * P0, *y0 = carried.Y + p * P0;
        double *s1 = S + h * P, *y1 = Y + h * P;
        for (int c = 0; c <= D; ++c)
            for (int k = 0; k < K0; ++k) {
                // Each of the D + 1 blocks holds one value per plane, so the block stride changes
                // from K0 to K.
                s1[static_cast<std::size_t>(c) * K + carried.first + k] = s0[c * K0 + k];
                y1[static_cast<std::size_t>(c) * K + carried.first + k] = y0[c * K0 + k];
            }
        const double curvature = carried.sy[p];
        sy[h] = curvature > 0.0 ? curvature : 0.0;
        rho[h] = curvature > 0.0 ? 1.0 / curvature : 0.0;
    }
    // A full ring wraps to slot 0, so the first update replaces the oldest carried pair.
    next = taken == m ? 0 : taken;
    primed = taken;
    return taken;
}

void History::exportTo(optimizer::PairSink &out, int D, int K) const {
    const std::size_t P = static_cast<std::size_t>(K) * (D + 1);
    out.pairs = 0;
    out.K = K;
    if (P > out.length)
        return;
    int usable = 0;
    for (int h = 0; h < m; ++h)
        usable += rho[h] > 0.0;
    // With 5 usable pairs and 3 slots, the 2 oldest are skipped; zero or less skips none. Empty
    // slots short-circuit the test below and leave skip unchanged.
    int skip = usable - out.slots;
    for (int t = 0; t < m; ++t) {
        const int h = (next + t) % m;
        if (!(rho[h] > 0.0) || skip-- > 0)
            continue;
        std::copy(S + h * P, S + (h + 1) * P, out.S + out.pairs * P);
        std::copy(Y + h * P, Y + (h + 1) * P, out.Y + out.pairs * P);
        out.sy[out.pairs] = sy[h];
        ++out.pairs;
    }
}

} // namespace lbfgs
