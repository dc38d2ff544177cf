// The optimizer's fixed settings in one place: what each value means and
// where it comes from. None of them is a user setting; the tolerances,
// gamma, the iteration limit and the pruning threshold come in as the
// routines' arguments. Unless a comment says otherwise, a value is part of
// the method's definition: the fits' outputs (and the tests' reference
// runs) depend on it, so changing one changes every fit. Internal to the
// optimizer.
#ifndef QUIMBREL_OPTIMIZER_SETTINGS_H
#define QUIMBREL_OPTIMIZER_SETTINGS_H

namespace optimizer {

struct Settings {
    // --- Line search (both drivers) ---
    // Largest lambda = -g.d accepted before the direction is replaced by
    // steepest descent: a direction this steep comes from a history that no
    // longer describes the objective.
    double maxLambda = 100000.0;
    // Sufficient-decrease (Armijo) constant: a trial x + c d is accepted when
    // F <= Fold - c * armijo * lambda.
    double armijo = 0.0001;
    // Evaluations per line search; each retry shrinks c by backtrackFactor,
    // so the last trial has c = 1e-10.
    int lineSearchBudget = 11;
    double backtrackFactor = 0.1;

    // --- Main fit (newtonBFGSLC) ---
    // History length m: historyLarge pairs when K > historyLargeK, otherwise
    // max(1, K / historyDivisor).
    int historyLargeK = 199;
    int historyLarge = 40;
    int historyDivisor = 5;
    // The switch iteration starts here, so "i - switch > minDoubleIterations"
    // reads i > 0 before the first switch; after a switch the fit runs at
    // least minDoubleIterations + 1 more iterations in double precision.
    int initialSwitchIter = -50;
    int minDoubleIterations = 50;
    // Progress lines: every iteration up to progressAll, then every
    // progressEvery-th.
    int progressAll = 9;
    int progressEvery = 10;

    // --- Pruning (main fit) ---
    // A prune happens only when more than K / pruneMinDivisor hyperplanes
    // would go (fewer are not worth compacting every array); at most half of
    // them go at once (selectKept), so a fit that briefly loses activity
    // everywhere keeps planes to recover with.
    int pruneMinDivisor = 100;
    // After a prune the history is shortened when m > P / historyShortDivisor,
    // to min(P, m) / 2 slots: a history longer than the vector it models
    // carries stale curvature.
    int historyShortDivisor = 5;

    // --- Approximative mode of the main fit ---
    double approxMinGamma = 100.0;   // sharper fits only (the lists' cut-off assumes it)
    int approxMinK = 500;            // more hyperplanes than this
    int earlyListsMinK = 1;          // ... with FitOptions::earlyLists
    int approxLookBack = 25;         // iterations over which K must have settled
    double approxMaxLoss = 0.05;     // relative loss of hyperplanes allowed there
    int refreshStart = 5;            // first interval between list rebuilds
    int refreshMax = 100;            // longest interval
    double refreshAgreement = 1e-5;  // gradient distance under which it doubles
    // Relative rise of the exact objective from one refresh point to the
    // next that still counts as rounding (the single-precision objective
    // sums thousands of float terms); a larger rise means stale lists let
    // the fit climb, and the fit returns to the last refresh point. Chosen
    // here: well above the rounding of float sums (about 1e-7 relative per
    // term) and far below the climbs it guards against (tens of percent).
    double climbTolerance = 1e-5;

    // --- Initialization run (newtonBFGSLInitC) ---
    int initHistory = 40;       // history length
    int initMaxIter = 10000;    // iteration limit
    int initFirstStop = 11;     // convergence is accepted from this iteration (the 12th) on
    float initGamma = 1.0f;     // gamma of the initialization objective
};

inline constexpr Settings kSettings{};

} // namespace optimizer

#endif
