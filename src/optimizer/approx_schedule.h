// When the main fit enters the approximative mode and how often it rebuilds
// the active lists there; the numbers are those of settings.h. Internal to
// the optimizer.
#ifndef QUIMBREL_OPTIMIZER_APPROX_SCHEDULE_H
#define QUIMBREL_OPTIMIZER_APPROX_SCHEDULE_H

#include "settings.h"

#include <algorithm>
#include <cmath>

namespace approx {

constexpr double kMinGamma = optimizer::kSettings.approxMinGamma;
constexpr int kMinK = optimizer::kSettings.approxMinK;
constexpr int kEarlyMinK = optimizer::kSettings.earlyListsMinK;
constexpr int kLookBack = optimizer::kSettings.approxLookBack;
constexpr double kMaxLoss = optimizer::kSettings.approxMaxLoss;
constexpr int kRefreshStart = optimizer::kSettings.refreshStart;
constexpr int kRefreshMax = optimizer::kSettings.refreshMax;
constexpr double kAgreement = optimizer::kSettings.refreshAgreement;
constexpr double kClimbTolerance = optimizer::kSettings.climbTolerance;

// The entry test of iteration i (i >= 25), after its pruning: less than 5 %
// of the hyperplanes were lost over the last 25 iterations (countLog[i] is
// K at the start of iteration i) and more than 500 remain. The caller also
// needs gamma >= 100 to enter.
inline bool entryDue(const int *countLog, int i, int K, bool alreadyOn) {
    const double loss = static_cast<double>(countLog[i - kLookBack] - countLog[i]) /
                        static_cast<double>(countLog[i]);
    return loss < kMaxLoss && !alreadyOn && K > kMinK;
}

// The refresh interval after a refresh that found the exact and approximate
// gradients at Euclidean distance r: doubled up to 100 while r < 1e-5,
// halved otherwise (a NaN distance counts as disagreement).
inline int nextInterval(int interval, double r) {
    if (r < kAgreement)
        return std::min(2 * interval, kRefreshMax);
    return interval / 2;
}

// Euclidean distance of two gradients, the squares summed in index order.
inline double gradientDistance(const double *g, const double *h, int P) {
    double sq = 0.0;
    for (int k = 0; k < P; ++k)
        sq += (g[k] - h[k]) * (g[k] - h[k]);
    return std::sqrt(sq);
}

} // namespace approx

#endif
