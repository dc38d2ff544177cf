#include "optimizer.h"
#include "host.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Multiply-adds per entry that the policy is told of: each loop reads two
// or three vectors and writes one, bound by memory more than arithmetic.
constexpr double kWorkPerEntry = 4.0;

// Every sum over the P entries is formed in fixed pieces of kPiece entries,
// each summed in increasing i, and the pieces' sums are added in piece order
// on the calling thread. The pieces do not depend on the team size (nor on
// whether a team runs at all), so the direction is the same bit for bit with
// every thread count.
constexpr int kPiece = 2048;

int pieceCount(int P) {
    return P > 0 ? (P + kPiece - 1) / kPiece : 0;
}

// Sum of part[0 .. count) in index order, `stride` doubles apart.
double sumInOrder(const double *part, int count, int stride) {
    double total = 0.0;
    for (int c = 0; c < count; ++c)
        total += part[static_cast<std::size_t>(c) * stride];
    return total;
}

struct StepSums {
    double gOldSq; // |gOld|^2
    double us;     // u . s
    double ss;     // s . s
};

// Stores the raw gradient change u = gNew - gOld and the step s = t * d, and
// returns |gOld|^2, u . s and s . s, summed piece by piece into part (three
// doubles per piece).
StepSums storeStep(const double *gNew, const double *gOld, const double *d, double t, double *u,
                   double *s, int P, double *part) {
    const int pieces = pieceCount(P);
    const HostTeam team(kRegionDirection, kWorkPerEntry * P);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int c = 0; c < pieces; ++c) {
        double gOldSq = 0.0, us = 0.0, ss = 0.0;
        const int last = (c + 1) * kPiece < P ? (c + 1) * kPiece : P;
        for (int i = c * kPiece; i < last; ++i) {
            const double ui = gNew[i] - gOld[i];
            const double si = d[i] * t;
            u[i] = ui;
            s[i] = si;
            gOldSq += gOld[i] * gOld[i];
            us += ui * si;
            ss += si * si;
        }
        part[3 * c] = gOldSq;
        part[3 * c + 1] = us;
        part[3 * c + 2] = ss;
    }
    return {sumInOrder(part, pieces, 3), sumInOrder(part + 1, pieces, 3),
            sumInOrder(part + 2, pieces, 3)};
}

// The multiple of the step added to the gradient change. The square root is
// taken in single precision; its rounding changes the size of the shift, never
// the sign of s . y. Adding r = -(u . s)/(s . s) when it is positive lifts a negative
// curvature u . s to zero (in exact arithmetic) before nu * |s|^2 is added, so s . y stays
// positive even where the objective is not convex. A NaN r fails r > 0.
double curvatureShift(const StepSums &sums) {
    const double nu = static_cast<double>(std::sqrt(static_cast<float>(sums.gOldSq)));
    const double r = -sums.us / sums.ss;
    return r > 0.0 ? nu + r : nu;
}

struct PairSums {
    double yy; // y . y
    double sy; // s . y
};

// Stores y = s * sigma + u and returns y . y and s . y, summed like storeStep
// (two doubles per piece).
PairSums storeGradientChange(const double *s, const double *u, double sigma, double *y, int P,
                             double *part) {
    const int pieces = pieceCount(P);
    const HostTeam team(kRegionDirection, kWorkPerEntry * P);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int c = 0; c < pieces; ++c) {
        double yy = 0.0, sy = 0.0;
        const int last = (c + 1) * kPiece < P ? (c + 1) * kPiece : P;
        for (int i = c * kPiece; i < last; ++i) {
            const double yi = s[i] * sigma + u[i];
            y[i] = yi;
            yy += yi * yi;
            sy += s[i] * yi;
        }
        part[2 * c] = yy;
        part[2 * c + 1] = sy;
    }
    return {sumInOrder(part, pieces, 2), sumInOrder(part + 1, pieces, 2)};
}

// a . b, summed like storeStep (one double per piece).
double parallelDot(const double *a, const double *b, int P, double *part) {
    const int pieces = pieceCount(P);
    const HostTeam team(kRegionDirection, kWorkPerEntry * P);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team.threads) if (team.threads > 1)
    for (int c = 0; c < pieces; ++c) {
        double sum = 0.0;
        const int last = (c + 1) * kPiece < P ? (c + 1) * kPiece : P;
        for (int i = c * kPiece; i < last; ++i)
            sum += a[i] * b[i];
        part[c] = sum;
    }
    return sumInOrder(part, pieces, 1);
}

// q[i] = q[i] + v[i] * f. Negating f is exact, so q - alpha * Y is the same
// value as q + Y * (-alpha).
void parallelAddScaled(double *q, const double *v, double f, int P) {
    const HostTeam team(kRegionDirection, kWorkPerEntry * P);
#pragma omp parallel for schedule(dynamic, kPiece) num_threads(team.threads) if (team.threads > 1)
    for (int i = 0; i < P; ++i)
        q[i] = q[i] + v[i] * f;
}

// Slots of the recursion, newest first: cur, cur - 1, ..., wrapping below 0
// to the top of the history. With 0 <= cur < m and mUsed <= m every slot is
// in range.
void fillSlotList(int *slots, int mUsed, int cur, int m) {
    for (int k = 0; k < mUsed; ++k)
        slots[k] = cur - k >= 0 ? cur - k : cur - k + m;
}

// q becomes H q by the two-loop recursion over slots[0 .. mUsed) (newest
// first) with initial scale gamma0 * I; alpha holds one double per slot.
void twoLoop(const double *S, const double *Y, const double *rho, double *q, double *alpha,
             double *part, const int *slots, int mUsed, double gamma0, int P) {
    const std::size_t len = P > 0 ? static_cast<std::size_t>(P) : 0;
    for (int k = 0; k < mUsed; ++k) {
        const std::size_t h = static_cast<std::size_t>(slots[k]);
        const double a = parallelDot(S + h * len, q, P, part);
        alpha[h] = rho[h] * a;
        parallelAddScaled(q, Y + h * len, -alpha[h], P);
    }

    for (std::size_t i = 0; i < len; ++i)
        q[i] = q[i] * gamma0;

    for (int k = mUsed - 1; k >= 0; --k) {
        const std::size_t h = static_cast<std::size_t>(slots[k]);
        const double b = parallelDot(Y + h * len, q, P, part);
        parallelAddScaled(q, S + h * len, alpha[h] - b * rho[h], P);
    }
}

// Scratch of one direction in one block: u (CNS's gradient change, when
// asked for), q, the alpha of every slot and the pieces' partial sums
// (three per piece at most); and the list of mUsed slots. Raises "Memory
// allocation failed in CNS" (after freeing both) where either is
// unavailable. The caller frees block and slots.
struct Scratch {
    double *block, *u, *q, *alpha, *part;
    int *slots;
};

Scratch directionScratch(bool withChange, int P, int m, int mUsed) {
    const std::size_t len = P > 0 ? static_cast<std::size_t>(P) : 0;
    const std::size_t nSlots = m > 0 ? static_cast<std::size_t>(m) : 0;
    const std::size_t nUsed = mUsed > 0 ? static_cast<std::size_t>(mUsed) : 0;
    const std::size_t nPart = 3 * static_cast<std::size_t>(pieceCount(P));
    const std::size_t vectors = withChange ? 2 : 1;
    Scratch s{};
    s.block = static_cast<double *>(std::malloc(sizeof(double) * (vectors * len + nSlots + nPart + 1)));
    s.slots = static_cast<int *>(std::malloc(sizeof(int) * (nUsed + 1)));
    if (s.block == nullptr || s.slots == nullptr) {
        std::free(s.block);
        std::free(s.slots);
        hostAllocFailed("CNS");
    }
    s.u = withChange ? s.block : nullptr;
    s.q = s.block + (vectors - 1) * len;
    s.alpha = s.q + len;
    s.part = s.alpha + nSlots;
    return s;
}

// d = -H g over the mUsed newest slots from `newest`, then frees scratch.
void directionInto(const Scratch &scratch, const double *S, const double *Y, const double *rho,
                   const double *g, double *d, int mUsed, int newest, int m, double gamma0,
                   int P) {
    fillSlotList(scratch.slots, mUsed, newest, m);
    std::memcpy(scratch.q, g, sizeof(double) * (P > 0 ? static_cast<std::size_t>(P) : 0));
    twoLoop(S, Y, rho, scratch.q, scratch.alpha, scratch.part, scratch.slots, mUsed, gamma0, P);
    copyVector(d, scratch.q, P, 1);
    std::free(scratch.slots);
    std::free(scratch.block);
}

} // namespace

void optimizer::lbfgsDirection(const double *S, const double *Y, const double *sy,
                               const double *rho, const double *g, double *d, int mUsed,
                               int newest, int P, int m) {
    const std::size_t len = P > 0 ? static_cast<std::size_t>(P) : 0;
    const Scratch scratch = directionScratch(false, P, m, mUsed);
    double *part = scratch.part;
    double gamma0 = 1.0;
    if (mUsed > 0 && rho[newest] > 0.0) {
        const double *y = Y + static_cast<std::size_t>(newest) * len;
        const double yy = parallelDot(y, y, P, part);
        if (yy > 0.0)
            gamma0 = sy[newest] / yy;
    }
    directionInto(scratch, S, Y, rho, g, d, mUsed, newest, m, gamma0, P);
}

extern "C" void CNS(double *S, double *Y, double *sy, double *rho, double t, const double *gNew,
                    const double *gOld, double *d, int mUsed, int cur, int P, int m) {
    const std::size_t len = P > 0 ? static_cast<std::size_t>(P) : 0;
    const Scratch scratch = directionScratch(true, P, m, mUsed);
    double *u = scratch.u, *part = scratch.part;

    double *sNew = S + static_cast<std::size_t>(cur) * len;
    double *yNew = Y + static_cast<std::size_t>(cur) * len;

    const StepSums stepSums = storeStep(gNew, gOld, d, t, u, sNew, P, part);
    const PairSums pairSums = storeGradientChange(sNew, u, curvatureShift(stepSums), yNew, P, part);

    // A zero step gives s . y = 0: rho = 1/0 would multiply the zero s . q of
    // the first loop into NaN and poison the whole direction. A pair without
    // positive curvature is therefore kept out of the recursion (rho = 0, the
    // state of a slot never written) and the initial scale falls back to 1.
    double gamma0 = 1.0;
    if (pairSums.sy > 0.0) {
        sy[cur] = pairSums.sy;
        rho[cur] = 1.0 / pairSums.sy;
        gamma0 = sy[cur] / pairSums.yy;
    } else {
        sy[cur] = 0.0;
        rho[cur] = 0.0;
    }

    directionInto(scratch, S, Y, rho, gNew, d, mUsed, cur, m, gamma0, P);
}
