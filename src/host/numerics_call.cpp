// .Call adapters onto the library's numerics, for the package's R code:
// each checks its arguments, runs one kernel and returns a plain vector or
// a named list.
#define R_NO_REMAP
#include "host.h"
#include "integral.h"
#include "objective.h"

#include <Rinternals.h>

#include <algorithm>
#include <cmath>

namespace {

void checkDoubleMatrix(SEXP x, const char *what) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x))
        Rf_error("`%s` must be a double matrix", what);
}

} // namespace

namespace {

void checkSmoothMaxArgs(SEXP z, SEXP planes, SEXP gammaS) {
    checkDoubleMatrix(z, "z");
    checkDoubleMatrix(planes, "planes");
    if (!Rf_isReal(gammaS) || XLENGTH(gammaS) != 1)
        Rf_error("`gamma` must be a single double");
    if (Rf_ncols(planes) != Rf_ncols(z) + 1)
        Rf_error("`planes` must have %d columns", Rf_ncols(z) + 1);
}

} // namespace

extern "C" SEXP quimbrel_smooth_max(SEXP z, SEXP planes, SEXP gammaS) {
    checkSmoothMaxArgs(z, planes, gammaS);
    const int n = Rf_nrows(z), D = Rf_ncols(z), K = Rf_nrows(planes);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    if (K == 0) {
        std::fill(REAL(out), REAL(out) + n, R_NegInf);
    } else if (!smoothMaxAtPoints(REAL(z), n, D, REAL(planes), K, REAL(gammaS)[0], REAL(out))) {
        Rf_error("Memory allocation failed in quimbrel_smooth_max\n");
    }
    UNPROTECT(1);
    return out;
}

// The smoothed maximum at each row of z and which plane alone makes it up
// (1-based; 0 where several terms do), from one pass (smoothMaxTerms).
extern "C" SEXP quimbrel_smooth_max_terms(SEXP z, SEXP planes, SEXP gammaS) {
    checkSmoothMaxArgs(z, planes, gammaS);
    const int n = Rf_nrows(z), D = Rf_ncols(z), K = Rf_nrows(planes);
    SEXP phi = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP sole = PROTECT(Rf_allocVector(INTSXP, n));
    if (K == 0) {
        std::fill(REAL(phi), REAL(phi) + n, R_NegInf);
        std::fill(INTEGER(sole), INTEGER(sole) + n, 0);
    } else if (!smoothMaxTerms(REAL(z), n, D, REAL(planes), K, REAL(gammaS)[0], REAL(phi),
                               INTEGER(sole))) {
        Rf_error("Memory allocation failed in quimbrel_smooth_max_terms\n");
    }
    const char *const names[] = {"phi", "sole"};
    const SEXP values[] = {phi, sole};
    SEXP out = hostNamedList(names, values, 2);
    UNPROTECT(2);
    return out;
}

extern "C" SEXP quimbrel_exp_dd_parts(SEXP y) {
    checkDoubleMatrix(y, "y");
    const int S = Rf_nrows(y), n = Rf_ncols(y);
    if (n < 1 || n > 64)
        Rf_error("`y` must have 1 to 64 columns");
    SEXP top = PROTECT(Rf_allocVector(REALSXP, S));
    SEXP logDD = PROTECT(Rf_allocVector(REALSXP, S));
    expDividedDifferenceParts(REAL(y), S, n, REAL(top), REAL(logDD));
    const char *const names[] = {"top", "log_dd"};
    const SEXP values[] = {top, logDD};
    SEXP out = hostNamedList(names, values, 2);
    UNPROTECT(2);
    return out;
}

namespace {

// exp[nodes] for the given nodes (at most 4), sorted here.
double dividedDifferenceAt(double *nodes, int n) {
    std::sort(nodes, nodes + n);
    return expDividedDifference(nodes, n);
}

} // namespace

// J_pq(a, b) = int_0^1 (1 - r)^p r^q exp((1 - r) a + r b) dr (p + q <= 2) are
// divided differences of exp with repeated nodes (Hermite-Genocchi):
//   J00 = exp[a, b],  J10 = exp[a, a, b],  J01 = exp[a, b, b],
//   J20 = 2 exp[a, a, a, b],  J11 = exp[a, a, b, b],  J02 = 2 exp[a, b, b, b],
// each taken at the heights less their larger one, times exp of that one.
// `which` holds the wanted ones (0 = J00, ..., 5 = J02), one column each.
extern "C" SEXP quimbrel_exp_moments(SEXP aS, SEXP bS, SEXP whichS) {
    if (!Rf_isReal(aS) || !Rf_isReal(bS) || XLENGTH(aS) != XLENGTH(bS))
        Rf_error("`a` and `b` must be double vectors of one length");
    if (!Rf_isInteger(whichS) || XLENGTH(whichS) > 6)
        Rf_error("`which` must be an integer vector of at most 6 entries");
    const int nWhich = static_cast<int>(XLENGTH(whichS));
    int which[6];
    for (int c = 0; c < nWhich; ++c) {
        which[c] = INTEGER(whichS)[c];
        if (which[c] < 0 || which[c] > 5)
            Rf_error("`which` entries must be 0 to 5");
    }
    const R_xlen_t n = XLENGTH(aS);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), nWhich));
    const double *a = REAL(aS), *b = REAL(bS);
    double *J = REAL(out);
    // Copies of the nodes of each moment, with its count and factor.
    static const int counts[6] = {2, 3, 3, 4, 4, 4};
    static const int leftNodes[6] = {1, 2, 1, 3, 2, 1};
    static const double factors[6] = {1.0, 1.0, 1.0, 2.0, 1.0, 2.0};
    const HostTeam team(kRegionDividedDifferences, static_cast<double>(n) * nWhich * 40.0);
#pragma omp parallel for schedule(static) num_threads(team.threads) if (team.threads > 1)
    for (R_xlen_t i = 0; i < n; ++i) {
        const double top = std::max(a[i], b[i]), scale = std::exp(top);
        const double x = a[i] - top, y = b[i] - top;
        for (int c = 0; c < nWhich; ++c) {
            const int j = which[c];
            double nodes[4];
            for (int k = 0; k < counts[j]; ++k)
                nodes[k] = k < leftNodes[j] ? x : y;
            J[i + c * n] = factors[j] * scale * dividedDifferenceAt(nodes, counts[j]);
        }
    }
    UNPROTECT(1);
    return out;
}
