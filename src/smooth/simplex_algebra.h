// Small dense helpers shared by the routines of smooth.h: determinants of
// edge matrices and divided differences of exp at unsorted nodes.
#ifndef QUIMBREL_SMOOTH_SIMPLEX_ALGEBRA_H
#define QUIMBREL_SMOOTH_SIMPLEX_ALGEBRA_H

#include "integral.h"
#include "smooth.h"

namespace smooth {

// Largest number of nodes a divided difference here takes: the D + 1
// heights of a simplex and two repeated ones for second moments.
constexpr int maxNodes = maxDimension + 3;

// |det E| of the edge matrix of the simplex with n + 1 vertices of n
// coordinates each, vertex i at p[i * stride + k].
double simplexAbsDeterminant(const double *p, int n, int stride);

// exp[x_0, ..., x_{n-1}], the divided difference of exp at n nodes in any
// order (1 <= n <= maxNodes): the nodes sorted, then the library's accurate
// divided difference (integral.h).
double expDividedDifference(const double *x, int n);

} // namespace smooth

#endif
