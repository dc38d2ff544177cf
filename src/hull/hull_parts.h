// The lifted hull's internal seam between one Qhull run and the strips
// built in parallel (src/hull only). Rows are 0-based point numbers,
// row-major, D + 1 to a simplex.
#ifndef QUIMBREL_HULL_PARTS_H
#define QUIMBREL_HULL_PARTS_H

#include <vector>

// The upper facets' simplices of one Qhull run with `options` on the lifted
// points (n x (D + 1), row-major); false where Qhull fails.
bool liftedFacetRows(const std::vector<double> &lifted, int n, int D, const char *options, std::vector<int> *rows);

// stripUpperHull: for D = 2 and n >= kStripMinPoints, the upper simplices
// of the lifted points (as liftedFacetRows takes them) built strip by strip
// in parallel and checked to tile the points' hull as one concave surface
// above every point; false (rows empty) where the check fails or the input
// is not for cells, and the caller builds one hull.
constexpr int kStripMinPoints = 16384;
bool stripUpperHull(const double *points, int n, int D, const std::vector<double> &lifted, std::vector<int> *rows);

#endif
