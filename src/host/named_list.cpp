// Named lists for the package's .Call adapters.
#define R_NO_REMAP
#include "host.h"

#include <Rinternals.h>

// Callers keep the values protected until this returns, since the allocations here can trigger a
// collection; the list itself comes back unprotected.
SEXP hostNamedList(const char *const *names, const SEXP *values, int count) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) {
        SET_VECTOR_ELT(out, k, values[k]);
        SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(out, R_NamesSymbol, labels);
    UNPROTECT(2);
    return out;
}
