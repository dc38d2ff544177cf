#define R_NO_REMAP
#include "host.h"

#include <R_ext/Error.h>

extern "C" void hostAllocFailed(const char *routine) {
    Rf_error("Memory allocation failed in %s\n", routine);
}
