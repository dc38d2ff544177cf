// The library's one team-size policy, its thread cap and its fork guard
// (see host.h). Everything here runs on R's thread, outside parallel
// regions, so the state needs no locks.
#define R_NO_REMAP
#include "host.h"

#include <Rinternals.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define QUIMBREL_HAVE_ATFORK 1
#endif

#ifdef __linux__
#include <dirent.h>
#define QUIMBREL_HAVE_PROC 1
#endif

namespace team_policy {

namespace {

// Team sizes tried: fine steps where one thread more or less matters, and
// about 1.5x apart above.
constexpr int kLadder[] = {1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256};
// After a try, the next one comes when the runs in between have taken about
// 1 / kTryShare times the try's extra cost (ratio - 1 runs of the better
// size), so tries add about kTryShare to the time; kFirstTry .. kLastTry runs.
constexpr double kTryShare = 0.05;
constexpr int kFirstTry = 4;
constexpr int kLastTry = 4096;

int cheapest(const Record &r, const int *cands, int count) {
    int best = -1;
    for (int i = 0; i < count; ++i) {
        const double c = r.cost[cands[i]];
        if (c >= 0.0 && (best < 0 || c < r.cost[cands[best]]))
            best = i;
    }
    return best;
}

int tryAfterRatio(double ratio) {
    const double after = (ratio - 1.0) / kTryShare;
    return !(after < kLastTry) ? kLastTry : after < kFirstTry ? kFirstTry : static_cast<int>(after);
}

bool timed(const Record &r, const int *cands, int count, int i) {
    return i >= 0 && i < count && r.cost[cands[i]] >= 0.0;
}

} // namespace

Record::Record() {
    for (double &c : cost)
        c = -1.0;
}

int candidates(int most, int *out) {
    most = most < 1 ? 1 : most > kMaxTeam ? kMaxTeam : most;
    int count = 0;
    for (int t : kLadder)
        if (t * 1.2 <= most && count < kMaxCandidates - 1)
            out[count++] = t;
    out[count++] = most;
    return count;
}

int choose(Record &r, const int *cands, int count, int hint) {
    r.trying = false;
    const int best = cheapest(r, cands, count);
    if (best < 0) {
        int i = 0;
        while (i + 1 < count && cands[i + 1] <= hint)
            ++i;
        return cands[i];
    }
    // Untried, the size the other regions settled on comes first: a region
    // whose first calls ran before anything settled has timed only small
    // teams, and would climb to it one call at a time.
    int settled = best;
    while (settled + 1 < count && cands[settled + 1] <= hint)
        ++settled;
    for (int nb : {settled, best + 1, best - 1}) {
        if (nb >= 0 && nb < count && nb != best && !timed(r, cands, count, nb)) {
            r.trying = true;
            r.lastTried = cands[nb];
            return cands[nb];
        }
    }
    if (count > 1 && ++r.sinceTry >= r.tryAfter) {
        r.sinceTry = 0;
        // Alternate: down after a try above the best, else up.
        int nb = r.lastTried > cands[best] ? best - 1 : best + 1;
        if (nb < 0 || nb >= count)
            nb = nb < 0 ? best + 1 : best - 1;
        r.trying = true;
        r.lastTried = cands[nb];
        return cands[nb];
    }
    return cands[best];
}

void record(Record &r, const int *cands, int count, int threads, double cost) {
    if (threads < 1 || threads > kMaxTeam || !(cost >= 0.0))
        return;
    double &known = r.cost[threads];
    // A first time or a try replaces what is known (the machine may have
    // changed since); the runs in between smooth it.
    const bool fresh = known < 0.0 || r.trying;
    known = fresh ? cost : 0.5 * known + 0.5 * cost;
    r.trying = false;
    const int best = cheapest(r, cands, count);
    if (!fresh || best < 0)
        return;
    double next = -1.0;
    for (int nb : {best - 1, best + 1})
        if (timed(r, cands, count, nb) && (next < 0.0 || r.cost[cands[nb]] < next))
            next = r.cost[cands[nb]];
    const double b = r.cost[cands[best]];
    r.tryAfter = next < 0.0 ? kFirstTry : b > 0.0 ? tryAfterRatio(next / b) : kLastTry;
}

double serialSeconds(const Record &r, double work) {
    // A team of t is at most t times faster than one thread, so t times its
    // cost bounds one thread's; the least bound also keeps a cost that
    // small calls (dearer per unit) have raised from gating large ones.
    double least = r.cost[1];
    for (int t = 2; t <= kMaxTeam; ++t)
        if (r.cost[t] >= 0.0 && (least < 0.0 || r.cost[t] * t < least))
            least = r.cost[t] * t;
    return least < 0.0 ? -1.0 : least * work;
}

int teamRoom(int cores, int free) {
    const int share = (cores + kLeastShareOf - 1) / kLeastShareOf;
    return free > share ? free : share;
}

int freeCores(int cores, int runnable, int ownRunnable) {
    const int others = runnable - ownRunnable;
    const int free = cores - (others > 0 ? others : 0);
    return free < 1 ? 1 : free;
}

} // namespace team_policy

namespace {

int threadCap = 0;
int teamCycle = 0, cycleRun = 0;
// Set in a child of fork(): libgomp's thread pool is not copied into the
// child, and a team started there waits for threads that do not exist.
volatile bool forkedChild = false;

#ifdef QUIMBREL_HAVE_ATFORK
void markForkedChild() {
    forkedChild = true;
}

struct ForkHandler {
    ForkHandler() {
        pthread_atfork(nullptr, nullptr, markForkedChild);
    }
} forkHandler;
#endif

double now() {
#ifdef _OPENMP
    return omp_get_wtime();
#else
    return 0.0;
#endif
}

#ifdef QUIMBREL_HAVE_PROC
// The runnable threads of the whole machine (/proc/stat's procs_running).
int runnableThreads() {
    std::FILE *f = std::fopen("/proc/stat", "r");
    if (!f)
        return -1;
    char line[256];
    int running = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "procs_running %d", &running) == 1)
            break;
    std::fclose(f);
    return running;
}

// This process's runnable threads (state R in /proc/self/task/*/stat): the
// calling thread and any of the runtime's threads still spinning.
int ownRunnableThreads() {
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return 1;
    int running = 0;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char path[64], buf[256];
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
        std::FILE *f = std::fopen(path, "r");
        if (!f)
            continue;
        const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[got] = '\0';
        // The state follows the command name's closing parenthesis.
        const char *close = std::strrchr(buf, ')');
        if (close && close[1] == ' ' && close[2] == 'R')
            ++running;
    }
    closedir(dir);
    return running > 0 ? running : 1;
}
#endif

// Cores not taken by other programs, looked at most every kLoadPeriod
// seconds (a look costs some 50 microseconds).
constexpr double kLoadPeriod = 0.1;
int freeCoresNow(int cores) {
#ifdef QUIMBREL_HAVE_PROC
    static double lookedAt = -1.0;
    static int free = cores;
    const double t = now();
    if (lookedAt < 0.0 || t - lookedAt >= kLoadPeriod) {
        lookedAt = t;
        const int runnable = runnableThreads();
        free = runnable < 0 ? cores : team_policy::freeCores(cores, runnable, ownRunnableThreads());
    }
    return free;
#else
    return cores;
#endif
}

bool runtimeSizesTeams() {
#ifdef _OPENMP
    return omp_get_dynamic() != 0;
#else
    return false;
#endif
}

int runtimeMaxThreads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

int capped(int most) {
    return threadCap > 0 && threadCap < most ? threadCap : most;
}

team_policy::Record records[kHostRegions];
// The size the timed regions last settled on: where a region that has
// timed nothing yet starts (0: none yet).
int settledSize = 0;

} // namespace

int hostThreadCap() {
    return threadCap;
}

ThreadCapScope::ThreadCapScope(int cap) : previous_(threadCap) {
    threadCap = cap > 0 ? cap : 0;
}

ThreadCapScope::~ThreadCapScope() {
    threadCap = previous_;
}

namespace {
int maxTeam(bool freeOnly) {
    if (forkedChild)
        return 1;
    const int most = capped(runtimeMaxThreads());
#ifdef _OPENMP
    if (most <= 1)
        return 1;
    const int procs = omp_get_num_procs();
    const int free = freeCoresNow(procs);
    const int room = freeOnly ? free : team_policy::teamRoom(procs, free);
    return room < most ? room : most;
#else
    return most;
#endif
}
} // namespace

int hostMaxTeam() {
    return maxTeam(false);
}

int hostFreeTeam() {
    return maxTeam(true);
}

void hostSetTeamCycle(int k) {
    teamCycle = k > 1 || k < 0 ? k : 0;
    if (teamCycle < -team_policy::kMaxTeam)
        teamCycle = -team_policy::kMaxTeam;
    cycleRun = 0;
}

namespace {
// The regions that run on hostRunItems' blocking threads (hostRunChunks),
// whose teams leave no spin behind.
bool runsOnBlockingThreads(HostRegion region) {
    return region == kRegionMassTerms || region == kRegionMassDerivatives;
}
} // namespace

int HostTeam::choose(HostRegion region, double work, bool *timed) {
    *timed = false;
    if (forkedChild)
        return 1;
    if (work < kHostTeamMinWork)
        return 1;
    if (teamCycle > 1)
        return 1 + cycleRun++ % teamCycle;
    if (teamCycle < 0)
        return -teamCycle;
    if (runtimeSizesTeams())
        return capped(runtimeMaxThreads());
    const int most = hostMaxTeam();
    if (most <= 1)
        return 1;
    int cands[team_policy::kMaxCandidates];
    const int count = team_policy::candidates(most, cands);
    team_policy::Record &r = records[region];
    // A team's workers spin on after the region (libgomp, some 13 ms each
    // here: bench/RESULTS.md), taking cores from the rest of the fit and
    // the machine; a call that one thread does within kHostTeamMinSeconds
    // gains less than that costs, so it runs alone.
    const double serial = team_policy::serialSeconds(r, work);
    const double least = runsOnBlockingThreads(region) ? kHostPoolMinSeconds : kHostTeamMinSeconds;
    if (serial >= 0.0 && serial < least) {
        r.trying = false;
        *timed = true;
        return 1;
    }
    // Climbing from one thread, no first run is slower than one thread.
    const int t = team_policy::choose(r, cands, count, settledSize > 0 ? settledSize : 1);
    if (!r.trying)
        settledSize = t;
    *timed = true;
    return t;
}

HostTeam::HostTeam(HostRegion region, double work)
    : threads(choose(region, work, &timed_)), region_(region), work_(work), started_(0.0) {
    if (timed_)
        started_ = now();
}

HostTeam::~HostTeam() {
    if (!timed_)
        return;
    const double cost = (now() - started_) / work_;
    int cands[team_policy::kMaxCandidates];
    const int count = team_policy::candidates(hostMaxTeam(), cands);
    team_policy::record(records[region_], cands, count, threads, cost);
}

namespace {

// Threads that block between batches, started when first needed and kept:
// starting threads per batch cost about 0.3 ms and left each hull slower
// (bench/RESULTS.md, "Threads: a blocking pool"). One batch runs at a
// time (R's thread only); a batch's workers are the first `helpers_`.
// A worker joins a batch only while items are left, and the caller waits
// only for the workers that joined: one that wakes late on a busy core
// holds up nothing.
class BlockingPool {
  public:
    // Runs the batch with up to `helpers` pool threads beside the caller.
    void run(int helpers, int count, void (*item)(void *, int), void *context) {
        helpers = grow(helpers);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item_ = item;
            context_ = context;
            count_ = count;
            next_.store(0);
            helpers_ = helpers;
            ++generation_;
        }
        if (helpers > 0)
            wake_.notify_all();
        work(item, context, count);
        std::unique_lock<std::mutex> lock(mutex_);
        // No worker joins once next_ has passed count_ (checked under the lock).
        done_.wait(lock, [&] { return joined_ == 0; });
    }

    // Ends and joins the threads (at the library's unload).
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        stopping_ = false;
    }

  private:
    // Starts threads up to `helpers` (fewer where the system refuses);
    // returns how many there are to help.
    int grow(int helpers) {
        while (static_cast<int>(threads_.size()) < helpers) {
            try {
                const int index = static_cast<int>(threads_.size());
                threads_.emplace_back([this, index] { serve(index); });
            } catch (const std::exception &) {
                break;
            }
        }
        const int have = static_cast<int>(threads_.size());
        return helpers < have ? helpers : have;
    }

    void work(void (*item)(void *, int), void *context, int count) {
        for (int k = next_.fetch_add(1); k < count; k = next_.fetch_add(1))
            item(context, k);
    }

    void serve(int index) {
        long seen = 0;
        for (;;) {
            void (*item)(void *, int);
            void *context;
            int count;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && index < helpers_); });
                if (stopping_)
                    return;
                seen = generation_;
                if (next_.load() >= count_)
                    continue;
                ++joined_;
                item = item_;
                context = context_;
                count = count_;
            }
            work(item, context, count);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--joined_ == 0)
                done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    void (*item_)(void *, int) = nullptr;
    void *context_ = nullptr;
    int count_ = 0, helpers_ = 0, joined_ = 0;
    std::atomic<int> next_{0};
    long generation_ = 0;
    bool stopping_ = false;
};

// Never destroyed: at exit its threads are blocked and die with the process
// (a destructor would join threads that a forked child does not have).
BlockingPool &blockingPool() {
    static BlockingPool *pool = new BlockingPool;
    return *pool;
}
bool poolStarted = false;

} // namespace

void hostRunItems(int threads, int count, void (*item)(void *context, int k), void *context) {
    const int helpers = (threads < count ? threads : count) - 1;
    if (helpers <= 0 || forkedChild) {
        for (int k = 0; k < count; ++k)
            item(context, k);
        return;
    }
    poolStarted = true;
    blockingPool().run(helpers, count, item, context);
}

// R calls this when it unloads the library: no thread may stay in its code.
extern "C" void R_unload_quimbrel(DllInfo *) {
    if (poolStarted && !forkedChild)
        blockingPool().stop();
}

extern "C" SEXP hostSetThreadCap(SEXP cap) {
    const int previous = threadCap;
    const int k = Rf_asInteger(cap);
    threadCap = k < 0 ? 0 : k; // NA is negative too
    return Rf_ScalarInteger(previous);
}

extern "C" SEXP hostSetTeamCycleCall(SEXP k) {
    const int previous = teamCycle;
    const int v = Rf_asInteger(k);
    hostSetTeamCycle(v == INT_MIN ? 0 : v); // INT_MIN: R's NA
    return Rf_ScalarInteger(previous);
}
