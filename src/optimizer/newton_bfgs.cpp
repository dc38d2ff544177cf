#include "optimizer.h"
#include "grid.h"
#include "host.h"

#include "approx_schedule.h"
#include "buffers.h"
#include "fit_grid.h"
#include "lbfgs_steps.h"
#include "objective.h"
#include "pruning.h"
#include "settings.h"

#include <R_ext/Print.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef _OPENMP
#include <omp.h>
#endif

// The main fit. Every buffer has an owner (buffers::Owned); the body runs
// inside hostGuardedCall, so an allocation or reallocation failure unwinds
// the owners before the R error is raised.
namespace {

using buffers::Owned;
constexpr const optimizer::Settings &kSet = optimizer::kSettings;

template <class T> Owned<T> alloc(std::size_t count) {
    return buffers::zeroed<T>(count, "newtonBFGSLC");
}

struct FitGrid {
    int M = 0, N = 0;
    Owned<double> midpoints;
    double V = 0.0;
    Owned<int16_t> gridIdxSigned; // D * nGrid fine indices, as the grid builder hands them out
    Owned<uint16_t> sampleBox;    // n box ids; rewritten in sorted order
    Owned<int> boxStart;          // nBoxes + 1
    Owned<double> boxGeom;        // 3 * D * nBoxes
    int nGrid = 0, nBoxes = 0;
    // The same non-negative fine indices, as the objectives read them.
    const uint16_t *gridIdx() const {
        return reinterpret_cast<const uint16_t *>(gridIdxSigned.get());
    }
};

// The sample in box order, in both precisions, with the grid's origin and
// step and the float copy of the box geometry.
struct FitData {
    int n = 0, D = 0;
    Owned<double> X, w, origin, step;
    Owned<float> Xf, wf, originF, stepF, boxGeomF;
    double gamma = 0.0;
};

// Buffers of one objective evaluation, reused for every trial.
struct Evaluation {
    Owned<double> gradLik, gradInt, activity, normals, offsets;
    double lik = 0.0, integral = 0.0;
    double objective() const {
        return lik + integral;
    }
};

// Active lists of the approximative mode, rebuilt on entry, after a prune
// and on a refresh schedule whose interval adapts to how well the
// approximate gradient matches the exact one.
struct ApproxState {
    bool on = false;
    bool disabled = false; // set for good once stale lists let the fit climb
    int interval = approx::kRefreshStart; // iterations between scheduled rebuilds
    int countdown = 0; // counted down every iteration; a rebuild is due below 0
    Owned<int> counts, lead, entryRows, offsets;
    Owned<int> activeList, totalHolder; // replaced by every rebuild
    Owned<double> gApprox;              // approximate gradient before a refresh
    Owned<double> xRefresh;             // the last refresh point
    double lastExact = HUGE_VAL;        // exact objective there (+inf: none to compare)
};

// Everything the iteration reads and changes.
struct FitState {
    int K = 0, P = 0;
    Owned<double> x, g, d, gOld, xTrial;
    Evaluation ev;
    bool doubleMode = false;
    int switchIter = kSet.initialSwitchIter;
    bool restarted = false; // d is steepest descent after a failed line search
};

int maxThreads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

void buildGrid(const double *X, const double *bounds, const double *facetNormals,
               const double *facetOffsets, int D, int nf, int n, FitGrid &grid) {
    setGridDensity(bounds, D, 0, &grid.M, &grid.N, grid.midpoints.slot(), &grid.V);
    makeGridC(X, grid.gridIdxSigned.slot(), grid.sampleBox.slot(), grid.boxStart.slot(),
              grid.boxGeom.slot(), facetNormals, facetOffsets, bounds, &grid.nGrid, &grid.nBoxes,
              D, nf, grid.M, grid.N, n);
}

// Orders the sample by box id (points outside every box, id 0xFFFF, last)
// so that the points of each box form one contiguous run.
void sortSampleByBox(const double *X, const double *weights, FitGrid &grid, FitData &data) {
    const int n = data.n, D = data.D;
    const Owned<int> records = alloc<int>(2 * static_cast<std::size_t>(n)); // (index, key)
    for (int i = 0; i < n; ++i) {
        records[2 * i] = i;
        records[2 * i + 1] = grid.sampleBox[i];
    }
    std::qsort(records, n, 2 * sizeof(int), compare);
    for (int p = 0; p < n; ++p) {
        const int r = records[2 * p];
        for (int c = 0; c < D; ++c)
            data.X[p + static_cast<std::size_t>(c) * n] = X[r + static_cast<std::size_t>(c) * n];
        data.w[p] = weights[r];
        grid.sampleBox[p] = static_cast<uint16_t>(records[2 * p + 1]);
    }
}

void makeFloatCopies(const FitGrid &grid, const double *bounds, FitData &data) {
    const int n = data.n, D = data.D;
    fitgrid::originAndStep(grid.midpoints, bounds, grid.M, grid.N, D, data.origin, data.step);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * D; ++k)
        data.Xf[k] = static_cast<float>(data.X[k]);
    for (int i = 0; i < n; ++i)
        data.wf[i] = static_cast<float>(data.w[i]);
    for (std::size_t k = 0; k < 3 * static_cast<std::size_t>(D) * grid.nBoxes; ++k)
        data.boxGeomF[k] = static_cast<float>(grid.boxGeom[k]);
    for (int c = 0; c < D; ++c) {
        data.originF[c] = static_cast<float>(data.origin[c]);
        data.stepF[c] = static_cast<float>(data.step[c]);
    }
}

void prepareSample(const double *X, const double *weights, const double *bounds, double gamma,
                   FitGrid &grid, FitData &data) {
    const std::size_t n = data.n, D = data.D;
    data.gamma = gamma;
    data.X = alloc<double>(n * D);
    data.w = alloc<double>(n);
    data.origin = alloc<double>(D);
    data.step = alloc<double>(D);
    data.Xf = alloc<float>(n * D);
    data.wf = alloc<float>(n);
    data.originF = alloc<float>(D);
    data.stepF = alloc<float>(D);
    data.boxGeomF = alloc<float>(3 * D * grid.nBoxes);
    sortSampleByBox(X, weights, grid, data);
    makeFloatCopies(grid, bounds, data);
}

// Evaluates the exact objective at theta in the given precision, writes the
// combined gradient into g and returns likelihood term + integral.
double evaluateExact(const FitGrid &grid, const FitData &data, Evaluation &ev,
                     const double *theta, int K, bool doubleMode, double *g) {
    const int D = data.D, P = K * (D + 1);
    if (doubleMode) {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 0);
        calcGradC(ev.gradLik, ev.gradInt, ev.activity, &ev.lik, &ev.integral, data.X, data.w,
                  data.origin, grid.gridIdx(), grid.boxStart, grid.boxGeom, grid.sampleBox,
                  grid.nBoxes, ev.normals, ev.offsets, data.gamma, grid.V, data.step, data.n,
                  grid.nGrid, D, K, grid.N);
    } else {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 1);
        callOptimization(ev.gradLik, ev.gradInt, ev.activity, &ev.lik, &ev.integral, data.Xf,
                         data.wf, data.originF, grid.gridIdx(), grid.boxStart, data.boxGeomF,
                         grid.sampleBox, grid.nBoxes, ev.normals, ev.offsets,
                         static_cast<float>(data.gamma), static_cast<float>(grid.V),
                         data.stepF, data.n, grid.nGrid, D, K);
    }
    for (int k = 0; k < P; ++k)
        g[k] = ev.gradLik[k] + ev.gradInt[k];
    return ev.objective();
}

Evaluation allocEvaluation(int K, int D) {
    const std::size_t P = static_cast<std::size_t>(K) * (D + 1);
    Evaluation ev;
    ev.gradLik = alloc<double>(P);
    ev.gradInt = alloc<double>(P);
    ev.activity = alloc<double>(K);
    ev.normals = alloc<double>(static_cast<std::size_t>(K) * D);
    ev.offsets = alloc<double>(K);
    return ev;
}

// A start: its vector, gradient and evaluation (the objective buffers).
struct Start {
    int K = 0;
    Owned<double> x, g;
    Evaluation ev;
};

Start evaluateStart(const FitGrid &grid, const FitData &data, const double *theta, int K) {
    const std::size_t P = static_cast<std::size_t>(K) * (data.D + 1);
    Start s;
    s.K = K;
    s.x = alloc<double>(P);
    s.g = alloc<double>(P);
    std::memcpy(s.x, theta, sizeof(double) * P);
    s.ev = allocEvaluation(K, data.D);
    evaluateExact(grid, data, s.ev, s.x, K, false, s.g);
    return s;
}

// Evaluates both starts in single precision and keeps the lower objective.
// A tie goes to the kernel start; a NaN objective loses to a number, so a
// failed start never replaces one that evaluates.
Start chooseStart(const FitGrid &grid, const FitData &data, const double *params,
                  const double *paramsKernel, int *nParams, int nParamsKernel,
                  optimizer::FitReporter &reporter, optimizer::FitStatus &status) {
    const int D = data.D;
    Start first = evaluateStart(grid, data, params, *nParams / (D + 1));
    status.start = 0;
    if (nParamsKernel <= 0)
        return first;
    Start kernel = evaluateStart(grid, data, paramsKernel, nParamsKernel / (D + 1));
    const double F1 = first.ev.objective(), F2 = kernel.ev.objective();
    if (F2 > F1 || (std::isnan(F2) && !std::isnan(F1))) {
        reporter.startChosen(0);
        return first;
    }
    status.start = 1;
    reporter.startChosen(1);
    *nParams = nParamsKernel;
    return kernel;
}

int historyLength(int K) {
    if (K > kSet.historyLargeK)
        return kSet.historyLarge;
    return K / kSet.historyDivisor > 1 ? K / kSet.historyDivisor : 1;
}

// Rebuilds the active lists at the packed vector z, always in single
// precision, and their offsets.
void rebuildActiveLists(const FitGrid &grid, const FitData &data, Evaluation &ev, ApproxState &ap,
                        const double *z, int K) {
    const int D = data.D;
    unzipParams(z, ev.normals, ev.offsets, D, K, 0);
    preCondGradFloatC(ap.activeList.slot(), ap.totalHolder.slot(), ap.counts, ap.lead,
                      ap.entryRows, data.Xf, data.originF, grid.gridIdxSigned, grid.boxStart,
                      data.boxGeomF, grid.nBoxes, ev.normals, ev.offsets,
                      static_cast<float>(data.gamma), static_cast<float>(grid.V), data.stepF,
                      data.n, grid.nGrid, D, K, grid.N);
    cumsum(ap.offsets, ap.counts, data.n + grid.nGrid);
}

// The approximate objective over the active lists at theta, in the given
// precision; writes the combined gradient into g.
double evaluateApprox(const FitGrid &grid, const FitData &data, Evaluation &ev,
                      const ApproxState &ap, const double *theta, int K, bool doubleMode,
                      double *g) {
    const int D = data.D;
    if (doubleMode) {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 0);
        calcGradFastC(ap.offsets, ap.activeList, ap.lead, ap.entryRows, g, ev.activity, &ev.lik,
                      &ev.integral, data.X, data.w, data.origin, grid.gridIdx(), ev.normals,
                      ev.offsets, data.gamma, grid.V, data.step, data.n, grid.nGrid, D, K);
    } else {
        unzipParams(theta, ev.normals, ev.offsets, D, K, 1);
        calcGradFastFloatC(ap.offsets, ap.activeList, ap.lead, ap.entryRows, g, ev.activity,
                           &ev.lik, &ev.integral, data.Xf, data.wf, data.originF, grid.gridIdx(),
                           ev.normals, ev.offsets, static_cast<float>(data.gamma),
                           static_cast<float>(grid.V), data.stepF, data.n, grid.nGrid, D, K);
    }
    return ev.objective();
}

// The iteration of the main fit, its hooks (pruning, the approximative mode,
// the precision switch) and its stopping rules.
class MainFit {
  public:
    MainFit(const FitGrid &grid, const FitData &data, Start start, double pruneTol, int *nParams,
            int maxIter, optimizer::FitReporter &reporter, const optimizer::FitOptions &options)
        : grid_(grid), data_(data), pruneTol_(pruneTol), nParams_(nParams), reporter_(reporter),
          earlyLists_(options.earlyLists),
          history_(historyLength(start.K), start.K * (data.D + 1), "newtonBFGSLC"),
          countLog_(alloc<int>(maxIter > 0 ? maxIter : 1)) {
        s_.K = start.K;
        s_.P = s_.K * (data.D + 1);
        s_.x = std::move(start.x);
        s_.g = std::move(start.g);
        s_.ev = std::move(start.ev);
        // Buffers that keep the starting length; pruning only shortens the
        // vectors it compacts, so these stay large enough.
        s_.d = alloc<double>(s_.P);
        s_.gOld = alloc<double>(s_.P);
        s_.xTrial = alloc<double>(s_.P);
        copyVector(s_.d, s_.g, s_.P, 1);
        if (options.carried != nullptr && history_.carry(*options.carried, data.D, s_.K) > 0)
            optimizer::lbfgsDirection(history_.S, history_.Y, history_.sy, history_.rho, s_.g,
                                      s_.d, std::min(history_.primed, s_.P), history_.newest(),
                                      s_.P, history_.m);
    }

    const FitState &state() const {
        return s_;
    }
    void exportHistory(optimizer::PairSink &out) const {
        history_.exportTo(out, data_.D, s_.K);
    }
    bool approximative() const {
        return approximative_;
    }

    // Runs iterations until a stopping rule holds or maxIter; returns the
    // iteration count and sets *stop to the reason.
    int run(int maxIter, double decTol, double intTol, optimizer::StopReason *stop) {
        *stop = optimizer::StopReason::maxIter;
        int i = 0;
        for (; i < maxIter; ++i) {
            // Between iterations x is the best point so far and the
            // evaluation buffers hold its values: a user interrupt ends the
            // fit here, as a converged one would end.
            if (hostInterruptPending()) {
                *stop = optimizer::StopReason::interrupted;
                break;
            }
            countLog_[i] = s_.K;
            const double t0 = cpuSecond();
            --ap_.countdown;
            if (i > 0 && s_.K > 1)
                pruneInactive();
            if (approxEntryDue(i))
                enterApproxMode(i);
            else if (ap_.on && ap_.countdown < 0)
                refreshApproxLists();

            const double Fold = s_.ev.objective();
            const lbfgs::LineSearchResult step =
                lbfgs::searchAlong(s_.x, s_.g, s_.d, s_.gOld, s_.xTrial, data_.D, s_.K, Fold,
                                   [this](const double *theta) { return evaluate(theta); });
            if (!step.accepted) {
                if (!recoverFromFailedSearch(i, decTol, intTol, stop))
                    break;
                report(i, s_.ev.objective(), 0.0, cpuSecond() - t0);
                continue;
            }
            if (!acceptStep(i, step, Fold, decTol, intTol)) {
                *stop = optimizer::StopReason::converged;
                break;
            }
            report(i, step.F, Fold - step.F, cpuSecond() - t0);
        }
        return i;
    }

  private:
    void report(int i, double F, double decrease, double seconds) {
        optimizer::FitProgress p;
        p.iteration = i;
        p.objective = F;
        p.decrease = decrease;
        p.lik = s_.ev.lik;
        p.integral = s_.ev.integral;
        p.K = s_.K;
        p.seconds = seconds;
        reporter_.iteration(p);
    }

    // The objective the line search compares: Fold and every trial come
    // from the same function (precision, exact or approximate, and the same
    // active lists), so an accepted step never raises it.
    double evaluate(const double *theta) {
        if (ap_.on)
            return evaluateApprox(grid_, data_, s_.ev, ap_, theta, s_.K, s_.doubleMode, s_.g);
        return evaluateExact(grid_, data_, s_.ev, theta, s_.K, s_.doubleMode, s_.g);
    }

    void restartSteepest() {
        history_.forget();
        copyVector(s_.d, s_.g, s_.P, 1);
        s_.restarted = true;
    }

    void switchToDouble(int i) {
        s_.doubleMode = true;
        s_.switchIter = i;
        ap_.lastExact = HUGE_VAL; // the exact values so far were single precision
        reporter_.switchedToDouble(i);
    }

    bool converged(int i, double decrease, double decTol, double intTol) const {
        return decrease < decTol && intTol > std::fabs(1.0 - s_.ev.integral) &&
               i - s_.switchIter > kSet.minDoubleIterations;
    }

    void pruneInactive() {
        const pruning::FitArrays arrays = {s_.x.slot(),       s_.g.slot(),         s_.d.slot(),
                                           history_.S.slot(), history_.Y.slot(),   history_.sy.slot(),
                                           history_.rho.slot(), s_.ev.activity.slot()};
        const bool remap = ap_.on && earlyLists_;
        Owned<int> newIndex = remap ? alloc<int>(s_.K) : Owned<int>();
        if (!pruning::pruneHyperplanes(arrays, &s_.K, data_.D, &history_.m, &history_.next,
                                       pruneTol_, nParams_, newIndex))
            return;
        s_.P = s_.K * (data_.D + 1);
        if (ap_.on) {
            ap_.lastExact = HUGE_VAL; // a different set of planes
            if (!remap || !dropFromLists(newIndex)) {
                rebuildActiveLists(grid_, data_, s_.ev, ap_, s_.x, s_.K);
                ap_.countdown = ap_.interval;
            }
        }
        // The pruned planes carried activity up to pruneTol: evaluate the
        // pruned problem so that this line search starts from its value.
        evaluate(s_.x);
    }

    // The pruned hyperplanes taken off the active lists in place, the others
    // renumbered; the lists keep what they held otherwise until the next
    // refresh. False (the lists then need a rebuild) when a list empties.
    bool dropFromLists(const int *newIndex) {
        const int points = data_.n + grid_.nGrid;
        int *list = ap_.activeList;
        int written = 0;
        for (int p = 0; p < points; ++p) {
            const int begin = ap_.offsets[p], end = ap_.offsets[p + 1];
            int count = 0;
            for (int e = begin; e < end; ++e) {
                const int k = newIndex[list[e]];
                if (k >= 0) {
                    list[written++] = k;
                    ++count;
                }
            }
            if (count == 0)
                return false;
            ap_.counts[p] = count;
        }
        cumsum(ap_.offsets, ap_.counts, points);
        return true;
    }

    bool approxEntryDue(int i) const {
        if (earlyLists_)
            return !ap_.disabled && !ap_.on && s_.K > approx::kEarlyMinK &&
                   data_.gamma >= approx::kMinGamma;
        return !ap_.disabled && i >= approx::kLookBack &&
               approx::entryDue(countLog_, i, s_.K, ap_.on) && data_.gamma >= approx::kMinGamma;
    }

    void enterApproxMode(int i) {
        reporter_.approximativeMode(i);
        approximative_ = true;
        const std::size_t points = static_cast<std::size_t>(data_.n) + grid_.nGrid;
        ap_.counts = alloc<int>(points);
        ap_.lead = alloc<int>(points);
        ap_.entryRows = alloc<int>(grid_.nGrid);
        ap_.offsets = alloc<int>(points + 1);
        ap_.gApprox = alloc<double>(s_.P);
        ap_.xRefresh = alloc<double>(s_.P);
        // The last evaluation was exact, at x: the first refresh point.
        ap_.lastExact = s_.ev.objective();
        std::memcpy(ap_.xRefresh, s_.x, sizeof(double) * s_.P);
        rebuildActiveLists(grid_, data_, s_.ev, ap_, s_.x, s_.K);
        ap_.on = true;
        ap_.countdown = ap_.interval;
        evaluate(s_.x);
    }

    // Scheduled refresh at x, where g holds the approximate gradient over
    // the old lists. The exact objective at the refresh points must not
    // rise (beyond rounding); if it does, the approximation let the fit
    // climb, and the fit goes back to the last refresh point and continues
    // with the exact objective only.
    void refreshApproxLists() {
        std::memcpy(ap_.gApprox, s_.g, sizeof(double) * s_.P);
        rebuildActiveLists(grid_, data_, s_.ev, ap_, s_.x, s_.K);
        const double exact =
            evaluateExact(grid_, data_, s_.ev, s_.x, s_.K, s_.doubleMode, s_.g);
        ap_.interval =
            approx::nextInterval(ap_.interval, approx::gradientDistance(s_.g, ap_.gApprox, s_.P));
        ap_.countdown = ap_.interval;
        if (exact <= ap_.lastExact + approx::kClimbTolerance * (1.0 + std::fabs(ap_.lastExact))) {
            ap_.lastExact = exact;
            std::memcpy(ap_.xRefresh, s_.x, sizeof(double) * s_.P);
            evaluate(s_.x);
            return;
        }
        std::memcpy(s_.x, ap_.xRefresh, sizeof(double) * s_.P);
        ap_.on = false;
        ap_.disabled = true;
        evaluate(s_.x);
        restartSteepest();
    }

    // No trial kept the objective from rising: the fit stays at x. In single
    // precision that is the sign that the objective cannot resolve a
    // decrease any more; in double precision steepest descent gets one
    // chance, and when that fails too the fit ends at x, its best point so
    // far. Returns false when the fit ends, with the reason in *stop.
    bool recoverFromFailedSearch(int i, double decTol, double intTol,
                                 optimizer::StopReason *stop) {
        if (!s_.doubleMode)
            switchToDouble(i);
        else if (s_.restarted || converged(i, 0.0, decTol, intTol)) {
            *stop = converged(i, 0.0, decTol, intTol) ? optimizer::StopReason::converged
                                                      : optimizer::StopReason::stalled;
            evaluate(s_.x);
            return false;
        }
        evaluate(s_.x);
        restartSteepest();
        return true;
    }

    // Moves to the accepted trial, switches precision or tests convergence,
    // and updates the direction. Returns false when the fit has converged.
    bool acceptStep(int i, const lbfgs::LineSearchResult &step, double Fold, double decTol,
                    double intTol) {
        s_.restarted = false;
        std::memcpy(s_.x, s_.xTrial, sizeof(double) * s_.P);
        const double decrease = Fold - step.F;
        bool switched = false;
        if (decrease == 0.0 && !s_.doubleMode) {
            switchToDouble(i);
            switched = true;
        } else if (converged(i, decrease, decTol, intTol)) {
            return false;
        }
        history_.update(step.c, s_.g, s_.gOld, s_.d, i, s_.P);
        if (switched)
            evaluate(s_.x); // the next line search compares double with double
        return true;
    }

    const FitGrid &grid_;
    const FitData &data_;
    const double pruneTol_;
    int *nParams_;
    optimizer::FitReporter &reporter_;
    const bool earlyLists_;
    FitState s_;
    lbfgs::History history_;
    Owned<int> countLog_; // entry i = K at the start of iteration i
    ApproxState ap_;
    bool approximative_ = false;
};

} // namespace

void optimizer::runMainFit(const double *X, const double *weights, const double *bounds,
                           double *params, const double *paramsKernel, int *nParams,
                           int nParamsKernel, int D, int n, const double *facetNormals,
                           const double *facetOffsets, int nf, double intTol, double decTol,
                           double pruneTol, double gamma, int maxIter, FitReporter &reporter,
                           FitStatus &status, const FitOptions &options,
                           PairSink *history) {
    status = FitStatus{};
    reporter.threads(maxThreads());
    const double tStart = cpuSecond();

    FitGrid grid;
    buildGrid(X, bounds, facetNormals, facetOffsets, D, nf, n, grid);
    FitData data;
    data.n = n;
    data.D = D;
    prepareSample(X, weights, bounds, gamma, grid, data);
    status.nGrid = grid.nGrid;
    const double tGrid = cpuSecond();

    Start start = chooseStart(grid, data, params, paramsKernel, nParams, nParamsKernel, reporter,
                              status);
    const double tStarts = cpuSecond();
    reporter.started(grid.nGrid, start.K);
    // Carried pairs describe the first start's planes, not the kernel's.
    FitOptions used = options;
    if (status.start == 1)
        used.carried = nullptr;
    MainFit fit(grid, data, std::move(start), pruneTol, nParams, maxIter, reporter, used);
    status.iterations = fit.run(maxIter, decTol, intTol, &status.stop);

    const FitState &s = fit.state();
    status.K = s.K;
    status.lik = s.ev.lik;
    status.integral = s.ev.integral;
    status.approximative = fit.approximative();
    status.gridSeconds = tGrid - tStart;
    status.startSeconds = tStarts - tGrid;
    status.iterateSeconds = cpuSecond() - tStarts;
    std::memcpy(params, s.x, sizeof(double) * s.P);
    *nParams = s.P;
    if (history != nullptr)
        fit.exportHistory(*history);
    reporter.finished(status);
}

namespace {

// newtonBFGSLC's console output: the lines its verbose levels promise.
class PrintedReport : public optimizer::FitReporter {
  public:
    PrintedReport(int verbose, int n) : verbose_(verbose), n_(n) {}
    void threads(int count) override {
        if (verbose_ > 1)
            Rprintf("Using %d threads\n", count);
    }
    void startChosen(int start) override {
        if (verbose_ > 1)
            Rprintf(start == 1 ? "Choose kernel density for initialization\n"
                               : "Choose log-concave density with gamma = 1 for "
                                 "initialization\n");
    }
    void started(int nGrid, int K) override {
        nGrid_ = nGrid;
        if (verbose_ > 0)
            Rprintf("******* Run optimization on %d grid points for %d hyperplanes "
                    "***********\n",
                    nGrid, K);
    }
    void iteration(const optimizer::FitProgress &p) override {
        const int i = p.iteration;
        if (verbose_ <= 1 || (i > kSet.progressAll && i % kSet.progressEvery != 0))
            return;
        const double q = static_cast<double>((n_ + nGrid_) / 1000);
        Rprintf("%d: Objective: %.4f, Step: %.2e \t (Log-Like: %.2f, Integral: %.5f, # "
                "hyperplanes: %d) \t Nodes per ms: %.2e \n",
                i, p.objective, p.decrease, static_cast<double>(n_) * (-p.lik), p.integral, p.K,
                p.K * q / p.seconds);
    }
    void switchedToDouble(int) override {
        if (verbose_ > 2)
            Rprintf("Switch to double\n");
    }
    void approximativeMode(int) override {
        if (verbose_ > 1)
            Rprintf("Switch to approximative mode\n");
    }
    void finished(const optimizer::FitStatus &s) override {
        // Printed whatever verbose says, as the routine has always told it.
        if (s.stop == optimizer::StopReason::interrupted)
            Rprintf("Interrupted by the user after %d iterations\n", s.iterations);
        if (verbose_ > 0)
            Rprintf("Optimization with L-BFGS (CPU) finished: %d Iterations, %d hyperplanes "
                    "remaining, LogLike: %.4f, Integral: %.4e, Run time: %.2fs\n",
                    s.iterations, s.K, static_cast<double>(n_) * (-s.lik),
                    std::fabs(1.0 - s.integral),
                    s.gridSeconds + s.startSeconds + s.iterateSeconds);
    }

  private:
    const int verbose_, n_;
    int nGrid_ = 0;
};

} // namespace

extern "C" void newtonBFGSLC(const double *X, const double *weights, const double *bounds,
                             double *params, const double *paramsKernel, int *nParams,
                             const int *nParamsKernel, const int *dim, const int *nPtr,
                             const double *facetNormals, const double *facetOffsets,
                             const int *nFacets, const double *integralTol,
                             const double *decreaseTol, const double *pruneTolPtr,
                             const int *verbosePtr, const double *gammaPtr, const int *maxIterPtr) {
    hostGuardedCall("newtonBFGSLC", [&] {
        PrintedReport report(*verbosePtr, *nPtr);
        optimizer::FitStatus status;
        optimizer::runMainFit(X, weights, bounds, params, paramsKernel, nParams, *nParamsKernel,
                              *dim, *nPtr, facetNormals, facetOffsets, *nFacets, *integralTol,
                              *decreaseTol, *pruneTolPtr, *gammaPtr, *maxIterPtr, report,
                              status);
    });
}
