// Objective and gradient in single precision: every sample and every grid
// point over all K hyperplanes, with a running-maximum candidate filter, and
// the wrappers through which the driver and the initialization run call it.
#include "objective.h"
#include "host.h"
#include "chunked_region.h"
#include "objective_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

using objective_internal::teamAllocated;

// Points per chunk, at least.
constexpr int kPointsPerChunk = 256;

struct FloatModel {
    const float *Ahat; // K * D, hyperplane-major, (float)(A * gamma)
    const float *Bhat; // K, (float)(B * gamma)
    float invGamma;
    int D, K, P;
};

// A thread's buffers; acc and act point into the partial sums of the chunk
// being worked on (act at grid points only).
struct FloatScratch {
    float *x, *values, *exps, *acc, *act;
    int *cand;
};

float *zeroedFloats(std::size_t count) {
    return static_cast<float *>(objective_internal::zeroedBlock(count, sizeof(float)));
}

bool allocFloatScratch(FloatScratch *s, const FloatModel &m) {
    s->x = zeroedFloats(m.D);
    s->values = zeroedFloats(m.K);
    s->exps = zeroedFloats(m.K);
    s->acc = s->act = nullptr;
    s->cand = static_cast<int *>(objective_internal::zeroedBlock(m.K, sizeof(int)));
    return s->x && s->values && s->exps && s->cand;
}

void freeFloatScratch(FloatScratch *s) {
    std::free(s->x);
    std::free(s->values);
    std::free(s->exps);
    std::free(s->cand);
}

using Terms = objective_internal::Terms<float>;

// The values of all K hyperplanes at x, then the running-maximum filter in
// ascending k: hyperplane k joins the kept terms when its value exceeds the
// largest value kept so far minus the cut-off, so a hyperplane that passed
// early stays even if the final maximum is far above it (its exponential is
// then below exp(-25) relative to the leading term). The first hyperplane
// always joins.
Terms filterCandidates(const FloatModel &m, const float *x, FloatScratch *s) {
    for (int k = 0; k < m.K; ++k) {
        const float *a = m.Ahat + static_cast<std::size_t>(k) * m.D;
        float v = m.D > 0 ? a[0] * x[0] + m.Bhat[k] : m.Bhat[k];
        for (int d = 1; d < m.D; ++d)
            v += a[d] * x[d];
        s->values[k] = v;
    }
    using objective_internal::RunningTest;
    return objective_internal::keepRunningMaximum<RunningTest::BelowMaximum>(s->values, nullptr,
                                                                             m.K, s->cand, s->exps);
}

struct SampleData {
    const float *X, *w;
    int stride, count;
};

// Samples first .. last - 1: the likelihood sum into slot[0], the gradient
// sums into slot + 1.
void sampleChunk(const FloatModel &m, const SampleData &smp, int first, int last, float *slot,
                 FloatScratch *s) {
    float *acc = slot + 1;
    float total = 0.0f;
    for (int i = first; i < last; ++i) {
        for (int d = 0; d < m.D; ++d)
            s->x[d] = smp.X[i + static_cast<std::size_t>(d) * smp.stride];
        const Terms c = filterCandidates(m, s->x, s);
        const float wi = smp.w[i];
        total += objective_internal::sampleTerm(c, wi, m.invGamma);
        const float scale = (1.0f / c.Z) * wi;
        for (int j = 0; j < c.count; ++j) {
            const int k = s->cand[j];
            const float e = s->exps[j];
            for (int d = 0; d < m.D; ++d)
                acc[d * m.K + k] += (s->x[d] * e) * scale;
            acc[m.D * m.K + k] += e * scale;
        }
    }
    slot[0] = total;
}

struct GridData {
    const float *origin, *step;
    const uint16_t *gridIdx;
    int nGrid;
};

// Grid points first .. last - 1: the density sum into slot[0], the
// integral-gradient sums into slot + 1 (P) and the activity after them (K).
void gridChunk(const FloatModel &m, const GridData &g, int first, int last, float *slot,
               FloatScratch *s) {
    float *acc = slot + 1, *act = slot + 1 + m.P;
    float total = 0.0f;
    for (int p = first; p < last; ++p) {
        const uint16_t *u = g.gridIdx + static_cast<std::size_t>(p) * m.D;
        for (int d = 0; d < m.D; ++d)
            s->x[d] = static_cast<float>(u[d]) * g.step[d] + g.origin[d];
        const Terms c = filterCandidates(m, s->x, s);
        total += objective_internal::addGridPoint(c, s->cand, s->exps, s->x, m.invGamma, m.D, m.K,
                                                  acc, act);
    }
    slot[0] = total;
}

// Both loops in one region; adds the likelihood gradient into gradLik, the
// integral gradient into gradInt and both scalars, and overwrites activity.
bool evaluate(const FloatModel &m, const SampleData &smp, const GridData &g, float V,
              double *gradLik, double *gradInt, double *activity, double *likTerm,
              double *integral) {
    using namespace objective_internal;
    const Chunks sampleChunks = fixedChunks(smp.count, kPointsPerChunk);
    const Chunks gridChunks = fixedChunks(g.nGrid, kPointsPerChunk);
    const std::size_t sampleWidth = 1 + static_cast<std::size_t>(m.P);
    const std::size_t gridWidth = 1 + static_cast<std::size_t>(m.P) + m.K;
    const ChunkedLoop<float> samples = {
        sampleChunks, zeroedFloats(sampleChunks.number * sampleWidth), sampleWidth};
    const ChunkedLoop<float> grid = {gridChunks, zeroedFloats(gridChunks.number * gridWidth),
                                     gridWidth};
    const double work = (static_cast<double>(smp.count) + g.nGrid) * m.K * (m.D + 1);
    const TeamTiming team = chooseTeam(kFloatObjective, work);
    const bool ok = samples.slots && grid.slots &&
                    runChunked<FloatScratch>(
                        team.team, grid, samples,
                        [&](FloatScratch *s) { return allocFloatScratch(s, m); }, freeFloatScratch,
                        [&](int first, int last, float *slot, FloatScratch *s) {
                            gridChunk(m, g, first, last, slot, s);
                        },
                        [&](int first, int last, float *slot, FloatScratch *s) {
                            sampleChunk(m, smp, first, last, slot, s);
                        });
    finishTeam(team);
    if (ok) {
        // Slot 0 of each array holds its chunks' sums, added in chunk order.
        const float *sampleAcc = samples.slots + 1, *T = grid.slots + 1, *act = T + m.P;
        for (int j = 0; j < m.P; ++j) {
            gradLik[j] += static_cast<double>(sampleAcc[j]);
            gradInt[j] -= static_cast<double>(T[j] * V);
        }
        for (int k = 0; k < m.K; ++k)
            activity[k] = static_cast<double>(act[k]);
        *likTerm += static_cast<double>(samples.slots[0]);
        *integral += static_cast<double>(grid.slots[0] * V);
    }
    std::free(samples.slots);
    std::free(grid.slots);
    return ok;
}

void clearOutputs(double *gradLik, double *gradInt, double *likTerm, double *integral, int P) {
    for (int j = 0; j < P; ++j) {
        gradLik[j] = 0.0;
        gradInt[j] = 0.0;
    }
    *likTerm = 0.0;
    *integral = 0.0;
}

} // namespace

extern "C" void calcGradFloatC(double *gradLik, double *gradInt, double *activity, double *likTerm,
                               double *integral, const float *X, const float *w,
                               const float *origin, const uint16_t *gridIdx, const double *A,
                               const double *B, float gamma, float V, const float *step, int stride,
                               int nSamples, int nGrid, int D, int K) {
    float *Ahat = zeroedFloats(static_cast<std::size_t>(D) * K);
    float *Bhat = zeroedFloats(K);
    bool ok = Ahat && Bhat;
    if (ok) {
        const double g = static_cast<double>(gamma);
        for (int k = 0; k < K; ++k) {
            for (int d = 0; d < D; ++d)
                Ahat[k * D + d] = static_cast<float>(A[k * D + d] * g);
            Bhat[k] = static_cast<float>(B[k] * g);
        }
        const FloatModel m = {Ahat, Bhat, 1.0f / gamma, D, K, (D + 1) * K};
        ok = evaluate(m, {X, w, stride, nSamples}, {origin, step, gridIdx, nGrid}, V, gradLik,
                      gradInt, activity, likTerm, integral);
    }
    std::free(Ahat);
    std::free(Bhat);
    if (!ok)
        hostAllocFailed("calcGradFloatC");
}

extern "C" void callOptimization(double *gradLik, double *gradInt, double *activity,
                                 double *likTerm, double *integral, const float *X, const float *w,
                                 const float *origin, const uint16_t *gridIdx,
                                 const int * /*boxStart*/, const float * /*boxGeom*/,
                                 const uint16_t * /*sampleBox*/, int /*nBoxes*/, const double *A,
                                 const double *B, float gamma, float V, const float *step, int n,
                                 int nGrid, int D, int K) {
    clearOutputs(gradLik, gradInt, likTerm, integral, (D + 1) * K);
    calcGradFloatC(gradLik, gradInt, activity, likTerm, integral, X, w, origin, gridIdx, A, B,
                   gamma, V, step, n, n, nGrid, D, K);
}

extern "C" void calcGradFloatAVXCaller(const float *X, const float *w, const float *origin,
                                       const double *A, const double *B, float gamma, float V,
                                       const float *step, int n, int D, int K, int nGrid,
                                       double *gradLik, double *gradInt, double *likTerm,
                                       double *integral, double *activity,
                                       const uint16_t *gridIdx) {
    for (int k = 0; k < K; ++k)
        activity[k] = 0.0;
    clearOutputs(gradLik, gradInt, likTerm, integral, (D + 1) * K);
    calcGradFloatC(gradLik, gradInt, activity, likTerm, integral, X, w, origin, gridIdx, A, B,
                   gamma, V, step, n, n, nGrid, D, K);
}

extern "C" void calcGradAVXC(void) {}

extern "C" void calcGradFullAVXC(void) {}
