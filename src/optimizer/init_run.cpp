#include "optimizer.h"

// Placeholder: the initialization fit is not implemented yet; this does nothing.
extern "C" void newtonBFGSLInitC(const double *, const double *, const double *, double *,
                                 const int *, const int *, const int *, const double *,
                                 const double *, const int *, const double *, const double *,
                                 double *) {}
