// calcGD against the plain recursion for D = 2 ... 12 (D + 1 well-separated
// heights, the recursion's worst case): time per call of each, the ratio,
// and whether the values agree to the bit.
//   sh bench/calc_gd.sh
#include "integral.h"
#include "test_integral_reference.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Seconds per call of f, repeated until at least 0.2 s have passed.
template <class F> double secondsPerCall(F f, double *sink) {
    using clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = clock::now();
    double elapsed = 0.0;
    do {
        for (int i = 0; i < 16; ++i)
            *sink += f();
        calls += 16;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.2);
    return elapsed / calls;
}

} // namespace

int main() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> jitter(0.0, 0.1);
    double sink = 0.0;
    std::printf("calcGD, D + 1 heights 0.5 apart (plus jitter)\n");
    std::printf("%3s %14s %14s %10s %s\n", "D", "plain (us)", "memo (us)", "ratio",
                "bit-identical");
    for (int D = 2; D <= 12; ++D) {
        const int n = D + 1;
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i)
            x[i] = -2.0 + 0.5 * i + jitter(rng);
        std::sort(x.begin(), x.end());
        const double plain = secondsPerCall([&] { return plainRecursionGD(x.data(), n); }, &sink);
        const double memo = secondsPerCall([&] { return calcGD(x.data(), n); }, &sink);
        const double a = plainRecursionGD(x.data(), n), b = calcGD(x.data(), n);
        std::printf("%3d %14.3f %14.3f %10.1f %s\n", D, plain * 1e6, memo * 1e6, plain / memo,
                    std::memcmp(&a, &b, sizeof a) == 0 ? "yes" : "NO");
    }
    return sink == 0.0; // keeps the calls from being optimised away
}
