#include "lbfgs_steps.h"
#include "optimizer.h"

#include <algorithm>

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

void History::update(double c, const double *g, const double *gOld, double *d, int i, int P) {
    const int mUsed = std::min(std::min(i + 1, m), P);
    CNS(S, Y, sy, rho, c, g, gOld, d, mUsed, next, P, m);
    next = next + 1 == m ? 0 : next + 1;
}

} // namespace lbfgs
