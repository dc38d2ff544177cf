// Objective and gradient in single precision: every sample and every grid
// point over all K hyperplanes, with a running-maximum candidate filter, and
// the wrappers through which the driver and the initialization run call it.
#include "objective.h"
#include "host.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

using objective_internal::teamAllocated;

constexpr float kMostNegativeFloat = -3.4028234663852886e38f;
constexpr float kCutoff = 25.0f;

struct FloatModel {
    const float *Ahat; // K * D, hyperplane-major, (float)(A * gamma)
    const float *Bhat; // K, (float)(B * gamma)
    float invGamma;
    int D, K, P;
};

// Per-thread buffers of one region; act is used by the grid region only.
struct FloatScratch {
    float *x, *values, *exps, *acc, *act;
    int *cand;
};

float *zeroedFloats(std::size_t count) {
    return static_cast<float *>(objective_internal::zeroedBlock(count, sizeof(float)));
}

bool allocFloatScratch(FloatScratch *s, const FloatModel &m, bool withActivity) {
    s->x = zeroedFloats(m.D);
    s->values = zeroedFloats(m.K);
    s->exps = zeroedFloats(m.K);
    s->acc = zeroedFloats(m.P);
    s->act = withActivity ? zeroedFloats(m.K) : nullptr;
    s->cand = static_cast<int *>(objective_internal::zeroedBlock(m.K, sizeof(int)));
    return s->x && s->values && s->exps && s->acc && s->cand && (s->act || !withActivity);
}

void freeFloatScratch(FloatScratch *s) {
    std::free(s->x);
    std::free(s->values);
    std::free(s->exps);
    std::free(s->acc);
    std::free(s->act);
    std::free(s->cand);
}

struct Candidates {
    int count;
    float M, Z;
};

// Running-maximum filter at x: hyperplane k joins the list when its value
// exceeds the largest value seen so far minus 25. A hyperplane that passed
// against an earlier, smaller maximum stays; its exponential is then below
// exp(-25) relative to the leading term. The first hyperplane always joins.
Candidates filterCandidates(const FloatModel &m, const float *x, FloatScratch *s) {
    float R = kMostNegativeFloat;
    int count = 0;
    for (int k = 0; k < m.K; ++k) {
        const float *a = m.Ahat + static_cast<std::size_t>(k) * m.D;
        float v = m.D > 0 ? a[0] * x[0] + m.Bhat[k] : m.Bhat[k];
        for (int d = 1; d < m.D; ++d)
            v += a[d] * x[d];
        if (v > R - kCutoff) {
            s->values[count] = v;
            s->cand[count++] = k;
            R = v > R ? v : R;
        }
    }
    float Z = 0.0f;
    for (int c = 0; c < count; ++c) {
        s->exps[c] = static_cast<float>(std::exp(static_cast<double>(s->values[c] - R)));
        Z += s->exps[c];
    }
    return {count, R, Z};
}

struct SampleData {
    const float *X, *w;
    int stride, count;
};

// Sample region: returns the single-precision likelihood total and adds the
// gradient, converted to double, into gradLik.
float sampleRegion(const FloatModel &m, const SampleData &smp, double *gradLik, int *failed) {
    float total = 0.0f;
#pragma omp parallel reduction(+ : total)
    {
        FloatScratch s;
        if (teamAllocated(allocFloatScratch(&s, m, false), failed)) {
#pragma omp for schedule(dynamic, 1) nowait
            for (int i = 0; i < smp.count; ++i) {
                for (int d = 0; d < m.D; ++d)
                    s.x[d] = smp.X[i + static_cast<std::size_t>(d) * smp.stride];
                const Candidates c = filterCandidates(m, s.x, &s);
                const float wi = smp.w[i];
                total += (wi * (c.M + std::log(c.Z))) * m.invGamma;
                const float scale = (1.0f / c.Z) * wi;
                for (int j = 0; j < c.count; ++j) {
                    const int k = s.cand[j];
                    const float e = s.exps[j];
                    for (int d = 0; d < m.D; ++d)
                        s.acc[d * m.K + k] += (s.x[d] * e) * scale;
                    s.acc[m.D * m.K + k] += e * scale;
                }
            }
#pragma omp critical
            for (int j = 0; j < m.P; ++j)
                gradLik[j] += static_cast<double>(s.acc[j]);
        }
        freeFloatScratch(&s);
    }
    return total;
}

struct GridData {
    const float *origin, *step;
    const uint16_t *gridIdx;
    int nGrid;
};

// Grid region: returns the single-precision density total, adds the
// activity into the (zeroed) output and the integral-gradient sums into T.
float gridRegion(const FloatModel &m, const GridData &g, double *activity, float *T, int *failed) {
    float total = 0.0f;
#pragma omp parallel reduction(+ : total)
    {
        FloatScratch s;
        if (teamAllocated(allocFloatScratch(&s, m, true), failed)) {
#pragma omp for schedule(dynamic, 1) nowait
            for (int p = 0; p < g.nGrid; ++p) {
                const uint16_t *u = g.gridIdx + static_cast<std::size_t>(p) * m.D;
                for (int d = 0; d < m.D; ++d)
                    s.x[d] = static_cast<float>(u[d]) * g.step[d] + g.origin[d];
                const Candidates c = filterCandidates(m, s.x, &s);
                const float e1 =
                    static_cast<float>(std::exp(static_cast<double>((-c.M) * m.invGamma)));
                const float e2 = static_cast<float>(
                    std::pow(static_cast<double>(c.Z), static_cast<double>(-m.invGamma)));
                const float F = e1 * e2;
                total += F;
                const float invZ = 1.0f / c.Z;
                for (int j = 0; j < c.count; ++j) {
                    const int k = s.cand[j];
                    const float e = s.exps[j];
                    s.act[k] += e * invZ;
                    const float J = e * (F * invZ);
                    for (int d = 0; d < m.D; ++d)
                        s.acc[d * m.K + k] += J * s.x[d];
                    s.acc[m.D * m.K + k] += J;
                }
            }
#pragma omp critical
            {
                for (int k = 0; k < m.K; ++k)
                    activity[k] += static_cast<double>(s.act[k]);
                for (int j = 0; j < m.P; ++j)
                    T[j] += s.acc[j];
            }
        }
        freeFloatScratch(&s);
    }
    return total;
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
    const int P = (D + 1) * K;
    float *Ahat = zeroedFloats(static_cast<std::size_t>(D) * K);
    float *Bhat = zeroedFloats(K);
    float *originCopy = zeroedFloats(D);
    float *T = zeroedFloats(P);
    int failed = !Ahat || !Bhat || !originCopy || !T;
    if (!failed) {
        const double g = static_cast<double>(gamma);
        for (int k = 0; k < K; ++k) {
            for (int d = 0; d < D; ++d)
                Ahat[k * D + d] = static_cast<float>(A[k * D + d] * g);
            Bhat[k] = static_cast<float>(B[k] * g);
            activity[k] = 0.0;
        }
        for (int d = 0; d < D; ++d)
            originCopy[d] = origin[d];

        const FloatModel m = {Ahat, Bhat, 1.0f / gamma, D, K, P};
        const float S1 = sampleRegion(m, {X, w, stride, nSamples}, gradLik, &failed);
        if (!failed) {
            *likTerm += static_cast<double>(S1);
            const float SI =
                gridRegion(m, {originCopy, step, gridIdx, nGrid}, activity, T, &failed);
            if (!failed) {
                *integral += static_cast<double>(SI * V);
                for (int j = 0; j < P; ++j)
                    gradInt[j] -= static_cast<double>(T[j] * V);
            }
        }
    }
    std::free(Ahat);
    std::free(Bhat);
    std::free(originCopy);
    std::free(T);
    if (failed)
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
