#define R_NO_REMAP
#include "host.h"

#include <R_ext/Utils.h>
#include <Rinternals.h>

namespace {

// R_CheckUserInterrupt longjmps when an interrupt is pending; run inside
// R_ToplevelExec that jump ends here and turns into a FALSE result.
void checkInterrupt(void *) {
    R_CheckUserInterrupt();
}

} // namespace

extern "C" bool hostInterruptPending(void) {
    return R_ToplevelExec(checkInterrupt, nullptr) == FALSE;
}
