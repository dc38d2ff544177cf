#include "pruning.h"
#include "buffers.h"
#include "host.h"
#include "optimizer.h"
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Shrinks *p to count doubles. On failure the old block stays in *p (realloc
// leaves it untouched), so its owner still frees it.
void reallocOrFail(double **p, std::size_t count) {
    void *shorter = hostRealloc(*p, sizeof(double) * (count > 0 ? count : 1));
    if (shorter == nullptr)
        hostFail("Array reallocation failed\n");
    *p = static_cast<double *>(shorter);
}

} // namespace

extern "C" void resizeArray(double **p, const int *keep, int count, int stride, int nBlocks) {
    double *a = *p;
    // keep[t] >= t and blocks shrink from stride to count, so every source
    // index b * stride + keep[t] is at or after its destination b * count + t
    // and has not been overwritten yet when it is read.
    for (int b = 0; b < nBlocks; ++b)
        for (int t = 0; t < count; ++t)
            a[static_cast<std::size_t>(b) * count + t] =
                a[static_cast<std::size_t>(b) * stride + keep[t]];
    reallocOrFail(p, static_cast<std::size_t>(count) * nBlocks);
}

extern "C" void resizeCNSarray(double **p, int a, int b, int c, int slotSize, int newSlots) {
    double *base = *p;
    const std::size_t slot = static_cast<std::size_t>(slotSize);
    if (b != -1) {
        // Wrapped window: slots 0 ... c go up to b ... b + c first, then the
        // tail a ... a + b - 1 comes down to 0 ... b - 1. With at most half
        // the slots kept, the first move never reaches the tail.
        std::memmove(base + b * slot, base, (c + 1) * slot * sizeof(double));
        std::memmove(base, base + a * slot, b * slot * sizeof(double));
    } else {
        std::memmove(base, base + a * slot, newSlots * slot * sizeof(double));
    }
    reallocOrFail(p, static_cast<std::size_t>(newSlots) * slot);
}

namespace pruning {

int selectKept(const double *activity, int K, double pruneTol, int *keep, int *scratch) {
    int kept = 0, dropped = 0;
    for (int j = 0; j < K; ++j) {
        if (activity[j] > pruneTol)
            keep[kept++] = j;
        else
            scratch[dropped++] = j;
    }
    while (dropped > kept)
        keep[kept++] = scratch[--dropped];
    return kept;
}

bool worthPruning(int kept, int K) {
    return kept < K - K / optimizer::kSettings.pruneMinDivisor;
}

void shortenHistory(const FitArrays &arrays, int P, int *m, int *next) {
    const int mOld = *m, j = *next;
    if (!(mOld > P / optimizer::kSettings.historyShortDivisor && mOld > 1))
        return;
    const int mNew = P / 2 < mOld / 2 ? P / 2 : mOld / 2;
    int a, b;
    if (j >= mNew - 1) {
        a = j - mNew + 1;
        b = -1;
    } else {
        b = mNew - j - 1;
        a = mOld - b;
    }
    resizeCNSarray(arrays.sy, a, b, j, 1, mNew);
    resizeCNSarray(arrays.rho, a, b, j, 1, mNew);
    resizeCNSarray(arrays.S, a, b, j, P, mNew);
    resizeCNSarray(arrays.Y, a, b, j, P, mNew);
    *m = mNew;
    // The old next slot now stands at mNew - 1 in every case; the pairs
    // before it are the newest ones in order, and slots never written
    // (zero curvature) contribute nothing to the recursion.
    *next = mNew - 1;
}

bool pruneHyperplanes(const FitArrays &arrays, int *K, int D, int *m, int *next,
                      double pruneTol, int *nParams, int *newIndex) {
    const int Kold = *K;
    const buffers::Owned<int> keep = buffers::zeroed<int>(2 * static_cast<std::size_t>(Kold),
                                                           "newtonBFGSLC");
    const int kept = selectKept(*arrays.activity, Kold, pruneTol, keep, keep + Kold);
    if (!worthPruning(kept, Kold))
        return false;
    if (newIndex != nullptr) {
        std::fill(newIndex, newIndex + Kold, -1);
        for (int t = 0; t < kept; ++t)
            newIndex[keep[t]] = t;
    }
    resizeArray(arrays.x, keep, kept, Kold, D + 1);
    resizeArray(arrays.g, keep, kept, Kold, D + 1);
    resizeArray(arrays.d, keep, kept, Kold, D + 1);
    resizeArray(arrays.S, keep, kept, Kold, *m * (D + 1));
    resizeArray(arrays.Y, keep, kept, Kold, *m * (D + 1));
    // The activity is overwritten by the next evaluation: only its length
    // matters.
    reallocOrFail(arrays.activity, kept);
    *K = kept;
    *nParams = kept * (D + 1);
    shortenHistory(arrays, kept * (D + 1), m, next);
    return true;
}

} // namespace pruning
