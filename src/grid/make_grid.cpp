// Grid construction: the cell midpoints inside the support polytope, grouped
// by box, the box geometry and the binding of the sample to boxes.
//
// Rf_error can be raised from here (allocation failure, oversized grid), so
// the routine holds plain malloc'd blocks only and frees them before raising.
#define R_NO_REMAP
#include "grid.h"
#include "host.h"

#include <R_ext/Error.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr uint16_t noBox = 0xFFFF;
constexpr long long maxBoxes = 0xFFFF; // numbers 0 .. 0xFFFE, 0xFFFF is "none"
constexpr long long maxFineCells = 0x10000;
constexpr double bindTolerance = 1e-10;

// The sizes of a grid request, computed in 64 bits. Every product is checked
// against its limit before the next factor enters, so nothing can wrap.
struct Capacity {
    bool representable;
    long long boxes;       // M^D
    long long cellsPerBox; // N^D
    long long gridPoints;  // M^D * N^D
};

// base^exponent, or -1 once the running product passes limit.
long long powerWithin(long long base, int exponent, long long limit) {
    long long value = 1;
    for (int e = 0; e < exponent; ++e) {
        if (base != 0 && value > limit / base)
            return -1;
        value *= base;
    }
    return value > limit ? -1 : value;
}

Capacity gridCapacity(int dims, int M, int N) {
    Capacity c{false, 0, 0, 0};
    const long long m = M > 0 ? M : 0;
    const long long n = N > 0 ? N : 0;
    if (dims > 0 && m * n > maxFineCells)
        return c;
    // Total index entries (points * D) and geometry entries (3 * D * boxes)
    // must both be valid int lengths.
    const long long perEntry = dims > 0 ? dims : 1;
    c.boxes = powerWithin(m, dims, maxBoxes);
    c.cellsPerBox = powerWithin(n, dims, INT_MAX / perEntry);
    if (c.boxes < 0 || c.cellsPerBox < 0 || 3 * perEntry * c.boxes > INT_MAX)
        return c;
    if (c.cellsPerBox != 0 && c.boxes > INT_MAX / perEntry / c.cellsPerBox)
        return c;
    c.gridPoints = c.boxes * c.cellsPerBox;
    c.representable = true;
    return c;
}

// Every block makeGridC uses; all null until allocated. Plain pointers only,
// so that nothing needs a destructor when an R error unwinds the frame.
struct Work {
    int16_t *index;     // grid-point index array (output)
    uint16_t *ids;      // sample box id array (output)
    int *start;         // box start array (output)
    double *geometry;   // box geometry array (output)
    int *keptNumber;    // per visited box: its number, or -1 when dropped
    double *span;       // per kept box: D smallest, then D largest midpoints
    int *cellDigits;    // odometer table of the N^D cells of a box
    double *cellOffset; // D rows of N offsets of the midpoints from L
    double *reals;      // 6 * D doubles, the views of Views
    int *digits;        // 6 * D ints, the views of Views
    int *facets;        // facets that cut the current box
};

// Named parts of the two scratch blocks.
struct Views {
    double *width;        // s_d
    double *lower;        // L_d of the current box
    double *upper;        // L_d + s_d
    double *x;            // midpoint of the current cell
    double *offsetBounds; // (0 .. 0, s_0 .. s_{D-1}), 2 * D
    int *box;             // digits of the current box
    int *minSigma;        // smallest sub-digits with a grid point
    int *maxSigma;        // largest sub-digits with a grid point
    int *first, *last;    // candidate digit range of a sample
    int *candidate;       // digits of the candidate box
};

Views viewsOf(const Work &w, std::size_t dims) {
    return {w.reals,
            w.reals + dims,
            w.reals + 2 * dims,
            w.reals + 3 * dims,
            w.reals + 4 * dims,
            w.digits,
            w.digits + dims,
            w.digits + 2 * dims,
            w.digits + 3 * dims,
            w.digits + 4 * dims,
            w.digits + 5 * dims};
}

void freeWork(Work &w) {
    std::free(w.index);
    std::free(w.ids);
    std::free(w.start);
    std::free(w.geometry);
    std::free(w.keptNumber);
    std::free(w.span);
    std::free(w.cellDigits);
    std::free(w.cellOffset);
    std::free(w.reals);
    std::free(w.digits);
    std::free(w.facets);
}

// malloc/calloc of `count` elements, never asking for zero bytes, so a null
// result always means failure and every result is a block free() accepts.
void *allocateElements(std::size_t count, std::size_t size, bool zeroed) {
    const std::size_t n = count > 0 ? count : 1;
    return zeroed ? std::calloc(n, size) : std::malloc(n * size);
}

// Shrinks a block to `count` elements (at least one). A failed shrink
// leaves the original, larger block valid, so it is kept.
void *shrinkElements(void *block, std::size_t count, std::size_t size) {
    void *smaller = std::realloc(block, (count > 0 ? count : 1) * size);
    return smaller != nullptr ? smaller : block;
}

template <typename T> T *allocate(std::size_t count, bool zeroed = false) {
    return static_cast<T *>(allocateElements(count, sizeof(T), zeroed));
}

// All sizes are bounded by the capacity check, so none of the products wrap.
bool allocateWork(Work &w, const Capacity &c, std::size_t dims, int N, int n, int nf) {
    const std::size_t boxes = static_cast<std::size_t>(c.boxes);
    w.ids = allocate<uint16_t>(n > 0 ? n : 0);
    w.start = allocate<int>(boxes + 1, true);
    w.geometry = allocate<double>(3 * dims * boxes, true);
    w.keptNumber = allocate<int>(boxes);
    w.span = allocate<double>(2 * dims * boxes);
    w.cellDigits = allocate<int>(static_cast<std::size_t>(c.cellsPerBox) * dims);
    w.cellOffset = allocate<double>(dims * (N > 0 ? N : 0));
    w.reals = allocate<double>(6 * dims);
    w.digits = allocate<int>(6 * dims);
    w.facets = allocate<int>(nf > 0 ? nf : 0);
    if (!w.ids || !w.start || !w.geometry || !w.keptNumber || !w.span || !w.cellDigits ||
        !w.cellOffset || !w.reals || !w.digits || !w.facets)
        return false;
    // The largest block comes last.
    w.index = allocate<int16_t>(static_cast<std::size_t>(c.gridPoints) * dims);
    return w.index != nullptr;
}

bool passesFacet(const double *x, const double *A, const double *b, int D, int nf, int c) {
    double sum = -b[c];
    for (int d = 0; d < D; ++d)
        sum += A[c + static_cast<std::size_t>(d) * nf] * x[d];
    return sum <= 0.0;
}

bool passesFacets(const double *x, const double *A, const double *b, int D, int nf,
                  const int *facets, int count) {
    for (int f = 0; f < count; ++f)
        if (!passesFacet(x, A, b, D, nf, facets[f]))
            return false;
    return true;
}

// Sorts the facets for one box whose cell midpoints lie in [xlo_d, xhi_d],
// bounding each facet's sum over the block by the ends of A x per dimension.
// Bounds and cell sums are rounded sums of D + 1 terms, so a margin of
// 4 (D + 2) eps times their magnitude makes a block verdict agree with the
// cell-by-cell test; a non-finite margin leaves the facet to that test.
// Returns false when some facet rejects the whole block; otherwise writes
// the facets that need testing per cell, in ascending order.
bool facetsCrossingBlock(const double *xlo, const double *xhi, const double *A, const double *b,
                         int D, int nf, int *facets, int *count) {
    *count = 0;
    for (int c = 0; c < nf; ++c) {
        double upperSum = -b[c], lowerSum = -b[c], magnitude = std::fabs(b[c]);
        for (int d = 0; d < D; ++d) {
            const double a = A[c + static_cast<std::size_t>(d) * nf];
            const double p = a * xlo[d], q = a * xhi[d];
            upperSum += p > q ? p : q;
            lowerSum += p > q ? q : p;
            magnitude += std::fabs(p) > std::fabs(q) ? std::fabs(p) : std::fabs(q);
        }
        const double margin = 4.0 * (D + 2) * (DBL_EPSILON * magnitude + DBL_MIN);
        if (lowerSum - margin > 0.0)
            return false;
        if (!(upperSum + margin <= 0.0))
            facets[(*count)++] = c;
    }
    return true;
}

// Lower corner of digit `digit` along d. Walk and binding both use this one
// expression, so a box's corners are the same bits in both.
double boxLower(const double *bounds, const double *width, int d, int digit) {
    return static_cast<double>(digit) * width[d] + bounds[d];
}

void setBoxCorners(const double *bounds, const Views &v, const int *digits, int D) {
    for (int d = 0; d < D; ++d) {
        v.lower[d] = boxLower(bounds, v.width, d, digits[d]);
        v.upper[d] = v.lower[d] + v.width[d];
    }
}

// True when sample i lies in [lower_d - tol, upper_d + tol] for every d; the
// tolerance is applied to the bound first and the comparisons are strict
// failures, so a NaN coordinate never fails.
bool sampleWithin(const double *X, int n, int D, int i, const double *lower, const double *upper) {
    for (int d = 0; d < D; ++d) {
        const double x = X[i + static_cast<std::size_t>(d) * n];
        if (x > upper[d] + bindTolerance || x < lower[d] - bindTolerance)
            return false;
    }
    return true;
}

void writeBoxGeometry(double *rows, const double *spanLo, const double *spanHi, int D) {
    for (int d = 0; d < D; ++d) {
        const bool baseIsHigh = std::abs(spanHi[d]) <= std::abs(spanLo[d]);
        rows[d] = baseIsHigh ? spanHi[d] : spanLo[d];
        rows[D + d] = spanHi[d] - spanLo[d];
        rows[2 * D + d] = baseIsHigh ? -1.0 : 1.0;
    }
}

void setBoxDigits(long long box, int M, int D, int *digits) {
    for (int d = 0; d < D; ++d) {
        digits[d] = static_cast<int>(box % M);
        box /= M;
    }
}

long long boxNumberOf(const int *digits, int M, int D) {
    long long box = 0;
    for (int d = D - 1; d >= 0; --d)
        box = box * M + digits[d];
    return box;
}

// Advances digits within [first_d, last_d], digit 0 fastest, so the boxes
// come in increasing number, which is the visiting order. False at the end.
bool nextCandidate(int *digits, const int *first, const int *last, int D) {
    for (int d = 0; d < D; ++d) {
        if (digits[d] < last[d]) {
            ++digits[d];
            return true;
        }
        digits[d] = first[d];
    }
    return false;
}

struct GridRequest {
    const double *A, *b, *bounds;
    int D, nf, M, N;
};

// Visits every box, keeps the midpoints inside the polytope and fills the
// index, start, geometry, kept-number and span blocks. Returns the number of
// grid points; *keptBoxes receives the number of boxes kept.
long long walkBoxes(Work &w, const Views &v, const Capacity &cap, const GridRequest &g,
                    int *keptBoxes) {
    const int D = g.D, N = g.N;
    long long k = 0;
    int j = 0;
    // With no cells per box (N <= 0) no box can keep a grid point.
    const long long boxes = cap.cellsPerBox > 0 ? cap.boxes : 0;
    for (long long box = 0; box < cap.boxes; ++box)
        w.keptNumber[box] = -1;
    for (long long box = 0; box < boxes; ++box) {
        setBoxDigits(box, g.M, D, v.box);
        setBoxCorners(g.bounds, v, v.box, D);
        double *spanLo = w.span + 2 * static_cast<std::size_t>(D) * j;
        double *spanHi = spanLo + D;
        // The midpoints of the box run from L + o(0) to L + o(N - 1).
        for (int d = 0; d < D; ++d) {
            const double *offset = w.cellOffset + static_cast<std::size_t>(d) * N;
            spanLo[d] = v.lower[d] + offset[0];
            spanHi[d] = v.lower[d] + offset[N - 1];
            v.minSigma[d] = N - 1;
            v.maxSigma[d] = 0;
        }
        int active = 0;
        if (!facetsCrossingBlock(spanLo, spanHi, g.A, g.b, D, g.nf, w.facets, &active))
            continue;

        const long long first = k;
        for (long long cell = 0; cell < cap.cellsPerBox; ++cell) {
            const int *sigma = w.cellDigits + cell * D;
            for (int d = 0; d < D; ++d)
                v.x[d] = v.lower[d] + w.cellOffset[static_cast<std::size_t>(d) * N + sigma[d]];
            if (!passesFacets(v.x, g.A, g.b, D, g.nf, w.facets, active))
                continue;
            int16_t *row = w.index + k * D;
            for (int d = 0; d < D; ++d) {
                // M * N <= 65536, so the fine index fits 16 unsigned bits.
                row[d] = static_cast<int16_t>(static_cast<uint16_t>(N * v.box[d] + sigma[d]));
                if (sigma[d] < v.minSigma[d])
                    v.minSigma[d] = sigma[d];
                if (sigma[d] > v.maxSigma[d])
                    v.maxSigma[d] = sigma[d];
            }
            ++k;
        }
        if (k == first)
            continue;

        for (int d = 0; d < D; ++d) {
            const double *offset = w.cellOffset + static_cast<std::size_t>(d) * N;
            spanLo[d] = v.lower[d] + offset[v.minSigma[d]];
            spanHi[d] = v.lower[d] + offset[v.maxSigma[d]];
        }
        w.keptNumber[box] = j;
        w.start[j + 1] = static_cast<int>(k);
        writeBoxGeometry(w.geometry + 3 * static_cast<std::size_t>(D) * j, spanLo, spanHi, D);
        ++j;
    }
    *keptBoxes = j;
    return k;
}

// Digits along d of the boxes whose widened range [L - tol, (L + s) + tol]
// can hold x, as [*first, *last]; false when there are none. L is
// nondecreasing in the digit when s > 0, so "x below L - tol" holds for a
// suffix of the digits and "x above (L + s) + tol" for a prefix, and both
// ends are found by bisection with the very comparisons of the outer test.
// Without that order (s not positive and finite, or x NaN) every digit is
// left to the full test.
bool candidateDigits(double x, const double *bounds, const double *width, int d, int M, int *first,
                     int *last) {
    *first = 0;
    *last = M - 1;
    if (!(width[d] > 0.0 && width[d] <= DBL_MAX) || std::isnan(x))
        return M > 0;
    int lo = 0, hi = M; // first digit with x < L - tol
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (x < boxLower(bounds, width, d, mid) - bindTolerance)
            hi = mid;
        else
            lo = mid + 1;
    }
    *last = lo - 1;
    lo = 0;
    hi = M; // first digit without x > (L + s) + tol
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (x > (boxLower(bounds, width, d, mid) + width[d]) + bindTolerance)
            lo = mid + 1;
        else
            hi = mid;
    }
    *first = lo;
    return *first <= *last;
}

// A sample is bound to the first kept box, in visiting order, whose widened
// closed range holds it (the outer test), and takes that box's number as id
// when it also lies in the widened span of the box's midpoints (the inner
// test). Only the boxes within each dimension's candidate digits can pass
// the outer test; they are tried in increasing number, with the outer test
// itself deciding, so the result is that of offering every sample to every
// kept box in turn.
void bindSamples(Work &w, const Views &v, const GridRequest &g, const double *X, int n) {
    const int D = g.D;
    for (int i = 0; i < n; ++i) {
        bool any = true;
        for (int d = 0; d < D && any; ++d)
            any = candidateDigits(X[i + static_cast<std::size_t>(d) * n], g.bounds, v.width, d, g.M,
                                  &v.first[d], &v.last[d]);
        if (!any)
            continue;
        for (int d = 0; d < D; ++d)
            v.candidate[d] = v.first[d];
        do {
            const int number = w.keptNumber[boxNumberOf(v.candidate, g.M, D)];
            if (number < 0)
                continue;
            setBoxCorners(g.bounds, v, v.candidate, D);
            if (!sampleWithin(X, n, D, i, v.lower, v.upper))
                continue;
            const double *spanLo = w.span + 2 * static_cast<std::size_t>(D) * number;
            if (sampleWithin(X, n, D, i, spanLo, spanLo + D))
                w.ids[i] = static_cast<uint16_t>(number); // below 0xFFFF by the capacity
            break;
        } while (nextCandidate(v.candidate, v.first, v.last, D));
    }
}

[[noreturn]] void gridTooLarge(int M, int N, int D) {
    Rf_error("Grid too large in makeGridC: M = %d, N = %d, D = %d\n", M, N, D);
}

} // namespace

extern "C" void makeGridC(const double *X, int16_t **gridIndex, uint16_t **sampleBoxId,
                          int **boxStart, double **boxGeometry, const double *A, const double *b,
                          const double *bounds, int *nGrid, int *nBoxes, int D, int nf, int M,
                          int N, int n) {
    *gridIndex = nullptr;
    *sampleBoxId = nullptr;
    *boxStart = nullptr;
    *boxGeometry = nullptr;
    *nGrid = 0;
    *nBoxes = 0;

    const int dims = D > 0 ? D : 0;
    const Capacity cap = gridCapacity(dims, M, N);
    if (!cap.representable)
        gridTooLarge(M, N, D);

    Work w{};
    if (!allocateWork(w, cap, dims, N, n, nf)) {
        freeWork(w);
        hostAllocFailed("makeGridC");
    }
    const Views v = viewsOf(w, dims);
    for (int i = 0; i < n; ++i)
        w.ids[i] = noBox;
    for (int d = 0; d < dims; ++d) {
        v.width[d] = (bounds[D + d] - bounds[d]) / static_cast<double>(M);
        v.offsetBounds[d] = 0.0;
        v.offsetBounds[dims + d] = v.width[d];
    }
    // Offsets of the cell midpoints from a box's lower corner, the same for
    // every box: the midpoint rule over (0, s_d) with N cells.
    makeGridMidpoint(v.offsetBounds, w.cellOffset, N, dims);
    getSubIndex(dims, N, static_cast<int>(cap.cellsPerBox), w.cellDigits);

    const GridRequest request{A, b, bounds, dims, nf, M, N};
    int j = 0;
    const long long k = walkBoxes(w, v, cap, request, &j);
    bindSamples(w, v, request, X, n);

    if (j < cap.boxes) {
        w.start = static_cast<int *>(shrinkElements(w.start, j + 1, sizeof(int)));
        w.geometry = static_cast<double *>(
            shrinkElements(w.geometry, 3 * static_cast<std::size_t>(dims) * j, sizeof(double)));
    }
    if (k < cap.gridPoints)
        w.index = static_cast<int16_t *>(
            shrinkElements(w.index, static_cast<std::size_t>(k) * dims, sizeof(int16_t)));

    *gridIndex = w.index;
    *sampleBoxId = w.ids;
    *boxStart = w.start;
    *boxGeometry = w.geometry;
    *nGrid = static_cast<int>(k);
    *nBoxes = j;
    w.index = nullptr;
    w.ids = nullptr;
    w.start = nullptr;
    w.geometry = nullptr;
    freeWork(w);
}
