// Active hyperplane lists: for every sample and every grid point, the
// hyperplanes whose scaled value comes within 250 of the largest one there.
// Built in single precision in two parallel passes (the samples, then the
// grid points box by box) and concatenated into one list in point order.
#include "objective.h"
#include "host.h"

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using objective_internal::teamAllocated;
using objective_internal::zeroedBlock;

// A hyperplane is active at a point when its scaled value minus the largest
// one there exceeds this (strictly). The margin is ten times the objective's
// cut-off, so that lists built at one parameter vector still hold the
// hyperplanes that matter after the optimizer has moved on.
constexpr float kReach = -250.0f;

// Private lists start with kEntriesPerPoint entries for every point of the
// thread's share of the loop (at least kMinStart) and double whenever a point
// might not fit. The start thus follows the work: a thread reserves about
// twice what its lists hold (plus one point's worth) instead of a fixed large
// block per thread and pass, and longer lists cost a few doublings.
constexpr std::size_t kEntriesPerPoint = 8;
constexpr std::size_t kMinStart = 4096;

int teamSize() {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

float *floatBuffer(std::size_t count) {
    return static_cast<float *>(zeroedBlock(count, sizeof(float)));
}

int *intBuffer(std::size_t count) {
    return static_cast<int *>(zeroedBlock(count, sizeof(int)));
}

// List storage is not cleared: every entry is written before it is read,
// and capacity that is never reached need not be touched at all.
int *listBuffer(std::size_t count) {
    return static_cast<int *>(std::malloc((count > 0 ? count : 1) * sizeof(int)));
}

void markFailed(int *flag) {
#pragma omp atomic write
    *flag = 1;
}

// Hyperplanes scaled by gamma and rounded to float once per call; the normal
// component d of hyperplane k at k + d*K.
struct ScaledPlanes {
    const float *Ahat, *Bhat;
    int D, K;
};

// Scaled value of hyperplane k at the point whose coordinate d is
// x[d * stride]: Ahat(k,0)*x_0 + Bhat(k), then Ahat(k,d)*x_d + v in
// increasing d, each a float product followed by a float sum.
float scaledValue(const ScaledPlanes &h, int k, const float *x, std::size_t stride) {
    float v = h.Ahat[k] * x[0] + h.Bhat[k];
    for (int d = 1; d < h.D; ++d)
        v = h.Ahat[k + static_cast<std::size_t>(d) * h.K] * x[d * stride] + v;
    return v;
}

struct Leader {
    float value;
    int slot;
};

// Largest value and its first slot: only a strictly greater value replaces
// the running maximum, so on ties the lowest slot leads.
Leader leadingValue(const float *values, int count) {
    Leader top = {-FLT_MAX, 0};
    for (int c = 0; c < count; ++c)
        if (values[c] > top.value)
            top = {values[c], c};
    return top;
}

// A thread's private part of the active list.
struct GrowingList {
    int *data;
    std::size_t length, capacity;
};

GrowingList startList(int points, int threads) {
    const std::size_t share = (static_cast<std::size_t>(points) + threads - 1) / threads;
    const std::size_t capacity =
        share * kEntriesPerPoint > kMinStart ? share * kEntriesPerPoint : kMinStart;
    return {listBuffer(capacity), 0, capacity};
}

// Doubles the capacity until `extra` more entries fit (one doubling is not
// always enough: a point may hold more entries than the whole start).
bool makeRoom(GrowingList *list, std::size_t extra) {
    std::size_t capacity = list->capacity;
    while (capacity < list->length + extra)
        capacity *= 2;
    if (capacity == list->capacity)
        return true;
    int *grown = static_cast<int *>(std::realloc(list->data, capacity * sizeof(int)));
    if (!grown)
        return false;
    list->data = grown;
    list->capacity = capacity;
    return true;
}

// Appends, in slot order, the hyperplane of every slot whose value minus
// `top` exceeds the reach (the difference taken in float), and returns how
// many were appended. hyperplanes == nullptr means slot c is hyperplane c.
int appendWithinReach(GrowingList *list, const float *values, const int *hyperplanes, int count,
                      float top) {
    int appended = 0;
    for (int c = 0; c < count; ++c)
        if (values[c] - top > kReach) {
            list->data[list->length++] = hyperplanes ? hyperplanes[c] : c;
            ++appended;
        }
    return appended;
}

// The caller's output arrays and the shared list being assembled.
struct SharedList {
    int *data;          // the active list
    int *capacity;      // the caller's total holder, the capacity until the end
    std::size_t total;  // entries of all private lists merged so far
    std::size_t copied; // entries copied into data so far
    int entriesCopied;  // grid entries copied so far
    int failed;         // set once any allocation in the call has failed
    int *counts, *lead, *entryRows;
    int n;
};

// Grid entries recorded by one thread in pass 2.
struct PrivateEntries {
    int *rows, *leads, *counts;
    int length;
};

// Runs on the single thread: makes the shared list hold the total. The total
// must also fit the int interface (the total holder and the caller's offsets).
void growShared(SharedList *sh) {
    if (sh->failed)
        return;
    if (sh->total > static_cast<std::size_t>(INT_MAX)) {
        sh->failed = 1;
        return;
    }
    if (static_cast<std::size_t>(*sh->capacity) >= sh->total)
        return;
    int *grown = static_cast<int *>(std::realloc(sh->data, sh->total * sizeof(int)));
    if (!grown) {
        sh->failed = 1;
        return;
    }
    sh->data = grown;
    *sh->capacity = static_cast<int>(sh->total);
}

// Every thread of the team calls this after its share of a pass. The private
// lengths are summed, one thread grows the shared list, and then iteration t
// of the ordered loop, which runs on thread t, copies thread t's list (and
// grid entries) in thread order. A failure anywhere skips the copies on every
// thread alike: the flag is read only after the single construct's barrier,
// when no thread writes it any more.
void concatenate(SharedList *sh, const GrowingList &mine, const PrivateEntries *entries) {
#pragma omp critical
    sh->total += mine.length;
#pragma omp barrier
#pragma omp single
    growShared(sh);
    int failed;
#pragma omp atomic read
    failed = sh->failed;
    if (failed)
        return;
    const int threads = teamSize();
#pragma omp for ordered schedule(static, 1)
    for (int t = 0; t < threads; ++t) {
#pragma omp ordered
        {
            if (mine.length > 0)
                std::memcpy(sh->data + sh->copied, mine.data, mine.length * sizeof(int));
            sh->copied += mine.length;
            if (entries && entries->length > 0) {
                const std::size_t bytes = entries->length * sizeof(int);
                const int at = sh->entriesCopied;
                std::memcpy(sh->entryRows + at, entries->rows, bytes);
                std::memcpy(sh->lead + sh->n + at, entries->leads, bytes);
                std::memcpy(sh->counts + sh->n + at, entries->counts, bytes);
                sh->entriesCopied += entries->length;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Pass 1: samples. The static schedule gives thread t the t-th contiguous
// block of samples, so the copies in thread order keep sample order.

void samplePass(const ScaledPlanes &h, const float *X, int n, SharedList *sh) {
#pragma omp parallel
    {
        GrowingList mine = startList(n, teamSize());
        float *values = floatBuffer(h.K);
        if (teamAllocated(mine.data && values, &sh->failed)) {
            bool ok = true;
#pragma omp for schedule(static)
            for (int i = 0; i < n; ++i) {
                if (!ok)
                    continue;
                for (int k = 0; k < h.K; ++k)
                    values[k] = scaledValue(h, k, X + i, n);
                const Leader top = leadingValue(values, h.K);
                if (!(ok = makeRoom(&mine, h.K))) {
                    markFailed(&sh->failed);
                    continue;
                }
                sh->counts[i] = appendWithinReach(&mine, values, nullptr, h.K, top.value);
                sh->lead[i] = top.slot;
            }
            concatenate(sh, mine, nullptr);
        }
        std::free(mine.data);
        std::free(values);
    }
}

// ---------------------------------------------------------------------------
// Pass 2: grid points, box by box.

struct BoxInput {
    const float *origin, *step;
    const int16_t *gridIdx; // read as unsigned 16-bit
    const int *boxStart;
    const float *boxGeom;
    int nBoxes, nGrid, N;
};

struct BoxScratch {
    float *values; // K values
    int *cand;     // K candidate hyperplanes
    float *table;  // K * D * N per-dimension terms
    GrowingList list;
    PrivateEntries entries; // nGrid each
};

bool allocBoxScratch(BoxScratch *s, const ScaledPlanes &h, const BoxInput &g) {
    const std::size_t K = h.K;
    s->values = floatBuffer(K);
    s->cand = intBuffer(K);
    s->table = floatBuffer(K * h.D * g.N);
    s->list = startList(g.nGrid, teamSize());
    s->entries = {intBuffer(g.nGrid), intBuffer(g.nGrid), intBuffer(g.nGrid), 0};
    return s->values && s->cand && s->table && s->list.data && s->entries.rows &&
           s->entries.leads && s->entries.counts;
}

void freeBoxScratch(BoxScratch *s) {
    std::free(s->values);
    std::free(s->cand);
    std::free(s->table);
    std::free(s->list.data);
    std::free(s->entries.rows);
    std::free(s->entries.leads);
    std::free(s->entries.counts);
}

unsigned fineIndex(const BoxInput &g, int p, int D, int d) {
    return static_cast<uint16_t>(g.gridIdx[static_cast<std::size_t>(p) * D + d]);
}

// Row of the term table for dimension u and fine index phi: K slots, one per
// candidate, at K*(N*u + phi mod N).
float *termRow(const BoxScratch *s, int K, int N, int u, unsigned phi) {
    return s->table + static_cast<std::size_t>(K) * (static_cast<unsigned>(N * u) + phi % N);
}

// Fills s->cand with the hyperplanes that can come within reach somewhere in
// the span of box j and returns their number. v_k starts as the value at the
// base corner c; adding the positive parts of (Ahat(k,d) - Ahat(e,d)) * s_d
// times the extent L_d makes v_k - m an upper bound of the value of k minus
// that of e over the span (e leads at c with value m). A hyperplane with
// v_k <= m - 250 therefore stays at least 250 below e, and so below the
// maximum, at every grid point of the box; e itself always remains.
int boxCandidates(const ScaledPlanes &h, const BoxInput &g, int j, BoxScratch *s) {
    const float *corner = g.boxGeom + static_cast<std::size_t>(3) * j * h.D;
    const float *extent = corner + h.D;
    const float *direction = corner + 2 * h.D;
    float *v = s->values;
    for (int k = 0; k < h.K; ++k)
        v[k] = scaledValue(h, k, corner, 1);
    const Leader top = leadingValue(v, h.K);
    const int e = top.slot;
    if (g.boxStart[j + 1] - g.boxStart[j] > 1)
        for (int d = 0; d < h.D; ++d) {
            const float sign = static_cast<float>(static_cast<int>(direction[d]));
            const float *Ad = h.Ahat + static_cast<std::size_t>(d) * h.K;
            for (int k = 0; k < h.K; ++k) {
                const float o = (Ad[k] - Ad[e]) * sign;
                v[k] = (o > 0.0f ? 1.0f : 0.0f) * (o * extent[d]) + v[k];
            }
        }
    const float threshold = top.value + kReach;
    int r = 0;
    for (int k = 0; k < h.K; ++k)
        if (v[k] > threshold)
            s->cand[r++] = k;
    return r;
}

// Stores Ahat(c_I,u) * y (+ Bhat(c_I) for u = 0) at K*(N*u + phi mod N) + I
// for every fine index phi that the box's grid points take along u, with
// y = phi * step_u + origin_u. Within one box these indices lie in a single
// run of at most N values, so the slots phi mod N never collide.
void fillTermTable(const ScaledPlanes &h, const BoxInput &g, int j, int r, BoxScratch *s) {
    const int first = g.boxStart[j], last = g.boxStart[j + 1];
    for (int u = 0; u < h.D; ++u) {
        unsigned lo = fineIndex(g, first, h.D, u), hi = lo;
        for (int p = first + 1; p < last; ++p) {
            const unsigned phi = fineIndex(g, p, h.D, u);
            lo = phi < lo ? phi : lo;
            hi = phi > hi ? phi : hi;
        }
        const float *Au = h.Ahat + static_cast<std::size_t>(u) * h.K;
        for (unsigned phi = lo; phi <= hi; ++phi) {
            const float y = static_cast<float>(phi) * g.step[u] + g.origin[u];
            float *row = termRow(s, h.K, g.N, u, phi);
            for (int I = 0; I < r; ++I) {
                const int k = s->cand[I];
                row[I] = u == 0 ? Au[k] * y + h.Bhat[k] : Au[k] * y;
            }
        }
    }
}

// Records one grid entry per grid point of box j, in increasing grid-point
// order, over the box's r candidates.
bool boxGridEntries(const ScaledPlanes &h, const BoxInput &g, int j, int r, BoxScratch *s) {
    for (int p = g.boxStart[j]; p < g.boxStart[j + 1]; ++p) {
        const float *row0 = termRow(s, h.K, g.N, 0, fineIndex(g, p, h.D, 0));
        for (int I = 0; I < r; ++I)
            s->values[I] = row0[I];
        for (int u = 1; u < h.D; ++u) {
            const float *row = termRow(s, h.K, g.N, u, fineIndex(g, p, h.D, u));
            for (int I = 0; I < r; ++I)
                s->values[I] += row[I];
        }
        const Leader top = leadingValue(s->values, r);
        if (!makeRoom(&s->list, r))
            return false;
        PrivateEntries &e = s->entries;
        e.rows[e.length] = p;
        e.leads[e.length] = r > 0 ? s->cand[top.slot] : 0;
        e.counts[e.length] = appendWithinReach(&s->list, s->values, s->cand, r, top.value);
        ++e.length;
    }
    return true;
}

// Boxes are handed out one at a time in increasing order, so each thread
// records its boxes in increasing box number.
void gridPass(const ScaledPlanes &h, const BoxInput &g, SharedList *sh) {
#pragma omp parallel
    {
        BoxScratch s;
        if (teamAllocated(allocBoxScratch(&s, h, g), &sh->failed)) {
            bool ok = true;
#pragma omp for schedule(monotonic : dynamic, 1) nowait
            for (int j = 0; j < g.nBoxes; ++j) {
                if (!ok)
                    continue;
                const int r = boxCandidates(h, g, j, &s);
                fillTermTable(h, g, j, r, &s);
                if (!(ok = boxGridEntries(h, g, j, r, &s)))
                    markFailed(&sh->failed);
            }
            concatenate(sh, s.list, &s.entries);
        }
        freeBoxScratch(&s);
    }
}

} // namespace

extern "C" void preCondGradFloatC(int **activeList, int **totalHolder, int *counts, int *lead,
                                  int *entryRows, const float *X, const float *origin,
                                  const int16_t *gridIdx, const int *boxStart, const float *boxGeom,
                                  int nBoxes, const double *A, const double *B, float gamma,
                                  float /*V*/, const float *step, int n, int nGrid, int D, int K,
                                  int N) {
    std::free(*totalHolder);
    std::free(*activeList);
    *totalHolder = nullptr;
    *activeList = nullptr;

    // Every list holds at least its point's leading hyperplane, so n + nGrid
    // entries are needed in any case; the list is grown to the exact total
    // after each pass.
    const std::size_t start = static_cast<std::size_t>(n) + nGrid;
    SharedList sh = {listBuffer(start), intBuffer(1), 0, 0, 0, 0, counts, lead, entryRows, n};
    float *Ahat = floatBuffer(static_cast<std::size_t>(D) * K);
    float *Bhat = floatBuffer(K);
    sh.failed = !sh.data || !sh.capacity || !Ahat || !Bhat || start > INT_MAX;
    if (!sh.failed) {
        *sh.capacity = static_cast<int>(start > 0 ? start : 1);
        const double g = static_cast<double>(gamma);
        for (std::size_t j = 0; j < static_cast<std::size_t>(D) * K; ++j)
            Ahat[j] = static_cast<float>(A[j] * g);
        for (int k = 0; k < K; ++k)
            Bhat[k] = static_cast<float>(B[k] * g);
        const ScaledPlanes h = {Ahat, Bhat, D, K};
        samplePass(h, X, n, &sh);
        if (!sh.failed)
            gridPass(h, {origin, step, gridIdx, boxStart, boxGeom, nBoxes, nGrid, N}, &sh);
    }
    std::free(Ahat);
    std::free(Bhat);
    if (sh.failed) {
        std::free(sh.data);
        std::free(sh.capacity);
        hostAllocFailed("preCondGradFloatC");
    }
    *sh.capacity = static_cast<int>(sh.total);
    *activeList = sh.data;
    *totalHolder = sh.capacity;
}

extern "C" void callPreConditioner(int **activeList, int **totalHolder, int *counts, int *lead,
                                   int *entryRows, const float *X, const float *origin,
                                   const int16_t *gridIdx, const int *boxStart,
                                   const float *boxGeom, int nBoxes, const double *A,
                                   const void * /*ignored*/, const double *B, float gamma, float V,
                                   const float *step, int n, int nGrid, int D, int K, int N) {
    preCondGradFloatC(activeList, totalHolder, counts, lead, entryRows, X, origin, gridIdx,
                      boxStart, boxGeom, nBoxes, A, B, gamma, V, step, n, nGrid, D, K, N);
}

extern "C" void preCondGradAVXC(void) {}
