// The smoothed density g = f * N(0, A): in one dimension in closed form,
// in more by a quadrature of f on cells of the simplices that are small
// against the normal's spread, g(z) = sum_k w_k phi_A(z - x_k).
#include "host.h"
#include "simplex_algebra.h"
#include "smooth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace smooth {

namespace {

constexpr double logTwoPi = 1.8378770664093454836;
// Simplices per chunk. The size does not depend on the thread count, so the chunks, and with them
// the order of the points, are the same for any team.
constexpr int buildChunk = 64;
constexpr int evalChunk = 32;

// Gauss-Legendre nodes and weights on [0, 1] with `order` points, by
// Newton's method on the Legendre polynomial from Chebyshev guesses.
void gaussLegendre(int order, double *nodes, double *weights) {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < order; ++i) {
        // The guess for i = 0 lies nearest x = 1 and later ones descend, so the mapped nodes 0.5 *
        // (1 - x) come out ascending.
        double x = std::cos(pi * (i + 0.75) / (order + 0.5));
        double dp = 1.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0, p1 = x;
            // The three-term recurrence leaves p1 = P_order(x) and p0 = P_{order-1}(x), which the
            // derivative below needs. For order 1 the loop is skipped and p1 = x, p0 = 1 already
            // hold.
            for (int k = 2; k <= order; ++k) {
                const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = order * (x * p1 - p0) / (x * x - 1.0);
            const double dx = p1 / dp;
            x -= dx;
            if (std::fabs(dx) < 1e-16)
                break;
        }
        nodes[i] = 0.5 * (1.0 - x);
        // The usual weight 2 / ((1 - x^2) P'^2) on [-1, 1], halved for the interval of length 1.
        // Order 1 gives node 0.5 and weight 1.
        weights[i] = 1.0 / ((1.0 - x * x) * dp * dp);
    }
}

// The collapsed-cube rule on the D-simplex {l >= 0, sum l <= 1}: the
// barycentric coordinates (l_0 = 1 - sum) and weight of each of order^D
// points; the weights sum to 1 / D!.
struct SimplexRule {
    int D = 0, count = 0;
    std::vector<double> lambda; // count * (D + 1)
    std::vector<double> weight; // count
};

SimplexRule simplexRule(int D, int order) {
    // Room for 8 points, the largest order checkSmoothSettings accepts.
    double t[8], w[8];
    gaussLegendre(order, t, w);
    SimplexRule rule;
    rule.D = D;
    rule.count = 1;
    for (int k = 0; k < D; ++k)
        rule.count *= order;
    for (int c = 0; c < rule.count; ++c) {
        // The digits of c in base `order` pick one node per axis: with order 3, c = 5 takes node 2
        // for l_1 and node 1 for l_2.
        int code = c;
        double rest = 1.0, weight = 1.0;
        double l[maxDimension + 1];
        for (int k = 1; k <= D; ++k) {
            const int i = code % order;
            code /= order;
            // Stick breaking: l_k = rest * t_k, whose Jacobian is the
            // product of the rests, prod_k (1 - t_k)^(D - k).
            l[k] = rest * t[i];
            // Uses `rest` before it shrinks: for D = 2 the factors are 1 and then 1 - t_1, the
            // Jacobian.
            weight *= w[i] * rest;
            rest -= l[k];
        }
        l[0] = rest;
        rule.lambda.insert(rule.lambda.end(), l, l + D + 1);
        rule.weight.push_back(weight);
    }
    return rule;
}

// A simplex in whitened coordinates, vertex i at u[i * D + k], with the log density y[i] at each
// vertex. The log density is linear in between, so a cut needs only averages.
struct Cell {
    double u[(maxDimension + 1) * maxDimension];
    double y[maxDimension + 1];
};

// Cuts a cell at the midpoint of its longest whitened edge until small
// enough, and adds each final cell's rule points to the output.
void addSimplexPoints(const Cell &root, int D, const SimplexRule &rule, double logDetW,
                      const SmoothSettings &settings, std::vector<double> &points,
                      std::vector<double> &logWeights, std::vector<Cell> &stack) {
    const int n = D + 1;
    stack.clear();
    stack.push_back(root);
    while (!stack.empty()) {
        Cell cell = stack.back();
        stack.pop_back();
        double longest = -1.0;
        int ea = 0, eb = 1;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                double len = 0.0;
                for (int k = 0; k < D; ++k) {
                    const double d = cell.u[a * D + k] - cell.u[b * D + k];
                    len += d * d;
                }
                // Squared lengths are compared and the root is taken only once, below. On a tie
                // the first pair stays, which keeps the cutting order fixed.
                if (len > longest) {
                    longest = len;
                    ea = a;
                    eb = b;
                }
            }
        const double ylo = *std::min_element(cell.y, cell.y + n);
        const double yhi = *std::max_element(cell.y, cell.y + n);
        // Either limit forces a cut: a short cell is still halved while its log density rises by
        // more than cellRise. In one dimension an edge of length 2 with cellEdge 0.5 and flat
        // heights ends as four cells, since an edge equal to the limit is kept.
        if (std::sqrt(longest) > settings.cellEdge || yhi - ylo > settings.cellRise) {
            Cell left = cell, right = cell;
            for (int k = 0; k < D; ++k) {
                const double mid = 0.5 * (cell.u[ea * D + k] + cell.u[eb * D + k]);
                left.u[eb * D + k] = mid;
                right.u[ea * D + k] = mid;
            }
            // The midpoint's height is the exact mean because the log density is linear, so the
            // two halves represent the same function as their parent.
            const double ymid = 0.5 * (cell.y[ea] + cell.y[eb]);
            left.y[eb] = ymid;
            right.y[ea] = ymid;
            stack.push_back(left);
            stack.push_back(right);
            continue;
        }
        // Dividing by |det W| turns the whitened determinant into one in x's coordinates. It is D!
        // times the volume, which the rule's weights, summing to 1 / D!, make up for.
        const double logVolume = std::log(simplexAbsDeterminant(cell.u, D, D)) - logDetW;
        for (int c = 0; c < rule.count; ++c) {
            const double *l = rule.lambda.data() + c * n;
            double height = 0.0;
            for (int i = 0; i < n; ++i)
                height += l[i] * cell.y[i];
            for (int k = 0; k < D; ++k) {
                double x = 0.0;
                for (int i = 0; i < n; ++i)
                    x += l[i] * cell.u[i * D + k];
                points.push_back(x);
            }
            logWeights.push_back(height + std::log(rule.weight[c]) + logVolume);
        }
    }
}

// Log of the sum of exp(v[i]). Subtracting the largest value first makes the largest term exp(0) =
// 1, so nothing overflows: two values of 1000 give 1000 + log 2. No values, or all minus infinity,
// return minus infinity before the subtraction could yield NaN.
double logSumExp(const double *v, std::size_t n) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        top = std::max(top, v[i]);
    if (!std::isfinite(top))
        return top;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += std::exp(v[i] - top);
    return top + std::log(sum);
}

// Sorts the points into cells of a regular grid (stable: a cell keeps its
// points in build order) and records each cell's largest log weight.
void buildCells(SmoothQuadrature &q, double side) {
    const int D = q.D;
    const std::size_t K = q.logWeights.size();
    q.cellSide = side;
    q.lower.assign(D, std::numeric_limits<double>::infinity());
    std::vector<double> upper(D, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < K; ++i)
        for (int k = 0; k < D; ++k) {
            q.lower[k] = std::min(q.lower[k], q.points[i * D + k]);
            upper[k] = std::max(upper[k], q.points[i * D + k]);
        }
    // Without points the loop below does not run, and the grid stays a single empty cell.
    q.cells.assign(D, 1);
    std::size_t total = 1;
    for (int k = 0; k < D && K > 0; ++k) {
        // The extra cell takes in the upper edge: an extent of 5 with side 2 gives 1 + 2 = 3
        // cells.
        q.cells[k] = 1 + static_cast<int>((upper[k] - q.lower[k]) / side);
        total *= q.cells[k];
    }
    std::vector<std::size_t> cellOf(K);
    for (std::size_t i = 0; i < K; ++i) {
        // Axis 0 varies fastest, and cellDistance2 decodes in the same order. With 3 cells on axis
        // 0, position (2, 1) becomes 1 * 3 + 2 = 5, and 5 % 3 = 2, 5 / 3 = 1 give it back.
        std::size_t c = 0;
        for (int k = D - 1; k >= 0; --k) {
            int j = static_cast<int>((q.points[i * D + k] - q.lower[k]) / side);
            j = std::min(std::max(j, 0), q.cells[k] - 1);
            c = c * q.cells[k] + j;
        }
        cellOf[i] = c;
    }
    // Counts go one slot up so that the running sum turns them into starts: counts 2, 0, 3 become
    // 0, 2, 2, 5. Cell c then owns the points from cellStart[c] up to, not including, cellStart[c
    // + 1].
    q.cellStart.assign(total + 1, 0);
    for (std::size_t i = 0; i < K; ++i)
        ++q.cellStart[cellOf[i] + 1];
    for (std::size_t c = 0; c < total; ++c)
        q.cellStart[c + 1] += q.cellStart[c];
    // A moving copy of the starts gives each point its place, leaving cellStart itself intact.
    // Walking i upwards is what makes the sort stable.
    std::vector<int> fill(q.cellStart.begin(), q.cellStart.end() - 1);
    std::vector<double> points(K * D), logWeights(K);
    for (std::size_t i = 0; i < K; ++i) {
        const int at = fill[cellOf[i]]++;
        std::copy(q.points.begin() + i * D, q.points.begin() + (i + 1) * D,
                  points.begin() + at * D);
        logWeights[at] = q.logWeights[i];
    }
    q.points.swap(points);
    q.logWeights.swap(logWeights);
    q.cellMaxLogWeight.assign(total, -std::numeric_limits<double>::infinity());
    for (std::size_t c = 0; c < total; ++c)
        for (int i = q.cellStart[c]; i < q.cellStart[c + 1]; ++i)
            q.cellMaxLogWeight[c] = std::max(q.cellMaxLogWeight[c], q.logWeights[i]);
}

// Squared distance from u to cell c's box.
double cellDistance2(const SmoothQuadrature &q, std::size_t c, const double *u) {
    double d2 = 0.0;
    for (int k = 0; k < q.D; ++k) {
        const int j = static_cast<int>(c % q.cells[k]);
        c /= q.cells[k];
        const double lo = q.lower[k] + j * q.cellSide, hi = lo + q.cellSide;
        // An axis on which u lies within the box adds nothing, so the result never exceeds the
        // squared distance to a point inside the box. logKernelSum relies on this for its bounds.
        const double d = u[k] < lo ? lo - u[k] : (u[k] > hi ? u[k] - hi : 0.0);
        d2 += d * d;
    }
    return d2;
}

// Log of one weighted kernel term, without the normal's constant, which smoothedLogDensity adds
// once for the whole sum.
double term(const SmoothQuadrature &q, int i, const double *u) {
    double d2 = 0.0;
    for (int k = 0; k < q.D; ++k) {
        const double d = u[k] - q.points[i * q.D + k];
        d2 += d * d;
    }
    return q.logWeights[i] - 0.5 * d2;
}

// log sum_k w_k exp(-|u - u_k|^2 / 2) over the cells whose bound reaches
// within `cutoff` of a term already seen; the terms are kept in `terms`
// so that each distance is computed once.
double logKernelSum(const SmoothQuadrature &q, const double *u, double cutoff,
                    std::vector<double> &bound, std::vector<double> &terms) {
    const std::size_t cells = q.cellMaxLogWeight.size();
    double seen = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < cells; ++c) {
        if (q.cellStart[c] == q.cellStart[c + 1]) {
            bound[c] = -std::numeric_limits<double>::infinity();
            continue;
        }
        // Largest weight and smallest distance together bound every term of the cell from above.
        bound[c] = q.cellMaxLogWeight[c] - 0.5 * cellDistance2(q, c, u);
        // Only a cell whose bound beats `seen` can raise it, so only there is a point evaluated.
        // `seen` is a real term and hence at most the true maximum.
        if (bound[c] > seen)
            seen = std::max(seen, term(q, q.cellStart[c], u));
    }
    terms.clear();
    double top = -std::numeric_limits<double>::infinity();
    // A skipped cell holds only terms below seen - cutoff. The cell that supplied `seen` passes
    // this test, so its terms are collected.
    for (std::size_t c = 0; c < cells; ++c)
        if (bound[c] >= seen - cutoff)
            for (int i = q.cellStart[c]; i < q.cellStart[c + 1]; ++i) {
                const double v = term(q, i, u);
                terms.push_back(v);
                top = std::max(top, v);
            }
    double sum = 0.0;
    // Filters again, now against the true maximum. As top is at least `seen`, the skipped cells'
    // terms would fail here too, so the terms summed do not depend on how good the first pass's
    // `seen` was.
    for (const double v : terms)
        if (v - top >= -cutoff)
            sum += std::exp(v - top);
    return top + std::log(sum);
}

double logAbsDeterminant(const double *m, int D) {
    double w[maxDimension * maxDimension];
    std::copy(m, m + D * D, w);
    return std::log(pivotedAbsDeterminant(w, D));
}

// log Phi(x), with the asymptotic series where erfc underflows.
double logPhi(double x) {
    if (x > -30.0) {
        const double p = 0.5 * std::erfc(-x / std::sqrt(2.0));
        // For positive x, Phi is close to 1, and log1p of the small upper tail keeps digits that
        // log(p) would lose.
        return x > 0 ? std::log1p(-0.5 * std::erfc(x / std::sqrt(2.0))) : std::log(p);
    }
    // Nested form of 1 - r + 3r^2 - 15r^3 + 105r^4 - 945r^5 with r = 1 / x^2. At x = -30 the last
    // term is already only about 1.6e-12.
    const double r = 1.0 / (x * x);
    const double series = 1.0 - r * (1.0 - r * (3.0 - r * (15.0 - r * (105.0 - r * 945.0))));
    return -0.5 * x * x - std::log(-x) - 0.5 * logTwoPi + std::log(series);
}

} // namespace

// Returns the name of the first setting out of range, or nullptr when all pass. The negated
// comparisons on floating-point settings also reject NaN.
const char *checkSmoothSettings(const SmoothSettings &s) {
    if (!(s.cellEdge > 0.0 && s.cellEdge <= 10.0))
        return "cellEdge";
    if (!(s.cellRise > 0.0 && s.cellRise <= 10.0))
        return "cellRise";
    if (s.order < 1 || s.order > 8)
        return "order";
    if (!(s.cutoff >= 10.0 && s.cutoff <= 700.0))
        return "cutoff";
    if (s.maxPoints < 1)
        return "maxPoints";
    return nullptr;
}

// Log of Phi(b) - Phi(a) for a < b. An interval in the upper half is mirrored into the lower tail,
// where small probabilities keep their relative precision: (3, 4) becomes (-4, -3). The mirrored a
// is negative, so this recurses once at most.
double logNormalProbability(double a, double b) {
    if (a >= 0.0)
        return logNormalProbability(-b, -a);
    const double h = b - a;
    const double m = 0.5 * (a + b);
    // On a narrow interval the two Phi values nearly cancel. The expansion about the midpoint, h
    // phi(m) (1 + h^2 (m^2 - 1) / 24), needs no such difference.
    if (h < 1e-3 && std::fabs(m) < 5.0)
        return std::log(h) - 0.5 * m * m - 0.5 * logTwoPi +
               std::log1p(h * h * (m * m - 1.0) / 24.0);
    if (b <= 0.0) {
        // Factors out Phi(b) and works with the ratio Phi(a) / Phi(b) in logs, so the result stays
        // finite even where both probabilities underflow.
        const double lb = logPhi(b);
        return lb + std::log1p(-std::exp(logPhi(a) - lb));
    }
    // a < 0 < b: both tails are below one half.
    return std::log1p(-0.5 * std::erfc(-a / std::sqrt(2.0)) - 0.5 * std::erfc(b / std::sqrt(2.0)));
}

// Fills q with whitened points and log weights, sorted into grid cells. Returns false, leaving q
// as it was, when the points exceed settings.maxPoints. The order must be within
// checkSmoothSettings' range, since the rule's buffers are sized for it.
bool buildSmoothQuadrature(const double *vertices, const double *heights, const int *simplices,
                           int S, int D, const double *centre, const double *whiten,
                           const SmoothSettings &settings, SmoothQuadrature &q) {
    const double logDetW = logAbsDeterminant(whiten, D);
    const SimplexRule rule = simplexRule(D, settings.order);
    // Rounds up: 130 simplices make three chunks of 64, 64 and 2.
    const int chunks = (S + buildChunk - 1) / buildChunk;
    std::vector<std::vector<double>> chunkPoints(chunks), chunkLogWeights(chunks);
    std::atomic<std::size_t> built{0};
    std::atomic<bool> tooMany{false};
    {
        // About (D + 1)^2 operations for each of some hundred rule points a simplex.
        const HostTeam team(kRegionSmoothBuild, 100.0 * S * (D + 1) * (D + 1));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
        for (int c = 0; c < chunks; ++c) {
            std::vector<Cell> stack;
            std::vector<double> points, logWeights;
            const int end = std::min(S, (c + 1) * buildChunk);
            for (int s = c * buildChunk; s < end && !tooMany.load(std::memory_order_relaxed); ++s) {
                const int *simplex = simplices + s * (D + 1);
                Cell root;
                // The raw coordinates are kept beside the whitened ones because the mass below is
                // an integral over x.
                double x[(maxDimension + 1) * maxDimension];
                for (int i = 0; i <= D; ++i) {
                    const int v = simplex[i];
                    root.y[i] = heights[v];
                    for (int k = 0; k < D; ++k)
                        x[i * D + k] = vertices[v * D + k];
                    for (int r = 0; r < D; ++r) {
                        double acc = 0.0;
                        for (int k = 0; k < D; ++k)
                            acc += whiten[r * D + k] * (vertices[v * D + k] - centre[k]);
                        root.u[i * D + r] = acc;
                    }
                }
                const double det = simplexAbsDeterminant(x, D, D);
                // The integral of exp of a linear function over a simplex is |det| times the
                // divided difference of exp at the vertex heights. With equal heights y this is
                // |det| e^y / D!, the volume times the density.
                const double mass = det == 0.0 ? 0.0 : det * expDividedDifference(root.y, D + 1);
                // Skips flat simplices and, by the negated test, a NaN mass, whose logarithm would
                // spoil the shift below.
                if (!(mass > 0.0))
                    continue;
                // Marks where this simplex's points begin, as the chunk's vectors already hold
                // those of earlier simplices and the shift must not touch them.
                const std::size_t first = logWeights.size();
                addSimplexPoints(root, D, rule, logDetW, settings, points, logWeights, stack);
                // Scale the simplex's weights to its exact mass.
                const double shift = std::log(mass) - logSumExp(logWeights.data() + first,
                                                                logWeights.size() - first);
                for (std::size_t i = first; i < logWeights.size(); ++i)
                    logWeights[i] += shift;
                // fetch_add returns the total before the addition, so the count is added again to
                // get the new one. The limit is tested after a simplex is finished, so the points
                // held can pass it for a while; other threads see the flag before their next
                // simplex.
                if (built.fetch_add(logWeights.size() - first) + logWeights.size() - first >
                    settings.maxPoints)
                    tooMany.store(true);
            }
            chunkPoints[c].swap(points);
            chunkLogWeights[c].swap(logWeights);
        }
    } // the team is timed until here
    if (tooMany.load())
        return false;
    q = SmoothQuadrature();
    q.D = D;
    // Joining in chunk order, not in order of completion, makes the result independent of the
    // scheduling.
    for (int c = 0; c < chunks; ++c) {
        q.points.insert(q.points.end(), chunkPoints[c].begin(), chunkPoints[c].end());
        q.logWeights.insert(q.logWeights.end(), chunkLogWeights[c].begin(),
                            chunkLogWeights[c].end());
    }
    // Cells of two standard deviations: a few thousand in 2 and 3
    // dimensions for the fits measured, each pruned as a whole.
    buildCells(q, 2.0);
    return true;
}

// Writes log g(z) for P points. `centre` and `whiten` must be those q was built with, because q's
// points are stored in that whitened frame.
void smoothedLogDensity(const SmoothQuadrature &q, const double *centre, const double *whiten,
                        const SmoothSettings &settings, const double *z, int P, double *out) {
    const int D = q.D;
    // The weights carry x's volumes; phi_A(z - x) = |det W| phi(u_z - u).
    const double logDetW = logAbsDeterminant(whiten, D);
    // At most every quadrature point per evaluation point; the cells prune most.
    const HostTeam team(kRegionSmoothDensity,
                        static_cast<double>(P) * (q.logWeights.size() + q.cellMaxLogWeight.size()) *
                            D);
#pragma omp parallel num_threads(team.threads) if (team.threads > 1)
    {
        // Scratch space per thread, reused from point to point. `bound` needs its full size here
        // because logKernelSum writes it by cell index.
        std::vector<double> bound(q.cellMaxLogWeight.size()), terms;
#pragma omp for schedule(dynamic, evalChunk)
        for (int p = 0; p < P; ++p) {
            double u[maxDimension];
            for (int r = 0; r < D; ++r) {
                double acc = 0.0;
                for (int k = 0; k < D; ++k)
                    acc += whiten[r * D + k] * (z[p * D + k] - centre[k]);
                u[r] = acc;
            }
            out[p] = q.logWeights.empty() ? -std::numeric_limits<double>::infinity()
                                          : logKernelSum(q, u, settings.cutoff, bound, terms) -
                                                0.5 * D * logTwoPi + logDetW;
        }
    }
}

// The closed form in one dimension: log f is linear between knots, so each interval contributes a
// normal probability times an exponential. The knots must be strictly increasing and sd positive,
// as both widths and sd are divisors.
void smoothedLogDensity1(const double *knots, const double *heights, int nv, double sd,
                         const double *z, int P, double *out) {
    // Two erfc and two logarithms, some 40 operations, per knot interval.
    const HostTeam team(kRegionSmoothDensity, 40.0 * P * nv);
#pragma omp parallel num_threads(team.threads) if (team.threads > 1)
    {
        // Fewer than two knots leave no interval, and logSumExp then returns minus infinity.
        std::vector<double> terms(nv > 1 ? nv - 1 : 0);
#pragma omp for schedule(dynamic, evalChunk)
        for (int p = 0; p < P; ++p) {
            for (int i = 0; i + 1 < nv; ++i) {
                const double width = knots[i + 1] - knots[i];
                const double s = (heights[i + 1] - heights[i]) / width;
                // Completing the square moves the normal's mean from z to z + s sd^2 and leaves
                // the factor exp(s^2 sd^2 / 2). For a flat piece, s = 0, the term is just the
                // height plus the log probability of the interval under N(z, sd^2).
                const double m = z[p] + s * sd * sd;
                terms[i] = heights[i] + s * (z[p] - knots[i]) + 0.5 * s * s * sd * sd +
                           logNormalProbability((knots[i] - m) / sd, (knots[i + 1] - m) / sd);
            }
            out[p] = logSumExp(terms.data(), terms.size());
        }
    }
}

} // namespace smooth
