// The team-size policy's pure parts: the candidate ladder, the choice from
// recorded costs, and the free-core count. Expected values follow from the
// rules stated in host.h, worked by hand.
#include "host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

std::vector<int> candidatesOf(int most) {
    int out[team_policy::kMaxCandidates];
    const int count = team_policy::candidates(most, out);
    return std::vector<int>(out, out + count);
}

// Runs `runs` choices, recording for each the cost the table gives its team
// size; returns how often each size ran.
std::vector<int> simulate(team_policy::Record &r, const std::vector<int> &cands,
                          const std::vector<double> &costOf, int runs, int hint) {
    std::vector<int> ran(costOf.size(), 0);
    for (int i = 0; i < runs; ++i) {
        const int t = team_policy::choose(r, cands.data(), static_cast<int>(cands.size()), hint);
        ++ran[t];
        team_policy::record(r, cands.data(), static_cast<int>(cands.size()), t, costOf[t]);
    }
    return ran;
}

} // namespace

TEST(candidates, LadderSizesWellBelowTheMostThenTheMost) {
    EXPECT_EQ(candidatesOf(15), (std::vector<int>{1, 2, 4, 6, 8, 12, 15}));
    // 6 is within 20 % of 7: one of the two is enough.
    EXPECT_EQ(candidatesOf(7), (std::vector<int>{1, 2, 4, 7}));
    EXPECT_EQ(candidatesOf(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(candidatesOf(1), (std::vector<int>{1}));
    EXPECT_EQ(candidatesOf(0), (std::vector<int>{1}));
    // Beyond the largest team the policy keeps costs for.
    EXPECT_EQ(candidatesOf(100000).back(), team_policy::kMaxTeam);
}

TEST(choose, StartsAtTheLargestCandidateNotAboveTheHint) {
    const std::vector<int> cands = candidatesOf(15);
    const int count = static_cast<int>(cands.size());
    for (const auto &c : {std::pair<int, int>{8, 8}, {5, 4}, {100, 15}, {0, 1}}) {
        team_policy::Record r;
        EXPECT_EQ(team_policy::choose(r, cands.data(), count, c.first), c.second)
            << "hint " << c.first;
    }
}

TEST(choose, ClimbsToTheCheapestSizeAndStaysThere) {
    // Cost per unit of work by team size: least at 4, and the neighbours of
    // 4 (2 and 6) twice as dear, so a try every (2 - 1) / 0.05 = 20 runs.
    std::vector<double> cost(16, 0.0);
    const double table[][2] = {{1, 8}, {2, 2}, {4, 1}, {6, 2}, {8, 3}, {12, 4}, {15, 5}};
    for (const auto &row : table)
        cost[static_cast<int>(row[0])] = row[1];
    team_policy::Record r;
    const std::vector<int> ran = simulate(r, candidatesOf(15), cost, 400, 15);
    // Start at 15, walk down the ladder (each step cheaper), then stay at
    // 4 with a try of 2 or 6 about every 20 runs; 1 is no neighbour of the
    // cheapest and never runs.
    EXPECT_GE(ran[4], 360);
    EXPECT_EQ(ran[1], 0);
    EXPECT_EQ(ran[15] + ran[12] + ran[8], 3);
    EXPECT_GE(ran[2] + ran[6], 15);
    EXPECT_LE(ran[2] + ran[6], 25);
}

TEST(choose, MovesWhenTheCheapestSizeGetsDear) {
    std::vector<double> cost(16, 0.0);
    const double quiet[][2] = {{1, 8}, {2, 4}, {4, 2}, {6, 1.5}, {8, 1.2}, {12, 1}, {15, 1.1}};
    for (const auto &row : quiet)
        cost[static_cast<int>(row[0])] = row[1];
    team_policy::Record r;
    const std::vector<int> cands = candidatesOf(15);
    simulate(r, cands, cost, 200, 15);
    // Other programs take most cores: large teams wait for descheduled
    // threads, and 4 becomes the cheapest.
    const double busy[][2] = {{1, 8}, {2, 4}, {4, 2}, {6, 3}, {8, 5}, {12, 9}, {15, 12}};
    for (const auto &row : busy)
        cost[static_cast<int>(row[0])] = row[1];
    simulate(r, cands, cost, 100, 15);
    const std::vector<int> ran = simulate(r, cands, cost, 200, 15);
    EXPECT_GE(ran[4], 180);
}

TEST(record, FirstTimesAndTriesReplaceOtherRunsSmooth) {
    const std::vector<int> cands = candidatesOf(2);
    team_policy::Record r;
    team_policy::record(r, cands.data(), 2, 2, 4.0);
    EXPECT_EQ(r.cost[2], 4.0);
    team_policy::record(r, cands.data(), 2, 2, 2.0);
    EXPECT_EQ(r.cost[2], 3.0); // (4 + 2) / 2
    r.trying = true;
    team_policy::record(r, cands.data(), 2, 2, 10.0);
    EXPECT_EQ(r.cost[2], 10.0);
    // Costs that are no number are not recorded.
    team_policy::record(r, cands.data(), 2, 2, -1.0);
    EXPECT_EQ(r.cost[2], 10.0);
}

TEST(freeCores, CoresLessOtherProgramsRunnableThreadsAtLeastOne) {
    // 15 cores, 9 runnable threads of which 1 is ours: 8 others, 7 free.
    EXPECT_EQ(team_policy::freeCores(15, 9, 1), 7);
    EXPECT_EQ(team_policy::freeCores(15, 1, 1), 15);
    EXPECT_EQ(team_policy::freeCores(15, 44, 2), 1);
    // Our own spinning threads count as ours, not as load.
    EXPECT_EQ(team_policy::freeCores(15, 12, 12), 15);
}

TEST(serialSeconds, TheLeastOfOneThreadsCostAndTTimesATeamsCost) {
    team_policy::Record r;
    EXPECT_EQ(team_policy::serialSeconds(r, 1e6), -1.0);
    // 4 threads at 1 ns a unit: one thread at most 4 ns; 8 at 0.6 ns: 4.8.
    r.cost[4] = 1e-9;
    r.cost[8] = 0.6e-9;
    EXPECT_DOUBLE_EQ(team_policy::serialSeconds(r, 1e6), 4e-3);
    // One thread's own cost where it is the least ...
    r.cost[1] = 3e-9;
    EXPECT_DOUBLE_EQ(team_policy::serialSeconds(r, 1e6), 3e-3);
    // ... and the bound where small calls have made it dearer.
    r.cost[1] = 6e-9;
    EXPECT_DOUBLE_EQ(team_policy::serialSeconds(r, 1e6), 4e-3);
}

TEST(teamRoom, TheFreeCoresOrHalfOfAllAtLeast) {
    EXPECT_EQ(team_policy::teamRoom(15, 12), 12);
    // A full machine still leaves room for ceil(15 / 2) = 8 threads.
    EXPECT_EQ(team_policy::teamRoom(15, 1), 8);
    EXPECT_EQ(team_policy::teamRoom(16, 3), 8);
    EXPECT_EQ(team_policy::teamRoom(2, 1), 1);
    EXPECT_EQ(team_policy::teamRoom(1, 1), 1);
}

TEST(choose, TriesTheHintWhereOnlySmallerTeamsAreTimed) {
    const std::vector<int> cands = candidatesOf(15);
    const int count = static_cast<int>(cands.size());
    // One thread timed (a call before anything settled), 12 settled since:
    // 12 next, not 2.
    team_policy::Record r;
    team_policy::record(r, cands.data(), count, 1, 8.0);
    EXPECT_EQ(team_policy::choose(r, cands.data(), count, 12), 12);
    EXPECT_TRUE(r.trying);
    // 12 dearer than one thread: the neighbour 2 next, 12 not again.
    team_policy::record(r, cands.data(), count, 12, 9.0);
    EXPECT_EQ(team_policy::choose(r, cands.data(), count, 12), 2);
    // With the hint at or below the cheapest size, the neighbours as before.
    team_policy::Record s;
    team_policy::record(s, cands.data(), count, 4, 1.0);
    EXPECT_EQ(team_policy::choose(s, cands.data(), count, 4), 6);
}

TEST(hostRunItems, EveryItemRunsOnceWhateverTheTeam) {
    // Items 0 .. count - 1 each write their own entry once: the result is
    // the serial one for any team, also with more threads than items.
    for (const auto &c : {std::pair<int, int>{1, 100}, {3, 100}, {16, 5}, {4, 0}, {0, 7}}) {
        std::vector<int> ran(static_cast<std::size_t>(c.second), 0);
        hostRunItems(c.first, c.second, [&](int k) { ran[static_cast<std::size_t>(k)] += k + 1; });
        for (int k = 0; k < c.second; ++k)
            EXPECT_EQ(ran[static_cast<std::size_t>(k)], k + 1) << c.first << " threads, item " << k;
    }
}

TEST(hostRunItems, KeptThreadsServeBatchAfterBatch) {
    // The pool's threads are kept between batches: many batches of varying
    // width, each item slow enough that several threads take part, must
    // each run every item once and return only when all are done.
    for (int batch = 0; batch < 200; ++batch) {
        const int threads = 1 + batch % 6, count = batch % 9;
        std::vector<std::atomic<int>> ran(static_cast<std::size_t>(count));
        for (auto &r : ran)
            r.store(0);
        hostRunItems(threads, count, [&](int k) {
            volatile double x = 0;
            for (int i = 0; i < 2000; ++i)
                x = x + i;
            ran[static_cast<std::size_t>(k)].fetch_add(1);
        });
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(ran[static_cast<std::size_t>(k)].load(), 1) << "batch " << batch << ", item " << k;
    }
}

TEST(hostRunChunks, RangesCoverEveryIndexOnce) {
    // (threads, count, least): chunks of about count / (4 threads), at
    // least `least` long, split 0 .. count - 1 without gaps or overlaps.
    const int cases[][3] = {{1, 50, 16}, {4, 1000, 16}, {15, 3000, 16}, {8, 20, 16}, {3, 17, 16},
                            {6, 0, 16}, {7, 101, 1}};
    for (const auto &c : cases) {
        std::vector<int> hit(static_cast<std::size_t>(c[1]), 0);
        hostRunChunks(c[0], c[1], c[2], [&](int first, int last) {
            EXPECT_TRUE(last - first >= c[2] || last == c[1]) << first << ".." << last;
            for (int s = first; s < last; ++s)
                ++hit[static_cast<std::size_t>(s)];
        });
        for (int s = 0; s < c[1]; ++s)
            EXPECT_EQ(hit[static_cast<std::size_t>(s)], 1) << c[0] << " threads, index " << s;
    }
}
