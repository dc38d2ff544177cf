// Test double of the R host: the library's calls to Rprintf, Rf_error and
// the registration API land here instead of in R.
//   - Rprintf appends to a console buffer that tests read and clear;
//   - Rf_error jumps (longjmp) as R's does, to the innermost
//     host::raisesRError on the stack, skipping every frame in between, so a
//     routine that still holds memory when it raises leaks it, as it would
//     in R (the sanitizer build's LeakSanitizer and the tests' heap counts
//     see it); with no raisesRError active it prints the message and aborts;
//   - R_registerRoutines, R_useDynamicSymbols and R_forceSymbols record
//     their calls, in order, so tests can inspect what was registered.
#ifndef QUIMBREL_TEST_HOST_DOUBLE_H
#define QUIMBREL_TEST_HOST_DOUBLE_H

#include <R_ext/Rdynload.h>

#include <csetjmp>
#include <string>
#include <vector>

namespace host {

// Where Rf_error jumps: the innermost raisesRError, or null.
std::jmp_buf *&errorTarget();
// The message of the last Rf_error.
std::string lastErrorMessage();

// Runs f() and returns true, with the formatted message in *message, when
// f raised an R error. Keep f free of objects with destructors: the jump
// skips them, as R's does.
template <class F> bool raisesRError(F &&f, std::string *message = nullptr) {
    std::jmp_buf target;
    std::jmp_buf *const outer = errorTarget();
    errorTarget() = &target;
    if (setjmp(target) != 0) {
        errorTarget() = outer;
        if (message != nullptr)
            *message = lastErrorMessage();
        return true;
    }
    f();
    errorTarget() = outer;
    return false;
}

// Everything printed through Rprintf since the last clearConsole().
std::string console();
void clearConsole();

struct RegistrationCall {
    std::string function; // "R_registerRoutines", "R_useDynamicSymbols", ...
    DllInfo *dll;
    const R_CMethodDef *cMethods; // only for R_registerRoutines
    bool otherTablesNull;         // only for R_registerRoutines: no Fortran or external table
    int flag;                     // the Rboolean of the two other calls
};

// hostInterruptPending() (through R_ToplevelExec) answers false until an interrupt is requested;
// requestInterruptAfter(k) makes its (k+1)-th call from now answer true (and
// every call after it, until clearInterrupt()).
void requestInterruptAfter(int calls);
void clearInterrupt();

const std::vector<RegistrationCall> &registrationCalls();
void clearRegistrationCalls();

} // namespace host

#endif
