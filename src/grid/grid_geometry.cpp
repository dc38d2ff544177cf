// Grid resolution, midpoint table, cell volume and the lattice helpers.
#include "grid.h"
#include "host.h"

#include <R_ext/Print.h>

#include <cstddef>
#include <cstdlib>

namespace {

// Chooses a grid resolution from the dimension and turns it into coordinates. getMN reads M and N
// from a table, and setGridDensity multiplies them into the cells per dimension, has
// makeGridMidpoint fill the midpoint table and takes the cell volume from it. The other routines
// enumerate lattice nodes and digit tuples with dimension 0 running fastest, and form products of
// two tables. Bounds hold the D lower ends first, then the D upper ends.
struct Resolution {
    int M, N;
};

// Rows for D = 1 .. 9; index 0 is the fallback for every other D.
constexpr Resolution denseTable[10] = {{2, 2}, {10, 50}, {10, 10}, {9, 5}, {6, 4},
                                       {5, 3}, {4, 3},   {3, 3},   {3, 2}, {2, 2}};
constexpr Resolution sparseTable[10] = {{1, 1}, {10, 5}, {10, 5}, {6, 4}, {4, 3},
                                        {5, 2}, {4, 2},  {3, 2},  {2, 2}, {2, 2}};

// Width of one cell along dimension d. With a single cell there is no
// second midpoint to subtract, and the cell is the whole extent.
double cellWidth(const double *bounds, const double *row, int cells, int D, int d) {
    if (cells < 2)
        return bounds[D + d] - bounds[d];
    return row[1] - row[0];
}

} // namespace

extern "C" void getMN(int D, int flag, int *M, int *N) {
    const Resolution *table = flag != 0 ? sparseTable : denseTable;
    const bool valid = D >= 1 && D <= 9;
    const Resolution r = table[valid ? D : 0];
    *M = r.M;
    *N = r.N;
    // The fallback resolution is already stored, so an invalid D prints a message and the caller
    // carries on.
    if (!valid)
        Rprintf(flag != 0 ? "Invalid dimension for sparse grid.\n"
                          : "Invalid dimension for dense grid.\n");
}

// The midpoint table is malloc'd and handed to the caller through *midpoints, one row of M * N
// values per dimension.
extern "C" void setGridDensity(const double *bounds, int D, int flag, int *M, int *N,
                               double **midpoints, double *cellVolume) {
    getMN(D, flag, M, N);
    const int cells = *M * *N;
    const std::size_t dims = D > 0 ? static_cast<std::size_t>(D) : 0;
    // M * N <= 500 and D comes from an int, so the product cannot wrap a
    // 64-bit size; a huge D is refused by malloc instead.
    const std::size_t entries = static_cast<std::size_t>(cells) * dims;
    double *table =
        static_cast<double *>(std::malloc(sizeof(double) * (entries > 0 ? entries : 1)));
    *midpoints = table;
    // hostAllocFailed does not return, so the table is not touched when null.
    if (table == nullptr)
        hostAllocFailed("setGridDensity");
    makeGridMidpoint(bounds, table, cells, D);

    // Starting from 1 leaves the empty product as the volume when D <= 0.
    double volume = 1.0;
    for (int d = 0; d < D; ++d)
        volume *= cellWidth(bounds, table + static_cast<std::size_t>(d) * cells, cells, D, d);
    *cellVolume = volume;
}

extern "C" void makeGridMidpoint(const double *bounds, double *out, int count, int D) {
    for (int d = 0; d < D; ++d) {
        const double step = (bounds[D + d] - bounds[d]) / static_cast<double>(count);
        double *row = out + static_cast<std::size_t>(d) * (count > 0 ? count : 0);
        // Bounds 0 and 1 with count 4 give step 0.25 and midpoints 0.125, 0.375, 0.625, 0.875.
        for (int j = 0; j < count; ++j)
            row[j] = (static_cast<double>(j) + 0.5) * step + bounds[d];
    }
}

extern "C" void makeGridND(const double *bounds, int M, int D, double *out) {
    if (D <= 0 || M < 0)
        return;
    // M intervals have M + 1 nodes per dimension, both ends included.
    const std::size_t base = static_cast<std::size_t>(M) + 1;
    std::size_t nodes = 1;
    for (int d = 0; d < D; ++d)
        nodes *= base;
    for (std::size_t r = 0; r < nodes; ++r) {
        // The node number is read as D digits in base M + 1: with M = 2 and D = 2, node 5 has
        // digits 2 and 1.
        std::size_t rest = r;
        for (int d = 0; d < D; ++d) {
            const double step = (bounds[D + d] - bounds[d]) / static_cast<double>(M);
            const std::size_t digit = rest % base;
            rest /= base;
            out[r * D + d] = static_cast<double>(digit) * step + bounds[d];
        }
    }
}

extern "C" void getSubIndex(int D, int B, int R, int *out) {
    if (R <= 0 || D <= 0)
        return;
    for (int d = 0; d < D; ++d)
        out[d] = 0;
    // Each row is the previous one plus one in base B, so rows must be filled in order. For B = 3
    // and D = 2 they run (0,0), (1,0), (2,0), (0,1).
    for (int r = 1; r < R; ++r) {
        const int *previous = out + static_cast<std::size_t>(r - 1) * D;
        int *row = out + static_cast<std::size_t>(r) * D;
        bool carry = true;
        for (int d = 0; d < D; ++d) {
            if (!carry) {
                row[d] = previous[d];
            } else if (previous[d] < B - 1) {
                row[d] = previous[d] + 1;
                carry = false;
            } else {
                // A full digit resets and leaves the carry set for the next dimension.
                row[d] = 0;
            }
        }
    }
}

extern "C" void preCalcGrid(int a, int b, int c, const double *X, const double *Y, double *out) {
    const std::size_t column = static_cast<std::size_t>(a > 0 ? a : 0) * (b > 0 ? b : 0);
    for (int i = 0; i < a; ++i)
        for (int j = 0; j < b; ++j) {
            // Row (i, j) of the output scales row i of X by Y's entry (i, j). X and Y are read row
            // by row, while out is written column by column, each column a * b long.
            const std::size_t row = static_cast<std::size_t>(i) * b + j;
            for (int k = 0; k < c; ++k)
                out[row + k * column] = X[static_cast<std::size_t>(i) * c + k] * Y[row];
        }
}
