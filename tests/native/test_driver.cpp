#include "grid.h"
#include "grid_fixture.h"
#include "host.h"
#include "host_double.h"
#include "objective.h"
#include "optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// A standard normal sample in 2-D with equal weights, its bounding box as
// the support polytope, and starts made of tangent planes of the standard
// normal's negative log-density phi(z) = |z|^2 / 2 + log(2 pi).
struct Problem {
    int n = 300, D = 2;
    std::vector<double> X, w, bounds, A, b;
    Problem() {
        std::mt19937 rng(42);
        std::normal_distribution<double> normal;
        X.resize(n * D);
        for (double &v : X)
            v = normal(rng);
        w.assign(n, 1.0 / n);
        bounds.assign(2 * D, 0.0);
        for (int c = 0; c < D; ++c) {
            double lo = X[c * n], hi = X[c * n];
            for (int i = 0; i < n; ++i) {
                lo = std::min(lo, X[i + c * n]);
                hi = std::max(hi, X[i + c * n]);
            }
            bounds[c] = lo;
            bounds[D + c] = hi;
        }
        // Facets -z_c <= -lo_c and z_c <= hi_c, normals nf x D column by column.
        A = {-1, 1, 0, 0, 0, 0, -1, 1};
        b = {-bounds[0], bounds[2], -bounds[1], bounds[3]};
    }
};

// Packed vector of the tangent planes at the given points (x, y pairs),
// shifted up by `lift` (a lift lowers the density everywhere).
std::vector<double> tangentPlanes(const std::vector<double> &points, double lift = 0.0) {
    const int K = static_cast<int>(points.size() / 2);
    const double logNorm = std::log(2.0 * std::acos(-1.0));
    std::vector<double> theta(3 * K);
    for (int k = 0; k < K; ++k) {
        const double px = points[2 * k], py = points[2 * k + 1];
        theta[k] = px;
        theta[K + k] = py;
        // phi(p) - a.p with a = p.
        theta[2 * K + k] = 0.5 * (px * px + py * py) + logNorm - (px * px + py * py) + lift;
    }
    return theta;
}

const std::vector<double> kFirstPoints = {-1.5, -1.5, 0, -1.5, 1.5, -1.5, -1.5, 0, 0,
                                          0,    1.5,  0, -1.5, 1.5, 0,   1.5, 1.5, 1.5};
const std::vector<double> kKernelPoints = {0, 0, 1, 0, -1, 0, 0, 1, 0, -1};

struct FitResult {
    std::vector<double> params;
    int nParams;
    std::string console;
};

FitResult runFit(const Problem &pr, std::vector<double> first, const std::vector<double> &kernel,
                 int verbose, int maxIter, double decreaseTol = -1.0, double gamma = 10.0,
                 double pruneTol = 1e-7) {
    const int nKernel = static_cast<int>(kernel.size());
    FitResult r;
    r.nParams = static_cast<int>(first.size());
    first.resize(std::max(first.size(), kernel.size()), 0.0);
    const double integralTol = 1e-2;
    const int nf = 4;
    host::clearConsole();
    newtonBFGSLC(pr.X.data(), pr.w.data(), pr.bounds.data(), first.data(), kernel.data(),
                 &r.nParams, &nKernel, &pr.D, &pr.n, pr.A.data(), pr.b.data(), &nf, &integralTol,
                 &decreaseTol, &pruneTol, &verbose, &gamma, &maxIter);
    r.console = host::console();
    first.resize(r.nParams);
    r.params = first;
    return r;
}

int countMatches(const std::string &text, const std::string &pattern) {
    const std::regex re(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

int maxThreads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

} // namespace

TEST(newtonBFGSLC, ConsoleMessagesByVerbosity) {
    const Problem pr;
    const std::string threads = "Using " + std::to_string(maxThreads()) + " threads\n";
    const std::string progress = R"(\d+: Objective: -?\d+\.\d{4}, Step: -?\d\.\d{2}e[+-]\d+ \t )"
                                 R"(\(Log-Like: -?\d+\.\d{2}, Integral: \d+\.\d{5}, # hyperplanes: )"
                                 R"(\d+\) \t Nodes per ms: .*\n)";
    const std::string final = R"(Optimization with L-BFGS \(CPU\) finished: 12 Iterations, \d+ )"
                              R"(hyperplanes remaining, LogLike: -?\d+\.\d{4}, Integral: )"
                              R"(\d\.\d{4}e[+-]\d+, Run time: \d+\.\d{2}s\n)";
    // Expected counts per verbose level 0 ... 3: (threads, choose, run,
    // progress lines, final line). The progress line comes for iterations
    // 0 to 9 and then every tenth: 0 ... 10 for 12 iterations.
    const int expected[4][5] = {{0, 0, 0, 0, 0}, {0, 0, 1, 0, 1}, {1, 1, 1, 11, 1},
                                {1, 1, 1, 11, 1}};
    for (int verbose = 0; verbose <= 3; ++verbose) {
        SCOPED_TRACE(testing::Message() << "verbose " << verbose);
        const FitResult r =
            runFit(pr, tangentPlanes(kFirstPoints), tangentPlanes(kKernelPoints), verbose, 12);
        EXPECT_EQ(countMatches(r.console, threads), expected[verbose][0]);
        EXPECT_EQ(countMatches(r.console, "Choose (kernel density|log-concave density with gamma = 1) "
                                          "for initialization\n"),
                  expected[verbose][1]);
        EXPECT_EQ(countMatches(r.console, R"(\*{7} Run optimization on \d+ grid points for \d+ )"
                                          R"(hyperplanes \*{11}\n)"),
                  expected[verbose][2]);
        EXPECT_EQ(countMatches(r.console, progress), expected[verbose][3]);
        EXPECT_EQ(countMatches(r.console, final), expected[verbose][4]);
        if (verbose == 0)
            EXPECT_EQ(r.console, "");
    }
}

TEST(newtonBFGSLC, SwitchToDoubleIsPrintedOnlyAboveVerbosityTwo) {
    // A long run reaches a step that leaves the single-precision objective
    // unchanged and switches to double precision once. One thread makes the
    // run reproducible (the merge order of partial sums is then fixed).
    const fixture::TeamSize oneThread(1);
    const Problem pr;
    const FitResult quiet = runFit(pr, tangentPlanes(kFirstPoints), {}, 2, 400);
    const FitResult loud = runFit(pr, tangentPlanes(kFirstPoints), {}, 3, 400);
    EXPECT_EQ(countMatches(quiet.console, "Switch to double\n"), 0);
    EXPECT_EQ(countMatches(loud.console, "Switch to double\n"), 1);
}

TEST(newtonBFGSLC, MaxIterZeroReturnsTheChosenStart) {
    const Problem pr;
    const std::vector<double> good = tangentPlanes(kKernelPoints);
    // Lifting every plane by 5 divides the density by e^5: a much worse start.
    const std::vector<double> bad = tangentPlanes(kFirstPoints, 5.0);
    struct Case {
        std::vector<double> first, kernel;
        const char *message;
        bool kernelWins;
    };
    const Case cases[] = {
        {bad, good, "Choose kernel density for initialization\n", true},
        {good, bad, "Choose log-concave density with gamma = 1 for initialization\n", false},
        {good, {}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const FitResult r = runFit(pr, c.first, c.kernel, 2, 0);
        const std::vector<double> &want = c.kernelWins ? c.kernel : c.first;
        EXPECT_EQ(r.nParams, static_cast<int>(want.size()));
        EXPECT_EQ(r.params, want);
        EXPECT_EQ(countMatches(r.console, "Choose "), *c.message ? 1 : 0);
        if (*c.message)
            EXPECT_NE(r.console.find(c.message), std::string::npos);
        EXPECT_NE(r.console.find("finished: 0 Iterations"), std::string::npos);
    }
}

TEST(newtonBFGSLC, StartSelectionTiesAndNaN) {
    const Problem pr;
    const std::vector<double> start = tangentPlanes(kFirstPoints);
    FitResult tie;
    {
        // One thread makes both evaluations of the same vector bit-identical.
        const fixture::TeamSize oneThread(1);
        tie = runFit(pr, start, start, 2, 0);
    }
    EXPECT_NE(tie.console.find("Choose kernel density for initialization\n"), std::string::npos);

    // A kernel start that evaluates to NaN never replaces a finite one.
    std::vector<double> broken = tangentPlanes(kKernelPoints);
    broken[0] = std::nan("");
    const FitResult r = runFit(pr, start, broken, 2, 0);
    EXPECT_NE(r.console.find("Choose log-concave density with gamma = 1 for initialization\n"),
              std::string::npos);
    EXPECT_EQ(r.params, start);
}

TEST(newtonBFGSLC, PrunesHyperplanesThatNeverReachTheMaximum) {
    // Nine useful planes plus 41 copies of the flat plane far below them:
    // those never come within reach of the maximum and are pruned, in steps
    // of at most half.
    const Problem pr;
    std::vector<double> planes = kFirstPoints;
    for (int k = 0; k < 41; ++k)
        planes.insert(planes.end(), {0.0, 0.0});
    std::vector<double> theta = tangentPlanes(planes);
    const int K = static_cast<int>(planes.size() / 2);
    for (int k = 9; k < K; ++k)
        theta[2 * K + k] = -50.0;
    const FitResult r = runFit(pr, theta, {}, 0, 60, 1e-9);
    const int Kfinal = r.nParams / 3;
    EXPECT_LE(Kfinal, 9);
    EXPECT_GE(Kfinal, 1);
    for (double v : r.params)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(newtonBFGSLInitC, FinalObjectiveIsTheObjectiveAtTheReturnedParameters) {
    const Problem pr;
    std::vector<double> params = tangentPlanes(kFirstPoints);
    const int P = static_cast<int>(params.size()), nf = 4;
    const double integralTol = 1e-2, decreaseTol = 1e-4;
    double finalObjective = 0.0;
    newtonBFGSLInitC(pr.X.data(), pr.w.data(), pr.bounds.data(), params.data(), &pr.D, &P, &pr.n,
                     pr.A.data(), pr.b.data(), &nf, &integralTol, &decreaseTol, &finalObjective);
    EXPECT_EQ(P, 27);

    // Re-evaluate independently of the run's own buffers: sparse grid,
    // gamma = 1, the single-precision objective.
    int M, N, nGrid, nBoxes;
    double *midpoints, V;
    setGridDensity(pr.bounds.data(), pr.D, 1, &M, &N, &midpoints, &V);
    int16_t *gridIdx;
    uint16_t *sampleBox;
    int *boxStart;
    double *boxGeom;
    makeGridC(pr.X.data(), &gridIdx, &sampleBox, &boxStart, &boxGeom, pr.A.data(), pr.b.data(),
              pr.bounds.data(), &nGrid, &nBoxes, pr.D, nf, M, N, pr.n);
    std::vector<float> Xf(pr.X.begin(), pr.X.end()), wf(pr.w.begin(), pr.w.end());
    std::vector<float> origin(2), step(2);
    for (int c = 0; c < 2; ++c) {
        origin[c] = static_cast<float>(midpoints[c * M * N]);
        step[c] = static_cast<float>(midpoints[c * M * N + 1] - midpoints[c * M * N]);
    }
    const int K = 9;
    std::vector<double> normals(2 * K), offsets(K), gLik(P), gInt(P), activity(K);
    unzipParams(params.data(), normals.data(), offsets.data(), 2, K, 1);
    double lik = 0, integral = 0;
    calcGradFloatAVXCaller(Xf.data(), wf.data(), origin.data(), normals.data(), offsets.data(),
                           1.0f, static_cast<float>(V), step.data(), pr.n, 2, K, nGrid,
                           gLik.data(), gInt.data(), &lik, &integral, activity.data(),
                           reinterpret_cast<const uint16_t *>(gridIdx));
    EXPECT_NEAR(finalObjective, lik + integral, 1e-5 * std::fabs(lik + integral));
    EXPECT_TRUE(std::isfinite(finalObjective));
    std::free(midpoints);
    std::free(gridIdx);
    std::free(sampleBox);
    std::free(boxStart);
    std::free(boxGeom);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define DRIVER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRIVER_UNDER_ASAN 1
#endif
#endif
#ifdef DRIVER_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

// Bytes currently handed out by malloc, all arenas, small and mmapped
// blocks together. Freed small blocks that glibc keeps in its per-thread
// cache still count as in use, so a call that frees everything may show up
// to a few hundred bytes more (kHeapSlack); most of the driver's buffers
// that could leak are larger than that; the small ones (D-sized, K-sized)
// are covered by LeakSanitizer in the sanitizer build (there this count is 0).
constexpr size_t kHeapSlack = 1024;
size_t heapInUse() {
#ifdef DRIVER_UNDER_ASAN
    return 0;
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Makes the (k+1)-th library allocation fail for k = 0, 1, ... until a call
// gets through, so that every allocation and reallocation of the call fails
// once. The first sweep lets malloc and the unwinder set up what they keep
// for good (the unwinder caches what it learns about each new throw path);
// in the second, every failed call must leave the heap exactly as it found
// it. call(message) writes the R error's message, or "" when none was
// raised. Returns how often each message came in one sweep.
template <class Call> std::map<std::string, int> failEachAllocation(Call &&call) {
    std::map<std::string, int> seen;
    std::string message;
    message.reserve(256); // the messages fit: no allocation of ours in between
    for (int sweep = 0; sweep < 2; ++sweep) {
        seen.clear();
        for (int k = 0;; ++k) {
            if (k == 2000) {
                ADD_FAILURE() << "the call never got through";
                return seen;
            }
            hostFailAllocationsAfter(k);
            const size_t before = heapInUse();
            call(message);
            const size_t after = heapInUse();
            hostFailAllocationsAfter(-1);
            if (message.empty())
                break;
            if (sweep == 1)
                EXPECT_LE(after, before + kHeapSlack) << "allocation " << k << ": " << message;
            ++seen[message];
        }
    }
#ifdef DRIVER_UNDER_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found blocks left";
#endif
    return seen;
}

void fitMessage(const Problem &pr, std::vector<double> &theta, int maxIter,
                std::string &message) {
    const int nKernel = 0, nf = 4, verbose = 0;
    const double integralTol = 1e-2, decreaseTol = 1e-9, pruneTol = 1e-7, gamma = 10.0;
    int nParams = static_cast<int>(theta.size());
    message.clear();
    host::raisesRError(
        [&] {
            newtonBFGSLC(pr.X.data(), pr.w.data(), pr.bounds.data(), theta.data(), nullptr,
                         &nParams, &nKernel, &pr.D, &pr.n, pr.A.data(), pr.b.data(), &nf,
                         &integralTol, &decreaseTol, &pruneTol, &verbose, &gamma, &maxIter);
        },
        &message);
}

} // namespace

TEST(newtonBFGSLC, EveryAllocationFailureReleasesEverythingAndRaises) {
    // The pruning fixture: 41 planes go within the first iterations, so the
    // sweep also fails the reallocations of the compaction.
    const fixture::TeamSize oneThread(1);
    const Problem pr;
    std::vector<double> planes = kFirstPoints;
    for (int k = 0; k < 41; ++k)
        planes.insert(planes.end(), {0.0, 0.0});
    std::vector<double> start = tangentPlanes(planes);
    const int K = static_cast<int>(planes.size() / 2);
    for (int k = 9; k < K; ++k)
        start[2 * K + k] = -50.0;
    std::vector<double> theta = start;
    std::string warmUp;
    fitMessage(pr, theta, 10, warmUp); // what the runtime keeps for good
    std::map<std::string, int> seen = failEachAllocation([&](std::string &message) {
        std::copy(start.begin(), start.end(), theta.begin());
        fitMessage(pr, theta, 10, message);
    });
    EXPECT_GT(seen["Memory allocation failed in newtonBFGSLC\n"], 20);
    EXPECT_GT(seen["Array reallocation failed\n"], 0);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(newtonBFGSLInitC, EveryAllocationFailureReleasesEverythingAndRaises) {
    const fixture::TeamSize oneThread(1);
    const Problem pr;
    const std::vector<double> start = tangentPlanes(kFirstPoints);
    const int P = static_cast<int>(start.size()), nf = 4;
    const double integralTol = 1e-2, decreaseTol = 1e-4;
    std::vector<double> params;
    double finalObjective = 0.0;
    params = start;
    auto call = [&](std::string &message) {
        std::copy(start.begin(), start.end(), params.begin());
        message.clear();
        host::raisesRError(
            [&] {
                newtonBFGSLInitC(pr.X.data(), pr.w.data(), pr.bounds.data(), params.data(), &pr.D,
                                 &P, &pr.n, pr.A.data(), pr.b.data(), &nf, &integralTol,
                                 &decreaseTol, &finalObjective);
            },
            &message);
    };
    std::string warmUp;
    call(warmUp);
    std::map<std::string, int> seen = failEachAllocation(call);
    EXPECT_GT(seen["Memory allocation failed in newtonBFGSLInitC\n"], 15);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(newtonBFGSLC, InterruptEndsTheFitAtTheBestPointSoFar) {
    // An interrupt before iteration k leaves exactly what a fit limited to
    // k iterations returns (one thread: both runs are the same computation),
    // prints the interrupt line whatever the verbosity, and releases
    // everything (LeakSanitizer in the sanitizer build).
    const fixture::TeamSize oneThread(1);
    const Problem pr;
    const std::vector<double> start = tangentPlanes(kFirstPoints);
    for (const int k : {0, 1, 7}) {
        for (const int verbose : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "k " << k << ", verbose " << verbose);
            const FitResult limited = runFit(pr, start, {}, verbose, k);
            host::requestInterruptAfter(k);
            const FitResult stopped = runFit(pr, start, {}, verbose, 400);
            host::clearInterrupt();
            EXPECT_EQ(stopped.nParams, limited.nParams);
            EXPECT_EQ(stopped.params, limited.params);
            const std::string line =
                "Interrupted by the user after " + std::to_string(k) + " iterations\n";
            EXPECT_EQ(countMatches(stopped.console, "Interrupted by the user"), 1);
            EXPECT_NE(stopped.console.find(line), std::string::npos);
            if (verbose > 0)
                EXPECT_NE(stopped.console.find("finished: " + std::to_string(k) + " Iterations"),
                          std::string::npos);
            else
                EXPECT_EQ(stopped.console, line);
        }
    }
#ifdef DRIVER_UNDER_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found blocks left";
#endif
}

TEST(newtonBFGSLInitC, InterruptEndsTheRunAtTheBestPointSoFar) {
    const fixture::TeamSize oneThread(1);
    const Problem pr;
    const std::vector<double> start = tangentPlanes(kFirstPoints);
    const int P = static_cast<int>(start.size()), nf = 4;
    const double integralTol = 1e-2, decreaseTol = 1e-300;
    auto run = [&](std::vector<double> &params, double &F) {
        params = start;
        host::clearConsole();
        newtonBFGSLInitC(pr.X.data(), pr.w.data(), pr.bounds.data(), params.data(), &pr.D, &P,
                         &pr.n, pr.A.data(), pr.b.data(), &nf, &integralTol, &decreaseTol, &F);
        return host::console();
    };
    // Uninterrupted, the run prints nothing.
    std::vector<double> full;
    double Ffull = 0.0;
    EXPECT_EQ(run(full, Ffull), "");
    for (const int k : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        std::vector<double> params;
        double F = 0.0;
        host::requestInterruptAfter(k);
        const std::string console = run(params, F);
        host::clearInterrupt();
        EXPECT_EQ(console, "Interrupted by the user after " + std::to_string(k) + " iterations\n");
        if (k == 0)
            EXPECT_EQ(params, start);
        EXPECT_TRUE(std::isfinite(F));
        EXPECT_GE(F, Ffull); // stopped before the end: not better than the full run
    }
#ifdef DRIVER_UNDER_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found blocks left";
#endif
}

namespace {

// Records the core's events.
struct RecordingReport : optimizer::FitReporter {
    int starts = 0, iterations = 0, finishes = 0, chosen = -1;
    optimizer::FitStatus last;
    void startChosen(int start) override {
        chosen = start;
    }
    void started(int, int) override {
        ++starts;
    }
    void iteration(const optimizer::FitProgress &) override {
        ++iterations;
    }
    void finished(const optimizer::FitStatus &s) override {
        ++finishes;
        last = s;
    }
};

optimizer::FitStatus runCore(const Problem &pr, const std::vector<double> &kernel, int maxIter,
                             double decreaseTol, RecordingReport &report) {
    std::vector<double> theta = tangentPlanes(kFirstPoints);
    theta.resize(std::max(theta.size(), kernel.size()), 0.0);
    int nParams = static_cast<int>(tangentPlanes(kFirstPoints).size());
    optimizer::FitStatus status;
    hostGuardedCall("test", [&] {
        optimizer::runMainFit(pr.X.data(), pr.w.data(), pr.bounds.data(), theta.data(),
                              kernel.data(), &nParams, static_cast<int>(kernel.size()), pr.D,
                              pr.n, pr.A.data(), pr.b.data(), 4, 1e-2, decreaseTol, 1e-7, 10.0,
                              maxIter, report, status);
    });
    return status;
}

} // namespace

TEST(runMainFit, StatusTellsWhyTheFitStopped) {
    const fixture::TeamSize oneThread(1);
    const Problem pr;
    using optimizer::StopReason;
    {
        RecordingReport report;
        const optimizer::FitStatus s = runCore(pr, {}, 10000, 1e-6, report);
        EXPECT_EQ(s.stop, StopReason::converged);
        EXPECT_LT(s.iterations, 10000);
        // One record per iteration, one start and one ending, the same one.
        EXPECT_EQ(report.iterations, s.iterations);
        EXPECT_EQ(report.starts, 1);
        EXPECT_EQ(report.finishes, 1);
        EXPECT_EQ(report.last.iterations, s.iterations);
        EXPECT_EQ(s.start, 0);
    }
    {
        RecordingReport report;
        const optimizer::FitStatus s = runCore(pr, {}, 5, 1e-6, report);
        EXPECT_EQ(s.stop, StopReason::maxIter);
        EXPECT_EQ(s.iterations, 5);
    }
    {
        RecordingReport report;
        host::requestInterruptAfter(3);
        const optimizer::FitStatus s = runCore(pr, {}, 400, 1e-6, report);
        host::clearInterrupt();
        EXPECT_EQ(s.stop, StopReason::interrupted);
        EXPECT_EQ(s.iterations, 3);
    }
    {
        // With a second start, the one the core chose is the one it reports.
        RecordingReport report;
        const optimizer::FitStatus s =
            runCore(pr, tangentPlanes(kKernelPoints), 0, 1e-6, report);
        EXPECT_EQ(s.start, report.chosen);
    }
}
