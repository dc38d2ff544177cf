/*
 * Turns a failure into a thrown HostFailure while a guarded call is in progress and into an R
 * error otherwise, and wraps calloc and realloc so that they can be made to fail on demand. Guards
 * must be entered and left in pairs, because hostFail reads the depth to choose. hostRaise ignores
 * the depth and goes straight to R.
 */
#define R_NO_REMAP
#include "host.h"

#include <R_ext/Error.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Guarded calls in progress on R's thread (the only thread that raises).
int guardDepth = 0;
// Allocations left before hostCalloc and hostRealloc fail; negative: never.
long failCountdown = -1;

bool injectedFailure() {
    if (failCountdown < 0)
        return false;
    // The count stays at zero once reached: set to 2, two calls pass and later ones fail.
    if (failCountdown == 0)
        return true;
    --failCountdown;
    return false;
}

} // namespace

void hostEnterGuard() {
    ++guardDepth;
}

void hostLeaveGuard() {
    --guardDepth;
}

void hostRaise(const char *message) {
    Rf_error("%s", message);
}

extern "C" void hostFail(const char *message) {
    if (guardDepth > 0) {
        HostFailure failure{};
        std::snprintf(failure.message, sizeof failure.message, "%s", message);
        throw failure;
    }
    Rf_error("%s", message);
}

extern "C" void hostAllocFailed(const char *routine) {
    char message[sizeof(HostFailure::message)];
    std::snprintf(message, sizeof message, "Memory allocation failed in %s\n", routine);
    hostFail(message);
}

extern "C" void *hostCalloc(size_t count, size_t size) {
    return injectedFailure() ? nullptr : std::calloc(count, size);
}

extern "C" void *hostRealloc(void *block, size_t size) {
    return injectedFailure() ? nullptr : std::realloc(block, size);
}

extern "C" void hostFailAllocationsAfter(long calls) {
    failCountdown = calls;
}
