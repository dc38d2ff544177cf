#include "lbfgs_steps.h"
#include "optimizer.h"

namespace lbfgs {

double safeguardDirection(const double *g, double *d, int D, int K) {
    double lambda = calcLambdaSq(g, d, D, K);
    // Written as a negated range test so that a NaN lambda also resets d.
    if (!(lambda >= 0.0 && lambda <= kMaxLambda)) {
        copyVector(d, g, K * (D + 1), 1);
        lambda = calcLambdaSq(g, d, D, K);
    }
    return lambda;
}

} // namespace lbfgs
