// The main fit never climbs: every accepted step keeps or lowers the
// objective the driver compares, in and out of the approximative mode.
#include "grid_fixture.h"
#include "host_double.h"
#include "optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// A badly scaled sample like R's quakes[, c("lat", "long")]: 1000 points,
// latitude around -24 (spread 6), longitude around 179 (spread 4, tilted
// with latitude), so the coordinates sit far from the origin compared with
// their spread. The support is the bounding box.
struct BadlyScaled {
    int n = 1000, D = 2;
    std::vector<double> X, w, bounds, A, b;
    BadlyScaled() {
        std::mt19937 rng(7);
        std::normal_distribution<double> normal;
        X.resize(2 * n);
        for (int i = 0; i < n; ++i) {
            const double lat = -24.0 + 6.0 * normal(rng);
            X[i] = lat;
            X[n + i] = 179.0 + 4.0 * normal(rng) + 0.3 * (lat + 24.0);
        }
        w.assign(n, 1.0 / n);
        bounds.assign(4, 0.0);
        for (int c = 0; c < 2; ++c) {
            double lo = X[c * n], hi = X[c * n];
            for (int i = 0; i < n; ++i) {
                lo = std::min(lo, X[i + c * n]);
                hi = std::max(hi, X[i + c * n]);
            }
            bounds[c] = lo;
            bounds[2 + c] = hi;
        }
        A = {-1, 1, 0, 0, 0, 0, -1, 1};
        b = {-bounds[0], bounds[2], -bounds[1], bounds[3]};
    }

    // Tangent planes of the fitted Gaussian's negative log-density
    //   phi(z) = (z - mu)' S^-1 (z - mu) / 2 + log det(2 pi S) / 2
    // at `touch` sample points, each plane repeated `copies` times. Copies
    // share their activity and move together, so pruning keeps them and the
    // fit runs with more than 500 planes (the approximative mode's range).
    std::vector<double> gaussianStart(int touch, int copies) const {
        double mu[2] = {0, 0}, S[3] = {0, 0, 0};
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c)
                mu[c] += X[i + c * n] / n;
        for (int i = 0; i < n; ++i) {
            const double u = X[i] - mu[0], v = X[n + i] - mu[1];
            S[0] += u * u / n;
            S[1] += u * v / n;
            S[2] += v * v / n;
        }
        const double det = S[0] * S[2] - S[1] * S[1];
        const double P[3] = {S[2] / det, -S[1] / det, S[0] / det};
        const double logNorm = 0.5 * std::log(4.0 * std::acos(-1.0) * std::acos(-1.0) * det);
        const int K = touch * copies;
        std::vector<double> theta(3 * K);
        for (int t = 0; t < touch; ++t) {
            const int i = (t * 997) % n;
            const double u = X[i] - mu[0], v = X[n + i] - mu[1];
            const double a0 = P[0] * u + P[1] * v, a1 = P[1] * u + P[2] * v;
            const double phi = 0.5 * (a0 * u + a1 * v) + logNorm;
            for (int r = 0; r < copies; ++r) {
                const int k = t * copies + r;
                theta[k] = a0;
                theta[K + k] = a1;
                theta[2 * K + k] = phi - a0 * X[i] - a1 * X[n + i];
            }
        }
        return theta;
    }
};

struct FitRun {
    std::vector<double> params;
    int nParams;
    std::string console;
};

FitRun fit(const BadlyScaled &pr, std::vector<double> theta, int maxIter, double decreaseTol) {
    FitRun r;
    r.nParams = static_cast<int>(theta.size());
    const int nKernel = 0, nf = 4, verbose = 2;
    const double integralTol = 1e-3, pruneTol = 1e-7, gamma = 1000.0;
    host::clearConsole();
    newtonBFGSLC(pr.X.data(), pr.w.data(), pr.bounds.data(), theta.data(), nullptr, &r.nParams,
                 &nKernel, &pr.D, &pr.n, pr.A.data(), pr.b.data(), &nf, &integralTol,
                 &decreaseTol, &pruneTol, &verbose, &gamma, &maxIter);
    r.console = host::console();
    theta.resize(r.nParams);
    r.params = theta;
    return r;
}

// (iteration, objective, decrease) of every progress line.
struct Progress {
    int i;
    double F, decrease;
};

std::vector<Progress> progressLines(const std::string &console) {
    const std::regex re(R"((\d+): Objective: (\S+), Step: (\S+) )");
    std::vector<Progress> out;
    for (auto it = std::sregex_iterator(console.begin(), console.end(), re);
         it != std::sregex_iterator(); ++it)
        out.push_back({std::stoi((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    return out;
}

} // namespace

TEST(newtonBFGSLC, NoAcceptedStepRaisesTheObjective) {
    // Two starts: 640 planes (pruned to 400, exact objective throughout)
    // and 960 planes (600 after the first prune, approximative mode from
    // iteration 25). One thread makes each run reproducible.
    const fixture::TeamSize oneThread(1);
    const BadlyScaled pr;
    for (const int copies : {80, 120}) {
    SCOPED_TRACE(testing::Message() << copies << " copies");
    const FitRun r = fit(pr, pr.gaussianStart(8, copies), 150, 1e-300);
    EXPECT_EQ(r.console.find("Switch to approximative mode") != std::string::npos, copies == 120);
    const std::vector<Progress> lines = progressLines(r.console);
    ASSERT_GT(lines.size(), 20u);
    for (const Progress &p : lines) {
        SCOPED_TRACE(testing::Message() << "iteration " << p.i);
        EXPECT_GE(p.decrease, 0.0);
    }
    // The printed objective (rounded to 4 decimals) never rises from one
    // printed iteration to a later one, and the fit keeps its planes: the
    // collapse to a handful of planes came from a jump to a far-off point.
    for (std::size_t k = 1; k < lines.size(); ++k)
        EXPECT_LE(lines[k].F, lines[k - 1].F + 1e-4) << "iteration " << lines[k].i;
    EXPECT_GT(r.nParams / 3, 8);
    for (double v : r.params)
        ASSERT_TRUE(std::isfinite(v));
    }
}
