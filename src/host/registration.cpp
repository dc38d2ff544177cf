/*
 * Tells R which native routines the library offers and under which names. Two static tables pair a
 * name with a function address and an argument count, one for .C routines and one for .Call
 * routines. When the library loads, the init routine hands both to R and then closes the other
 * ways of finding a symbol. Routines that no included header declares get their prototypes here,
 * so that the tables can take their addresses.
 */
#include "host.h"
#include "integral.h"
#include "kernel.h"
#include "optimizer.h"

#include <R_ext/Print.h>
#include <Rinternals.h>

// .Call entry points of the moments, marginals and smoothed density
// (src/host/smooth_calls.cpp).
extern "C" {
// With C linkage the linker matches names alone, and the cast to DL_FUNC drops the parameter
// types. A change to a definition's parameters must therefore be repeated here and in the count of
// its row below.
SEXP quimbrel_density_moments(SEXP, SEXP, SEXP, SEXP);
// No centre is passed, so the dimension comes from the lengths: 20 vertex values and 10 heights
// give D = 2.
SEXP quimbrel_marginal_density(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quimbrel_smoothed_log_density(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quimbrel_smoothed_log_density_1d(SEXP, SEXP, SEXP, SEXP);
}
// The exact steps' adapters (src/tent/tent_call.cpp).
extern "C" SEXP tent_mass_terms(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tent_constrained_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tent_sigma(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tent_step_rows(SEXP, SEXP, SEXP);
// The lifted hull's adapters (src/hull/hull_call.cpp).
extern "C" SEXP quimbrel_upper_hull(SEXP, SEXP, SEXP);
extern "C" SEXP quimbrel_upper_hull_batch(SEXP, SEXP, SEXP);
extern "C" SEXP quimbrel_points_hull_volume(SEXP);
extern "C" SEXP quimbrel_points_hull(SEXP);
extern "C" SEXP quimbrel_hull_team(SEXP);
extern "C" SEXP quimbrel_group_hull_vertices(SEXP, SEXP, SEXP);

namespace {

// One row per routine, in the order R lists them, closed by a row of zeros.
// No row declares argument types: R checks only the number of arguments.
const R_CMethodDef cMethods[] = {
    {"calcExactIntegralC", (DL_FUNC)&calcExactIntegralC, 10, nullptr},
    {"calcKernelDens", (DL_FUNC)&calcKernelDens, 6, nullptr},
    {"newtonBFGSLC", (DL_FUNC)&newtonBFGSLC, 18, nullptr},
    {"newtonBFGSLInitC", (DL_FUNC)&newtonBFGSLInitC, 13, nullptr},
    {"printAVXInfo", (DL_FUNC)&printAVXInfo, 0, nullptr},
    {"recalcParamsC", (DL_FUNC)&recalcParamsC, 7, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The package's own entry points, returning R values.
const R_CallMethodDef callMethods[] = {
    {"hostSetThreadCap", (DL_FUNC)&hostSetThreadCap, 1},
    {"hostSetTeamCycleCall", (DL_FUNC)&hostSetTeamCycleCall, 1},
    {"quimbrel_fit", (DL_FUNC)&quimbrel_fit, 14},
    {"quimbrel_init_fit", (DL_FUNC)&quimbrel_init_fit, 7},
    {"quimbrel_smooth_max", (DL_FUNC)&quimbrel_smooth_max, 3},
    {"quimbrel_smooth_max_terms", (DL_FUNC)&quimbrel_smooth_max_terms, 3},
    {"quimbrel_exp_dd_parts", (DL_FUNC)&quimbrel_exp_dd_parts, 1},
    {"quimbrel_locate_points", (DL_FUNC)&quimbrel_locate_points, 3},
    {"quimbrel_edge_inverses", (DL_FUNC)&quimbrel_edge_inverses, 2},
    {"quimbrel_simplex_volumes", (DL_FUNC)&quimbrel_simplex_volumes, 2},
    {"quimbrel_facet_reach", (DL_FUNC)&quimbrel_facet_reach, 3},
    {"quimbrel_merge_equal_rows", (DL_FUNC)&quimbrel_merge_equal_rows, 2},
    {"quimbrel_directional_extremes", (DL_FUNC)&quimbrel_directional_extremes, 2},
    {"quimbrel_hull_may_hold", (DL_FUNC)&quimbrel_hull_may_hold, 4},
    {"quimbrel_exp_moments", (DL_FUNC)&quimbrel_exp_moments, 3},
    {"quimbrel_density_moments", (DL_FUNC)&quimbrel_density_moments, 4},
    {"quimbrel_marginal_density", (DL_FUNC)&quimbrel_marginal_density, 5},
    {"quimbrel_smoothed_log_density", (DL_FUNC)&quimbrel_smoothed_log_density, 7},
    {"quimbrel_smoothed_log_density_1d", (DL_FUNC)&quimbrel_smoothed_log_density_1d, 4},
    {"tent_constrained_step", (DL_FUNC)&tent_constrained_step, 10},
    {"tent_mass_terms", (DL_FUNC)&tent_mass_terms, 4},
    {"tent_sigma", (DL_FUNC)&tent_sigma, 4},
    {"tent_step_rows", (DL_FUNC)&tent_step_rows, 3},
    {"quimbrel_upper_hull", (DL_FUNC)&quimbrel_upper_hull, 3},
    {"quimbrel_upper_hull_batch", (DL_FUNC)&quimbrel_upper_hull_batch, 3},
    {"quimbrel_points_hull_volume", (DL_FUNC)&quimbrel_points_hull_volume, 1},
    {"quimbrel_points_hull", (DL_FUNC)&quimbrel_points_hull, 1},
    {"quimbrel_hull_team", (DL_FUNC)&quimbrel_hull_team, 1},
    {"quimbrel_group_hull_vertices", (DL_FUNC)&quimbrel_group_hull_vertices, 3},
    {nullptr, nullptr, 0}};

} // namespace

// R finds this by its name, R_init_ followed by the library's name, and runs it once the library
// is loaded. The two null tables stand for .Fortran and .External routines, of which there are
// none.
extern "C" void R_init_quimbrel(DllInfo *dll) {
    R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
    // Limits lookup to the registered tables, so a routine without a row cannot be reached from R
    // even though the library exports it.
    R_useDynamicSymbols(dll, FALSE);
    // Native calls must now use the registered symbol objects; a name given as a character string
    // is refused.
    R_forceSymbols(dll, TRUE);
}

// Called through .C, hence the void result and the count of 0 in its row. Rprintf sends the text
// to R's console, where R can capture it.
extern "C" void printAVXInfo(void) {
    Rprintf("No vector extensions activated. (no AVX)\n");
    Rprintf("Parallel computing activated (OMP).\n");
}
