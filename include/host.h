// Host binding: how R reaches the library and how the library reaches R.
//
// R loads the shared library `quimbrel` and calls R_init_quimbrel, which
// registers the six `.C` routines below and turns off every other way in:
// dynamic symbol lookup is disabled and the routines can be called only
// through R's registered-symbol objects (in the package: `C_<name>`), never
// by a name given as a character string.
//
// The `.C` argument convention, shared by every registered routine:
//   - each argument points to the first element of an R vector: 32-bit
//     signed integers (int) or IEEE 754 doubles; there are no other types;
//   - a scalar is a vector of length 1, read as its first element;
//   - matrices arrive column by column: element (i, j) of an r x c matrix
//     stands at i + j * r;
//   - no lengths travel with the pointers and nothing is checked: the R
//     functions of the package validate every argument before the call;
//   - results are written into the caller's vectors; routines return void.
//
// Registered routines (name, number of arguments):
//   calcExactIntegralC 10   exact integral over a triangulation (integral.h)
//   calcKernelDens      6   kernel density at the sample points (kernel.h)
//   newtonBFGSLC       18   the log-concave fit (optimizer.h)
//   newtonBFGSLInitC   13   the initialization fit (optimizer.h)
//   printAVXInfo        0   build capabilities (below)
//   recalcParamsC       7   hyperplanes from vertex heights (integral.h)
//
// Console output goes through Rprintf and errors through Rf_error, both only
// on the thread that R called the routine on, never inside a parallel
// region. Rf_error does not return (it longjmps back into R), so no C++
// object with a destructor may be alive in any library frame when it runs.
#ifndef QUIMBREL_HOST_H
#define QUIMBREL_HOST_H

#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the routine table, then disables dynamic lookup and forces the
// use of registered symbols.
void R_init_quimbrel(DllInfo *dll);

// Prints the build's two capability lines:
//   "No vector extensions activated. (no AVX)\n"
//   "Parallel computing activated (OMP).\n"
void printAVXInfo(void);

// Raises the R error "Memory allocation failed in <routine>\n". Call it only
// on R's thread, after freeing every buffer the caller still holds. It does
// not return.
[[noreturn]] void hostAllocFailed(const char *routine);

// Whether the user has asked to interrupt (Ctrl-C) since R last looked.
// Never jumps: R's interrupt check runs inside R_ToplevelExec, so a long
// routine can poll this between its steps, release what it holds and
// return. Call it only on R's thread, outside any parallel region.
bool hostInterruptPending(void);

#ifdef __cplusplus
}
#endif

#endif
