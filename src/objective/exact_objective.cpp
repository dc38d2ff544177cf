// Exact objective and gradient in double precision, with per-box candidate
// lists for the grid points (and, with D <= 3, for the samples of a box).
#include "objective.h"
#include "host.h"
#include "chunked_region.h"
#include "objective_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

using objective_internal::kCutoff;

constexpr uint16_t kNoBox = 0xFFFF;
// Samples outside the boxes are summed in chunks of at least this many.
constexpr int kSamplesPerChunk = 256;

// Read-only data shared by every thread of both passes.
struct Model {
    const double *Ahat; // D * K, component-major, gamma * A
    const double *Bhat; // K, gamma * B
    double invGamma;
    int D, K, P;
};

struct GridInput {
    const double *origin, *step;
    const uint16_t *gridIdx;
    const int *boxStart;
    const double *boxGeom;
    int nBoxes, N;
};

struct SampleInput {
    const double *X, *w;
    const uint16_t *sampleBox;
    int n;
};

double *zeroedDoubles(std::size_t count) {
    return static_cast<double *>(objective_internal::zeroedBlock(count, sizeof(double)));
}

int *intBuffer(std::size_t count) {
    return static_cast<int *>(objective_internal::zeroedBlock(count, sizeof(int)));
}

objective_internal::ScaledPlanes<double> planes(const Model &m) {
    return {m.Ahat, m.Bhat, m.D, m.K};
}

double scaledValue(const Model &m, int k, const double *x) {
    return objective_internal::planeValue(planes(m), k, x, 1);
}

using Terms = objective_internal::Terms<double>;
using objective_internal::keepAfterMaximum;

void loadSample(const SampleInput &s, int i, int D, double *x) {
    for (int d = 0; d < D; ++d)
        x[d] = s.X[i + static_cast<std::size_t>(d) * s.n];
}

// ---------------------------------------------------------------------------
// Box pass

// A thread's buffers for the boxes; the three accumulators point into the
// partial sums of the chunk being worked on.
struct BoxScratch {
    double *x;      // D point coordinates
    double *values; // K values
    double *exps;   // K exponentials of the kept terms
    double *table;  // D * N * K partial products
    int *kept;      // K kept slots
    int *cand;      // K candidate hyperplanes
    double *intAcc; // P integral-gradient sums of the chunk
    double *actAcc; // K activity sums of the chunk
    double *likAcc; // P likelihood-gradient sums of the chunk
};

bool allocBoxScratch(BoxScratch *s, const Model &m, int N) {
    const std::size_t K = m.K, D = m.D, cells = D * static_cast<std::size_t>(N) * K;
    s->x = zeroedDoubles(D);
    s->values = zeroedDoubles(K);
    s->exps = zeroedDoubles(K);
    // Every table entry is written before it is read: no need to clear it.
    s->table = static_cast<double *>(std::malloc(sizeof(double) * (cells > 0 ? cells : 1)));
    s->kept = intBuffer(K);
    s->cand = intBuffer(K);
    return s->x && s->values && s->exps && s->table && s->kept && s->cand;
}

void freeBoxScratch(BoxScratch *s) {
    std::free(s->x);
    std::free(s->values);
    std::free(s->exps);
    std::free(s->table);
    std::free(s->kept);
    std::free(s->cand);
}

// The hyperplanes that can pass the cut-off somewhere in box b, into s->cand;
// returns their number.
int boxCandidates(const Model &m, const GridInput &g, int b, BoxScratch *s) {
    return objective_internal::boxCandidates(
        planes(m), g.boxGeom + static_cast<std::size_t>(3) * b * m.D,
        g.boxStart[b + 1] - g.boxStart[b] > 1, kCutoff, s->values, s->cand);
}

void fillPartialProducts(const Model &m, const GridInput &g, int b, int nCand, BoxScratch *s) {
    objective_internal::fillBoxTable(planes(m), g.origin, g.step, g.gridIdx, g.boxStart[b],
                                     g.boxStart[b + 1], g.N, s->cand, nCand, s->table);
}

// Evaluates the samples with id b over the box's candidates, advancing the
// running position *r past them. The boxes of a chunk are worked through in
// increasing order, so *r never has to move back within a chunk.
double boxSamples(const Model &m, const SampleInput &smp, int b, int nCand, int *r, BoxScratch *s) {
    while (*r < smp.n && smp.sampleBox[*r] < b)
        ++*r;
    double lik = 0.0;
    for (; *r < smp.n && smp.sampleBox[*r] == b; ++*r) {
        const int i = *r;
        loadSample(smp, i, m.D, s->x);
        for (int c = 0; c < nCand; ++c)
            s->values[c] = scaledValue(m, s->cand[c], s->x);
        const Terms t = keepAfterMaximum(s->values, s->cand, nCand, s->kept, s->exps);
        const double wi = smp.w[i];
        lik += objective_internal::sampleTerm(t, wi, m.invGamma);
        for (int j = 0; j < t.count; ++j) {
            const int k = s->kept[j];
            const double share = s->exps[j] / t.Z;
            for (int d = 0; d < m.D; ++d)
                s->likAcc[d * m.K + k] += wi * share * s->x[d];
            s->likAcc[m.D * m.K + k] += wi * share;
        }
    }
    return lik;
}

// First sample whose box id is at least b (the ids are ascending).
int firstSampleOfBox(const uint16_t *sampleBox, int n, int b) {
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (sampleBox[mid] < b)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Evaluates the grid points of box b over its candidates from the
// partial-product table; returns the box's density sum.
double boxGridPoints(const Model &m, const GridInput &g, int b, int nCand, BoxScratch *s) {
    double dens = 0.0;
    for (int p = g.boxStart[b]; p < g.boxStart[b + 1]; ++p) {
        const uint16_t *u = g.gridIdx + static_cast<std::size_t>(p) * m.D;
        for (int d = 0; d < m.D; ++d)
            s->x[d] = static_cast<double>(u[d]) * g.step[d] + g.origin[d];
        objective_internal::tableValues(planes(m), s->table, g.N, u, s->cand, nCand, s->values);
        const Terms t = keepAfterMaximum(s->values, s->cand, nCand, s->kept, s->exps);
        dens += objective_internal::addGridPoint(t, s->kept, s->exps, s->x, m.invGamma, m.D, m.K,
                                                 s->intAcc, s->actAcc);
    }
    return dens;
}

// Partial sums of one chunk of boxes: likelihood, density, likelihood
// gradient (P), integral-gradient sums T (P), activity (K).
struct BoxSlot {
    static std::size_t width(const Model &m) {
        return 2 + 2 * static_cast<std::size_t>(m.P) + m.K;
    }
    static double *lik(double *slot) {
        return slot;
    }
    static double *dens(double *slot) {
        return slot + 1;
    }
    static double *likGrad(double *slot) {
        return slot + 2;
    }
    static double *intGrad(double *slot, const Model &m) {
        return slot + 2 + m.P;
    }
    static double *activity(double *slot, const Model &m) {
        return slot + 2 + 2 * m.P;
    }
};

void boxChunk(const Model &m, const GridInput &g, const SampleInput &smp, bool samplesInBoxes,
              int first, int last, double *slot, BoxScratch *s) {
    s->likAcc = BoxSlot::likGrad(slot);
    s->intAcc = BoxSlot::intGrad(slot, m);
    s->actAcc = BoxSlot::activity(slot, m);
    int r = samplesInBoxes ? firstSampleOfBox(smp.sampleBox, smp.n, first) : 0;
    double lik = 0.0, dens = 0.0;
    for (int b = first; b < last; ++b) {
        const int nCand = boxCandidates(m, g, b, s);
        fillPartialProducts(m, g, b, nCand, s);
        if (samplesInBoxes)
            lik += boxSamples(m, smp, b, nCand, &r, s);
        dens += boxGridPoints(m, g, b, nCand, s);
    }
    *BoxSlot::lik(slot) = lik;
    *BoxSlot::dens(slot) = dens;
}

// ---------------------------------------------------------------------------
// Sample pass

// A thread's buffers for the samples outside the boxes; likAcc points into
// the partial sums of the chunk being worked on.
struct SampleScratch {
    double *x, *values, *exps, *likAcc;
    int *kept;
};

bool allocSampleScratch(SampleScratch *s, const Model &m) {
    s->x = zeroedDoubles(m.D);
    s->values = zeroedDoubles(m.K);
    s->exps = zeroedDoubles(m.K);
    s->likAcc = nullptr;
    s->kept = intBuffer(m.K);
    return s->x && s->values && s->exps && s->kept;
}

void freeSampleScratch(SampleScratch *s) {
    std::free(s->x);
    std::free(s->values);
    std::free(s->exps);
    std::free(s->kept);
}

// Evaluates sample i over all K hyperplanes; returns its likelihood term.
double sampleOverAll(const Model &m, const SampleInput &smp, int i, SampleScratch *s) {
    loadSample(smp, i, m.D, s->x);
    for (int k = 0; k < m.K; ++k)
        s->values[k] = scaledValue(m, k, s->x);
    const Terms t = keepAfterMaximum(s->values, nullptr, m.K, s->kept, s->exps);
    const double wi = smp.w[i];
    const double invZ = 1.0 / t.Z;
    for (int j = 0; j < t.count; ++j) {
        const int k = s->kept[j];
        const double e = s->exps[j];
        for (int d = 0; d < m.D; ++d)
            s->likAcc[d * m.K + k] += s->x[d] * e * invZ * wi;
        s->likAcc[m.D * m.K + k] += e * invZ * wi;
    }
    return objective_internal::sampleTerm(t, wi, m.invGamma);
}

// Partial sums of one chunk of samples: likelihood, likelihood gradient (P).
std::size_t sampleSlotWidth(const Model &m) {
    return 1 + static_cast<std::size_t>(m.P);
}

void sampleChunk(const Model &m, const SampleInput &smp, int first, int last, double *slot,
                 SampleScratch *s) {
    s->likAcc = slot + 1;
    double lik = 0.0;
    for (int i = first; i < last; ++i)
        lik += sampleOverAll(m, smp, i, s);
    slot[0] = lik;
}

// A thread's buffers for both loops.
struct Scratch {
    BoxScratch box;
    SampleScratch sample;
};

// Number of leading samples that lie in a box; ids are ascending, so these
// are exactly the samples the box pass handles.
int samplesInBoxCount(const uint16_t *sampleBox, int n) {
    int m = 0;
    while (m < n && sampleBox[m] != kNoBox)
        ++m;
    return m;
}

} // namespace

extern "C" void calcGradC(double *gradLik, double *gradInt, double *activity, double *likTerm,
                          double *integral, const double *X, const double *w, const double *origin,
                          const uint16_t *gridIdx, const int *boxStart, const double *boxGeom,
                          const uint16_t *sampleBox, int nBoxes, const double *A, const double *B,
                          double gamma, double V, const double *step, int n, int /*nGrid*/, int D,
                          int K, int N) {
    const int P = (D + 1) * K;
    double *Ahat = zeroedDoubles(static_cast<std::size_t>(D) * K);
    double *Bhat = zeroedDoubles(K);
    if (!Ahat || !Bhat) {
        std::free(Ahat);
        std::free(Bhat);
        hostAllocFailed("calcGradC");
    }
    for (int j = 0; j < D * K; ++j)
        Ahat[j] = A[j] * gamma;
    for (int k = 0; k < K; ++k) {
        Bhat[k] = B[k] * gamma;
        activity[k] = 0.0;
    }
    for (int j = 0; j < P; ++j) {
        gradLik[j] = 0.0;
        gradInt[j] = 0.0;
    }
    *likTerm = 0.0;
    *integral = 0.0;

    const Model m = {Ahat, Bhat, 1.0 / gamma, D, K, P};
    const GridInput g = {origin, step, gridIdx, boxStart, boxGeom, nBoxes, N};
    const SampleInput smp = {X, w, sampleBox, n};
    const bool samplesInBoxes = D <= 3;
    const int firstSample = samplesInBoxes ? samplesInBoxCount(sampleBox, n) : 0;

    using objective_internal::ChunkedLoop;
    const objective_internal::Chunks boxChunks = objective_internal::fixedChunks(nBoxes, 1);
    const objective_internal::Chunks sampleChunks =
        objective_internal::fixedChunks(n - firstSample, kSamplesPerChunk);
    const std::size_t boxWidth = BoxSlot::width(m), sampleWidth = sampleSlotWidth(m);
    const ChunkedLoop<double> boxes = {boxChunks, zeroedDoubles(boxChunks.number * boxWidth),
                                       boxWidth};
    const ChunkedLoop<double> samples = {
        sampleChunks, zeroedDoubles(sampleChunks.number * sampleWidth), sampleWidth};
    const int nGridPoints = nBoxes > 0 ? boxStart[nBoxes] : 0;
    const double work = (static_cast<double>(n) + nGridPoints) * K * (D + 1);
    const bool ok =
        boxes.slots && samples.slots &&
        objective_internal::runChunked<Scratch>(
            kRegionExactObjective, work, boxes, samples,
            [&](Scratch *s) {
                return allocBoxScratch(&s->box, m, N) & allocSampleScratch(&s->sample, m);
            },
            [](Scratch *s) {
                freeBoxScratch(&s->box);
                freeSampleScratch(&s->sample);
            },
            [&](int first, int last, double *slot, Scratch *s) {
                boxChunk(m, g, smp, samplesInBoxes, first, last, slot, &s->box);
            },
            [&](int first, int last, double *slot, Scratch *s) {
                sampleChunk(m, smp, firstSample + first, firstSample + last, slot, &s->sample);
            });
    if (ok) {
        // Slot 0 of each array now holds its chunks' sums, added in chunk order.
        *integral = *BoxSlot::dens(boxes.slots) * V;
        const double *T = BoxSlot::intGrad(boxes.slots, m);
        const double *act = BoxSlot::activity(boxes.slots, m);
        const double *boxLik = BoxSlot::likGrad(boxes.slots), *sampleLik = samples.slots + 1;
        for (int j = 0; j < P; ++j) {
            gradInt[j] = -T[j] * V;
            gradLik[j] = boxLik[j] + sampleLik[j];
        }
        for (int k = 0; k < K; ++k)
            activity[k] = act[k];
        *likTerm = *BoxSlot::lik(boxes.slots) + samples.slots[0];
    }

    std::free(Ahat);
    std::free(Bhat);
    std::free(boxes.slots);
    std::free(samples.slots);
    if (!ok)
        hostAllocFailed("calcGradC");
}
