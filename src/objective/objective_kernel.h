// The pieces of one objective evaluation that every routine shares, as
// templates over the working precision: the scaled value of a hyperplane at
// a point, the leading value, the box filter that drops the hyperplanes a
// box cannot bring within reach, and the per-box table of partial products
// from which the candidates' values at the box's grid points are summed.
// The exact objective runs them in double with the cut-off as reach, the
// active lists in float with the wider reach of the lists.
#ifndef QUIMBREL_OBJECTIVE_KERNEL_H
#define QUIMBREL_OBJECTIVE_KERNEL_H

#include "objective.h"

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

// Box filter. Fills cand with the hyperplanes (ascending) that can come
// within `reach` of the largest scaled value somewhere in the box whose
// geometry rows start at `geom` (base corner c, extent L, direction s, D
// values each) and returns their number. values[k] starts as the value at c;
// adding the positive parts of (Ahat(k,d) - Ahat(l,d)) * s_d times L_d makes
// it an upper bound of s_k(x) - s_l(x) + h over the box, l being the
// hyperplane that leads at c with value h. A hyperplane with
// values[k] <= h - reach thus stays `reach` or more below l, and so below the
// maximum, at every point of the box, and is dropped; the hyperplane that
// leads at any point of the box always stays (its bound is at least h). A box
// with a single grid point (manyPoints false) keeps the corner values.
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

} // namespace objective_internal

#endif
