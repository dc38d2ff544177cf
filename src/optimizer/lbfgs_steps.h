// Pieces of the L-BFGS iteration shared by the main fit and the
// initialization run: the direction safeguard, the backtracking line search
// and the history with its direction update. Internal to the optimizer; not part of the library's interface.
#ifndef QUIMBREL_OPTIMIZER_LBFGS_STEPS_H
#define QUIMBREL_OPTIMIZER_LBFGS_STEPS_H

#include "buffers.h"
#include "optimizer.h"
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lbfgs {

// The line search's numbers, explained in settings.h.
constexpr double kMaxLambda = optimizer::kSettings.maxLambda;
constexpr double kArmijo = optimizer::kSettings.armijo;
constexpr int kLineSearchBudget = optimizer::kSettings.lineSearchBudget;
constexpr double kBacktrack = optimizer::kSettings.backtrackFactor;

// Returns lambda = -g.d after the safeguard: when d is not a descent
// direction (lambda < 0), when lambda is huge, or when lambda is NaN (a NaN
// direction would turn every later iterate into NaN), d becomes -g and
// lambda = g.g.
double safeguardDirection(const double *g, double *d, int D, int K);

struct LineSearchResult {
    double c;        // step factor of the last trial: the trial was x + c d
    double F;        // objective at the last trial
    int evaluations; // trials made, 1 ... kLineSearchBudget
    bool accepted;   // the sufficient-decrease test held, or the budget ran
                     // out on a finite objective not above Fold
};

// Backtracking from c = 1 by factors of 10; evaluate(xTrial) fills the
// caller's buffers and returns the objective. A trial is accepted when
// finite and at most Fold - c * kArmijo * lambda. When the budget runs out
// the last trial is taken only if not above Fold: an unchanged objective is
// how single precision says it can resolve no more, but one accepted rise
// would let a fit wander from its best point. Not taken: stay at x.
template <class Evaluate>
LineSearchResult backtrack(const double *x, const double *d, double *xTrial, int P, double Fold,
                           double lambda, Evaluate &&evaluate) {
    double c = 1.0;
    for (int k = 0; k < P; ++k)
        xTrial[k] = x[k] + d[k];
    for (int trial = 1;; ++trial) {
        const double F = evaluate(xTrial);
        const bool finite = std::isfinite(F);
        if (finite && F <= Fold - (c * kArmijo) * lambda)
            return {c, F, trial, true};
        if (trial == kLineSearchBudget)
            return {c, F, trial, finite && F <= Fold};
        c *= kBacktrack;
        for (int k = 0; k < P; ++k)
            xTrial[k] = d[k] * c + x[k];
    }
}

// The L-BFGS history (layout in optimizer.h): m slots, zero-filled, and the
// next slot to write.
struct History {
    buffers::Owned<double> S, Y, sy, rho;
    int m = 0, next = 0;

    History(int slots, int P, const char *routine)
        : S(buffers::zeroed<double>(static_cast<std::size_t>(slots) * P, routine)),
          Y(buffers::zeroed<double>(static_cast<std::size_t>(slots) * P, routine)),
          sy(buffers::zeroed<double>(slots, routine)), rho(buffers::zeroed<double>(slots, routine)),
          m(slots) {}

    int primed = 0; // slots filled before the first iteration (carry())

    // After the accepted step c * d of iteration i (0-based): stores the new
    // pair and replaces d by the new direction (CNS), over min(i + 1 +
    // primed, m, P) pairs, then moves to the next slot.
    void update(double c, const double *g, const double *gOld, double *d, int i, int P);

    // Fills slots 0, 1, ... with the newest pairs of `carried` that fit (at
    // most m), oldest first: entry (block c, plane k) of a pair goes to
    // (c, carried.first + k) of the K planes here, every other entry stays
    // 0. Returns the pairs taken; none where carried's planes do not fit.
    int carry(const optimizer::PairHistory &carried, int D, int K);

    // The newest pairs with positive curvature on the current K planes
    // that fit in `out` (none where a pair does not), oldest first.
    void exportTo(optimizer::PairSink &out, int D, int K) const;

    // Slot of the newest pair.
    int newest() const {
        return next == 0 ? m - 1 : next - 1;
    }

    // Forgets every pair (slots with rho = 0 contribute nothing), so that
    // the next direction is steepest descent.
    void forget() {
        std::fill(sy.get(), sy.get() + m, 0.0);
        std::fill(rho.get(), rho.get() + m, 0.0);
    }
};

// One line search of an iteration from x along d, with g the gradient at x
// and Fold the objective there: the direction safeguard, gOld = g, then the
// backtracking (evaluate overwrites g with the gradient at each trial).
template <class Evaluate>
LineSearchResult searchAlong(const double *x, const double *g, double *d, double *gOld,
                             double *xTrial, int D, int K, double Fold, Evaluate &&evaluate) {
    const int P = K * (D + 1);
    const double lambda = safeguardDirection(g, d, D, K);
    std::memcpy(gOld, g, sizeof(double) * P);
    return backtrack(x, d, xTrial, P, Fold, lambda, evaluate);
}

} // namespace lbfgs

#endif
