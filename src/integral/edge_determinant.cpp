// |det| of a simplex's small edge matrix, shared by the masses of the exact
// steps and the smoothed density.
#include "integral.h"

#include <cmath>
#include <utility>

double pivotedAbsDeterminant(double *m, int n) {
    double det = 1.0;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r * n + c]) > std::fabs(m[pivot * n + c]))
                pivot = r;
        if (m[pivot * n + c] == 0.0)
            return 0.0;
        if (pivot != c)
            for (int k = 0; k < n; ++k)
                std::swap(m[c * n + k], m[pivot * n + k]);
        const double d = m[c * n + c];
        det *= d;
        for (int r = c + 1; r < n; ++r) {
            const double f = m[r * n + c] / d;
            for (int k = c + 1; k < n; ++k)
                m[r * n + k] -= f * m[c * n + k];
        }
    }
    return std::fabs(det);
}
