#define R_NO_REMAP
#include "host_double.h"

#include <R_ext/Error.h>
#include <R_ext/Print.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

std::string &consoleBuffer() {
    static std::string buffer;
    return buffer;
}

std::vector<host::RegistrationCall> &callLog() {
    static std::vector<host::RegistrationCall> log;
    return log;
}

std::string vformat(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? length : 0, '\0');
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

// Calls of hostInterruptPending() left before it answers true; negative
// while no interrupt is requested.
int &interruptCountdown() {
    static int countdown = -1;
    return countdown;
}

} // namespace

// A fixed buffer, not a string: the message of one error must not change
// what the heap holds, so that tests can count the heap across an error.
char errorMessage[1024];

namespace host {

std::jmp_buf *&errorTarget() {
    static std::jmp_buf *target = nullptr;
    return target;
}

std::string lastErrorMessage() {
    return errorMessage;
}

void requestInterruptAfter(int calls) {
    interruptCountdown() = calls;
}

void clearInterrupt() {
    interruptCountdown() = -1;
}


std::string console() {
    return consoleBuffer();
}

void clearConsole() {
    consoleBuffer().clear();
}

const std::vector<RegistrationCall> &registrationCalls() {
    return callLog();
}

void clearRegistrationCalls() {
    callLog().clear();
}

} // namespace host

extern "C" {

// The library polls for interrupts through R_ToplevelExec around
// R_CheckUserInterrupt; here the pending interrupt is the countdown's, and
// a pending one ends the top-level call as R's jump would.
void R_CheckUserInterrupt(void) {}

Rboolean R_ToplevelExec(void (*fun)(void *), void *data) {
    int &countdown = interruptCountdown();
    if (countdown == 0)
        return FALSE;
    if (countdown > 0)
        --countdown;
    fun(data);
    return TRUE;
}

void Rprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    consoleBuffer() += vformat(format, args);
    va_end(args);
}

void Rf_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorMessage, sizeof errorMessage, format, args);
    va_end(args);
    std::jmp_buf *target = host::errorTarget();
    if (target == nullptr) {
        std::fprintf(stderr, "R error outside host::raisesRError: %s", errorMessage);
        std::abort();
    }
    std::longjmp(*target, 1);
}

int R_registerRoutines(DllInfo *info, const R_CMethodDef *const croutines,
                       const R_CallMethodDef *const callRoutines,
                       const R_FortranMethodDef *const fortranRoutines,
                       const R_ExternalMethodDef *const externalRoutines) {
    callLog().push_back({"R_registerRoutines", info, croutines,
                         callRoutines != nullptr && fortranRoutines == nullptr &&
                             externalRoutines == nullptr,
                         0});
    return 1;
}

Rboolean R_useDynamicSymbols(DllInfo *info, Rboolean value) {
    callLog().push_back({"R_useDynamicSymbols", info, nullptr, false, static_cast<int>(value)});
    return TRUE;
}

Rboolean R_forceSymbols(DllInfo *info, Rboolean value) {
    callLog().push_back({"R_forceSymbols", info, nullptr, false, static_cast<int>(value)});
    return TRUE;
}

} // extern "C"

// The package's .Call adapters (src/host/) are linked in with the
// registration table but never run here: R's object API is a stub that
// aborts if anything reaches it.
namespace {
[[noreturn]] void noObjects() {
    std::fprintf(stderr, "R's object API is not available in the native tests\n");
    std::abort();
}
} // namespace

extern "C" {
SEXP R_GlobalEnv = nullptr;
SEXP R_NamesSymbol = nullptr;
SEXP R_NilValue = nullptr;
double R_NegInf = -HUGE_VAL;
double R_NaReal = NAN;
int R_NaInt = INT_MIN;
int Rf_asInteger(SEXP) { noObjects(); }
int Rf_asLogical(SEXP) { noObjects(); }
int *INTEGER(SEXP) { noObjects(); }
double *REAL(SEXP) { noObjects(); }
R_xlen_t XLENGTH(SEXP) { noObjects(); }
SEXP R_MakeUnwindCont(void) { noObjects(); }
void R_ContinueUnwind(SEXP) { noObjects(); }
SEXP R_UnwindProtect(SEXP (*)(void *), void *, void (*)(void *, Rboolean), void *, SEXP) {
    noObjects();
}
SEXP Rf_ScalarInteger(int) { noObjects(); }
SEXP Rf_ScalarLogical(int) { noObjects(); }
SEXP Rf_ScalarReal(double) { noObjects(); }
SEXP Rf_allocMatrix(SEXPTYPE, int, int) { noObjects(); }
SEXP Rf_allocVector(SEXPTYPE, R_xlen_t) { noObjects(); }
SEXP Rf_eval(SEXP, SEXP) { noObjects(); }
Rboolean Rf_isFunction(SEXP) { noObjects(); }
Rboolean Rf_isInteger(SEXP) { noObjects(); }
Rboolean Rf_isMatrix(SEXP) { noObjects(); }
Rboolean Rf_isNull(SEXP) { noObjects(); }
Rboolean Rf_isReal(SEXP) { noObjects(); }
SEXP Rf_lang2(SEXP, SEXP) { noObjects(); }
SEXP Rf_mkChar(const char *) { noObjects(); }
SEXP Rf_mkString(const char *) { noObjects(); }
int Rf_ncols(SEXP) { noObjects(); }
int Rf_nrows(SEXP) { noObjects(); }
SEXP Rf_protect(SEXP) { noObjects(); }
SEXP Rf_setAttrib(SEXP, SEXP, SEXP) { noObjects(); }
R_len_t Rf_length(SEXP) { noObjects(); }
void Rf_unprotect(int) { noObjects(); }
void SET_STRING_ELT(SEXP, R_xlen_t, SEXP) { noObjects(); }
SEXP SET_VECTOR_ELT(SEXP, R_xlen_t, SEXP) { noObjects(); }
SEXP VECTOR_ELT(SEXP, R_xlen_t) { noObjects(); }
Rboolean Rf_isNewList(SEXP) { noObjects(); }
} // extern "C"

