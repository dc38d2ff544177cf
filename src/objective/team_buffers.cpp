// Working-buffer, chunking and team helpers shared by the objective routines.
#include "host.h"
#include "objective.h"

#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace objective_internal {

void *zeroedBlock(std::size_t count, std::size_t size) {
    // calloc(0) may return null; one element keeps null meaning failure.
    return std::calloc(count > 0 ? count : 1, size);
}

bool teamAllocated(bool mine, int *flag) {
    if (!mine) {
#pragma omp atomic write
        *flag = 1;
    }
#pragma omp barrier
    int any;
#pragma omp atomic read
    any = *flag;
    return any == 0;
}

Chunks fixedChunks(int count, int minSize) {
    const int least = minSize > 0 ? minSize : 1;
    int number = count > 0 ? (count + least - 1) / least : 1;
    number = number < kMaxChunks ? number : kMaxChunks;
    const int size = count > 0 ? (count + number - 1) / number : 1;
    return {count, size, number};
}

namespace {

// Entries folded per piece of the worksharing loop: the slots of one piece
// stay in cache while they are added, and a thread holds little of the fold
// when it is descheduled.
constexpr std::size_t kFoldBlock = 1024;

template <typename Real> void foldInto(Real *slots, int number, std::size_t width) {
    const long long pieces = static_cast<long long>((width + kFoldBlock - 1) / kFoldBlock);
#pragma omp for schedule(dynamic, 1)
    for (long long piece = 0; piece < pieces; ++piece) {
        const std::size_t first = static_cast<std::size_t>(piece) * kFoldBlock;
        const std::size_t last = first + kFoldBlock < width ? first + kFoldBlock : width;
        // Slot order per entry: ((s0 + s1) + s2) + ..., whoever runs the piece.
        for (int c = 1; c < number; ++c) {
            const Real *from = slots + static_cast<std::size_t>(c) * width;
            for (std::size_t j = first; j < last; ++j)
                slots[j] += from[j];
        }
    }
}

} // namespace

void foldSlots(double *slots, int number, std::size_t width) {
    foldInto(slots, number, width);
}

void foldSlots(float *slots, int number, std::size_t width) {
    foldInto(slots, number, width);
}

namespace {

// Below this many multiply-adds (about 0.2 ms on one core) an evaluation
// runs on the calling thread.
constexpr double kTeamMinWork = 2.0e5;
// After a try of the way not taken, the next try comes when the evaluations
// in between have taken about 1 / kTryShare times the try's extra cost: a
// try costs (ratio - 1) ordinary evaluations, ratio being the cost of the
// worse way over that of the better one, so the tries add about kTryShare
// to the time whatever the machine does. Within kFirstTry .. kLastTry.
constexpr double kTryShare = 0.05;
constexpr int kFirstTry = 4;
constexpr int kLastTry = 4096;

// What one routine has learned; the library is called from R's thread only.
// The first timed evaluation runs alone and the second on the team, so that
// on a busy machine only one evaluation waits for the team; and when another
// routine has already found the team slower, that finding stands in and the
// team's first try waits as a later try would.
struct TeamRecord {
    double teamCost = -1.0, aloneCost = -1.0; // seconds per unit of work, < 0: unknown
    int sinceTry = 0, tryAfter = kFirstTry;
    bool trying = false; // the running evaluation tries the way not preferred
};
TeamRecord records[kTeamRoutines];
// Team cost over cost alone, as the routine that last knew both found it;
// 0 while no routine does.
double lastRatio = 0.0;

double now() {
#ifdef _OPENMP
    return omp_get_wtime();
#else
    return 0.0;
#endif
}

bool teamAvailable() {
#ifdef _OPENMP
    return hostMaxTeam() > 1;
#else
    return false;
#endif
}

// Read at every evaluation (a getenv is far cheaper than the evaluation), so
// that a change made from R with Sys.setenv() counts too.
bool userSizesTeam() {
    return std::getenv("OMP_DYNAMIC") != nullptr;
}

bool prefersTeam(const TeamRecord &r) {
    return r.teamCost <= r.aloneCost;
}

// Evaluations until the next try, for ratio = cost of the worse way over
// that of the better one (>= 1; infinite when the better way took no time).
int tryAfterRatio(double ratio) {
    const double after = (ratio - 1.0) / kTryShare;
    return !(after < kLastTry) ? kLastTry : after < kFirstTry ? kFirstTry : static_cast<int>(after);
}

int nextTry(const TeamRecord &r) {
    const double better = r.teamCost < r.aloneCost ? r.teamCost : r.aloneCost;
    const double worse = r.teamCost < r.aloneCost ? r.aloneCost : r.teamCost;
    return better > 0.0 ? tryAfterRatio(worse / better) : kLastTry;
}

} // namespace

TeamTiming chooseTeam(TeamRoutine routine, double work) {
    TeamTiming t = {routine, false, false, work, 0.0};
    if (work < kTeamMinWork || !teamAvailable())
        return t;
    t.team = true;
    if (userSizesTeam())
        return t;
    TeamRecord &r = records[routine];
    if (r.aloneCost < 0.0) {
        t.team = false;
    } else if (r.teamCost < 0.0) {
        const int wait = lastRatio > 1.0 ? tryAfterRatio(lastRatio) : 0;
        t.team = ++r.sinceTry > wait;
        if (t.team)
            r.sinceTry = 0;
    } else {
        r.trying = ++r.sinceTry >= r.tryAfter;
        if (r.trying)
            r.sinceTry = 0;
        t.team = prefersTeam(r) != r.trying;
    }
    t.timed = true;
    t.started = now();
    return t;
}

void finishTeam(const TeamTiming &t) {
    if (!t.timed)
        return;
    TeamRecord &r = records[t.routine];
    const double cost = (now() - t.started) / t.work;
    double &known = t.team ? r.teamCost : r.aloneCost;
    // A first measurement or a try replaces what is known (the machine may
    // have changed since); ordinary evaluations smooth it.
    const bool fresh = known < 0.0 || r.trying;
    known = fresh ? cost : 0.5 * known + 0.5 * cost;
    if (r.teamCost >= 0.0 && r.aloneCost >= 0.0) {
        if (fresh)
            r.tryAfter = nextTry(r);
        lastRatio = r.aloneCost > 0.0 ? r.teamCost / r.aloneCost : 0.0;
    }
    r.trying = false;
}

} // namespace objective_internal
