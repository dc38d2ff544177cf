// Exact integral: hyperplanes of a triangulated density from its vertex
// heights, and the exact integral over the triangulation.
//
// Triangulation with heights: m vertices with their D coordinates contiguous
// (coordinate k of vertex v at V[v * D + k]), one height per vertex, and S
// simplices as D + 1 zero-based vertex numbers each (simplex s at
// simplices[s * (D + 1) ...]).
#ifndef QUIMBREL_INTEGRAL_H
#define QUIMBREL_INTEGRAL_H

#ifdef __cplusplus
extern "C" {
#endif

// recalcParamsC (registered, 7 arguments).
void recalcParamsC(const double *vertices, const double *heights, const int *simplices,
                   const int *nSimplices, const int *dim, double *normals, double *offsets);

// calcExactIntegralC (registered, 10 arguments).
void calcExactIntegralC(const double *vertices, double *heights, const int *simplices,
                        const int *nSimplices, const int *nVertices, const int *dim,
                        const double *target, const double *tolerance, double *normals,
                        double *offsets);

#ifdef __cplusplus
}
#endif

#endif
