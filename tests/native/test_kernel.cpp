#include "kernel.h"
#include "host_double.h"
#include "host.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// Plain evaluation: the w-weighted sum over all centres of the product of
// one-dimensional normal densities, written from the textbook formula.
std::vector<double> directKernelDensity(const std::vector<double> &X, const std::vector<double> &w,
                                        const std::vector<double> &h, int n, int D) {
    const double pi = std::acos(-1.0);
    std::vector<double> out(n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double kernel = 1.0;
            for (int k = 0; k < D; ++k) {
                const double z = (X[i * D + k] - X[j * D + k]) / h[k];
                kernel *= std::exp(-0.5 * z * z) / (h[k] * std::sqrt(2.0 * pi));
            }
            out[i] += w[j] * kernel;
        }
    return out;
}

std::vector<double> runKernel(const std::vector<double> &X, const std::vector<double> &w,
                              const std::vector<double> &h, int n, int D) {
    std::vector<double> out(n, -1.0);
    calcKernelDens(X.data(), w.data(), out.data(), h.data(), &n, &D);
    return out;
}

} // namespace

TEST(calcKernelDens, MatchesDirectSumOnRandomInputs) {
    std::mt19937 rng(20261222);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.1, 2.0);
    const struct {
        int n, D;
    } cases[] = {{1, 1}, {7, 1}, {50, 2}, {33, 3}, {20, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " D=" << c.D);
        std::vector<double> X(c.n * c.D), w(c.n), h(c.D);
        for (double &x : X)
            x = normal(rng);
        for (double &v : w)
            v = uniform(rng);
        for (double &v : h)
            v = uniform(rng);
        const std::vector<double> got = runKernel(X, w, h, c.n, c.D);
        const std::vector<double> want = directKernelDensity(X, w, h, c.n, c.D);
        for (int i = 0; i < c.n; ++i)
            EXPECT_NEAR(got[i], want[i], 1e-13 * std::fabs(want[i]));
    }
}

TEST(calcKernelDens, SinglePointGivesThePeakHeight) {
    // Peak of a product of normal densities: prod_k 1 / (h_k sqrt(2 pi)).
    const std::vector<double> X = {0.3, -1.0, 4.0}, w = {1.0}, h = {0.5, 2.0, 1.0};
    const double peak = 1.0 / (0.5 * 2.0 * 1.0 * std::pow(2.0 * std::acos(-1.0), 1.5));
    EXPECT_NEAR(runKernel(X, w, h, 1, 3)[0], peak, 1e-15);
}

TEST(calcKernelDens, DimensionZeroGivesTheSumOfTheWeights) {
    // No coordinates: P = 1 and every exponent is 0.
    const std::vector<double> X, w = {0.25, 0.5, 2.0}, h;
    for (double v : runKernel(X, w, h, 3, 0))
        EXPECT_DOUBLE_EQ(v, 2.75);
}

TEST(calcKernelDens, EmptySampleWritesNothing) {
    double out = -7.0;
    const double X = 1.0, w = 1.0, h = 1.0;
    const int n = 0, D = 1;
    calcKernelDens(&X, &w, &out, &h, &n, &D);
    EXPECT_EQ(out, -7.0);
}

TEST(calcKernelDens, ZeroBandwidthMakesEveryValueNaN) {
    // The own term multiplies a zero difference by an infinite factor.
    const std::vector<double> X = {0.0, 1.0, 0.0, 2.0, 5.0, 3.0}, w = {0.5, 0.25, 0.25};
    const std::vector<double> h = {1.0, 0.0};
    for (double v : runKernel(X, w, h, 3, 2))
        EXPECT_TRUE(std::isnan(v));
}

TEST(calcKernelDens, NegativeWeightsEnterTheSum) {
    const std::vector<double> X = {0.0, 1.0}, w = {1.0, -1.0}, h = {1.0};
    // Each point: own peak minus the other's kernel at distance 1, and the
    // reverse for the second point.
    const double peak = 1.0 / std::sqrt(2.0 * std::acos(-1.0));
    const std::vector<double> out = runKernel(X, w, h, 2, 1);
    EXPECT_NEAR(out[0], peak - peak * std::exp(-0.5), 1e-15);
    EXPECT_NEAR(out[1], peak * std::exp(-0.5) - peak, 1e-15);
}

namespace {

// Bytes currently handed out by malloc, small and mmapped blocks together.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Number of leading entries that differ from the sentinel the caller filled
// in; the entries after them must all still hold it.
int computedPrefix(const std::vector<double> &out, double sentinel) {
    int prefix = 0;
    while (prefix < static_cast<int>(out.size()) && out[prefix] != sentinel)
        ++prefix;
    for (std::size_t i = prefix; i < out.size(); ++i)
        EXPECT_EQ(out[i], sentinel) << "entry " << i << " written after the interrupt";
    return prefix;
}

} // namespace

// An interrupt requested after k polls ends the call after k + 1 chunks of
// rows: those rows hold exactly the uninterrupted values and the rest are
// left as the caller gave them. 20,000 points in one dimension make twelve
// chunks, so an interrupt after 0 and 2 polls stops well before the end.
TEST(calcKernelDens, InterruptEndsTheCallBetweenChunks) {
    const int n = 20000, D = 1;
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    std::vector<double> X(n), w(n, 1.0 / n);
    for (double &x : X)
        x = normal(rng);
    const std::vector<double> h = {0.3};
    const std::vector<double> full = runKernel(X, w, h, n, D);

    const double sentinel = -1.0; // no density of positive weights is negative
    int prefixAfter[2] = {0, 0};
    const int polls[2] = {0, 2};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(testing::Message() << "interrupt after " << polls[r] << " polls");
        std::vector<double> out(n, sentinel);
        host::requestInterruptAfter(polls[r]);
        calcKernelDens(X.data(), w.data(), out.data(), h.data(), &n, &D);
        host::clearInterrupt();
        prefixAfter[r] = computedPrefix(out, sentinel);
        for (int i = 0; i < prefixAfter[r]; ++i)
            ASSERT_EQ(out[i], full[i]) << "row " << i;
    }
    EXPECT_GT(prefixAfter[0], 0);
    EXPECT_EQ(prefixAfter[1], 3 * prefixAfter[0]);
    EXPECT_LT(prefixAfter[1], n);
}

// An interrupted call releases what it allocated. The OpenMP runtime keeps
// and replaces a few bytes of its own between parallel regions, so one
// call's heap difference is noise; a leak (at least one 32-byte malloc
// block per call) adds up over 20 calls, while the runtime's bytes do not.
// The team-size policy tries other sizes now and then, and the runtime
// keeps records for each new team, so the team is held at two threads and
// the count starts after the warm-up calls.
// Under the sanitizer build LeakSanitizer checks the same at exit.
TEST(calcKernelDens, InterruptedCallsLeaveNothingAllocated) {
    const int n = 6000, D = 1; // two chunks: every call stops after the first
    std::vector<double> X(n), w(n, 1.0 / n), out(n);
    for (int i = 0; i < n; ++i)
        X[i] = 0.001 * i;
    const double h = 0.5;
    const int calls = 20, warmUp = 20;
    long before = 0;
    hostSetTeamCycle(-2);
    for (int c = 0; c < warmUp + calls; ++c) {
        if (c == warmUp) // after the calls that set up what the runtime keeps
            before = static_cast<long>(heapInUse());
        std::fill(out.begin(), out.end(), -1.0);
        host::requestInterruptAfter(0);
        calcKernelDens(X.data(), w.data(), out.data(), &h, &n, &D);
        host::clearInterrupt();
        ASSERT_EQ(out[n - 1], -1.0) << "call " << c << " was not interrupted";
    }
    const long grown = static_cast<long>(heapInUse()) - before;
    hostSetTeamCycle(0);
    EXPECT_LT(grown, calls * 16L);
}
