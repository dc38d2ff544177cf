// The pieces of one objective evaluation that every routine shares, as
// templates over the working precision (scaled values, the box filter, the
// per-box partial products, the smoothed maximum's term selection, a grid
// point's share of the integral), so that the double, float and
// approximate objectives differ only in precision and in the filter's reach.

#ifndef QUIMBREL_OBJECTIVE_KERNEL_H
#define QUIMBREL_OBJECTIVE_KERNEL_H

#include "objective.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace objective_internal {

// Scaled hyperplanes, component-major: component d of hyperplane k at
// Ahat[d*K + k]; offsets Bhat[k].
template <typename Real> struct ScaledPlanes {
    const Real *Ahat, *Bhat;
    int D, K;
};

// Scaled value of hyperplane k at the point whose coordinate d is
// x[d * stride]: Ahat(k,0)*x_0 + Bhat(k), then + Ahat(k,d)*x_d in increasing
// d, each a product followed by a sum in Real.
template <typename Real>
Real planeValue(const ScaledPlanes<Real> &h, int k, const Real *x, std::size_t stride) {
    if (h.D == 0)
        return h.Bhat[k];
    Real v = h.Ahat[k] * x[0] + h.Bhat[k];
    for (int d = 1; d < h.D; ++d)
        v += h.Ahat[k + static_cast<std::size_t>(d) * h.K] * x[d * stride];
    return v;
}

template <typename Real> struct Leader {
    Real value;
    int slot;
};

// Largest value and its first slot: only a strictly greater value replaces
// the running maximum (which starts at the most negative finite value), so
// on ties the lowest slot leads.
template <typename Real> Leader<Real> leadingValue(const Real *values, int count) {
    Leader<Real> top = {std::numeric_limits<Real>::lowest(), 0};
    for (int c = 0; c < count; ++c)
        if (values[c] > top.value)
            top = {values[c], c};
    return top;
}

// Box filter: fills cand with the hyperplanes (ascending) that can come
// within `reach` of the maximum somewhere in the box (geometry rows at
// `geom`: base corner c, extent L, direction s) and returns their number.
// Adding the positive parts of (Ahat(k,d) - Ahat(l,d)) s_d L_d to the value
// at c bounds s_k - s_l + h over the box (l leads at c with value h), so a
// dropped hyperplane stays `reach` below the maximum everywhere in the box,
// and the one leading anywhere in it is kept. Single-point boxes keep c.
template <typename Real>
int boxCandidates(const ScaledPlanes<Real> &h, const Real *geom, bool manyPoints, Real reach,
                  Real *values, int *cand) {
    const Real *extent = geom + h.D, *direction = geom + 2 * h.D;
    for (int k = 0; k < h.K; ++k)
        values[k] = planeValue(h, k, geom, 1);
    const Leader<Real> top = leadingValue(values, h.K);
    if (manyPoints)
        for (int d = 0; d < h.D; ++d) {
            const Real sign = static_cast<Real>(static_cast<int>(direction[d]));
            const Real *Ad = h.Ahat + static_cast<std::size_t>(d) * h.K;
            for (int k = 0; k < h.K; ++k) {
                const Real o = (Ad[k] - Ad[top.slot]) * sign;
                if (o > Real(0))
                    values[k] = o * extent[d] + values[k];
            }
        }
    const Real threshold = top.value - reach;
    int count = 0;
    for (int k = 0; k < h.K; ++k)
        if (values[k] > threshold)
            cand[count++] = k;
    return count;
}

// Partial-product table of one box: for every dimension d and every fine
// index u that the box's grid points first .. last - 1 take along d, with
// x = u * step_d + origin_d, the entry (d*N + u mod N)*K + c holds
// Ahat(k_c,d) * x, plus Bhat(k_c) when d = 0, for each candidate slot c.
// Within one box the fine indices along d lie in one run of at most N values,
// so the slots u mod N never collide.
template <typename Real>
void fillBoxTable(const ScaledPlanes<Real> &h, const Real *origin, const Real *step,
                  const uint16_t *gridIdx, int first, int last, int N, const int *cand, int nCand,
                  Real *table) {
    for (int d = 0; d < h.D; ++d) {
        unsigned lo = gridIdx[static_cast<std::size_t>(first) * h.D + d], hi = lo;
        for (int p = first + 1; p < last; ++p) {
            const unsigned u = gridIdx[static_cast<std::size_t>(p) * h.D + d];
            lo = u < lo ? u : lo;
            hi = u > hi ? u : hi;
        }
        const Real *Ad = h.Ahat + static_cast<std::size_t>(d) * h.K;
        for (unsigned u = lo; u <= hi; ++u) {
            const Real x = static_cast<Real>(u) * step[d] + origin[d];
            Real *row = table + (static_cast<std::size_t>(d) * N + u % N) * h.K;
            for (int c = 0; c < nCand; ++c) {
                const int k = cand[c];
                row[c] = d == 0 ? Ad[k] * x + h.Bhat[k] : Ad[k] * x;
            }
        }
    }
}

// The candidates' scaled values at the grid point with fine indices u, from
// the box's table: the entries of d = 0, 1, ..., D - 1 added in this order.
template <typename Real>
void tableValues(const ScaledPlanes<Real> &h, const Real *table, int N, const uint16_t *u,
                 const int *cand, int nCand, Real *values) {
    if (h.D == 0) {
        for (int c = 0; c < nCand; ++c)
            values[c] = h.Bhat[cand[c]];
        return;
    }
    const Real *row0 = table + static_cast<std::size_t>(u[0] % N) * h.K;
    for (int c = 0; c < nCand; ++c)
        values[c] = row0[c];
    for (int d = 1; d < h.D; ++d) {
        const Real *row = table + (static_cast<std::size_t>(d) * N + u[d] % N) * h.K;
        for (int c = 0; c < nCand; ++c)
            values[c] += row[c];
    }
}

// Exponentials and powers: the single-precision routines take them in double
// and round the result to float, the double routines take them directly.
inline double expOf(double a) {
    return std::exp(a);
}
// At or below kFloatExpZero the double exponential, e^-104 < 2^-150 (half
// the smallest float denormal), rounds to +0 as a float: it is not taken,
// which spares the slow underflow path of exp for terms that passed the
// running maximum early and lie far below the final one.
constexpr float kFloatExpZero = -104.0f;
inline float expOf(float a) {
    return a <= kFloatExpZero ? 0.0f : static_cast<float>(std::exp(static_cast<double>(a)));
}
// pow(1, p) is exactly 1 and log(1) exactly +0 (IEEE 754, C99 F.9): a sum
// Z of exactly 1, the common case at a sharp gamma where the leading term
// absorbs the others, skips the call and gives the same value.
inline double powOf(double z, double p) {
    return z == 1.0 ? 1.0 : std::pow(z, p);
}
inline float powOf(float z, float p) {
    return z == 1.0f ? 1.0f
                     : static_cast<float>(std::pow(static_cast<double>(z), static_cast<double>(p)));
}
template <typename Real> Real logOf(Real z) {
    return z == Real(1) ? Real(0) : std::log(z);
}

// The kept terms of the smoothed maximum at one point: kept[0 .. count) the
// hyperplanes, exps[0 .. count) their e_k = exp(v_k - M), in slot order; Z
// their sum, added in the same order.
template <typename Real> struct Terms {
    int count;
    Real M, Z;
};

// The hyperplane of slot c: ids[c], or c itself when ids is null.
inline int slotPlane(const int *ids, int c) {
    return ids ? ids[c] : c;
}

// Term selection after the maximum: M = the largest of values[0 .. count),
// and slot c is kept when values[c] - M > -kCutoff (strict). Values are
// compared against M before any exponential is taken.
template <typename Real>
Terms<Real> keepAfterMaximum(const Real *values, const int *ids, int count, int *kept, Real *exps) {
    const Real M = leadingValue(values, count).value;
    Terms<Real> t = {0, M, Real(0)};
    for (int c = 0; c < count; ++c)
        if (values[c] - M > -static_cast<Real>(kCutoff)) {
            exps[t.count] = expOf(static_cast<Real>(values[c] - M));
            t.Z += exps[t.count];
            kept[t.count++] = slotPlane(ids, c);
        }
    return t;
}

// How the running-maximum filter writes its test.
enum class RunningTest {
    BelowMaximum,  // v > R - cutoff
    DifferenceTest // v - R > -cutoff
};

// Term selection by a running maximum R (starting at the most negative
// finite value): in slot order, slot c is kept when its value passes the
// test against the largest value kept so far, and R = max(v, R). A slot that
// passed against an earlier, smaller maximum stays; its exponential is then
// below exp(-kCutoff) relative to the leading term. M = R at the end. The
// kept values are compacted to the front of values.
template <RunningTest test, typename Real>
Terms<Real> keepRunningMaximum(Real *values, const int *ids, int count, int *kept, Real *exps) {
    const Real cut = static_cast<Real>(kCutoff);
    Real R = std::numeric_limits<Real>::lowest();
    int n = 0;
    for (int c = 0; c < count; ++c) {
        const Real v = values[c];
        const bool pass = test == RunningTest::BelowMaximum ? v > R - cut : v - R > -cut;
        if (pass) {
            values[n] = v;
            kept[n++] = slotPlane(ids, c);
            R = v > R ? v : R;
        }
    }
    Terms<Real> t = {n, R, Real(0)};
    for (int c = 0; c < n; ++c) {
        exps[c] = expOf(static_cast<Real>(values[c] - R));
        t.Z += exps[c];
    }
    return t;
}

// A grid point's density F = exp(-M/gamma) * Z^(-1/gamma).
template <typename Real> Real gridDensity(const Terms<Real> &t, Real invGamma) {
    return expOf(static_cast<Real>(-t.M * invGamma)) * powOf(t.Z, -invGamma);
}

// A grid point's share of the integral gradient and of the activity, for
// its density F: adds, for each kept term with share pi = e_k / Z, pi to
// act[k] and J = e_k * (F / Z) times x_d to acc[d*K + k] and J to
// acc[D*K + k].
template <typename Real>
void addGridTerms(const Terms<Real> &t, Real F, const int *kept, const Real *exps, const Real *x,
                  int D, int K, Real *acc, Real *act) {
    const Real invZ = Real(1) / t.Z;
    for (int j = 0; j < t.count; ++j) {
        const int k = kept[j];
        const Real e = exps[j];
        act[k] += e * invZ;
        const Real J = e * (F * invZ);
        for (int d = 0; d < D; ++d)
            acc[d * K + k] += J * x[d];
        acc[D * K + k] += J;
    }
}

// Both of the above: returns the density and adds the point's terms.
template <typename Real>
Real addGridPoint(const Terms<Real> &t, const int *kept, const Real *exps, const Real *x,
                  Real invGamma, int D, int K, Real *acc, Real *act) {
    const Real F = gridDensity(t, invGamma);
    addGridTerms(t, F, kept, exps, x, D, K, acc, act);
    return F;
}

// A sample's likelihood term (w * (M + ln Z)) / gamma, formed as
// (w * (M + ln Z)) * (1/gamma).
template <typename Real> Real sampleTerm(const Terms<Real> &t, Real w, Real invGamma) {
    return (w * (t.M + logOf(t.Z))) * invGamma;
}

} // namespace objective_internal

#endif
