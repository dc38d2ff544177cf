// The package's own entry points to the fit, returning R values: the driver
// core of newtonBFGSLC / newtonBFGSLInitC run from .Call, with its ending
// as values and its progress handed to an R function as it comes.
//
// Progress reaches R on R's thread between parallel regions. The R function
// may signal conditions (message()), and an error or an interrupt inside it
// jumps: R_UnwindProtect stops that jump here, a C++ exception carries it
// up through the driver (whose owners release everything), and the jump
// continues at the boundary (R_ContinueUnwind) with nothing held.

#define R_NO_REMAP
#include "host.h"
#include "objective.h"
#include "optimizer.h"

#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace {

// Iteration records at verbose 2 and above: every one up to this number,
// then every progressEvery-th (the schedule of newtonBFGSLC's lines).
constexpr int kProgressAll = 9;
constexpr int kProgressEvery = 10;
// At verbose 1, at most one iteration record per this many seconds: a
// sign of life in long fits, silence in short ones.
constexpr double kProgressSeconds = 5.0;

// An R jump out of the progress function, stopped by R_UnwindProtect.
struct ProgressUnwind {};

struct CallbackData {
    SEXP fn;
    const char *event;
    const double *values;
    const char *const *names;
    int count;
};

// fn(list(event = ..., <names> = <values>)), evaluated by R.
SEXP evalProgress(void *p) {
    const CallbackData *d = static_cast<const CallbackData *>(p);
    SEXP record = PROTECT(Rf_allocVector(VECSXP, d->count + 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, d->count + 1));
    SET_VECTOR_ELT(record, 0, Rf_mkString(d->event));
    SET_STRING_ELT(names, 0, Rf_mkChar("event"));
    for (int k = 0; k < d->count; ++k) {
        SET_VECTOR_ELT(record, k + 1, Rf_ScalarReal(d->values[k]));
        SET_STRING_ELT(names, k + 1, Rf_mkChar(d->names[k]));
    }
    Rf_setAttrib(record, R_NamesSymbol, names);
    SEXP call = PROTECT(Rf_lang2(d->fn, record));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(3);
    return R_NilValue;
}

void jumpBack(void *buffer, Rboolean jump) {
    if (jump)
        std::longjmp(*static_cast<std::jmp_buf *>(buffer), 1);
}

// Runs the progress function; an R jump out of it becomes ProgressUnwind,
// with the jump's target kept in token. No object with a destructor lives
// in this frame, so the longjmp back into it skips nothing.
void callProgress(CallbackData *data, SEXP token) {
    std::jmp_buf buffer;
    if (setjmp(buffer))
        throw ProgressUnwind{};
    R_UnwindProtect(evalProgress, data, jumpBack, &buffer, token);
}

// The driver's events as records for an R function; nothing when fn is NULL.
class CallbackReport : public optimizer::FitReporter {
  public:
    CallbackReport(SEXP fn, SEXP token, int verbose) : fn_(fn), token_(token), verbose_(verbose) {}

    void started(int nGrid, int K) override {
        const double v[] = {static_cast<double>(nGrid), static_cast<double>(K)};
        const char *const names[] = {"grid_points", "planes"};
        send("start", v, names, 2);
        last_ = clock();
    }
    void iteration(const optimizer::FitProgress &p) override {
        if (!due(p.iteration))
            return;
        const double v[] = {static_cast<double>(p.iteration + 1), p.objective, p.decrease, p.lik,
                            p.integral, static_cast<double>(p.K), p.seconds};
        const char *const names[] = {"iteration", "objective", "decrease", "lik", "integral",
                                     "planes", "seconds"};
        send("iteration", v, names, 7);
    }
    void switchedToDouble(int i) override {
        if (verbose_ > 2)
            sendIteration("double", i);
    }
    void approximativeMode(int i) override {
        if (verbose_ > 1)
            sendIteration("approximative", i);
    }

  private:
    static double clock() {
        return cpuSecond();
    }
    bool due(int i) {
        if (verbose_ > 1)
            return i <= kProgressAll || i % kProgressEvery == 0;
        const double now = clock();
        if (now - last_ < kProgressSeconds)
            return false;
        last_ = now;
        return true;
    }
    void sendIteration(const char *event, int i) {
        const double v[] = {static_cast<double>(i + 1)};
        const char *const names[] = {"iteration"};
        send(event, v, names, 1);
    }
    void send(const char *event, const double *values, const char *const *names, int count) {
        if (Rf_isNull(fn_) || verbose_ < 1)
            return;
        CallbackData data = {fn_, event, values, names, count};
        callProgress(&data, token_);
    }

    SEXP fn_, token_;
    const int verbose_;
    double last_ = 0.0;
};

const char *stopName(optimizer::StopReason stop) {
    switch (stop) {
    case optimizer::StopReason::converged:
        return "converged";
    case optimizer::StopReason::maxIter:
        return "max_iter";
    case optimizer::StopReason::stalled:
        return "stalled";
    case optimizer::StopReason::interrupted:
        return "interrupted";
    }
    return "unknown";
}

double realArg(SEXP x, const char *what) {
    if (!Rf_isReal(x) || XLENGTH(x) != 1)
        Rf_error("`%s` must be a single double", what);
    return REAL(x)[0];
}

int intArg(SEXP x, const char *what) {
    if (!Rf_isInteger(x) || XLENGTH(x) != 1)
        Rf_error("`%s` must be a single integer", what);
    return INTEGER(x)[0];
}

void checkDoubles(SEXP x, R_xlen_t length, const char *what) {
    if (!Rf_isReal(x) || (length >= 0 && XLENGTH(x) != length))
        Rf_error("`%s` must be a double vector of length %lld", what,
                 static_cast<long long>(length));
}

// The sample and support arguments shared by both entry points.
struct Sample {
    int n, D, nf;
};

Sample checkSample(SEXP x, SEXP weights, SEXP bounds, SEXP facetNormals, SEXP facetOffsets) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x))
        Rf_error("`x` must be a double matrix");
    Sample s;
    s.n = Rf_nrows(x);
    s.D = Rf_ncols(x);
    s.nf = static_cast<int>(XLENGTH(facetOffsets));
    checkDoubles(weights, s.n, "weights");
    checkDoubles(bounds, 2 * static_cast<R_xlen_t>(s.D), "bounds");
    checkDoubles(facetOffsets, -1, "facet_offsets");
    checkDoubles(facetNormals, static_cast<R_xlen_t>(s.nf) * s.D, "facet_normals");
    return s;
}

// The carried pairs: NULL (none, and none returned), or list(S, Y, sy, K,
// first) as a fit's `history` returns them (S and Y one column per pair)
// with `first` set; no pairs (sy of length 0) asks only for the fit's own.
// They stay R's memory; the fit only reads them.
bool readHistory(SEXP h, int D, optimizer::PairHistory &out) {
    if (Rf_isNull(h))
        return false;
    if (!Rf_isNewList(h) || XLENGTH(h) != 5)
        Rf_error("`history` must be NULL or list(S, Y, sy, K, first)");
    SEXP S = VECTOR_ELT(h, 0), Y = VECTOR_ELT(h, 1), sy = VECTOR_ELT(h, 2);
    out.K = intArg(VECTOR_ELT(h, 3), "history$K");
    out.first = intArg(VECTOR_ELT(h, 4), "history$first");
    if (out.K < 0 || out.first < 0)
        Rf_error("`history$K` and `history$first` must be non-negative");
    checkDoubles(sy, -1, "history$sy");
    out.pairs = static_cast<int>(XLENGTH(sy));
    const R_xlen_t length = static_cast<R_xlen_t>(out.pairs) * out.K * (D + 1);
    checkDoubles(S, length, "history$S");
    checkDoubles(Y, length, "history$Y");
    out.S = REAL(S);
    out.Y = REAL(Y);
    out.sy = REAL(sy);
    return true;
}

// The fit's history holds at most this many pairs (settings.h: 40 when K
// > 199, K / 5 below), each no longer than the longer start.
constexpr int kHistorySlots = 40;

// list(S, Y, sy, K) of the pairs a fit left in `room` (first is the
// caller's to set): S and Y P x pairs matrices.
SEXP historyValue(const optimizer::PairSink &room, int D) {
    const std::size_t P = static_cast<std::size_t>(room.K) * (D + 1);
    SEXP S = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(P), room.pairs));
    SEXP Y = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(P), room.pairs));
    SEXP sy = PROTECT(Rf_allocVector(REALSXP, room.pairs));
    for (int p = 0; p < room.pairs; ++p) {
        std::memcpy(REAL(S) + p * P, room.S + p * P, sizeof(double) * P);
        std::memcpy(REAL(Y) + p * P, room.Y + p * P, sizeof(double) * P);
    }
    if (room.pairs > 0)
        std::memcpy(REAL(sy), room.sy, sizeof(double) * room.pairs);
    const char *const names[] = {"S", "Y", "sy", "K"};
    SEXP values[] = {S, Y, sy, PROTECT(Rf_ScalarInteger(room.K))};
    SEXP out = hostNamedList(names, values, 4);
    UNPROTECT(4);
    return out;
}

} // namespace

extern "C" SEXP quimbrel_fit(SEXP x, SEXP weights, SEXP bounds, SEXP start, SEXP kernel,
                             SEXP facetNormals, SEXP facetOffsets, SEXP tolerances, SEXP gammaS,
                             SEXP maxIterS, SEXP verboseS, SEXP progress, SEXP earlyListsS,
                             SEXP historyS) {
    const Sample smp = checkSample(x, weights, bounds, facetNormals, facetOffsets);
    checkDoubles(start, -1, "start");
    checkDoubles(kernel, -1, "kernel");
    checkDoubles(tolerances, 3, "tolerances");
    const double gamma = realArg(gammaS, "gamma");
    const int maxIter = intArg(maxIterS, "max_iter");
    const int verbose = intArg(verboseS, "verbose");
    if (!Rf_isNull(progress) && !Rf_isFunction(progress))
        Rf_error("`progress` must be a function or NULL");
    optimizer::FitOptions options;
    options.earlyLists = intArg(earlyListsS, "early_lists") != 0;
    optimizer::PairHistory carried;
    if (readHistory(historyS, smp.D, carried))
        options.carried = &carried;
    const int width = smp.D + 1;
    const R_xlen_t nStart = XLENGTH(start), nKernel = XLENGTH(kernel);
    if (nStart == 0 || nStart % width != 0 || nKernel % width != 0)
        Rf_error("the starts must hold whole hyperplanes of %d values", width);

    SEXP params = PROTECT(Rf_allocVector(REALSXP, std::max(nStart, nKernel)));
    std::memcpy(REAL(params), REAL(start), sizeof(double) * nStart);
    SEXP heights = PROTECT(Rf_allocVector(REALSXP, smp.n));
    SEXP token = PROTECT(R_MakeUnwindCont());
    // Room for the last pairs in R's memory, so that nothing of the fit's
    // own outlives it.
    const bool keepHistory = !Rf_isNull(historyS);
    optimizer::PairSink room;
    room.slots = keepHistory ? kHistorySlots : 0;
    room.length = static_cast<std::size_t>(std::max(nStart, nKernel));
    SEXP roomS = PROTECT(Rf_allocVector(REALSXP, room.slots * static_cast<R_xlen_t>(room.length)));
    SEXP roomY = PROTECT(Rf_allocVector(REALSXP, room.slots * static_cast<R_xlen_t>(room.length)));
    SEXP roomSy = PROTECT(Rf_allocVector(REALSXP, room.slots));
    room.S = REAL(roomS);
    room.Y = REAL(roomY);
    room.sy = REAL(roomSy);
    optimizer::FitStatus status;
    int nParams = static_cast<int>(nStart);
    bool unwound = false;
    hostGuardedCall("quimbrel_fit", [&] {
        try {
            CallbackReport report(progress, token, verbose);
            optimizer::runMainFit(REAL(x), REAL(weights), REAL(bounds), REAL(params),
                                  REAL(kernel), &nParams, static_cast<int>(nKernel), smp.D,
                                  smp.n, REAL(facetNormals), REAL(facetOffsets), smp.nf,
                                  REAL(tolerances)[0], REAL(tolerances)[1], REAL(tolerances)[2],
                                  gamma, maxIter, report, status, options,
                                  keepHistory ? &room : nullptr);
        } catch (const ProgressUnwind &) {
            unwound = true;
        }
    });
    if (unwound)
        R_ContinueUnwind(token);
    // The fitted planes' heights -phi at the sample points.
    const int K = nParams / width;
    const bool heightsOk = smoothMaxAtPoints(REAL(x), smp.n, smp.D, REAL(params), K, gamma, REAL(heights));
    if (!heightsOk)
        Rf_error("Memory allocation failed in quimbrel_fit\n");
    for (int i = 0; i < smp.n; ++i)
        REAL(heights)[i] = -REAL(heights)[i];

    SEXP planes = PROTECT(Rf_allocMatrix(REALSXP, K, width));
    std::memcpy(REAL(planes), REAL(params), sizeof(double) * nParams);
    SEXP timings = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(timings)[0] = status.gridSeconds;
    REAL(timings)[1] = status.startSeconds;
    REAL(timings)[2] = status.iterateSeconds;
    SEXP timingNames = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(timingNames, 0, Rf_mkChar("grid"));
    SET_STRING_ELT(timingNames, 1, Rf_mkChar("starts"));
    SET_STRING_ELT(timingNames, 2, Rf_mkChar("iterate"));
    Rf_setAttrib(timings, R_NamesSymbol, timingNames);
    UNPROTECT(1);
    const char *const names[] = {"planes",   "heights",     "iterations",    "status",
                                 "start",    "lik",         "integral",      "grid_points",
                                 "approximative", "timings", "history"};
    SEXP values[] = {planes,
                     heights,
                     PROTECT(Rf_ScalarInteger(status.iterations)),
                     PROTECT(Rf_mkString(stopName(status.stop))),
                     PROTECT(Rf_mkString(status.start == 1 ? "kernel" : "first")),
                     PROTECT(Rf_ScalarReal(status.lik)),
                     PROTECT(Rf_ScalarReal(status.integral)),
                     PROTECT(Rf_ScalarInteger(status.nGrid)),
                     PROTECT(Rf_ScalarLogical(status.approximative)),
                     timings,
                     keepHistory ? PROTECT(historyValue(room, smp.D)) : PROTECT(R_NilValue)};
    // params, heights, the token, the room's three vectors, planes, timings,
    // the seven scalars and the history.
    SEXP out = hostNamedList(names, values, 11);
    UNPROTECT(16);
    return out;
}

extern "C" SEXP quimbrel_init_fit(SEXP x, SEXP weights, SEXP bounds, SEXP start,
                                  SEXP facetNormals, SEXP facetOffsets, SEXP tolerances) {
    const Sample smp = checkSample(x, weights, bounds, facetNormals, facetOffsets);
    checkDoubles(start, -1, "start");
    checkDoubles(tolerances, 2, "tolerances");
    const R_xlen_t P = XLENGTH(start);
    if (P == 0 || P % (smp.D + 1) != 0)
        Rf_error("the start must hold whole hyperplanes of %d values", smp.D + 1);
    SEXP params = PROTECT(Rf_allocVector(REALSXP, P));
    std::memcpy(REAL(params), REAL(start), sizeof(double) * P);
    optimizer::FitStatus status;
    double objective = 0.0;
    hostGuardedCall("quimbrel_init_fit", [&] {
        objective = optimizer::runInitFit(REAL(x), REAL(weights), REAL(bounds), REAL(params),
                                          smp.D, static_cast<int>(P), smp.n, REAL(facetNormals),
                                          REAL(facetOffsets), smp.nf, REAL(tolerances)[0],
                                          REAL(tolerances)[1], status);
    });
    const char *const names[] = {"params", "objective", "iterations", "status"};
    SEXP values[] = {params, PROTECT(Rf_ScalarReal(objective)),
                     PROTECT(Rf_ScalarInteger(status.iterations)),
                     PROTECT(Rf_mkString(stopName(status.stop)))};
    SEXP out = hostNamedList(names, values, 4);
    UNPROTECT(4);
    return out;
}
