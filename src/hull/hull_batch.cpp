// The hulls of one point set under several height vectors, in parallel:
// each item builds its own Qhull state and writes only its own result, so
// the batch is the single calls' results in input order for any team.
#include "host.h"
#include "hull.h"

#include <new>

// The steps build hulls ahead of the line search in batches as wide as this
// team, so it takes only free cores: on busy ones the hulls that go unused
// slow the ones that are (bench/RESULTS.md, "Threads under load").
int hullBatchTeam(int count) {
    const int team = hostFreeTeam();
    return count < 1 ? 1 : team < count ? team : count;
}

void liftedUpperHullBatch(const double *points, int n, int D, const double *heights, int K,
                          const HullSettings &s, std::vector<UpperHull> *out) {
    out->assign(K > 0 ? K : 0, UpperHull{});
    if (K <= 0)
        return;
    HullSettings shared = s;
    // The tiling check's volume is the same for every item: once, here.
    if (!(shared.hullVolume > 0) && !shared.joggle && D >= 2 && n >= D + 1 &&
        !hullSettingsError(s)) {
        UpperHull failure;
        const double volume = pointsHullVolume(points, n, D, &failure);
        if (volume < 0) {
            for (UpperHull &h : *out)
                h = failure;
            return;
        }
        shared.hullVolume = volume;
    }
    // One hull is far above any region's minimum work; the free cores bound
    // the team, and there are never more threads than hulls. The batch comes
    // between serial steps, so its threads block when done.
    UpperHull *results = out->data();
    hostRunItems(hullBatchTeam(K), K, [&](int k) {
        liftedUpperHull(points, n, D, heights + static_cast<size_t>(k) * n, shared, &results[k]);
    });
}
