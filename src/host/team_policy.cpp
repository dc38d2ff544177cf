#define R_NO_REMAP
#include "host.h"

#include <Rinternals.h>

#include <climits>
#ifdef _OPENMP
#include <omp.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define QUIMBREL_HAVE_ATFORK 1
#endif

namespace {

// Both are written on R's thread only, between parallel regions.
int threadCap = 0;
// Set in a child of fork(): libgomp's thread pool is not copied into the
// child, and a team started there waits for threads that do not exist.
// Single-threaded regions never touch the pool.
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

int hostMaxTeam() {
    if (forkedChild)
        return 1;
#ifdef _OPENMP
    const int most = omp_get_max_threads();
#else
    const int most = 1;
#endif
    return threadCap > 0 && threadCap < most ? threadCap : most;
}

extern "C" SEXP hostSetThreadCap(SEXP cap) {
    const int previous = threadCap;
    const int k = Rf_asInteger(cap);
    threadCap = k == NA_INTEGER || k < 0 ? 0 : k;
    return Rf_ScalarInteger(previous);
}
