#include "../../src/optimizer/approx_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(approxEntryDue, EntryConditionsTable) {
    // countLog[i - 25] and countLog[i] decide the relative loss; K is the
    // count after this iteration's pruning.
    struct Case {
        int before, now, K;
        bool on, due;
    };
    const Case cases[] = {
        {1000, 1000, 1000, false, true}, // settled and large
        {1052, 1000, 1000, false, false}, // lost 5.2 %
        {1049, 1000, 1000, false, true},  // lost 4.9 %
        {1050, 1000, 1000, false, false}, // exactly 5 % is not below 5 %
        {600, 600, 500, false, false},    // K = 500 is not above 500
        {600, 600, 501, false, true},
        {1000, 1000, 1000, true, false},  // already on
    };
    for (const Case &c : cases) {
        std::vector<int> log(30, 0);
        log[2] = c.before;
        log[27] = c.now;
        EXPECT_EQ(approx::entryDue(log.data(), 27, c.K, c.on), c.due)
            << c.before << " -> " << c.now << " K=" << c.K;
    }
}

TEST(approxNextInterval, DoublesToOneHundredAndHalvesToZero) {
    std::vector<int> seen;
    int interval = approx::kRefreshStart;
    for (int k = 0; k < 7; ++k) {
        seen.push_back(interval);
        interval = approx::nextInterval(interval, 1e-6);
    }
    EXPECT_EQ(seen, (std::vector<int>{5, 10, 20, 40, 80, 100, 100}));
    seen.clear();
    for (int k = 0; k < 9; ++k) {
        seen.push_back(interval);
        interval = approx::nextInterval(interval, k % 2 ? 1e-5 : std::nan(""));
    }
    // 1e-5 itself and NaN both count as disagreement.
    EXPECT_EQ(seen, (std::vector<int>{100, 50, 25, 12, 6, 3, 1, 0, 0}));
}

TEST(approxGradientDistance, IsTheEuclideanNorm) {
    const double g[] = {1.0, 2.0, 2.0}, h[] = {0.0, 0.0, 0.0};
    EXPECT_DOUBLE_EQ(approx::gradientDistance(g, h, 3), 3.0);
}
