// Objective and gradient in single precision: every sample and every grid
// point with the terms of the running-maximum filter over all K hyperplanes,
// and the wrappers through which the driver and the initialization run call
// it. The terms are found from short candidate lists shared by nearby
// points (runs of grid points, cells of a lattice for the samples), and the
// terms whose exponential is zero are left out, which leaves every sum as it
// is over all K (see "How the terms at a point are selected").

#include "objective.h"
#include "host.h"
#include "chunked_region.h"
#include "objective_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

struct FloatModel {
    const float *Ahat; // K * D, hyperplane-major, (float)(A * gamma)
    const float *Bhat; // K, (float)(B * gamma)
    // The same values in double, component-major (Ahat(k,d) at d*K + k, then
    // Bhat at D*K + k), for the candidate bounds; null when one of them is
    // not finite, and then every group keeps every hyperplane.
    const double *planes;
    float invGamma;
    int D, K, P;
};

// Consecutive points that share one candidate list. The grid points come
// box by box and the driver's samples sorted by box, so a run of this many
// lies in a small part of the domain, where few hyperplanes come near the
// largest one; a wider run keeps more candidates, a narrower one pays the
// list more often.
constexpr int kGroupPoints = 64;

// The candidate lists of the lattice cells a thread has met (see
// SampleLattice), in an open-addressing table over a pool: list j holds its
// count hyperplanes at ids + offset and their coefficients at coef +
// (D + 1) * offset, component-major with stride count. When the table or the
// pool is full both are emptied and refilled as cells come.
struct CellCache {
    uint64_t *keys; // kCacheSlots keys, kNoCell when empty
    int *offsets, *counts;
    int *ids;      // pool of capacity ints
    float *coef;   // pool of (D + 1) * capacity floats
    int used, capacity, filled;
};
constexpr uint64_t kNoCell = ~static_cast<uint64_t>(0);
constexpr int kCacheSlots = 1024;
// Pool entries, at least: a few thousand short lists.
constexpr int kPoolEntries = 8192;

// A thread's buffers.
struct FloatScratch {
    float *x;       // D * kGroupPoints coordinates of the group, point after point
    float *values;  // K values at one point
    float *exps;    // K exponentials of the kept terms
    float *coef;    // (D + 1) * K: the candidates' Ahat(., d) at d * K + c, Bhat at D * K + c
    float *bounds;  // 2 * D: the group's smallest coordinates, then its largest
    double *centre; // K values at the box's centre, K magnitudes, then 3 * D
                    // (centre, half-width, largest magnitude per coordinate)
                    // and 2 * D for the box's corners
    int *cand;      // K hyperplanes of the kept terms
    int *group;     // K candidates of the group, ascending
    bool finite;    // the box's coordinates are all finite
    CellCache cells;
};

float *zeroedFloats(std::size_t count) {
    return static_cast<float *>(objective_internal::zeroedBlock(count, sizeof(float)));
}

void emptyCache(CellCache *c) {
    for (int j = 0; j < kCacheSlots; ++j)
        c->keys[j] = kNoCell;
    c->used = 0;
    c->filled = 0;
}

bool allocFloatScratch(FloatScratch *s, const FloatModel &m) {
    const std::size_t K = m.K, D = m.D;
    s->x = zeroedFloats(D * kGroupPoints);
    s->values = zeroedFloats(K);
    s->exps = zeroedFloats(K);
    s->coef = zeroedFloats((D + 1) * K);
    s->bounds = zeroedFloats(2 * D);
    s->centre =
        static_cast<double *>(objective_internal::zeroedBlock(2 * K + 5 * D, sizeof(double)));
    s->cand = static_cast<int *>(objective_internal::zeroedBlock(K, sizeof(int)));
    s->group = static_cast<int *>(objective_internal::zeroedBlock(K, sizeof(int)));
    CellCache &c = s->cells;
    c.capacity = static_cast<int>(K) * 4 > kPoolEntries ? static_cast<int>(K) * 4 : kPoolEntries;
    c.keys = static_cast<uint64_t *>(objective_internal::zeroedBlock(kCacheSlots, sizeof(uint64_t)));
    c.offsets = static_cast<int *>(objective_internal::zeroedBlock(kCacheSlots, sizeof(int)));
    c.counts = static_cast<int *>(objective_internal::zeroedBlock(kCacheSlots, sizeof(int)));
    // The pools are written before they are read: not cleared.
    c.ids = static_cast<int *>(std::malloc(c.capacity * sizeof(int)));
    c.coef = static_cast<float *>(std::malloc((D + 1) * c.capacity * sizeof(float)));
    if (c.keys)
        emptyCache(&c);
    return s->x && s->values && s->exps && s->coef && s->bounds && s->centre && s->cand &&
           s->group && c.keys && c.offsets && c.counts && c.ids && c.coef;
}

void freeFloatScratch(FloatScratch *s) {
    std::free(s->x);
    std::free(s->values);
    std::free(s->exps);
    std::free(s->coef);
    std::free(s->bounds);
    std::free(s->centre);
    std::free(s->cand);
    std::free(s->group);
    std::free(s->cells.keys);
    std::free(s->cells.offsets);
    std::free(s->cells.counts);
    std::free(s->cells.ids);
    std::free(s->cells.coef);
}

using Terms = objective_internal::Terms<float>;

// How the terms at a point are selected. By definition: the running-maximum
// filter over all K hyperplanes in ascending k (filterAll). A kept term with
// e_k = exp(v_k - M) = 0 in float (v_k - M <= -104, see expOf) adds +-0 to
// sums that start at +0, so the fast selection (filterContributing) keeps
// only v_k - M > -104 among the group's candidates (boxCandidates): one left
// out is 104 below M all over the group and blocked only terms 25 below it;
// one that contributes is blocked, if at all, by one within 79 of M, itself
// a candidate. So the same terms come in the same order. A point with a
// factor or M not finite, or M zero, takes every term over all K.

// Values of all K hyperplanes at x: Ahat(k,0)*x_0 + Bhat(k), then
// + Ahat(k,d)*x_d in increasing d.
void allValues(const FloatModel &m, const float *x, FloatScratch *s) {
    for (int k = 0; k < m.K; ++k) {
        const float *a = m.Ahat + static_cast<std::size_t>(k) * m.D;
        float v = m.D > 0 ? a[0] * x[0] + m.Bhat[k] : m.Bhat[k];
        for (int d = 1; d < m.D; ++d)
            v += a[d] * x[d];
        s->values[k] = v;
    }
}

// Every term at x over all K hyperplanes, zero exponentials included.
Terms filterAll(const FloatModel &m, const float *x, FloatScratch *s) {
    allValues(m, x, s);
    using objective_internal::RunningTest;
    return objective_internal::keepRunningMaximum<RunningTest::BelowMaximum>(s->values, nullptr,
                                                                             m.K, s->cand, s->exps);
}

// The candidates (see above) of the points in setBox's box, ascending, into
// ids; returns their number. With l the leader at the box centre, v_k - v_l
// is at most its centre value plus sum_d |Ahat(k,d) - Ahat(l,d)| half_d; a
// hyperplane bounded by -104 - margin is below M - 104 all over the box (the
// margin covers the float rounding of both values and the bound's double
// arithmetic). Every hyperplane stays when a coordinate or coefficient is
// not finite.
int boxCandidates(const FloatModel &m, FloatScratch *s, int *ids) {
    const int D = m.D, K = m.K;
    const double *mid = s->centre + 2 * K, *half = mid + D;
    double *value = s->centre, *size = s->centre + K;
    int count = 0, leader = 0;
    double largest = 0.0;
    if (s->finite && m.planes) {
        const double *reach = half + D;
        const double *b = m.planes + static_cast<std::size_t>(D) * K;
#pragma omp simd
        for (int k = 0; k < K; ++k) {
            value[k] = b[k];
            size[k] = std::fabs(b[k]);
        }
        for (int d = 0; d < D; ++d) {
            const double *a = m.planes + static_cast<std::size_t>(d) * K;
            const double md = mid[d], rd = reach[d];
#pragma omp simd
            for (int k = 0; k < K; ++k) {
                value[k] += a[k] * md;
                size[k] += std::fabs(a[k]) * rd;
            }
        }
        for (int k = 1; k < K; ++k)
            leader = value[k] > value[leader] ? k : leader;
        for (int k = 0; k < K; ++k)
            largest = size[k] > largest ? size[k] : largest;
    }
    // Magnitudes beyond this could overflow a float value on the way.
    constexpr double kTrusted = 1e30;
    if (!s->finite || !m.planes || !(largest < kTrusted)) {
        for (int k = 0; k < K; ++k)
            ids[count++] = k;
        return count;
    }
    constexpr double u = 1.0 / 16777216.0; // 2^-24, a float's unit roundoff
    const double slack = 2.0 * (D + 2) * u;
    const double floor = static_cast<double>(objective_internal::kFloatExpZero);
    // value[k] becomes the bound of v_k - v_leader over the box, minus the
    // margin (size[k] is read before it is overwritten).
    const double top = value[leader], topSize = size[leader];
#pragma omp simd
    for (int k = 0; k < K; ++k)
        value[k] = value[k] - top - slack * (size[k] + topSize);
    for (int d = 0; d < D; ++d) {
        const double *a = m.planes + static_cast<std::size_t>(d) * K;
        const double al = a[leader], hd = half[d];
#pragma omp simd
        for (int k = 0; k < K; ++k)
            value[k] += std::fabs(a[k] - al) * hd;
    }
    for (int k = 0; k < K; ++k) {
        ids[count] = k;
        count += !(value[k] <= floor);
    }
    return count;
}

// Sets the box lo .. hi (per coordinate) for boxCandidates.
void setBox(const FloatModel &m, const double *lo, const double *hi, FloatScratch *s) {
    const int D = m.D;
    double *mid = s->centre + 2 * m.K, *half = mid + D, *reach = half + D;
    bool finite = true;
    for (int d = 0; d < D; ++d) {
        mid[d] = 0.5 * (lo[d] + hi[d]);
        half[d] = 0.5 * (hi[d] - lo[d]);
        reach[d] = std::fmax(std::fabs(lo[d]), std::fabs(hi[d]));
        finite = finite && std::isfinite(mid[d]) && std::isfinite(half[d]);
    }
    s->finite = finite;
}

// The coefficients of the listed hyperplanes into coef, component-major
// with the given stride (Ahat(ids[c], d) at d * stride + c, Bhat at
// D * stride + c).
void loadCoefficients(const FloatModel &m, const int *ids, int count, float *coef,
                      std::size_t stride) {
    const int D = m.D;
    for (int c = 0; c < count; ++c) {
        const int k = ids[c];
        for (int d = 0; d < D; ++d)
            coef[d * stride + c] = m.Ahat[static_cast<std::size_t>(k) * D + d];
        coef[D * stride + c] = m.Bhat[k];
    }
}

// The values of the candidates whose coefficients coef holds (layout of
// loadCoefficients) at x into values, each formed as over all K
// hyperplanes.
void candidateValues(int D, const float *x, const float *coef, std::size_t stride, int count,
                     float *values) {
    const float *b = coef + D * stride;
    if (D == 0) {
        for (int c = 0; c < count; ++c)
            values[c] = b[c];
        return;
    }
    const float *a0 = coef, x0 = x[0];
#pragma omp simd
    for (int c = 0; c < count; ++c)
        values[c] = a0[c] * x0 + b[c];
    for (int d = 1; d < D; ++d) {
        const float *ad = coef + d * stride, xd = x[d];
#pragma omp simd
        for (int c = 0; c < count; ++c)
            values[c] += ad[c] * xd;
    }
}

// The largest of values[0 .. count), as the running maximum finds it (a NaN
// never replaces it; lowest() when there is none). Only a tie of +0 and -0
// could make it differ from the running maximum's, in the sign of the zero.
float largestValue(const float *values, int count) {
    float r = std::numeric_limits<float>::lowest();
    for (int c = 0; c < count; ++c)
        r = values[c] > r ? values[c] : r;
    return r;
}

// The contributing terms among the group's candidates, in ascending k, with
// M and Z as filterAll has them. Returns false, having selected nothing,
// when M is not finite or zero.
bool filterContributing(const float *values, const int *ids, int count, int *kept, float *exps,
                        Terms *t) {
    const float M = largestValue(values, count);
    if (!std::isfinite(M) || M == 0.0f)
        return false;
    const float cut = static_cast<float>(objective_internal::kCutoff);
    const float sure = M - cut;
    // R is the largest of values[0 .. seen), brought up to date only where a
    // test needs it: fl(R - cut) <= fl(M - cut), so a value above M - cut
    // passes whatever R is.
    float R = std::numeric_limits<float>::lowest(), Z = 0.0f;
    int n = 0, seen = 0;
    for (int c = 0; c < count; ++c) {
        const float v = values[c];
        if (!(v - M > objective_internal::kFloatExpZero))
            continue;
        if (!(v > sure)) {
            const float before = largestValue(values + seen, c - seen);
            R = before > R ? before : R;
            seen = c;
            if (!(v > R - cut))
                continue;
        }
        exps[n] = objective_internal::expOf(static_cast<float>(v - M));
        Z += exps[n];
        kept[n++] = ids[c];
    }
    *t = {n, M, Z};
    return true;
}

// The terms at the group's point x: the
// contributing ones when fits(terms) says their other factors are finite,
// otherwise every term over all K.
template <typename Fits>
Terms pointTerms(const FloatModel &m, const float *x, const int *ids, const float *coef,
                 std::size_t stride, int count, FloatScratch *s, Fits fits) {
    if (s->finite) {
        candidateValues(m.D, x, coef, stride, count, s->values);
        Terms t;
        if (filterContributing(s->values, ids, count, s->cand, s->exps, &t) && fits(t))
            return t;
    }
    return filterAll(m, x, s);
}

// Copies the coordinates of a group's points (point(p, x) writes point p's
// D coordinates to x) into s->x and returns the group's candidates.
template <typename Point>
int loadGroup(const FloatModel &m, int first, int last, Point point, FloatScratch *s) {
    const int D = m.D;
    float *lo = s->bounds, *hi = s->bounds + D;
    for (int p = first; p < last; ++p) {
        float *x = s->x + static_cast<std::size_t>(p - first) * D;
        point(p, x);
        for (int d = 0; d < D; ++d) {
            lo[d] = p == first || x[d] < lo[d] ? x[d] : lo[d];
            hi[d] = p == first || x[d] > hi[d] ? x[d] : hi[d];
        }
    }
    double *box = s->centre + 2 * m.K + 3 * D; // scratch beyond the box itself
    for (int d = 0; d < D; ++d) {
        box[d] = lo[d];
        box[D + d] = hi[d];
    }
    setBox(m, box, box + D, s);
    const int count = boxCandidates(m, s, s->group);
    loadCoefficients(m, s->group, count, s->coef, m.K);
    return count;
}

// The lattice through which samples share candidate lists: cell q spans
// lo_d + q_d width_d .. lo_d + (q_d + 1) width_d, widened by a millionth of
// a width on either side (a list holds for any box holding the point; the
// widening covers the rounding of the cell index); a point outside its
// widened cell takes every term. Widths give about kSamplesPerCell samples
// a cell, at most 64 grid cells (chosen by timing fits in 2-4 dimensions).
// Up to kLatticeDims coordinates, 10 bits of the key each; without a usable
// lattice samples go in runs like grid points.
constexpr int kLatticeDims = 6;
constexpr double kSamplesPerCell = 40.0;
struct SampleLattice {
    bool on;
    double lo[kLatticeDims], width[kLatticeDims], perWidth[kLatticeDims];
};

SampleLattice sampleLattice(const float *origin, const float *step, int D, int nSamples, int nGrid) {
    SampleLattice l = {false, {}, {}, {}};
    if (D < 1 || D > kLatticeDims || nGrid < 1 || nSamples < 1)
        return l;
    const double perCell = static_cast<double>(nSamples) / nGrid;
    int cells = 1;
    while (cells < 64 && std::pow(static_cast<double>(cells), D) * perCell < kSamplesPerCell)
        ++cells;
    l.on = true;
    for (int d = 0; d < D; ++d) {
        const double h = step[d];
        l.lo[d] = static_cast<double>(origin[d]) - 0.5 * h;
        l.width[d] = cells * h;
        l.perWidth[d] = 1.0 / l.width[d];
        l.on = l.on && std::isfinite(l.lo[d]) && h > 0.0 && std::isfinite(l.width[d]);
    }
    return l;
}

// The key of the lattice cell that holds x, and the cell's widened bounds
// in box (lo, then hi); false when x is not in a cell of the key's range.
bool latticeCell(const SampleLattice &l, const float *x, int D, uint64_t *key, double *box) {
    uint64_t k = 0;
    for (int d = 0; d < D; ++d) {
        const double t = std::floor((static_cast<double>(x[d]) - l.lo[d]) * l.perWidth[d]);
        if (!(t >= 0.0 && t < 1023.0))
            return false;
        const double wide = 1e-6 * l.width[d];
        box[d] = l.lo[d] + t * l.width[d] - wide;
        box[D + d] = l.lo[d] + (t + 1.0) * l.width[d] + wide;
        if (!(x[d] >= box[d] && x[d] <= box[D + d]))
            return false;
        k = (k << 10) | static_cast<uint64_t>(t);
    }
    *key = k;
    return true;
}

// The candidates of the lattice cell with this key (bounds in box), from
// the thread's cache or computed into it: returns their number and sets
// *ids and *coef to the list and its coefficients (stride: the number).
int cellCandidates(const FloatModel &m, uint64_t key, const double *box, FloatScratch *s,
                   const int **ids, const float **coef) {
    CellCache &c = s->cells;
    int slot = static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kCacheSlots - 1);
    while (c.keys[slot] != key && c.keys[slot] != kNoCell)
        slot = (slot + 1) & (kCacheSlots - 1);
    if (c.keys[slot] == kNoCell) {
        if (c.used + m.K > c.capacity || 2 * (c.filled + 1) > kCacheSlots) {
            emptyCache(&c);
            slot = static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kCacheSlots - 1);
        }
        setBox(m, box, box + m.D, s);
        int *list = c.ids + c.used;
        const int count = boxCandidates(m, s, list);
        loadCoefficients(m, list, count, c.coef + static_cast<std::size_t>(m.D + 1) * c.used,
                         count);
        c.keys[slot] = key;
        c.offsets[slot] = c.used;
        c.counts[slot] = count;
        c.used += count;
        ++c.filled;
    }
    s->finite = true;
    *ids = c.ids + c.offsets[slot];
    *coef = c.coef + static_cast<std::size_t>(m.D + 1) * c.offsets[slot];
    return c.counts[slot];
}

struct SampleData {
    const float *X, *w;
    int stride, count;
    SampleLattice lattice;
};

// Sample i's likelihood term, with its gradient terms added to acc.
template <typename Select>
float addSample(const FloatModel &m, const SampleData &smp, int i, const float *x, float *acc,
                FloatScratch *s, Select select) {
    const float wi = smp.w[i];
    const Terms c = select([wi](const Terms &t) { return std::isfinite((1.0f / t.Z) * wi); });
    const float scale = (1.0f / c.Z) * wi;
    for (int j = 0; j < c.count; ++j) {
        const int k = s->cand[j];
        const float e = s->exps[j];
        for (int d = 0; d < m.D; ++d)
            acc[d * m.K + k] += (x[d] * e) * scale;
        acc[m.D * m.K + k] += e * scale;
    }
    return objective_internal::sampleTerm(c, wi, m.invGamma);
}

// Samples first .. last - 1: the likelihood sum into slot[0], the gradient
// sums into slot + 1. The terms are added in sample order, whichever
// candidate list a sample's terms come from.
void sampleChunk(const FloatModel &m, const SampleData &smp, int first, int last, float *slot,
                 FloatScratch *s) {
    float *acc = slot + 1;
    float total = 0.0f;
    const auto point = [&](int i, float *x) {
        for (int d = 0; d < m.D; ++d)
            x[d] = smp.X[i + static_cast<std::size_t>(d) * smp.stride];
    };
    if (smp.lattice.on) {
        float *x = s->x;
        double *box = s->centre + 2 * m.K + 3 * m.D;
        for (int i = first; i < last; ++i) {
            point(i, x);
            uint64_t key;
            const bool inCell = latticeCell(smp.lattice, x, m.D, &key, box);
            const int *ids = nullptr;
            const float *coef = nullptr;
            const int count = inCell ? cellCandidates(m, key, box, s, &ids, &coef) : 0;
            total += addSample(m, smp, i, x, acc, s, [&](auto fits) {
                return inCell ? pointTerms(m, x, ids, coef, count, count, s, fits)
                              : filterAll(m, x, s);
            });
        }
    } else {
        for (int start = first; start < last; start += kGroupPoints) {
            const int stop = last - start > kGroupPoints ? start + kGroupPoints : last;
            const int count = loadGroup(m, start, stop, point, s);
            for (int i = start; i < stop; ++i) {
                const float *x = s->x + static_cast<std::size_t>(i - start) * m.D;
                total += addSample(m, smp, i, x, acc, s, [&](auto fits) {
                    return pointTerms(m, x, s->group, s->coef, m.K, count, s, fits);
                });
            }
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
    const auto point = [&](int p, float *x) {
        const uint16_t *u = g.gridIdx + static_cast<std::size_t>(p) * m.D;
        for (int d = 0; d < m.D; ++d)
            x[d] = static_cast<float>(u[d]) * g.step[d] + g.origin[d];
    };
    for (int start = first; start < last; start += kGroupPoints) {
        const int stop = last - start > kGroupPoints ? start + kGroupPoints : last;
        const int count = loadGroup(m, start, stop, point, s);
        for (int p = start; p < stop; ++p) {
            const float *x = s->x + static_cast<std::size_t>(p - start) * m.D;
            float F = 0.0f;
            bool known = false; // F is the density of the selected terms
            const Terms c = pointTerms(m, x, s->group, s->coef, m.K, count, s,
                                       [&](const Terms &t) {
                F = objective_internal::gridDensity(t, m.invGamma);
                const float invZ = 1.0f / t.Z;
                known = std::isfinite(invZ) && std::isfinite(F * invZ);
                return known;
            });
            if (!known)
                F = objective_internal::gridDensity(c, m.invGamma);
            objective_internal::addGridTerms(c, F, s->cand, s->exps, x, m.D, m.K, acc, act);
            total += F;
        }
    }
    slot[0] = total;
}

// Both loops in one region; adds the likelihood gradient into gradLik, the
// integral gradient into gradInt and both scalars, and overwrites activity.
bool evaluate(const FloatModel &m, const SampleData &smp, const GridData &g, float V,
              double *gradLik, double *gradInt, double *activity, double *likTerm,
              double *integral) {
    using namespace objective_internal;
    const PointSlots<float> slots(smp.count, g.nGrid, m.P, m.K);
    const ChunkedLoop<float> &samples = slots.samples, &grid = slots.grid;
    const double work = (static_cast<double>(smp.count) + g.nGrid) * m.K * (m.D + 1);
    const bool ok = slots.allocated() &&
                    runChunked<FloatScratch>(
                        kRegionFloatObjective, work, grid, samples,
                        [&](FloatScratch *s) { return allocFloatScratch(s, m); }, freeFloatScratch,
                        [&](int first, int last, float *slot, FloatScratch *s) {
                            gridChunk(m, g, first, last, slot, s);
                        },
                        [&](int first, int last, float *slot, FloatScratch *s) {
                            sampleChunk(m, smp, first, last, slot, s);
                        },
                        slots.samplesFirst());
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
    double *planes = static_cast<double *>(
        objective_internal::zeroedBlock(static_cast<std::size_t>(D + 1) * K, sizeof(double)));
    bool ok = Ahat && Bhat && planes;
    if (ok) {
        const double g = static_cast<double>(gamma);
        bool finite = true;
        for (int k = 0; k < K; ++k) {
            for (int d = 0; d < D; ++d) {
                Ahat[k * D + d] = static_cast<float>(A[k * D + d] * g);
                planes[static_cast<std::size_t>(d) * K + k] = Ahat[k * D + d];
                finite = finite && std::isfinite(Ahat[k * D + d]);
            }
            Bhat[k] = static_cast<float>(B[k] * g);
            planes[static_cast<std::size_t>(D) * K + k] = Bhat[k];
            finite = finite && std::isfinite(Bhat[k]);
        }
        const FloatModel m = {Ahat, Bhat, finite ? planes : nullptr, 1.0f / gamma, D, K, (D + 1) * K};
        ok = evaluate(m, {X, w, stride, nSamples, sampleLattice(origin, step, D, nSamples, nGrid)},
                      {origin, step, gridIdx, nGrid}, V, gradLik,
                      gradInt, activity, likTerm, integral);
    }
    std::free(Ahat);
    std::free(Bhat);
    std::free(planes);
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
