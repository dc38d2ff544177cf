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

//   out   in   n doubles; what an interrupted call leaves in the entries it
//              did not reach (see below)
//         out  entry i becomes
//                sum_j w[j] * prod_k N(X[i,k]; X[j,k], h[k]^2),
//              the sum including j = i; every entry is overwritten unless
//              the call is interrupted
//   h     in   D doubles, bandwidth (standard deviation) per dimension; a
//              zero bandwidth makes every output NaN
//   n     in   number of points; n = 0 writes nothing

//   dim   in   D; D = 0 gives every point the sum of the weights
// The result does not depend on the number of threads: each output entry is
// summed by one thread in a fixed order.

// Interrupts: the points are processed in order, in chunks of rows (about
// 32 million kernel terms each, one parallel region per chunk). Between
// chunks the routine polls hostInterruptPending(); when the user has
// interrupted, it releases what it holds and returns at once, leaving the
// entries of the chunks not reached as the caller gave them. A caller that
// fills `out` with a value no density takes (with non-negative weights, a
// negative one) can tell an interrupted call from a finished one by its
// last entry.
void calcKernelDens(const double *X, const double *w, double *out, const double *h,
                    const int *n, const int *dim);

#ifdef __cplusplus
}
#endif

#endif
