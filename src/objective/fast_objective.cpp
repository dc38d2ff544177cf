// Approximate objective and gradient: every sample and every grid point is
// evaluated over its own active hyperplane list only, in double precision
// (calcGradFastC) and in single precision (calcGradFastFloatC). Both return
// the likelihood gradient and the integral gradient summed into one array.
#include "objective.h"
#include "host.h"
#include "chunked_region.h"
#include "objective_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace {

template <typename Real> Real *zeroed(std::size_t count) {
    return static_cast<Real *>(objective_internal::zeroedBlock(count, sizeof(Real)));
}

// Scaled hyperplanes, hyperplane-major whatever the caller's layout: the
// normal component d of hyperplane k at k*D + d, so that the components of
// a listed hyperplane are read together.
template <typename Real> struct Model {
    const Real *Ahat, *Bhat;
    Real invGamma;
    int D, K, P;
};

struct ActiveLists {
    const int *offsets; // n + nGrid + 1 run starts
    const int *entries; // hyperplane indices
    const int *rows;    // grid entry j is grid point rows[j]
};

template <typename Real> struct Points {
    const Real *X, *w, *origin, *step;
    const uint16_t *gridIdx;
    int n, nGrid;
};

// A thread's buffers; acc and act point into the partial sums of the chunk
// being worked on (act at grid points only).
template <typename Real> struct Scratch {
    Real *x, *values, *exps, *acc, *act;
    int *kept; // hyperplanes of the kept terms
};

template <typename Real> bool allocScratch(Scratch<Real> *s, const Model<Real> &m) {
    s->x = zeroed<Real>(m.D);
    s->values = zeroed<Real>(m.K);
    s->exps = zeroed<Real>(m.K);
    s->acc = s->act = nullptr;
    s->kept = zeroed<int>(m.K);
    return s->x && s->values && s->exps && s->kept;
}

template <typename Real> void freeScratch(Scratch<Real> *s) {
    std::free(s->x);
    std::free(s->values);
    std::free(s->exps);
    std::free(s->kept);
}

using objective_internal::Terms;

// Scaled values of the listed hyperplanes at x, in list order; each is
// Ahat(k,0)*x_0 + Bhat(k), then + Ahat(k,d)*x_d in increasing d.
template <typename Real>
void listValues(const Model<Real> &m, const int *list, int length, Scratch<Real> *s) {
    for (int c = 0; c < length; ++c) {
        const int k = list[c];
        const Real *a = m.Ahat + static_cast<std::size_t>(k) * m.D;
        Real v = a[0] * s->x[0] + m.Bhat[k];
        for (int d = 1; d < m.D; ++d)
            v += a[d] * s->x[d];
        s->values[c] = v;
    }
}

// Sample i over its list: adds its gradient terms to the thread's
// accumulator and returns its likelihood term. The single-precision routine
// selects the terms at samples by the running maximum, the double one after
// the maximum.
template <typename Real>
Real sampleTerm(const Model<Real> &m, const ActiveLists &l, const Points<Real> &pts, int i,
                Scratch<Real> *s) {
    for (int d = 0; d < m.D; ++d)
        s->x[d] = pts.X[i + static_cast<std::size_t>(d) * pts.n];
    const int *list = l.entries + l.offsets[i];
    const int length = l.offsets[i + 1] - l.offsets[i];
    listValues(m, list, length, s);
    using objective_internal::RunningTest;
    const Terms<Real> t =
        std::is_same<Real, float>::value
            ? objective_internal::keepRunningMaximum<RunningTest::DifferenceTest>(
                  s->values, list, length, s->kept, s->exps)
            : objective_internal::keepAfterMaximum(s->values, list, length, s->kept, s->exps);
    const Real wi = pts.w[i];
    const Real invZ = Real(1) / t.Z;
    for (int j = 0; j < t.count; ++j) {
        const int k = s->kept[j];
        const Real H = s->exps[j] * wi;
        for (int d = 0; d < m.D; ++d)
            s->acc[d * m.K + k] += (s->x[d] * H) * invZ;
        s->acc[m.D * m.K + k] += H * invZ;
    }
    return objective_internal::sampleTerm(t, wi, m.invGamma);
}

// Grid entry j (point n + j) over its list: adds its activity and integral
// sums to the thread's accumulators and returns the density there.
template <typename Real>
Real gridTerm(const Model<Real> &m, const ActiveLists &l, const Points<Real> &pts, int j,
              Scratch<Real> *s) {
    const uint16_t *u = pts.gridIdx + static_cast<std::size_t>(l.rows[j]) * m.D;
    for (int d = 0; d < m.D; ++d)
        s->x[d] = static_cast<Real>(u[d]) * pts.step[d] + pts.origin[d];
    const int p = pts.n + j;
    const int *list = l.entries + l.offsets[p];
    const int length = l.offsets[p + 1] - l.offsets[p];
    listValues(m, list, length, s);
    const Terms<Real> t =
        objective_internal::keepAfterMaximum(s->values, list, length, s->kept, s->exps);
    return objective_internal::addGridPoint(t, s->kept, s->exps, s->x, m.invGamma, m.D, m.K, s->acc,
                                            s->act);
}

// Both loops in one region, each point's terms summed into its chunk's
// slot: sample slots hold the likelihood and its gradient (1 + P), grid
// slots the density, the integral-gradient sums T (P) and the activity (K).
// Overwrites every output. Returns false when a buffer could not be had.
template <typename Real>
bool approximateObjective(const Model<Real> &m, const ActiveLists &l, const Points<Real> &pts,
                          Real V, double *grad, double *activity, double *likTerm,
                          double *integral) {
    using namespace objective_internal;
    const PointSlots<Real> slots(pts.n, pts.nGrid, m.P, m.K);
    const ChunkedLoop<Real> &samples = slots.samples, &grid = slots.grid;
    const double work = static_cast<double>(l.offsets[pts.n + pts.nGrid]) * (m.D + 1);
    const HostRegion region =
        std::is_same<Real, float>::value ? kRegionFastFloatObjective : kRegionFastObjective;
    const bool ok = slots.allocated() &&
                    runChunked<Scratch<Real>>(
                        region, work, grid, samples,
                        [&](Scratch<Real> *s) { return allocScratch(s, m); }, freeScratch<Real>,
                        [&](int first, int last, Real *slot, Scratch<Real> *s) {
                            s->acc = slot + 1;
                            s->act = slot + 1 + m.P;
                            Real dens = 0;
                            for (int j = first; j < last; ++j)
                                dens += gridTerm(m, l, pts, j, s);
                            slot[0] = dens;
                        },
                        [&](int first, int last, Real *slot, Scratch<Real> *s) {
                            s->acc = slot + 1;
                            Real lik = 0;
                            for (int i = first; i < last; ++i)
                                lik += sampleTerm(m, l, pts, i, s);
                            slot[0] = lik;
                        },
                        slots.samplesFirst());
    if (ok) {
        // Slot 0 of each array holds its chunks' sums, added in chunk order.
        const Real *likGrad = samples.slots + 1, *T = grid.slots + 1, *act = T + m.P;
        for (int j = 0; j < m.P; ++j)
            grad[j] = static_cast<double>(likGrad[j]) - static_cast<double>(T[j] * V);
        for (int k = 0; k < m.K; ++k)
            activity[k] = static_cast<double>(act[k]);
        *likTerm = static_cast<double>(samples.slots[0]);
        *integral = static_cast<double>(grid.slots[0] * V);
    }
    return ok;
}

// Scales the parameters and runs both regions. Ahat(k,d) is stored at
// k*D + d from the caller's normal of hyperplane k, component d, found at
// normalIndex(k, d); the products are taken in double, then rounded to Real.
// 1/gamma is formed in Real. Returns false when a buffer could not be had.
template <typename Real, typename Index>
bool scaleAndEvaluate(const double *A, const double *B, Real gamma, Index normalIndex,
                      const ActiveLists &l, const Points<Real> &pts, Real V, int D, int K,
                      double *grad, double *activity, double *likTerm, double *integral) {
    Real *Ahat = zeroed<Real>(static_cast<std::size_t>(D) * K);
    Real *Bhat = zeroed<Real>(K);
    bool ok = Ahat && Bhat;
    if (ok) {
        const double g = static_cast<double>(gamma);
        for (int k = 0; k < K; ++k) {
            for (int d = 0; d < D; ++d)
                Ahat[static_cast<std::size_t>(k) * D + d] =
                    static_cast<Real>(A[normalIndex(k, d)] * g);
            Bhat[k] = static_cast<Real>(B[k] * g);
        }
        const Model<Real> m = {Ahat, Bhat, Real(1) / gamma, D, K, (D + 1) * K};
        ok = approximateObjective(m, l, pts, V, grad, activity, likTerm, integral);
    }
    std::free(Ahat);
    std::free(Bhat);
    return ok;
}

} // namespace

extern "C" void calcGradFastC(const int *offsets, const int *activeList, const int * /*lead*/,
                              const int *entryRows, double *grad, double *activity, double *likTerm,
                              double *integral, const double *X, const double *w,
                              const double *origin, const uint16_t *gridIdx, const double *A,
                              const double *B, double gamma, double V, const double *step, int n,
                              int nGrid, int D, int K) {
    const auto componentMajor = [K](int k, int d) { return static_cast<std::size_t>(d) * K + k; };
    if (!scaleAndEvaluate(A, B, gamma, componentMajor, {offsets, activeList, entryRows},
                          Points<double>{X, w, origin, step, gridIdx, n, nGrid}, V, D, K, grad,
                          activity, likTerm, integral))
        hostAllocFailed("calcGradFastC");
}

extern "C" void calcGradFastFloatC(const int *offsets, const int *activeList, const int * /*lead*/,
                                   const int *entryRows, double *grad, double *activity,
                                   double *likTerm, double *integral, const float *X,
                                   const float *w, const float *origin, const uint16_t *gridIdx,
                                   const double *A, const double *B, float gamma, float V,
                                   const float *step, int n, int nGrid, int D, int K) {
    const auto hyperplaneMajor = [D](int k, int d) { return static_cast<std::size_t>(k) * D + d; };
    if (!scaleAndEvaluate(A, B, gamma, hyperplaneMajor, {offsets, activeList, entryRows},
                          Points<float>{X, w, origin, step, gridIdx, n, nGrid}, V, D, K, grad,
                          activity, likTerm, integral))
        hostAllocFailed("calcGradFastFloatC");
}
