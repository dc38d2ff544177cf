// Test double of the R host: the library's calls to Rprintf, Rf_error and
// the registration API land here instead of in R.
//   - Rprintf appends to a console buffer that tests read and clear;
//   - Rf_error throws host::RError carrying the formatted message;
//   - R_registerRoutines, R_useDynamicSymbols and R_forceSymbols record
//     their calls, in order, so tests can inspect what was registered.
#ifndef QUIMBREL_TEST_HOST_DOUBLE_H
#define QUIMBREL_TEST_HOST_DOUBLE_H

#include <R_ext/Rdynload.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace host {

struct RError : std::runtime_error {
    explicit RError(const std::string &message) : std::runtime_error(message) {}
};

// Everything printed through Rprintf since the last clearConsole().
std::string console();
void clearConsole();

struct RegistrationCall {
    std::string function; // "R_registerRoutines", "R_useDynamicSymbols", ...
    DllInfo *dll;
    const R_CMethodDef *cMethods; // only for R_registerRoutines
    bool otherTablesNull;         // only for R_registerRoutines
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
