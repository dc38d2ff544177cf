// Pieces of the L-BFGS iteration shared by the main fit and the
// initialization run: the direction safeguard and the backtracking line
// search. Internal to the optimizer; not part of the library's interface.
#ifndef QUIMBREL_OPTIMIZER_LBFGS_STEPS_H
#define QUIMBREL_OPTIMIZER_LBFGS_STEPS_H

#include <cmath>

namespace lbfgs {

// Largest accepted lambda = -g.d before the direction is replaced.
constexpr double kMaxLambda = 100000.0;
// Sufficient-decrease constant of the line search.
constexpr double kArmijo = 0.0001;
// Evaluations a line search may make; each retry shrinks the step by 10.
constexpr int kLineSearchBudget = 11;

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

// Backtracking from c = 1 by factors of 10. evaluate(xTrial) evaluates the
// objective at xTrial (filling the caller's buffers) and returns it. A trial
// is accepted when its objective is finite and at most
// Fold - c * kArmijo * lambda. When the budget runs out the last trial is
// taken only if its objective is finite and not above Fold: an unchanged
// objective is how the single-precision objective signals that it can
// resolve no further decrease, but a rise is never accepted, because one
// accepted rise lets a fit wander away from its best point (with a huge
// direction, far away). A trial that is not taken is reported as not
// accepted, and the caller must stay at x.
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
        c *= 0.1;
        for (int k = 0; k < P; ++k)
            xTrial[k] = d[k] * c + x[k];
    }
}

} // namespace lbfgs

#endif
