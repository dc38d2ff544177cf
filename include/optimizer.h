// Optimizer: the packed parameter vector, the L-BFGS driver and the
// initialization run.
//
// Packed parameter vector: K hyperplanes in dimension D as P = K * (D + 1)
// doubles, the K x (D + 1) matrix whose row k is (a_k, b_k), stored column by
// column: component c of a_k at c * K + k, offset b_k at D * K + k.
#ifndef QUIMBREL_OPTIMIZER_H
#define QUIMBREL_OPTIMIZER_H

#ifdef __cplusplus
extern "C" {
#endif

// newtonBFGSLC (registered, 18 arguments): the log-concave fit.
void newtonBFGSLC(const double *X, const double *weights, const double *bounds, double *params,
                  const double *paramsKernel, int *nParams, const int *nParamsKernel,
                  const int *dim, const int *n, const double *facetNormals,
                  const double *facetOffsets, const int *nFacets, const double *integralTol,
                  const double *decreaseTol, const double *pruneTol, const int *verbose,
                  const double *gamma, const int *maxIter);

// newtonBFGSLInitC (registered, 13 arguments): the initialization fit.
void newtonBFGSLInitC(const double *X, const double *weights, const double *bounds,
                      double *params, const int *dim, const int *nParams, const int *n,
                      const double *facetNormals, const double *facetOffsets,
                      const int *nFacets, const double *integralTol, const double *decreaseTol,
                      double *finalObjective);

#ifdef __cplusplus
}
#endif

#endif
