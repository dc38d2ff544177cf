/*
 * Checks the library's R-facing layer against a test double that records registration calls,
 * captures console text, catches R errors and schedules failed allocations or interrupts. That
 * recorded state is shared by the whole process, so a test clears or sets what it depends on
 * before calling the code and then reads the record back. The allocation test also switches its
 * scheduled failure off again, and the interrupt test clears its request, so neither reaches later
 * tests.
 */
#include "host.h"
#include "host_double.h"
#include "integral.h"
#include "kernel.h"
#include "optimizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <cstring>
#include <string>

TEST(R_init_quimbrel, RegistersSixCRoutinesThenLocksDown) {
    host::clearRegistrationCalls();
    // Stands in for R's library handle: its address is compared below with the one recorded for
    // each call.
    int dummy = 0;
    DllInfo *dll = reinterpret_cast<DllInfo *>(&dummy);
    R_init_quimbrel(dll);

    const auto &calls = host::registrationCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "R_registerRoutines");
    // The .Call table is the package's own (checked in R); no Fortran or
    // external routines.
    EXPECT_TRUE(calls[0].otherTablesNull);
    // With dynamic lookup off, R finds only registered routines; forcing symbols then makes R code
    // refer to them by symbol object, not by a string.
    EXPECT_EQ(calls[1].function, "R_useDynamicSymbols");
    EXPECT_EQ(calls[1].flag, FALSE);
    EXPECT_EQ(calls[2].function, "R_forceSymbols");
    EXPECT_EQ(calls[2].flag, TRUE);
    for (const auto &call : calls)
        EXPECT_EQ(call.dll, dll);

    // Expected rows: the routine table of the package's interface.
    struct Row {
        const char *name;
        DL_FUNC fun;
        int numArgs;
    };
    const Row expected[] = {
        {"calcExactIntegralC", (DL_FUNC)&calcExactIntegralC, 10},
        {"calcKernelDens", (DL_FUNC)&calcKernelDens, 6},
        {"newtonBFGSLC", (DL_FUNC)&newtonBFGSLC, 18},
        {"newtonBFGSLInitC", (DL_FUNC)&newtonBFGSLInitC, 13},
        {"printAVXInfo", (DL_FUNC)&printAVXInfo, 0},
        {"recalcParamsC", (DL_FUNC)&recalcParamsC, 7},
    };
    // Read after R_init_quimbrel has returned, so the table must outlive that call. Rows are
    // matched by index, so their order counts too.
    const R_CMethodDef *table = calls[0].cMethods;
    ASSERT_NE(table, nullptr);
    for (int r = 0; r < 6; ++r) {
        SCOPED_TRACE(expected[r].name);
        ASSERT_NE(table[r].name, nullptr);
        EXPECT_STREQ(table[r].name, expected[r].name);
        EXPECT_EQ(table[r].fun, expected[r].fun);
        EXPECT_EQ(table[r].numArgs, expected[r].numArgs);
        EXPECT_EQ(table[r].types, nullptr);
    }
    // R has no row count to go by and stops at the first null name, so a seventh, empty row must
    // close the six.
    EXPECT_EQ(table[6].name, nullptr);
    EXPECT_EQ(table[6].fun, nullptr);
    EXPECT_EQ(table[6].numArgs, 0);
}

TEST(printAVXInfo, PrintsTheSameTwoLinesEveryCall) {
    const std::string expected = "No vector extensions activated. (no AVX)\n"
                                 "Parallel computing activated (OMP).\n";
    host::clearConsole();
    printAVXInfo();
    EXPECT_EQ(host::console(), expected);
    printAVXInfo();
    EXPECT_EQ(host::console(), expected + expected);
}

TEST(hostAllocFailed, RaisesTheRErrorNamingTheRoutine) {
    std::string message;
    EXPECT_TRUE(host::raisesRError([] { hostAllocFailed("someRoutine"); }, &message));
    EXPECT_EQ(message, "Memory allocation failed in someRoutine\n");
}

namespace {

// Counts its live instances: a destructor skipped by a jump shows as a
// count above zero.
struct Tracked {
    static int live;
    Tracked() {
        ++live;
    }
    ~Tracked() {
        --live;
    }
};
int Tracked::live = 0;

void guardedBodyThatFails(const char *routine, bool viaFail) {
    hostGuardedCall(routine, [&] {
        Tracked owner;
        // hostFail must not return: if it did, hostAllocFailed would run next and the message
        // would be the wrong one.
        if (viaFail)
            hostFail("Array reallocation failed\n");
        hostAllocFailed(routine);
    });
}

} // namespace

TEST(hostGuardedCall, RaisesTheRErrorOnlyAfterEveryOwnerIsReleased) {
    struct Case {
        bool viaFail;
        const char *message;
    };
    const Case cases[] = {{false, "Memory allocation failed in someRoutine\n"},
                          {true, "Array reallocation failed\n"}};
    for (const Case &c : cases) {
        std::string message;
        EXPECT_TRUE(host::raisesRError([&] { guardedBodyThatFails("someRoutine", c.viaFail); },
                                       &message));
        EXPECT_EQ(message, c.message);
        // The counter is not reset between cases, so an owner leaked in the first also fails the
        // second.
        EXPECT_EQ(Tracked::live, 0);
    }
    // Nothing raised: the body runs once and the call returns.
    int runs = 0;
    EXPECT_FALSE(host::raisesRError([&] { hostGuardedCall("someRoutine", [&] { ++runs; }); }));
    EXPECT_EQ(runs, 1);
}

TEST(hostCalloc, FailsFromTheRequestedCallOnwards) {
    // One allocation succeeds, then calloc and realloc both fail, as they draw on the same count,
    // until -1 lifts the limit.
    hostFailAllocationsAfter(1);
    void *first = hostCalloc(4, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(hostCalloc(4, 8), nullptr);
    EXPECT_EQ(hostRealloc(first, 16), nullptr); // the block stays as it was
    hostFailAllocationsAfter(-1);
    // The failed call left the block owned by first; this one takes it over, so only grown is
    // freed.
    void *grown = hostRealloc(first, 16);
    EXPECT_NE(grown, nullptr);
    std::free(grown);
}

TEST(hostInterruptPending, AnswersTheRequestedCallOnwards) {
    host::clearInterrupt();
    EXPECT_FALSE(hostInterruptPending());
    // Two polls answer false, then each later one true until the request is cleared; being asked
    // does not use it up.
    host::requestInterruptAfter(2);
    EXPECT_FALSE(hostInterruptPending());
    EXPECT_FALSE(hostInterruptPending());
    EXPECT_TRUE(hostInterruptPending());
    EXPECT_TRUE(hostInterruptPending());
    host::clearInterrupt();
    EXPECT_FALSE(hostInterruptPending());
}
