// Grid construction: the cell midpoints inside the support polytope, grouped
// by box, the box geometry and the binding of the sample to boxes.
//
// Rf_error can be raised from here (allocation failure, oversized grid), so
// the routine holds plain malloc'd blocks only and frees them before raising.
#define R_NO_REMAP
#include "grid.h"
#include "host.h"

#include <R_ext/Error.h>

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

// Every block the walk uses; all null until allocated.
struct Work {
    int16_t *index;
    uint16_t *ids;
    int *start;
    double *geometry;
    uint16_t *bound;    // box a sample is bound to, noBox while unbound
    int *cellDigits;    // odometer table of the cells of a box
    double *cellOffset; // D rows of N offsets of the midpoints from L
    double *scratch;    // 8 * D doubles: see the named views in makeGridC
    int *boxDigits;     // D digits of the current box
    int *minSigma;      // smallest and largest sub-digits with a grid point
    int *maxSigma;
};

void freeWork(Work &w) {
    std::free(w.index);
    std::free(w.ids);
    std::free(w.start);
    std::free(w.geometry);
    std::free(w.bound);
    std::free(w.cellDigits);
    std::free(w.cellOffset);
    std::free(w.scratch);
    std::free(w.boxDigits);
    std::free(w.minSigma);
    std::free(w.maxSigma);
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

bool allocateWork(Work &w, const Capacity &c, std::size_t dims, int N, int n) {
    const std::size_t samples = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t boxes = static_cast<std::size_t>(c.boxes);
    // The largest block, the grid-point index array, comes last.
    w.ids = static_cast<uint16_t *>(allocateElements(samples, sizeof(uint16_t), false));
    w.bound = static_cast<uint16_t *>(allocateElements(samples, sizeof(uint16_t), false));
    w.start = static_cast<int *>(allocateElements(boxes + 1, sizeof(int), true));
    w.geometry = static_cast<double *>(allocateElements(3 * dims * boxes, sizeof(double), true));
    w.cellDigits = static_cast<int *>(
        allocateElements(static_cast<std::size_t>(c.cellsPerBox) * dims, sizeof(int), false));
    w.cellOffset = static_cast<double *>(
        allocateElements(dims * static_cast<std::size_t>(N > 0 ? N : 0), sizeof(double), false));
    w.scratch = static_cast<double *>(allocateElements(8 * dims, sizeof(double), false));
    w.boxDigits = static_cast<int *>(allocateElements(dims, sizeof(int), false));
    w.minSigma = static_cast<int *>(allocateElements(dims, sizeof(int), false));
    w.maxSigma = static_cast<int *>(allocateElements(dims, sizeof(int), false));
    if (!w.ids || !w.bound || !w.start || !w.geometry || !w.cellDigits || !w.cellOffset ||
        !w.scratch || !w.boxDigits || !w.minSigma || !w.maxSigma)
        return false;
    w.index = static_cast<int16_t *>(
        allocateElements(static_cast<std::size_t>(c.gridPoints) * dims, sizeof(int16_t), false));
    return w.index != nullptr;
}

bool insidePolytope(const double *x, const double *A, const double *b, int D, int nf) {
    for (int c = 0; c < nf; ++c) {
        double sum = -b[c];
        for (int d = 0; d < D; ++d)
            sum += A[c + static_cast<std::size_t>(d) * nf] * x[d];
        if (sum > 0.0)
            return false;
    }
    return true;
}

// True when sample i lies in [lower_d - tol, upper_d + tol] for every d.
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
    if (!allocateWork(w, cap, dims, N, n)) {
        freeWork(w);
        hostAllocFailed("makeGridC");
    }
    for (int i = 0; i < n; ++i) {
        w.ids[i] = noBox;
        w.bound[i] = noBox;
    }

    double *width = w.scratch;            // s_d
    double *lower = width + dims;         // L_d
    double *upper = lower + dims;         // L_d + s_d
    double *x = upper + dims;             // midpoint of the current cell
    double *spanLo = x + dims;            // smallest midpoint coordinate in the box
    double *spanHi = spanLo + dims;       // largest midpoint coordinate in the box
    double *offsetBounds = spanHi + dims; // (0 .. 0, s_0 .. s_{D-1})

    for (int d = 0; d < dims; ++d) {
        width[d] = (bounds[D + d] - bounds[d]) / static_cast<double>(M);
        offsetBounds[d] = 0.0;
        offsetBounds[dims + d] = width[d];
    }
    // Offsets of the cell midpoints from a box's lower corner, the same for
    // every box: the midpoint rule over (0, s_d) with N cells.
    makeGridMidpoint(offsetBounds, w.cellOffset, N, dims);
    getSubIndex(dims, N, static_cast<int>(cap.cellsPerBox), w.cellDigits);

    long long k = 0; // grid points so far
    int j = 0;       // boxes kept so far
    for (long long box = 0; box < cap.boxes; ++box) {
        setBoxDigits(box, M, dims, w.boxDigits);
        for (int d = 0; d < dims; ++d) {
            lower[d] = static_cast<double>(w.boxDigits[d]) * width[d] + bounds[d];
            upper[d] = lower[d] + width[d];
            w.minSigma[d] = N - 1;
            w.maxSigma[d] = 0;
        }
        const long long first = k;
        for (long long cell = 0; cell < cap.cellsPerBox; ++cell) {
            const int *sigma = w.cellDigits + cell * dims;
            for (int d = 0; d < dims; ++d)
                x[d] = lower[d] + w.cellOffset[static_cast<std::size_t>(d) * N + sigma[d]];
            if (!insidePolytope(x, A, b, dims, nf))
                continue;
            int16_t *row = w.index + k * dims;
            for (int d = 0; d < dims; ++d) {
                // N * M <= 65536, so the fine index fits 16 unsigned bits.
                row[d] = static_cast<int16_t>(static_cast<uint16_t>(N * w.boxDigits[d] + sigma[d]));
                if (sigma[d] < w.minSigma[d])
                    w.minSigma[d] = sigma[d];
                if (sigma[d] > w.maxSigma[d])
                    w.maxSigma[d] = sigma[d];
            }
            ++k;
        }
        if (k == first)
            continue;

        for (int d = 0; d < dims; ++d) {
            const double *offset = w.cellOffset + static_cast<std::size_t>(d) * N;
            spanLo[d] = lower[d] + offset[w.minSigma[d]];
            spanHi[d] = lower[d] + offset[w.maxSigma[d]];
        }
        // j < 0xFFFF because the capacity holds at most 0xFFFF boxes.
        const uint16_t id = static_cast<uint16_t>(j);
        for (int i = 0; i < n; ++i) {
            if (w.bound[i] != noBox || !sampleWithin(X, n, dims, i, lower, upper))
                continue;
            w.bound[i] = id;
            if (sampleWithin(X, n, dims, i, spanLo, spanHi))
                w.ids[i] = id;
        }
        w.start[j + 1] = static_cast<int>(k);
        writeBoxGeometry(w.geometry + 3 * static_cast<std::size_t>(dims) * j, spanLo, spanHi, dims);
        ++j;
    }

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
