// Hyperplane pruning during the main fit: selection, in-place compaction of
// the driver's per-parameter arrays and of the L-BFGS history, and the
// shortening of the history. Internal to the optimizer.
#ifndef QUIMBREL_OPTIMIZER_PRUNING_H
#define QUIMBREL_OPTIMIZER_PRUNING_H

namespace pruning {

// The arrays that pruning compacts, each owned by the driver (malloc'd) and
// replaced by a shorter block when hyperplanes go.
struct FitArrays {
    double **x, **g, **d;  // K * (D + 1) each, packed layout
    double **S, **Y;       // m slots of K * (D + 1)
    double **sy, **rho;    // m each
    double **activity;     // K
};

// Builds the keep list from the activities: hyperplane j stays when
// activity[j] > pruneTol (NaN counts as inactive), at most half of them go
// (the highest-numbered dropped ones come back, in decreasing order).
// keep must hold K ints and scratch K ints; returns the keep count K'. Every
// entry satisfies keep[t] >= t, which makes front-to-back compaction safe.
int selectKept(const double *activity, int K, double pruneTol, int *keep, int *scratch);

// Whether removing K - kept hyperplanes is worth a compaction: more than
// K / 100 must go.
bool worthPruning(int kept, int K);

// Runs pruning at the start of an iteration. When hyperplanes go, compacts
// every array of `arrays`, updates *K, writes K * (D + 1) into *nParams,
// and shortens the history (*m, *next) when it has become long for the new
// vector length. Returns true when it pruned.
// With newIndex (K ints on entry) it also writes where each hyperplane
// went: newIndex[j] = its new position, or -1 when it was removed.
bool pruneHyperplanes(const FitArrays &arrays, int *K, int D, int *m, int *next,
                      double pruneTol, int *nParams, int *newIndex = nullptr);

// Shortens a history of m slots of P doubles to m' slots keeping the m'
// slots that end at the next slot (circularly), moved to 0 ... m'-1 in the
// same order; the next slot becomes m' - 1. Applies to sy, rho, S and Y.
void shortenHistory(const FitArrays &arrays, int P, int *m, int *next);

} // namespace pruning

#endif
