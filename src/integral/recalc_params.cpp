#include "integral.h"

// Placeholder: hyperplane recomputation is not implemented yet; this does nothing.
extern "C" void recalcParamsC(const double *, const double *, const int *, const int *,
                              const int *, double *, double *) {}
