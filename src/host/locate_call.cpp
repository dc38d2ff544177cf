// .Call adapters onto point location and the simplices' edge matrices
// (locate.h): each checks its arguments, runs one kernel and returns a
// vector or a named list.
#define R_NO_REMAP
#include "host.h"
#include "locate.h"

#include <Rinternals.h>

namespace {

// m vertices in D dimensions and S simplices, taken from the checked matrices.
struct Triangulation {
    int m, D, S;
};

// Vertices a double matrix of 1 to 16 columns, simplices an integer matrix
// of D + 1 columns whose entries are row numbers of the vertices.
Triangulation checkTriangulation(SEXP x, SEXP simplices) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x))
        Rf_error("`x` must be a double matrix");
    const int D = Rf_ncols(x), m = Rf_nrows(x);
    if (D < 1 || D > 16)
        Rf_error("`x` must have 1 to 16 columns");
    // A simplex in D dimensions has D + 1 corners, so points in the plane (D = 2) need three
    // columns of row numbers.
    if (!Rf_isInteger(simplices) || !Rf_isMatrix(simplices) || Rf_ncols(simplices) != D + 1)
        Rf_error("`simplices` must be an integer matrix of %d columns", D + 1);
    const int S = Rf_nrows(simplices);
    const int *v = INTEGER(simplices);
    // Entries stay 1-based as R passes them; with m = 5, 1 to 5 pass, while 0, 6 or NA stop the
    // call before a kernel gets them.
    for (R_xlen_t k = 0; k < XLENGTH(simplices); ++k)
        if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > m)
            Rf_error("`simplices` must hold row numbers of `x`");
    return {m, D, S};
}

// list(names[0] = values[0], ...) of an adapter's results, after which the
// adapter's `held` protections (the values among them) are released: the
// list, returned unprotected, keeps the values.
template <int N> SEXP resultList(const char *const (&names)[N], const SEXP (&values)[N], int held) {
    // hostNamedList allocates, so the values must still be protected here; releasing them before
    // this call could let a collection free them. `held` has to equal the adapter's own PROTECT
    // count, or R's protection stack is left unbalanced.
    SEXP out = hostNamedList(names, values, N);
    UNPROTECT(held);
    return out;
}

// list(det, inverse) of edgeInverses, unprotected; *matrix: the inverse.
SEXP inversesOf(SEXP x, SEXP simplices, const Triangulation &t, SEXP *matrix) {
    SEXP det = PROTECT(Rf_allocVector(REALSXP, t.S));
    // One row per simplex with the D x D inverse spread over the columns, so D = 3 gives nine.
    SEXP inverse = PROTECT(Rf_allocMatrix(REALSXP, t.S, t.D * t.D));
    // Rf_error does not return, and R unwinds the protection stack itself, which is why the
    // failure path has no UNPROTECT.
    if (!edgeInverses(REAL(x), t.m, t.D, INTEGER(simplices), t.S, REAL(inverse), REAL(det)))
        Rf_error("Memory allocation failed in the edge matrices' inverses\n");
    *matrix = inverse;
    // The pointer stored in *matrix stays valid only while the caller keeps this list reachable,
    // since nothing else protects the inverse from here on.
    return resultList({"det", "inverse"}, {det, inverse}, 2);
}

} // namespace

extern "C" SEXP quimbrel_locate_points(SEXP q, SEXP u, SEXP simplices) {
    const Triangulation t = checkTriangulation(u, simplices);
    if (!Rf_isReal(q) || !Rf_isMatrix(q) || Rf_ncols(q) != t.D)
        Rf_error("`q` must be a double matrix of %d columns", t.D);
    const int n = Rf_nrows(q);
    SEXP inverse;
    // Protecting the list also keeps `inverse` alive through the three allocations below.
    PROTECT(inversesOf(u, simplices, t, &inverse));
    SEXP simplex = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP lambda = PROTECT(Rf_allocMatrix(REALSXP, n, t.D + 1));
    SEXP margin = PROTECT(Rf_allocVector(REALSXP, n));
    if (!locatePoints(REAL(u), t.m, t.D, INTEGER(simplices), t.S, REAL(inverse),
                      REAL(q), n, INTEGER(simplex), REAL(lambda), REAL(margin)))
        Rf_error("Memory allocation failed in quimbrel_locate_points\n");
    int *s = INTEGER(simplex);
    // Zero cannot be a 1-based simplex number, so it is turned into R's missing value; the
    // matching lambda and margin entries stay as locatePoints wrote them.
    for (int i = 0; i < n; ++i)
        if (s[i] == 0)
            s[i] = NA_INTEGER;
    // Four protections: the list holding the inverse, which is dropped here, and the three
    // results.
    return resultList({"simplex", "lambda", "margin"}, {simplex, lambda, margin}, 4);
}

extern "C" SEXP quimbrel_edge_inverses(SEXP x, SEXP simplices) {
    SEXP inverse;
    return inversesOf(x, simplices, checkTriangulation(x, simplices), &inverse);
}

extern "C" SEXP quimbrel_simplex_volumes(SEXP x, SEXP simplices) {
    const Triangulation t = checkTriangulation(x, simplices);
    SEXP volume = PROTECT(Rf_allocVector(REALSXP, t.S));
    if (!simplexVolumes(REAL(x), t.m, t.D, INTEGER(simplices), t.S, REAL(volume)))
        Rf_error("Memory allocation failed in quimbrel_simplex_volumes\n");
    UNPROTECT(1);
    return volume;
}

extern "C" SEXP quimbrel_facet_reach(SEXP u, SEXP normals, SEXP offsets) {
    // The tests short-circuit in order, so Rf_ncols and Rf_nrows are reached only once their
    // arguments are known to be matrices.
    if (!Rf_isReal(u) || !Rf_isMatrix(u) || !Rf_isReal(normals) || !Rf_isMatrix(normals) ||
        Rf_ncols(normals) != Rf_ncols(u) || !Rf_isReal(offsets) ||
        XLENGTH(offsets) != Rf_nrows(normals))
        Rf_error("`u` and `normals` must be double matrices of as many columns, `offsets` "
                 "one double per normal");
    const int nf = Rf_nrows(normals);
    SEXP reach = PROTECT(Rf_allocVector(REALSXP, nf));
    if (!facetReach(REAL(u), Rf_nrows(u), Rf_ncols(u), REAL(normals), REAL(offsets), nf,
                    REAL(reach)))
        Rf_error("Memory allocation failed in quimbrel_facet_reach\n");
    UNPROTECT(1);
    return reach;
}

extern "C" SEXP quimbrel_merge_equal_rows(SEXP x, SEXP weights) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x) || !Rf_isReal(weights) ||
        XLENGTH(weights) != Rf_nrows(x))
        Rf_error("`x` must be a double matrix and `weights` one double per row");
    const int n = Rf_nrows(x), D = Rf_ncols(x);
    // The number of groups is unknown until the merge has run, so these buffers take the upper
    // limit of one group per row.
    SEXP first = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP merged = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP group = PROTECT(Rf_allocVector(INTSXP, n));
    int groups = 0;
    if (!mergeEqualRows(REAL(x), n, D, REAL(weights), INTEGER(first), REAL(merged),
                        INTEGER(group), &groups))
        Rf_error("Memory allocation failed in quimbrel_merge_equal_rows\n");
    // Only the first `groups` entries are kept: five rows in three groups give `first` and
    // `weights` of length 3, while `group` keeps its five entries, one per row.
    SEXP firstG = PROTECT(Rf_allocVector(INTSXP, groups));
    SEXP mergedG = PROTECT(Rf_allocVector(REALSXP, groups));
    for (int g = 0; g < groups; ++g) {
        INTEGER(firstG)[g] = INTEGER(first)[g];
        REAL(mergedG)[g] = REAL(merged)[g];
    }
    // The count of 5 includes the two full-length buffers, which are not part of the list.
    return resultList({"first", "weights", "group"}, {firstG, mergedG, group}, 5);
}

extern "C" SEXP quimbrel_directional_extremes(SEXP u, SEXP directions) {
    if (!Rf_isReal(u) || !Rf_isMatrix(u) || !Rf_isReal(directions) ||
        !Rf_isMatrix(directions) || Rf_ncols(directions) != Rf_ncols(u))
        Rf_error("`u` and `directions` must be double matrices of as many columns");
    const int nd = Rf_nrows(directions);
    SEXP extreme = PROTECT(Rf_allocVector(INTSXP, nd));
    if (!directionalExtremes(REAL(u), Rf_nrows(u), Rf_ncols(u), REAL(directions), nd,
                             INTEGER(extreme)))
        Rf_error("Memory allocation failed in quimbrel_directional_extremes\n");
    UNPROTECT(1);
    return extreme;
}

extern "C" SEXP quimbrel_hull_may_hold(SEXP u, SEXP normals, SEXP offsets, SEXP slack) {
    if (!Rf_isReal(u) || !Rf_isMatrix(u) || !Rf_isReal(normals) || !Rf_isMatrix(normals) ||
        Rf_ncols(normals) != Rf_ncols(u) || !Rf_isReal(offsets) ||
        XLENGTH(offsets) != Rf_nrows(normals) || !Rf_isReal(slack) || XLENGTH(slack) != 1)
        Rf_error("`u` and `normals` must be double matrices of as many columns, `offsets` "
                 "one double per normal, `slack` one double");
    const int m = Rf_nrows(u);
    // One flag per row of `u`, written by hullMayHold straight into the vector that R receives.
    SEXP keep = PROTECT(Rf_allocVector(LGLSXP, m));
    hullMayHold(REAL(u), m, Rf_ncols(u), REAL(normals), REAL(offsets), Rf_nrows(normals),
                REAL(slack)[0], INTEGER(keep)); // a logical vector's ints
    UNPROTECT(1);
    return keep;
}
