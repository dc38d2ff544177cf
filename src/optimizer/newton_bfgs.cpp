#include "optimizer.h"

// Placeholder: the log-concave fit is not implemented yet; this does nothing.
extern "C" void newtonBFGSLC(const double *, const double *, const double *, double *,
                             const double *, int *, const int *, const int *, const int *,
                             const double *, const double *, const int *, const double *,
                             const double *, const double *, const int *, const double *,
                             const int *) {}
