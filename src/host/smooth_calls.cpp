// .Call entry points of the moments, marginals and smoothed density
// (smooth.h). R has checked every argument; each adapter lays the results
// out as R values. Triangulations arrive as in the .C routines: the
// vertices as a D x m matrix (one column per vertex), the simplices as a
// (D + 1) x S integer matrix of zero-based vertex numbers.
#define R_NO_REMAP
#include "host.h"
#include "smooth.h"

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" SEXP quimbrel_density_moments(SEXP vertices, SEXP heights, SEXP simplices, SEXP centre) {
    const int D = Rf_length(centre);
    const int S = Rf_length(simplices) / (D + 1);
    SEXP mass = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP first = PROTECT(Rf_allocVector(REALSXP, D));
    SEXP second = PROTECT(Rf_allocMatrix(REALSXP, D, D));
    hostGuardedCall("density_moments", [&] {
        smooth::densityMoments(REAL(vertices), REAL(heights), INTEGER(simplices), S, D,
                               REAL(centre), REAL(mass), REAL(first), REAL(second));
    });
    const char *names[] = {"mass", "first", "second"};
    const SEXP values[] = {mass, first, second};
    SEXP out = hostNamedList(names, values, 3);
    UNPROTECT(3);
    return out;
}

extern "C" SEXP quimbrel_marginal_density(SEXP vertices, SEXP heights, SEXP simplices, SEXP dims,
                                          SEXP at) {
    const int D = Rf_length(vertices) / Rf_length(heights);
    const int S = Rf_length(simplices) / (D + 1);
    const int nd = Rf_length(dims);
    const int P = Rf_length(at) / nd;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, P));
    hostGuardedCall("marginal_density", [&] {
        smooth::marginalDensity(REAL(vertices), REAL(heights), INTEGER(simplices), S, D,
                                INTEGER(dims), nd, REAL(at), P, REAL(out));
    });
    UNPROTECT(1);
    return out;
}

// settings: cellEdge, cellRise, order, cutoff, maxPoints. Returns the log
// densities and the number of quadrature points, or NULL log densities
// when more than maxPoints would be needed.
extern "C" SEXP quimbrel_smoothed_log_density(SEXP vertices, SEXP heights, SEXP simplices,
                                              SEXP centre, SEXP whiten, SEXP settings, SEXP z) {
    const int D = Rf_length(centre);
    const int S = Rf_length(simplices) / (D + 1);
    const int P = Rf_length(z) / D;
    const double *set = REAL(settings);
    smooth::SmoothSettings s;
    s.cellEdge = set[0];
    s.cellRise = set[1];
    s.order = static_cast<int>(set[2]);
    s.cutoff = set[3];
    s.maxPoints = static_cast<std::size_t>(set[4]);
    if (const char *bad = smooth::checkSmoothSettings(s))
        Rf_error("smoothed density setting %s out of range", bad);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, P));
    SEXP count = PROTECT(Rf_allocVector(REALSXP, 1));
    bool built = false;
    hostGuardedCall("smoothed_log_density", [&] {
        smooth::SmoothQuadrature q;
        built = smooth::buildSmoothQuadrature(REAL(vertices), REAL(heights), INTEGER(simplices), S,
                                              D, REAL(centre), REAL(whiten), s, q);
        REAL(count)[0] = built ? static_cast<double>(q.logWeights.size()) : NA_REAL;
        if (built)
            smooth::smoothedLogDensity(q, REAL(centre), REAL(whiten), s, REAL(z), P, REAL(out));
    });
    const char *names[] = {"log_density", "points"};
    const SEXP values[] = {built ? out : R_NilValue, count};
    SEXP result = hostNamedList(names, values, 2);
    UNPROTECT(2);
    return result;
}

extern "C" SEXP quimbrel_smoothed_log_density_1d(SEXP knots, SEXP heights, SEXP sd, SEXP z) {
    const int P = Rf_length(z);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, P));
    hostGuardedCall("smoothed_log_density_1d", [&] {
        smooth::smoothedLogDensity1(REAL(knots), REAL(heights), Rf_length(knots), REAL(sd)[0],
                                    REAL(z), P, REAL(out));
    });
    UNPROTECT(1);
    return out;
}
