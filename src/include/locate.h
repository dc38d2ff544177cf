// Point location in a triangulation: which simplex holds each query point,
// with its barycentric coordinates, and the simplices' edge matrices.

// Shared layouts (R's column-major matrices, passed as they are):
//   points     m x D doubles, coordinate d of vertex v at v + d * m
//   simplices  S x (D + 1) ints, vertex j (1-based) of simplex s at
//              s + j * S
//   queries    q x D doubles, coordinate d of query i at i + d * q
//   inverse    S x D^2 doubles: entry (j, c) of E_s^-1 at s + (c * D + j) * S,
//              E_s the edge matrix (column j: vertex j + 1 minus vertex 0),
//              so E_s^-1 (z - vertex 0) gives barycentric coordinates 1..D

//   lambda     q x (D + 1) doubles, coordinate j of query i at i + j * q;
//              coordinate 0 is 1 minus the others
// Every routine writes each simplex's or query's entries from that item
// alone, so the results do not depend on the team size.
#ifndef QUIMBREL_LOCATE_H
#define QUIMBREL_LOCATE_H

// edgeInverses: for every simplex, det[s] = det E_s and its inverse (layout
// above), by Gauss-Jordan elimination with partial pivoting. A simplex
// whose pivot is exactly 0 gets det 0 and an inverse of NaN. false when
// memory ran out (the outputs are then incomplete).
bool edgeInverses(const double *points, int m, int D, const int *simplices, int S,
                  double *inverse, double *det);

// simplexVolumes: |det E_s| / D! for every simplex (pivotedAbsDeterminant,
// the library's determinant). false when memory ran out.
bool simplexVolumes(const double *points, int m, int D, const int *simplices, int S,
                    double *volume);

// locatePoints: for every query the simplex whose smallest barycentric
// coordinate (`margin`) is largest, the lowest number on a tie, among those
// listed in the query's cell of a bucket grid over the points' box (all
// whose box, widened by kLocateBoxSlack of its size, meets the cell; a
// query outside takes the nearest cell); simplex[i] is 1-based, 0 where no
// listed simplex has finite coordinates (margin -Inf, lambda NaN).
// `inverse` as edgeInverses gives it. Callers decide what margin counts as
// held. false when memory ran out or D > 16 (all routines here).
constexpr double kLocateBoxSlack = 1e-8;
bool locatePoints(const double *points, int m, int D, const int *simplices, int S,
                  const double *inverse, const double *queries, int q, int *simplex,
                  double *lambda, double *margin);

// facetReach: for every facet f of a polytope {z : N z + o <= 0} (normals
// nf x D column-major, offsets nf), reach[f] = the largest N_f . p + o_f
// over the m points (layout of `points`; -Inf for m = 0). Maxima are exact,
// so the result is the same with any team. false when memory ran out.
bool facetReach(const double *points, int m, int D, const double *normals, const double *offsets,
                int nf, double *reach);

// The sample's geometry before a fit (sample_geometry.cpp), points as above
// (m or n rows):
//
// mergeEqualRows: the rows of the n x D matrix x in lexicographic order
// (ties by row number), each run of exactly equal rows one group: on exit
// *groups = G, first[g] (1-based) the group's lowest row, merged[g] the sum
// of its weights taken from 0 in sorted order (as R's rowsum() over the
// sorted weights), group[i] (1-based) row i's group; first and merged need
// n entries. The order is a strict total one, so any team sorts alike.
bool mergeEqualRows(const double *x, int n, int D, const double *weights, int *first,
                    double *merged, int *group, int *groups);

// directionalExtremes: for each of the nd directions (nd x D column-major),
// extreme[k] (1-based) the row of points with the largest direction . p,
// the lowest row on a tie.
bool directionalExtremes(const double *points, int m, int D, const double *directions, int nd,
                         int *extreme);

// hullMayHold: keep[i] = 0 where point i lies deeper than slack inside the
// polytope {z : N z + o <= 0} (N . p + o < -slack for every facet), else 1;
// a polytope inside the points' hull thus keeps every point the hull's
// facets can hold. With nf = 0 every point is kept.
bool hullMayHold(const double *points, int m, int D, const double *normals, const double *offsets,
                 int nf, double slack, int *keep);

#endif
