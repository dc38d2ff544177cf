#include "integral.h"

// Placeholder: the exact integral is not implemented yet; this does nothing.
extern "C" void calcExactIntegralC(const double *, double *, const int *, const int *,
                                   const int *, const int *, const double *, const double *,
                                   double *, double *) {}
