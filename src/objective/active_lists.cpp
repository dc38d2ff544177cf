// Active hyperplane lists: for every sample and every grid point, the
// hyperplanes whose scaled value comes within 250 of the largest one there.
// Built in single precision in one parallel region (the samples in fixed
// chunks, the grid points in fixed chunks of boxes), each chunk into its own
// list; the lists are concatenated in chunk order, which is point order.
#include "objective.h"
#include "host.h"
#include "objective_kernel.h"

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using objective_internal::teamAllocated;
using objective_internal::zeroedBlock;

// A hyperplane is active at a point when its scaled value minus the largest
// one there exceeds this (strictly); see kActiveReach.
constexpr float kReach = -static_cast<float>(objective_internal::kActiveReach);

// A chunk's list starts with kEntriesPerPoint entries for every point of the
// chunk (at least kMinStart) and doubles whenever a point might not fit. The
// start thus follows the work: a chunk reserves about twice what its list
// holds (plus one point's worth), and longer lists cost a few doublings.
constexpr std::size_t kEntriesPerPoint = 8;
constexpr std::size_t kMinStart = 1024;

// Samples per chunk, at least; grid points go in chunks of whole boxes.
constexpr int kSamplesPerChunk = 256;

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

// Hyperplanes scaled by gamma and rounded to float once per call; the normal
// component d of hyperplane k at k + d*K.
using ScaledPlanes = objective_internal::ScaledPlanes<float>;
using Leader = objective_internal::Leader<float>;
using objective_internal::leadingValue;

float scaledValue(const ScaledPlanes &h, int k, const float *x, std::size_t stride) {
    return objective_internal::planeValue(h, k, x, stride);
}

// One chunk's part of the active list.
struct GrowingList {
    int *data;
    std::size_t length, capacity;
};

GrowingList startList(int points) {
    const std::size_t wanted = static_cast<std::size_t>(points) * kEntriesPerPoint;
    const std::size_t capacity = wanted > kMinStart ? wanted : kMinStart;
    int *data = listBuffer(capacity);
    return {data, 0, data ? capacity : 0};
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

// The caller's output arrays.
struct Outputs {
    int *counts, *lead, *entryRows;
    int n;
};

// ---------------------------------------------------------------------------
// Samples

// Samples first .. last - 1, in order, into the chunk's list.
bool sampleChunk(const ScaledPlanes &h, const float *X, int n, int first, int last, float *values,
                 GrowingList *list, const Outputs &out) {
    for (int i = first; i < last; ++i) {
        for (int k = 0; k < h.K; ++k)
            values[k] = scaledValue(h, k, X + i, n);
        const Leader top = leadingValue(values, h.K);
        if (!makeRoom(list, h.K))
            return false;
        out.counts[i] = appendWithinReach(list, values, nullptr, h.K, top.value);
        out.lead[i] = top.slot;
    }
    return true;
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

// A thread's buffers.
struct BoxScratch {
    float *values; // K values
    int *cand;     // K candidate hyperplanes
    float *table;  // K * D * N per-dimension terms
};

bool allocBoxScratch(BoxScratch *s, const ScaledPlanes &h, const BoxInput &g) {
    const std::size_t K = h.K;
    s->values = floatBuffer(K);
    s->cand = intBuffer(K);
    s->table = floatBuffer(K * h.D * g.N);
    return s->values && s->cand && s->table;
}

void freeBoxScratch(BoxScratch *s) {
    std::free(s->values);
    std::free(s->cand);
    std::free(s->table);
}

const uint16_t *fineIndices(const BoxInput &g, int p, int D) {
    // The index array is read as unsigned 16-bit: same bits, other type.
    return reinterpret_cast<const uint16_t *>(g.gridIdx) + static_cast<std::size_t>(p) * D;
}

// The hyperplanes that can come within reach somewhere in the span of box
// j's grid points, into s->cand; returns their number.
int boxCandidates(const ScaledPlanes &h, const BoxInput &g, int j, BoxScratch *s) {
    return objective_internal::boxCandidates(h, g.boxGeom + static_cast<std::size_t>(3) * j * h.D,
                                             g.boxStart[j + 1] - g.boxStart[j] > 1, -kReach,
                                             s->values, s->cand);
}

// Records the grid entry of every grid point of box j, in increasing
// grid-point order, over the box's r candidates. Boxes own consecutive runs
// of grid points in box order, so grid entry p describes grid point p.
bool boxGridEntries(const ScaledPlanes &h, const BoxInput &g, int j, int r, BoxScratch *s,
                    GrowingList *list, const Outputs &out) {
    for (int p = g.boxStart[j]; p < g.boxStart[j + 1]; ++p) {
        objective_internal::tableValues(h, s->table, g.N, fineIndices(g, p, h.D), s->cand, r,
                                        s->values);
        const Leader top = leadingValue(s->values, r);
        if (!makeRoom(list, r))
            return false;
        out.entryRows[p] = p;
        out.lead[out.n + p] = r > 0 ? s->cand[top.slot] : 0;
        out.counts[out.n + p] = appendWithinReach(list, s->values, s->cand, r, top.value);
    }
    return true;
}

bool boxChunk(const ScaledPlanes &h, const BoxInput &g, int first, int last, BoxScratch *s,
              GrowingList *list, const Outputs &out) {
    for (int j = first; j < last; ++j) {
        const int r = boxCandidates(h, g, j, s);
        objective_internal::fillBoxTable(h, g.origin, g.step, fineIndices(g, 0, h.D), g.boxStart[j],
                                         g.boxStart[j + 1], g.N, s->cand, r, s->table);
        if (!boxGridEntries(h, g, j, r, s, list, out))
            return false;
    }
    return true;
}

// The chunk lists of one call: the sample chunks first, then the box chunks,
// which is point order.
struct ChunkLists {
    objective_internal::Chunks samples, boxes;
    GrowingList *lists;  // samples.number + boxes.number
    std::size_t *starts; // as many + 1: where each list goes in the result
    int *result;
    int failed;
};

// Runs on one thread after every chunk is done: places the lists one after
// the other and allocates the result. The total must also fit the int
// interface (the total holder and the caller's offsets).
void placeLists(ChunkLists *cl) {
    const int number = cl->samples.number + cl->boxes.number;
    cl->starts[0] = 0;
    for (int c = 0; c < number; ++c)
        cl->starts[c + 1] = cl->starts[c] + cl->lists[c].length;
    if (cl->failed || cl->starts[number] > static_cast<std::size_t>(INT_MAX)) {
        cl->failed = 1;
        return;
    }
    cl->result = listBuffer(cl->starts[number]);
    if (!cl->result)
        cl->failed = 1;
}

// One region: the sample chunks and the box chunks are handed out one at a
// time; then one thread places the lists and the team copies them.
void buildLists(const ScaledPlanes &h, const float *X, int n, const BoxInput &g, const Outputs &out,
                ChunkLists *cl, double work) {
    const int nSampleChunks = cl->samples.number;
    const HostTeam team(kRegionActiveLists, work);
#pragma omp parallel num_threads(team.threads) if (team.threads > 1)
    {
        BoxScratch s;
        if (teamAllocated(allocBoxScratch(&s, h, g), &cl->failed)) {
#pragma omp for schedule(dynamic, 1) nowait
            for (int c = 0; c < cl->boxes.number; ++c) {
                const int first = cl->boxes.begin(c), last = cl->boxes.end(c);
                GrowingList *list = &cl->lists[nSampleChunks + c];
                *list = startList(g.boxStart[last] - g.boxStart[first]);
                if (!list->data || !boxChunk(h, g, first, last, &s, list, out)) {
#pragma omp atomic write
                    cl->failed = 1;
                }
            }
#pragma omp for schedule(dynamic, 1)
            for (int c = 0; c < nSampleChunks; ++c) {
                const int first = cl->samples.begin(c), last = cl->samples.end(c);
                GrowingList *list = &cl->lists[c];
                *list = startList(last - first);
                if (!list->data || !sampleChunk(h, X, n, first, last, s.values, list, out)) {
#pragma omp atomic write
                    cl->failed = 1;
                }
            }
#pragma omp single
            placeLists(cl);
            if (!cl->failed) {
#pragma omp for schedule(dynamic, 1)
                for (int c = 0; c < nSampleChunks + cl->boxes.number; ++c)
                    if (cl->lists[c].length > 0)
                        std::memcpy(cl->result + cl->starts[c], cl->lists[c].data,
                                    cl->lists[c].length * sizeof(int));
            }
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

    using namespace objective_internal;
    ChunkLists cl = {
        fixedChunks(n, kSamplesPerChunk), fixedChunks(nBoxes, 1), nullptr, nullptr, nullptr, 0};
    const int number = cl.samples.number + cl.boxes.number;
    cl.lists = static_cast<GrowingList *>(zeroedBlock(number, sizeof(GrowingList)));
    cl.starts = static_cast<std::size_t *>(zeroedBlock(number + 1, sizeof(std::size_t)));
    int *holder = intBuffer(1);
    float *Ahat = floatBuffer(static_cast<std::size_t>(D) * K);
    float *Bhat = floatBuffer(K);
    cl.failed = !cl.lists || !cl.starts || !holder || !Ahat || !Bhat;
    if (!cl.failed) {
        const double g = static_cast<double>(gamma);
        for (std::size_t j = 0; j < static_cast<std::size_t>(D) * K; ++j)
            Ahat[j] = static_cast<float>(A[j] * g);
        for (int k = 0; k < K; ++k)
            Bhat[k] = static_cast<float>(B[k] * g);
        const objective_internal::ScaledPlanes<float> h = {Ahat, Bhat, D, K};
        const double work = (static_cast<double>(n) + nGrid) * K * (D + 1);
        buildLists(h, X, n, {origin, step, gridIdx, boxStart, boxGeom, nBoxes, nGrid, N},
                   {counts, lead, entryRows, n}, &cl, work);
    }
    for (int c = 0; cl.lists && c < number; ++c)
        std::free(cl.lists[c].data);
    std::free(cl.lists);
    std::free(Ahat);
    std::free(Bhat);
    const std::size_t total = cl.starts && !cl.failed ? cl.starts[number] : 0;
    std::free(cl.starts);
    if (cl.failed) {
        std::free(cl.result);
        std::free(holder);
        hostAllocFailed("preCondGradFloatC");
    }
    *holder = static_cast<int>(total);
    *activeList = cl.result;
    *totalHolder = holder;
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
