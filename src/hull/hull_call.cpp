// .Call adapters of the lifted hull: R objects in, named lists out. The
// arguments are checked before any work, and nothing here raises an R
// error: failures come back as the status.
#define R_NO_REMAP
#include "host.h"
#include "hull.h"

#include <Rinternals.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// settings = c(tiling_tol, sliver_share, affine_tol, joggle, hull_volume).
std::string readSettings(SEXP settings, HullSettings *s) {
    // The type test comes before REAL is used, and the length test keeps v[0] to v[4] in bounds.
    // An integer vector is refused, not converted.
    if (!Rf_isReal(settings) || XLENGTH(settings) != 5)
        return "settings must be a double vector of length 5";
    const double *v = REAL(settings);
    s->tilingTol = v[0];
    s->sliverShare = v[1];
    s->affineTol = v[2];
    // Any nonzero value turns joggling on, and so does NA, because a NaN compares unequal to 0.
    s->joggle = v[3] != 0.0;
    // A volume that is not above zero counts as unknown: the batch then computes it once for all
    // its items, provided joggling is off.
    s->hullVolume = v[4];
    const char *why = hullSettingsError(*s);
    // A null result means the settings passed. It becomes an empty string, the callers' sign for
    // no error, since a std::string must not be built from null.
    return why ? why : "";
}

std::string checkPoints(SEXP points) {
    if (!Rf_isReal(points) || !Rf_isMatrix(points))
        return "points must be a double matrix";
    return "";
}

// Each value is protected as soon as it exists, because the next allocation may run R's garbage
// collector. The result itself comes back unprotected, so a caller must store or return it before
// allocating again. R matrices are stored by column, so with a count of 4 the first 4 entries of
// h.simplices fill the first column.
SEXP hullList(const UpperHull &h, int width) {
    const char *names[] = {"simplices", "volumes", "status", "joggled", "message"};
    SEXP values[5];
    values[0] = PROTECT(Rf_allocMatrix(INTSXP, h.count, width));
    std::copy(h.simplices.begin(), h.simplices.end(), INTEGER(values[0]));
    values[1] = PROTECT(Rf_allocVector(REALSXP, h.count));
    std::copy(h.volumes.begin(), h.volumes.end(), REAL(values[1]));
    values[2] = PROTECT(Rf_mkString(hullStatusName(h.status)));
    values[3] = PROTECT(Rf_ScalarLogical(h.joggled));
    values[4] = PROTECT(Rf_mkString(h.message.c_str()));
    SEXP out = hostNamedList(names, values, 5);
    UNPROTECT(5);
    return out;
}

// Reports a refused argument in the same list shape as a finished hull, so R code can read the
// status without first testing what it got.
SEXP badInput(const std::string &message, int width) {
    UpperHull h;
    h.status = HullStatus::badInput;
    h.message = message;
    return hullList(h, width);
}

} // namespace

extern "C" SEXP quimbrel_upper_hull(SEXP points, SEXP heights, SEXP settings) {
    const int width = Rf_isMatrix(points) ? Rf_ncols(points) + 1 : 1;
    HullSettings s;
    std::string error = checkPoints(points);
    // The empty test must stay first: Rf_nrows is asked only of points already known to be a
    // matrix.
    if (error.empty() && (!Rf_isReal(heights) || XLENGTH(heights) != Rf_nrows(points)))
        error = "heights must be a double vector with one value per point";
    if (error.empty())
        error = readSettings(settings, &s);
    if (!error.empty())
        return badInput(error, width);
    UpperHull h;
    liftedUpperHull(REAL(points), Rf_nrows(points), Rf_ncols(points), REAL(heights), s, &h);
    return hullList(h, width);
}

extern "C" SEXP quimbrel_upper_hull_batch(SEXP points, SEXP heights, SEXP settings) {
    const int width = Rf_isMatrix(points) ? Rf_ncols(points) + 1 : 1;
    HullSettings s;
    std::string error = checkPoints(points);
    // Column k holds the heights of hull k. The row count must equal the number of points because
    // the batch finds that column at offset k * n.
    if (error.empty() && (!Rf_isReal(heights) || !Rf_isMatrix(heights) || Rf_nrows(heights) != Rf_nrows(points)))
        error = "heights must be a double matrix with one row per point";
    if (error.empty())
        error = readSettings(settings, &s);
    if (!error.empty()) {
        // A refused batch gives a list of one element, however many columns heights has.
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
        SET_VECTOR_ELT(out, 0, badInput(error, width));
        UNPROTECT(1);
        return out;
    }
    std::vector<UpperHull> hulls;
    liftedUpperHullBatch(REAL(points), Rf_nrows(points), Rf_ncols(points), REAL(heights), Rf_ncols(heights), s,
                         &hulls);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(hulls.size())));
    // The hulls are complete before any R list is built, and the lists are made here on the
    // calling thread. Storing each one in the protected out keeps it alive while the next is
    // allocated. No height columns give an empty list.
    for (size_t k = 0; k < hulls.size(); ++k)
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), hullList(hulls[k], width));
    UNPROTECT(1);
    return out;
}

extern "C" SEXP quimbrel_points_hull_volume(SEXP points) {
    // A full-dimensional hull needs at least D + 1 points, so 3 columns call for 4 rows or more;
    // anything less gives NA.
    if (!checkPoints(points).empty() || Rf_ncols(points) < 2 || Rf_nrows(points) <= Rf_ncols(points))
        return Rf_ScalarReal(NA_REAL);
    UpperHull failure;
    const double v = pointsHullVolume(REAL(points), Rf_nrows(points), Rf_ncols(points), &failure);
    return Rf_ScalarReal(v < 0 ? NA_REAL : v);
}

// The points' convex hull: list(planes (F x (D + 1), normals then offset),
// vertices (1-based), volume, status, message).
extern "C" SEXP quimbrel_points_hull(SEXP points) {
    PointsHull h;
    const std::string error = checkPoints(points);
    const int width = Rf_isMatrix(points) ? Rf_ncols(points) + 1 : 1;
    if (error.empty())
        pointsHull(REAL(points), Rf_nrows(points), Rf_ncols(points), &h);
    else {
        h.status = HullStatus::badInput;
        h.message = error;
    }
    const char *names[] = {"planes", "vertices", "volume", "status", "message"};
    SEXP values[5];
    values[0] = PROTECT(Rf_allocMatrix(REALSXP, h.count, width));
    std::copy(h.planes.begin(), h.planes.end(), REAL(values[0]));
    values[1] = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(h.vertices.size())));
    std::copy(h.vertices.begin(), h.vertices.end(), INTEGER(values[1]));
    // The volume is reported only with an ok status, so a failed hull cannot pass on a leftover
    // number.
    values[2] = PROTECT(Rf_ScalarReal(h.status == HullStatus::ok ? h.volume : NA_REAL));
    values[3] = PROTECT(Rf_mkString(hullStatusName(h.status)));
    values[4] = PROTECT(Rf_mkString(h.message.c_str()));
    SEXP out = hostNamedList(names, values, 5);
    UNPROTECT(5);
    return out;
}

// The team a batch of `count` hulls would get now (at most count).
extern "C" SEXP quimbrel_hull_team(SEXP count) {
    const int k = Rf_asInteger(count);
    // NA is read as one hull, and counts below 1 also give a team of 1. With 8 free cores, 3 hulls
    // get 3 threads.
    return Rf_ScalarInteger(hullBatchTeam(k == NA_INTEGER ? 1 : k));
}

// The hull vertices of groups of rows of points: members (1-based rows,
// group by group) and start (G + 1 offsets into members, from 0); a
// 0/1 integer per member entry, or NULL where the arguments are malformed.
extern "C" SEXP quimbrel_group_hull_vertices(SEXP points, SEXP members, SEXP start) {
    // At least one offset is required, so that st[0] exists and G is not negative.
    if (!checkPoints(points).empty() || !Rf_isInteger(members) || !Rf_isInteger(start) || XLENGTH(start) < 1)
        return R_NilValue;
    const int n = Rf_nrows(points), D = Rf_ncols(points);
    // Offsets 0, 3, 7 describe G = 2 groups: members 0 to 2 and members 3 to 6.
    const int G = static_cast<int>(XLENGTH(start)) - 1;
    const int *st = INTEGER(start);
    const R_xlen_t total = XLENGTH(members);
    if (D < 1 || st[0] != 0 || st[G] != total)
        return R_NilValue;
    // With the ends fixed at 0 and total, offsets that never decrease all lie within members.
    // Equal neighbours are allowed and mean an empty group. An NA offset is R's smallest integer,
    // so it shows up as a decrease.
    for (int g = 0; g < G; ++g)
        if (st[g + 1] < st[g])
            return R_NilValue;
    std::vector<int> zero(total), flags(total);
    for (R_xlen_t k = 0; k < total; ++k) {
        const int r = INTEGER(members)[k];
        if (r == NA_INTEGER || r < 1 || r > n)
            return R_NilValue;
        // R's row numbers start at 1 and the C++ side's at 0. The range test above makes each
        // result a valid row from 0 to n - 1.
        zero[k] = r - 1;
    }
    groupHullVertices(REAL(points), n, D, zero.data(), st, G, flags.data());
    SEXP out = PROTECT(Rf_allocVector(INTSXP, total));
    std::copy(flags.begin(), flags.end(), INTEGER(out));
    UNPROTECT(1);
    return out;
}
