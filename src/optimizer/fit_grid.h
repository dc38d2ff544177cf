// Grid origin and step of the fit, shared by both drivers. Internal to the
// optimizer.
#ifndef QUIMBREL_OPTIMIZER_FIT_GRID_H
#define QUIMBREL_OPTIMIZER_FIT_GRID_H

namespace fitgrid {

// origin[c] is the first midpoint along c and step[c] the distance between
// the first two. With one cell per dimension (M * N == 1) there is no second
// midpoint, and the step is that cell's width, the whole extent.
inline void originAndStep(const double *midpoints, const double *bounds, int M, int N, int D,
                          double *origin, double *step) {
    const int MN = M * N;
    for (int c = 0; c < D; ++c) {
        origin[c] = midpoints[c * MN];
        step[c] = MN > 1 ? midpoints[c * MN + 1] - midpoints[c * MN] : bounds[D + c] - bounds[c];
    }
}

} // namespace fitgrid

#endif
