// .Call adapters of the exact steps: R objects in, named lists out. Every
// argument is checked before any work; an R error is raised only after the
// C++ objects of the call are gone.
#define R_NO_REMAP
#include "host.h"
#include "tent.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// One-based R indices as zero-based ints, or an empty message on success.
std::string zeroBased(SEXP index, int limit, const char *what, std::vector<int> &out) {
    // Doubles are refused, not coerced, even when they hold whole numbers. Only the type is
    // checked here; callers compare the shape separately through matrixRows and matrixCols.
    if (!Rf_isInteger(index))
        return std::string(what) + " must be an integer matrix";
    const int *raw = INTEGER(index);
    out.resize(XLENGTH(index));
    // Walks the matrix as one flat vector, so out keeps R's column-major order. With limit 5, a
    // raw 5 becomes 4, while 0, 6 and NA stop the loop. After a failure out is only partly filled
    // and must not be used.
    for (R_xlen_t k = 0; k < XLENGTH(index); ++k) {
        if (raw[k] == NA_INTEGER || raw[k] < 1 || raw[k] > limit)
            return std::string(what) + " holds an index outside 1 ... n";
        out[k] = raw[k] - 1;
    }
    // An index of length zero also ends here, with out empty.
    return "";
}

// Anything without a matrix shape counts as 0 rows and 0 columns, so a plain vector is not taken
// for a one-column matrix.
int matrixRows(SEXP m) { return Rf_isMatrix(m) ? Rf_nrows(m) : 0; }
int matrixCols(SEXP m) { return Rf_isMatrix(m) ? Rf_ncols(m) : 0; }

// Copies column-major data into a new R matrix. The result is unprotected on return, so the caller
// must PROTECT it before the next R allocation.
SEXP realMatrix(const double *data, int rows, int cols) {
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, rows, cols));
    // The cast comes before the multiplication so that rows * cols is not formed in int, where a
    // large product would overflow.
    std::copy(data, data + static_cast<size_t>(rows) * cols, REAL(out));
    UNPROTECT(1);
    return out;
}

// Checks of the tent shared by both adapters; the message or "".
std::string checkTent(SEXP points, SEXP heights, SEXP simplices, std::vector<int> &zero) {
    // The type and shape tests come first because the dimensions and, later, REAL() rely on them.
    if (!Rf_isReal(points) || !Rf_isMatrix(points) || !Rf_isReal(heights))
        return "points must be a double matrix and heights a double vector";
    const int n = Rf_nrows(points), D = Rf_ncols(points);
    if (XLENGTH(heights) != n)
        return "heights must have one value per point";
    // Each row is one simplex given by its D + 1 vertices, so points in the plane (D = 2) need 3
    // columns. A non-matrix reports 0 columns and fails here too, since D + 1 is at least 2.
    if (D < 1 || D > 16 || matrixCols(simplices) != D + 1)
        return "simplices must have D + 1 columns, D from 1 to 16";
    return zeroBased(simplices, n, "simplices", zero);
}

} // namespace

// Returns a list of mass, gradient and hessian with one row per simplex; the last two are NULL
// unless derivatives is TRUE.
extern "C" SEXP tent_mass_terms(SEXP points, SEXP heights, SEXP simplices, SEXP derivatives) {
    std::string error;
    SEXP out = R_NilValue;
    {
        // Scoped to the inner block so that the vectors are destroyed before the Rf_error below,
        // which leaves by a long jump and runs no destructors.
        std::vector<int> zero;
        error = checkTent(points, heights, simplices, zero);
        if (error.empty()) {
            const int n = Rf_nrows(points), D = Rf_ncols(points), S = matrixRows(simplices);
            // pairs counts the entries of one triangle of a symmetric D1 by D1 matrix, diagonal
            // included: D = 2 gives D1 = 3 and pairs = 6.
            const int D1 = D + 1, pairs = D1 * (D1 + 1) / 2;
            // NA is not TRUE, so it means no derivatives.
            const bool withDerivatives = Rf_asLogical(derivatives) == TRUE;
            std::vector<double> mass(S), gradient(withDerivatives ? size_t(S) * D1 : 0),
                hessian(withDerivatives ? size_t(S) * pairs : 0);
            // Null is passed explicitly for unwanted derivatives, because data() of an empty
            // vector need not be null.
            simplexMassTerms(REAL(points), REAL(heights), zero.data(), n, S, D, mass.data(),
                             withDerivatives ? gradient.data() : nullptr,
                             withDerivatives ? hessian.data() : nullptr);
            SEXP m = PROTECT(realMatrix(mass.data(), S, 1));
            // R_NilValue is protected as well, which keeps the count at 3 in both cases.
            SEXP g = PROTECT(withDerivatives ? realMatrix(gradient.data(), S, D1) : R_NilValue);
            SEXP h = PROTECT(withDerivatives ? realMatrix(hessian.data(), S, pairs) : R_NilValue);
            const char *const names[] = {"mass", "gradient", "hessian"};
            const SEXP values[] = {m, g, h};
            out = hostNamedList(names, values, 3);
            UNPROTECT(3);
        }
    }
    // The message goes through "%s" so that a percent sign in it could not be read as a format.
    if (!error.empty())
        Rf_error("%s", error.c_str());
    return out;
}

extern "C" SEXP tent_constrained_step(SEXP points, SEXP weights, SEXP heights, SEXP simplices,
                                      SEXP tieIndex, SEXP tieCoef, SEXP foldIndex, SEXP foldCoef,
                                      SEXP bounds, SEXP stepSettings) {
    std::string error;
    SEXP out = R_NilValue;
    {
        std::vector<int> zero, ties, folds;
        error = checkTent(points, heights, simplices, zero);
        const int n = Rf_nrows(points), D = Rf_ncols(points);
        if (error.empty() && (!Rf_isReal(weights) || XLENGTH(weights) != n))
            error = "weights must be a double vector with one value per point";
        // Each check runs only while error is still empty, so the caller sees the first failure.
        if (error.empty())
            error = zeroBased(tieIndex, n, "tie_index", ties);
        if (error.empty())
            error = zeroBased(foldIndex, n, "fold_index", folds);
        // Coefficients must have the same shape as their indices, entry for entry. Only fold rows
        // carry bounds, one per row; tie rows have none. Zero rows are accepted when index and
        // coefficients agree.
        if (error.empty() &&
            (!Rf_isReal(tieCoef) || matrixRows(tieCoef) != matrixRows(tieIndex) ||
             matrixCols(tieCoef) != matrixCols(tieIndex) || !Rf_isReal(foldCoef) ||
             matrixRows(foldCoef) != matrixRows(foldIndex) ||
             matrixCols(foldCoef) != matrixCols(foldIndex) || !Rf_isReal(bounds) ||
             XLENGTH(bounds) != matrixRows(foldIndex)))
            error = "the constraint rows' coefficients and bounds must match their indices";
        // step_settings: c(interior-point iterations, tolerance[, fold reach
        // of the first solve]).
        StepSettings settings;
        // The length is tested before any element is read. The finite and 1e6 tests protect the
        // cast to int below, which is undefined for values int cannot hold; the accepted range
        // itself is left to checkStepSettings.
        const bool settingsShape = Rf_isReal(stepSettings) &&
                                   (XLENGTH(stepSettings) == 2 || XLENGTH(stepSettings) == 3) &&
                                   std::isfinite(REAL(stepSettings)[0]) &&
                                   std::fabs(REAL(stepSettings)[0]) <= 1e6;
        if (settingsShape) {
            // The cast drops a fraction, so 50.9 becomes 50.
            settings.maxIter = static_cast<int>(REAL(stepSettings)[0]);
            settings.tolerance = REAL(stepSettings)[1];
            if (XLENGTH(stepSettings) == 3)
                settings.screen = REAL(stepSettings)[2];
        }
        if (error.empty() && (!settingsShape || !checkStepSettings(settings)))
            error = "step_settings must be c(iterations from 1 to 10000, tolerance in (0, 1e-3]"
                    "[, reach > 0])";
        if (error.empty()) {
            const ConstraintRows tieRows{ties.data(), REAL(tieCoef), matrixRows(tieIndex),
                                         matrixCols(tieIndex)};
            const ConstraintRows foldRows{folds.data(), REAL(foldCoef), matrixRows(foldIndex),
                                          matrixCols(foldIndex)};
            // The interrupt poll is handed in as a callback. An interrupted or failed solve comes
            // back as a status in the list, not as an R error.
            const StepResult step = constrainedNewtonStep(
                REAL(points), REAL(weights), REAL(heights), zero.data(), n, matrixRows(simplices),
                D, tieRows, foldRows, REAL(bounds), settings, hostInterruptPending);
            // Indexed by the numeric value of step.status, so the order must follow that
            // enumeration, and a new status needs a name here.
            static const char *statuses[] = {"converged", "max_iter", "interrupted", "failed",
                                            "stalled"};
            SEXP d = PROTECT(Rf_allocVector(REALSXP, n));
            SEXP g = PROTECT(Rf_allocVector(REALSXP, n));
            // An empty direction copies nothing and leaves d uninitialised, as R does not clear
            // new numeric vectors; the fill below then sets all n entries to NA.
            std::copy(step.direction.begin(), step.direction.end(), REAL(d));
            std::copy(step.gradient.begin(), step.gradient.end(), REAL(g));
            if (step.direction.empty())
                std::fill(REAL(d), REAL(d) + n, NA_REAL);
            SEXP dec = PROTECT(Rf_ScalarReal(step.decrease));
            SEXP it = PROTECT(Rf_ScalarInteger(step.iterations));
            SEXP status = PROTECT(Rf_mkString(statuses[static_cast<int>(step.status)]));
            const char *const names[] = {"direction", "gradient", "decrease", "iterations",
                                         "status"};
            const SEXP values[] = {d, g, dec, it, status};
            out = hostNamedList(names, values, 5);
            UNPROTECT(5);
        }
    }
    if (!error.empty())
        Rf_error("%s", error.c_str());
    return out;
}

namespace {

// A zero-based index matrix of R as one-based ints, -1 as NA.
SEXP oneBasedMatrix(const std::vector<int> &zero, int rows, int cols) {
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, rows, cols));
    int *to = INTEGER(out);
    // The loop is bounded by the vector, not the matrix, so zero must hold exactly rows * cols
    // entries: more would write past the end, fewer would leave cells unset.
    for (size_t k = 0; k < zero.size(); ++k)
        to[k] = zero[k] < 0 ? NA_INTEGER : zero[k] + 1;
    UNPROTECT(1);
    return out;
}

} // namespace

// Returns the neighbours and the fold and tie rows of a tent. Index matrices go out one-based, the
// convention tent_constrained_step reads.
extern "C" SEXP tent_step_rows(SEXP points, SEXP heights, SEXP simplices) {
    std::string error;
    SEXP out = R_NilValue;
    {
        std::vector<int> zero;
        error = checkTent(points, heights, simplices, zero);
        StepRows rows;
        if (error.empty()) {
            const int n = Rf_nrows(points), D = Rf_ncols(points), S = matrixRows(simplices);
            // When this returns false, error stays empty and out stays R_NilValue, so R receives
            // NULL and no error.
            if (tentStepRows(REAL(points), REAL(heights), zero.data(), n, S, D, rows)) {
                // Index and coefficient matrices share this width, so entry k of a row's indices
                // belongs to entry k of its coefficients; D = 2 gives 4 columns.
                const int width = D + 2;
                SEXP nb = PROTECT(oneBasedMatrix(rows.neighbours, S, D + 1));
                SEXP fold = PROTECT(Rf_allocVector(REALSXP, rows.folds));
                std::copy(rows.fold.begin(), rows.fold.end(), REAL(fold));
                SEXP fi = PROTECT(oneBasedMatrix(rows.foldIndex, rows.folds, width));
                SEXP fc = PROTECT(realMatrix(rows.foldCoef.data(), rows.folds, width));
                SEXP ti = PROTECT(oneBasedMatrix(rows.tieIndex, rows.ties, width));
                SEXP tc = PROTECT(realMatrix(rows.tieCoef.data(), rows.ties, width));
                const char *const names[] = {"neighbours", "fold",      "fold_index",
                                             "fold_coef",  "tie_index", "tie_coef"};
                const SEXP values[] = {nb, fold, fi, fc, ti, tc};
                out = hostNamedList(names, values, 6);
                UNPROTECT(6);
            }
        }
    }
    if (!error.empty())
        Rf_error("%s", error.c_str());
    return out;
}

// Returns the value of tentSigma together with the n heights it writes.
extern "C" SEXP tent_sigma(SEXP points, SEXP weights, SEXP heights, SEXP simplices) {
    std::string error;
    SEXP out = R_NilValue;
    {
        std::vector<int> zero;
        error = checkTent(points, heights, simplices, zero);
        const int n = Rf_nrows(points), D = Rf_ncols(points);
        if (error.empty() && (!Rf_isReal(weights) || XLENGTH(weights) != n))
            error = "weights must be a double vector with one value per point";
        if (error.empty()) {
            // tentSigma writes straight into this R vector, so it is allocated first, and it stays
            // protected because the allocations that follow could otherwise collect it.
            SEXP raised = PROTECT(Rf_allocVector(REALSXP, n));
            const double value = tentSigma(REAL(points), REAL(weights), REAL(heights), zero.data(),
                                           n, matrixRows(simplices), D, REAL(raised));
            SEXP v = PROTECT(Rf_ScalarReal(value));
            const char *const names[] = {"value", "heights"};
            const SEXP values[] = {v, raised};
            out = hostNamedList(names, values, 2);
            UNPROTECT(2);
        }
    }
    if (!error.empty())
        Rf_error("%s", error.c_str());
    return out;
}
