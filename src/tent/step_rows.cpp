// What a constrained step needs from one triangulation (the simplices'
// neighbours, the folds across interior ridges, the ties of points that
// are no vertex) and sigma at trial heights, from the library's edge
// eliminations, point location and simplex masses.

#include "locate.h"
#include "tent.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

constexpr int maxDimension = 16;

// The one-based copy the point location's routines read.
std::vector<int> oneBased(const int *simplices, int S, int D) {
    std::vector<int> out(simplices, simplices + static_cast<size_t>(S) * (D + 1));
    for (int &v : out)
        ++v;
    return out;
}

// Barycentric coordinates of q in simplex s from its inverse edge matrix
// (locate.h's layout): lambda[j + 1] = (E^-1 (q - v_0))_j, lambda[0] the
// rest of 1.
void barycentricOf(const double *points, int n, int D, const int *simplices, int S,
                   const double *inverse, int s, const double *q, double *lambda) {
    const int v0 = simplices[s];
    double rest = 1.0;
    for (int j = 0; j < D; ++j) {
        double acc = 0.0;
        for (int c = 0; c < D; ++c)
            acc += inverse[s + static_cast<size_t>(c * D + j) * S] * (q[c] - points[v0 + n * c]);
        lambda[j + 1] = acc;
        rest -= acc;
    }
    lambda[0] = rest;
}

// neighbours[s + S * j] as in tent.h: the facets (sorted vertex numbers)
// of every simplex are sorted, so a facet of two simplices sits in two
// consecutive places; equal facets keep their simplices' order. Where a
// facet's vertex numbers fit in 64 bits, the first in the highest, the
// sort is of those keys: the same order, at a fraction of the comparisons'
// cost (bench/RESULTS.md, "Exact steps").
void simplexNeighbours(const int *simplices, int n, int S, int D, std::vector<int> &neighbours) {
    const int D1 = D + 1;
    const size_t faces = static_cast<size_t>(S) * D1;
    std::vector<int> face(faces * D);
    for (int j = 0; j < D1; ++j)
        for (int s = 0; s < S; ++s) {
            int *f = face.data() + (s + static_cast<size_t>(S) * j) * D;
            for (int k = 0, c = 0; k < D1; ++k)
                if (k != j)
                    f[c++] = simplices[s + S * k];
            std::sort(f, f + D);
        }
    std::vector<size_t> order(faces);
    int bits = 1;
    while (bits < 63 && (int64_t(1) << bits) < n)
        ++bits;
    if (bits * D <= 64) {
        std::vector<std::pair<uint64_t, size_t>> keyed(faces);
        for (size_t a = 0; a < faces; ++a) {
            uint64_t key = 0;
            for (int c = 0; c < D; ++c)
                key = (key << bits) | uint64_t(face[a * D + c]);
            keyed[a] = {key, a};
        }
        std::sort(keyed.begin(), keyed.end());
        for (size_t k = 0; k < faces; ++k)
            order[k] = keyed[k].second;
    } else {
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int *fa = face.data() + a * D, *fb = face.data() + b * D;
            const auto diff = std::mismatch(fa, fa + D, fb);
            if (diff.first != fa + D)
                return *diff.first < *diff.second;
            return a < b;
        });
    }
    neighbours.assign(faces, -1);
    for (size_t k = 0; k + 1 < faces; ++k) {
        const size_t a = order[k], b = order[k + 1];
        if (std::equal(face.data() + a * D, face.data() + (a + 1) * D, face.data() + b * D)) {
            neighbours[a] = static_cast<int>(b % S);
            neighbours[b] = static_cast<int>(a % S);
        }
    }
}

// The vertices' flags: whether point i is a vertex of some simplex.
std::vector<char> vertexFlags(const int *simplices, int n, int S, int D) {
    std::vector<char> vertex(n, 0);
    for (size_t k = 0; k < static_cast<size_t>(S) * (D + 1); ++k)
        vertex[simplices[k]] = 1;
    return vertex;
}

} // namespace

bool tentStepRows(const double *points, const double *heights, const int *simplices, int n, int S,
                  int D, StepRows &rows) {
    if (D < 1 || D > maxDimension)
        return false;
    const int D1 = D + 1, width = D + 2;
    const std::vector<int> one = oneBased(simplices, S, D);
    std::vector<double> inverse(static_cast<size_t>(S) * D * D), det(S);
    if (!edgeInverses(points, n, D, one.data(), S, inverse.data(), det.data()))
        return false;
    simplexNeighbours(simplices, n, S, D, rows.neighbours);

    // Each interior ridge once, from the simplex with the smaller number,
    // in R's column-major order of the neighbours' matrix.
    std::vector<int> first, second, back;
    for (int j = 0; j < D1; ++j)
        for (int s = 0; s < S; ++s) {
            const int t = rows.neighbours[s + static_cast<size_t>(S) * j];
            if (t > s) {
                first.push_back(s);
                second.push_back(t);
                int b = 0;
                while (b < D1 && rows.neighbours[t + static_cast<size_t>(S) * b] != s)
                    ++b;
                back.push_back(b);
            }
        }
    const int F = static_cast<int>(first.size());
    rows.folds = F;
    rows.foldIndex.assign(static_cast<size_t>(F) * width, 0);
    rows.foldCoef.assign(static_cast<size_t>(F) * width, 0.0);
    rows.fold.assign(F, 0.0);
    for (int r = 0; r < F; ++r) {
        const int s = first[r], e = simplices[second[r] + S * back[r]];
        double q[maxDimension], lambda[maxDimension + 1];
        for (int c = 0; c < D; ++c)
            q[c] = points[e + n * c];
        barycentricOf(points, n, D, simplices, S, inverse.data(), s, q, lambda);
        double fold = heights[e];
        rows.foldIndex[r] = e;
        rows.foldCoef[r] = 1.0;
        for (int j = 0; j < D1; ++j) {
            const int v = simplices[s + S * j];
            fold -= lambda[j] * heights[v];
            rows.foldIndex[r + static_cast<size_t>(F) * (j + 1)] = v;
            rows.foldCoef[r + static_cast<size_t>(F) * (j + 1)] = -lambda[j];
        }
        rows.fold[r] = fold;
    }

    // Points that are no vertex, tied to the simplex they lie deepest in.
    const std::vector<char> vertex = vertexFlags(simplices, n, S, D);
    std::vector<int> loose;
    for (int i = 0; i < n; ++i)
        if (!vertex[i])
            loose.push_back(i);
    const int L = static_cast<int>(loose.size());
    rows.ties = L;
    rows.tieIndex.assign(static_cast<size_t>(L) * width, 0);
    rows.tieCoef.assign(static_cast<size_t>(L) * width, 0.0);
    if (L == 0)
        return true;
    std::vector<double> queries(static_cast<size_t>(L) * D), lambda(static_cast<size_t>(L) * D1),
        margin(L);
    std::vector<int> holder(L);
    for (int k = 0; k < L; ++k)
        for (int c = 0; c < D; ++c)
            queries[k + static_cast<size_t>(L) * c] = points[loose[k] + n * c];
    if (!locatePoints(points, n, D, one.data(), S, inverse.data(), queries.data(), L, holder.data(),
                      lambda.data(), margin.data()))
        return false;
    for (int k = 0; k < L; ++k) {
        if (holder[k] == 0)
            return false;
        const int s = holder[k] - 1;
        rows.tieIndex[k] = loose[k];
        rows.tieCoef[k] = 1.0;
        for (int j = 0; j < D1; ++j) {
            rows.tieIndex[k + static_cast<size_t>(L) * (j + 1)] = simplices[s + S * j];
            rows.tieCoef[k + static_cast<size_t>(L) * (j + 1)] =
                -lambda[k + static_cast<size_t>(L) * j];
        }
    }
    return true;
}

double tentSigma(const double *points, const double *weights, const double *heights,
                 const int *simplices, int n, int S, int D, double *raised) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (D < 1 || D > maxDimension)
        return none;
    const int D1 = D + 1;
    std::copy(heights, heights + n, raised);
    const std::vector<char> vertex = vertexFlags(simplices, n, S, D);
    if (std::find(vertex.begin(), vertex.end(), 0) != vertex.end()) {
        // The tent is concave: at any point the least of its pieces' affine
        // functions (each from its simplex's elimination; flat ones have
        // none). A point below it only adds -w_i y_i to sigma, so raising
        // it lowers sigma and leaves the tent as it is.
        const std::vector<int> one = oneBased(simplices, S, D);
        std::vector<double> inverse(static_cast<size_t>(S) * D * D), det(S);
        if (!edgeInverses(points, n, D, one.data(), S, inverse.data(), det.data()))
            return none;
        // Piece s: offset + slope . z with slope = E_s^-T (y_{v_j} - y_{v_0}),
        // D + 1 doubles a piece (offset, slope).
        std::vector<double> piece;
        piece.reserve(static_cast<size_t>(S) * (D + 1));
        for (int s = 0; s < S; ++s) {
            const int v0 = simplices[s];
            double slope[maxDimension];
            bool finite = true;
            for (int c = 0; c < D; ++c) {
                double acc = 0.0;
                for (int j = 0; j < D; ++j)
                    acc += inverse[s + static_cast<size_t>(c * D + j) * S] *
                           (heights[simplices[s + S * (j + 1)]] - heights[v0]);
                slope[c] = acc;
                finite = finite && std::isfinite(acc);
            }
            if (!finite)
                continue;
            double offset = heights[v0];
            for (int c = 0; c < D; ++c)
                offset -= slope[c] * points[v0 + n * c];
            piece.push_back(offset);
            piece.insert(piece.end(), slope, slope + D);
        }
        const size_t pieces = piece.size() / D1;
        for (int i = 0; i < n; ++i) {
            if (vertex[i] || pieces == 0)
                continue;
            double low = std::numeric_limits<double>::infinity();
            for (size_t p = 0; p < pieces; ++p) {
                const double *a = piece.data() + p * D1;
                double v = a[0];
                for (int c = 0; c < D; ++c)
                    v += a[c + 1] * points[i + n * c];
                low = std::min(low, v);
            }
            raised[i] = std::max(low, heights[i]);
        }
    }
    std::vector<double> mass(S);
    simplexMassTerms(points, raised, simplices, n, S, D, mass.data(), nullptr, nullptr);
    // Sums in extended precision and in order, as R's sum() takes them.
    long double likelihood = 0.0L, total = 0.0L;
    for (int i = 0; i < n; ++i)
        likelihood += weights[i] * raised[i];
    for (int s = 0; s < S; ++s)
        total += mass[s];
    return static_cast<double>(-likelihood) + static_cast<double>(total);
}
