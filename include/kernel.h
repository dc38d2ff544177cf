// Kernel density: a weighted Gaussian product-kernel density evaluated at the
// sample points themselves.
//
// Layout: the sample holds n points with their D coordinates contiguous,
// coordinate k of point i at X[i * D + k] (an R matrix with D rows and n
// columns, one column per point).
#ifndef QUIMBREL_KERNEL_H
#define QUIMBREL_KERNEL_H

#ifdef __cplusplus
extern "C" {
#endif

// calcKernelDens (registered, 6 arguments)
//   X     in   n * D doubles, the points (layout above)
//   w     in   n doubles, weight of each kernel; used as given (negative
//              weights simply enter the sum, nothing is normalised)
//   out   out  n doubles; entry i becomes
//                sum_j w[j] * prod_k N(X[i,k]; X[j,k], h[k]^2),
//              the sum including j = i; every entry is overwritten
//   h     in   D doubles, bandwidth (standard deviation) per dimension; a
//              zero bandwidth makes every output NaN
//   n     in   number of points; n = 0 writes nothing
//   dim   in   D; D = 0 gives every point the sum of the weights
// The result does not depend on the number of threads: each output entry is
// summed by one thread in a fixed order.
void calcKernelDens(const double *X, const double *w, double *out, const double *h,
                    const int *n, const int *dim);

#ifdef __cplusplus
}
#endif

#endif
