// Hand-built inputs for the active-list and approximate-objective tests: a
// two-level grid in the layouts the grid construction produces, tangent-plane
// hyperplanes, random samples, and a scoped OpenMP team size.
#ifndef QUIMBREL_TEST_GRID_FIXTURE_H
#define QUIMBREL_TEST_GRID_FIXTURE_H

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace fixture {

// M boxes of N cells per dimension over [lo, hi]; the cell midpoints for
// which `keep` holds are the grid points. Boxes and cells are visited with
// dimension 0 fastest; a box keeps its grid points contiguously and gets the
// geometry rows of their span: base corner at the end of smaller absolute
// value (ties to the upper end), extent, direction +1 when the base is the
// lower end and -1 otherwise. Boxes without a grid point are dropped.
struct Grid {
    int D = 0, M = 0, N = 0, nBoxes = 0, nGrid = 0;
    double V = 1.0;
    std::vector<double> lo, hi, origin, step, geom;
    std::vector<uint16_t> idx;
    std::vector<int> start{0};
    std::vector<int> boxOfDigits; // kept box number per digit vector, -1 if dropped

    std::vector<double> point(int g) const {
        std::vector<double> x(D);
        for (int d = 0; d < D; ++d)
            x[d] = idx[g * D + d] * step[d] + origin[d];
        return x;
    }
    // The coordinates as the single-precision routines form them.
    std::vector<float> pointFloat(int g) const {
        std::vector<float> x(D);
        for (int d = 0; d < D; ++d)
            x[d] = static_cast<float>(idx[g * D + d]) * static_cast<float>(step[d]) +
                   static_cast<float>(origin[d]);
        return x;
    }
    const int16_t *signedIdx() const {
        return reinterpret_cast<const int16_t *>(idx.data());
    }
};

using Predicate = std::function<bool(const std::vector<double> &)>;

inline std::vector<int> digits(int r, int base, int D) {
    std::vector<int> out(D);
    for (int d = 0; d < D; ++d, r /= base)
        out[d] = r % base;
    return out;
}

inline Predicate insideBall(double radius) {
    return [radius](const std::vector<double> &x) {
        double sq = 0.0;
        for (double c : x)
            sq += c * c;
        return sq <= radius * radius;
    };
}

inline bool everywhere(const std::vector<double> &) {
    return true;
}

inline Grid makeGrid(int D, int M, int N, const std::vector<double> &lo,
                     const std::vector<double> &hi, const Predicate &keep = everywhere) {
    Grid g;
    g.D = D, g.M = M, g.N = N, g.lo = lo, g.hi = hi;
    for (int d = 0; d < D; ++d) {
        const double width = (hi[d] - lo[d]) / (M * N);
        g.step.push_back(width);
        g.origin.push_back(lo[d] + 0.5 * width);
        g.V *= width;
    }
    const int boxes = static_cast<int>(std::lround(std::pow(M, D)));
    const int cells = static_cast<int>(std::lround(std::pow(N, D)));
    for (int box = 0; box < boxes; ++box) {
        const std::vector<int> beta = digits(box, M, D);
        std::vector<double> spanLo(D, INFINITY), spanHi(D, -INFINITY);
        int count = 0;
        for (int cell = 0; cell < cells; ++cell) {
            const std::vector<int> sigma = digits(cell, N, D);
            std::vector<double> x(D);
            for (int d = 0; d < D; ++d)
                x[d] = (N * beta[d] + sigma[d]) * g.step[d] + g.origin[d];
            if (!keep(x))
                continue;
            for (int d = 0; d < D; ++d) {
                g.idx.push_back(static_cast<uint16_t>(N * beta[d] + sigma[d]));
                spanLo[d] = std::min(spanLo[d], x[d]);
                spanHi[d] = std::max(spanHi[d], x[d]);
            }
            ++count;
        }
        if (count == 0) {
            g.boxOfDigits.push_back(-1);
            continue;
        }
        g.boxOfDigits.push_back(g.nBoxes++);
        g.nGrid += count;
        g.start.push_back(g.nGrid);
        std::vector<double> base(D), extent(D), dir(D);
        for (int d = 0; d < D; ++d) {
            const bool upper = std::fabs(spanHi[d]) <= std::fabs(spanLo[d]);
            base[d] = upper ? spanHi[d] : spanLo[d];
            extent[d] = spanHi[d] - spanLo[d];
            dir[d] = upper ? -1.0 : 1.0;
        }
        for (const auto *row : {&base, &extent, &dir})
            g.geom.insert(g.geom.end(), row->begin(), row->end());
    }
    return g;
}

// The same grid over the cube [lo, hi]^D.
inline Grid makeGrid(int D, int M, int N, double lo, double hi, const Predicate &keep = everywhere) {
    return makeGrid(D, M, N, std::vector<double>(D, lo), std::vector<double>(D, hi), keep);
}


// Packed parameters: component d of a_k at d*K + k, b_k at D*K + k.
struct Params {
    int D, K;
    std::vector<double> theta;
    double normal(int k, int d) const {
        return theta[d * K + k];
    }
    double offset(int k) const {
        return theta[D * K + k];
    }
    std::vector<double> componentMajor() const {
        return {theta.begin(), theta.begin() + D * K};
    }
    std::vector<double> hyperplaneMajor() const {
        std::vector<double> A(D * K);
        for (int k = 0; k < K; ++k)
            for (int d = 0; d < D; ++d)
                A[k * D + d] = normal(k, d);
        return A;
    }
    std::vector<double> offsets() const {
        return {theta.begin() + D * K, theta.end()};
    }
};

// Tangent planes of |x|^2 / 2 at K random points, offsets jittered: at each
// point a few hyperplanes lead and the others fall away with distance.
inline Params tangentPlanes(int D, int K, std::mt19937 &rng, double spread) {
    std::normal_distribution<double> normal(0.0, spread);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    Params p{D, K, std::vector<double>((D + 1) * K)};
    for (int k = 0; k < K; ++k) {
        double sq = 0.0;
        for (int d = 0; d < D; ++d) {
            const double t = normal(rng);
            p.theta[d * K + k] = t;
            sq += t * t;
        }
        p.theta[D * K + k] = -0.5 * sq + jitter(rng);
    }
    return p;
}

// n random samples in [-halfWidth, halfWidth]^D, column by column (stride n),
// and n positive weights.
struct Sample {
    int n = 0;
    std::vector<double> X, w;
    std::vector<double> point(int i, int D) const {
        std::vector<double> x(D);
        for (int d = 0; d < D; ++d)
            x[d] = X[i + d * n];
        return x;
    }
};

inline Sample randomSample(int D, int n, double halfWidth, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-halfWidth, halfWidth), weight(0.2, 1.5);
    Sample s;
    s.n = n;
    s.X.resize(static_cast<std::size_t>(n) * D);
    for (double &c : s.X)
        c = u(rng);
    for (int i = 0; i < n; ++i)
        s.w.push_back(weight(rng));
    return s;
}

// Plain evaluation over a set of hyperplanes at x: scaled values
// gamma*(a_k.x + b_k), the terms within 25 of the set's maximum kept,
// phi = (max + ln Z) / gamma and the shares.
struct PointValue {
    double phi;
    std::vector<double> share; // K entries, zero off the set
};

inline PointValue evaluateOver(const Params &p, double gamma, const std::vector<double> &x,
                        const std::vector<int> &set) {
    std::vector<double> s(p.K, -INFINITY);
    double top = -INFINITY;
    for (int k : set) {
        double v = p.offset(k);
        for (int d = 0; d < p.D; ++d)
            v += p.normal(k, d) * x[d];
        s[k] = gamma * v;
        top = std::max(top, s[k]);
    }
    double Z = 0.0;
    std::vector<double> share(p.K, 0.0);
    for (int k : set)
        if (s[k] - top > -25.0) {
            share[k] = std::exp(s[k] - top);
            Z += share[k];
        }
    for (double &v : share)
        v /= Z;
    return {(top + std::log(Z)) / gamma, share};
}

inline double maxAbs(const std::vector<double> &v) {
    double m = 0.0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

inline std::vector<float> toFloat(const std::vector<double> &v) {
    return {v.begin(), v.end()};
}

// Sets the default team size for the scope (0 keeps the current default).
class TeamSize {
  public:
    explicit TeamSize(int threads) : saved_(omp_get_max_threads()) {
        if (threads > 0)
            omp_set_num_threads(threads);
    }
    ~TeamSize() {
        omp_set_num_threads(saved_);
    }
    TeamSize(const TeamSize &) = delete;
    TeamSize &operator=(const TeamSize &) = delete;

  private:
    int saved_;
};

} // namespace fixture

#endif
