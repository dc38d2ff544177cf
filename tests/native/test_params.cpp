#include "optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// D = 2, K = 3: hyperplane k is (a_k0, a_k1, b_k) = (10 + k, 20 + k, 30 + k),
// packed column by column as the K x (D + 1) matrix with those rows.
const std::vector<double> packed = {10, 11, 12, 20, 21, 22, 30, 31, 32};
const std::vector<double> componentMajor = {10, 11, 12, 20, 21, 22};
const std::vector<double> hyperplaneMajor = {10, 20, 11, 21, 12, 22};
const std::vector<double> offsetsByHand = {30, 31, 32};

std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

TEST(unzipParams, BothFormsMatchThePackedLayoutByHand) {
    // Expected arrays written out from the layout: normal component c of
    // hyperplane k at c * K + k (component-major) or k * D + c.
    const struct {
        int form;
        const std::vector<double> &normals;
    } cases[] = {
        {1, hyperplaneMajor}, {0, componentMajor}, {2, componentMajor}, {-1, componentMajor}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "form=" << c.form);
        std::vector<double> normals(6, -1.0), offsets(3, -1.0);
        unzipParams(packed.data(), normals.data(), offsets.data(), 2, 3, c.form);
        EXPECT_EQ(normals, c.normals);
        EXPECT_EQ(offsets, offsetsByHand);
    }
}

TEST(unzipParams, SingleHyperplaneGivesTheSameNormalsInBothForms) {
    const std::vector<double> theta = {1.5, -2.0, 0.25, 7.0};
    for (int form : {0, 1}) {
        std::vector<double> normals(3), offsets(1);
        unzipParams(theta.data(), normals.data(), offsets.data(), 3, 1, form);
        EXPECT_EQ(normals, (std::vector<double>{1.5, -2.0, 0.25}));
        EXPECT_EQ(offsets[0], 7.0);
    }
}

TEST(unzipParamsFloat, RoundsEachValueToTheNearestFloat) {
    // Float spacing at 1 is 2^-23: 1 + 2^-25 is below half a spacing and rounds
    // down, 1 + 3 * 2^-25 is above it and rounds up; 1e39 exceeds FLT_MAX.
    const double lo = 1.0 + std::ldexp(1.0, -25), hi = 1.0 + 3.0 * std::ldexp(1.0, -25);
    const std::vector<double> theta = {lo, hi, 0.5, -1e39, 2.0, 3.0}; // D = 2, K = 2
    const float up = 1.0f + std::ldexp(1.0f, -23);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> normals(4), offsets(2);
    unzipParamsFloat(theta.data(), normals.data(), offsets.data(), 2, 2, 1);
    EXPECT_EQ(normals, (std::vector<float>{1.0f, 0.5f, up, -inf}));
    EXPECT_EQ(offsets, (std::vector<float>{2.0f, 3.0f}));
    unzipParamsFloat(theta.data(), normals.data(), offsets.data(), 2, 2, 0);
    EXPECT_EQ(normals, (std::vector<float>{1.0f, up, 0.5f, -inf}));
    EXPECT_EQ(offsets, (std::vector<float>{2.0f, 3.0f}));
}

TEST(copyVector, NegateFlipsOnlyTheSignBitAndCopyIsBitExact) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> src = {0.0, -0.0, 1.25, -3.0, nan, -nan};
    const std::uint64_t signBit = std::uint64_t(1) << 63;
    std::vector<double> dst(src.size());
    copyVector(dst.data(), src.data(), static_cast<int>(src.size()), 1);
    for (std::size_t i = 0; i < src.size(); ++i)
        EXPECT_EQ(bitsOf(dst[i]), bitsOf(src[i]) ^ signBit) << "i=" << i;
    for (int negate : {0, 2, -1}) {
        copyVector(dst.data(), src.data(), static_cast<int>(src.size()), negate);
        for (std::size_t i = 0; i < src.size(); ++i)
            EXPECT_EQ(bitsOf(dst[i]), bitsOf(src[i])) << "negate=" << negate << " i=" << i;
    }
}

TEST(calcLambdaSq, IsTheNegatedDotProductSummedInIndexOrder) {
    // D = 1, K = 2: four entries. Hand values: -(1 + 4 + 9 + 16) = -30.
    const std::vector<double> x = {1, 2, 3, 4}, minusX = {-1, -2, -3, -4};
    EXPECT_EQ(calcLambdaSq(x.data(), x.data(), 1, 2), -30.0);
    EXPECT_EQ(calcLambdaSq(x.data(), minusX.data(), 1, 2), 30.0);
    // Order check with 2^53: in index order -1 - 2^53 rounds (tie to even) to
    // -2^53 and adding 2^53 leaves 0; any other order keeps the -1.
    const double big = std::ldexp(1.0, 53);
    const std::vector<double> ordered = {1.0, big, -big, 0.0}, ones = {1, 1, 1, 1};
    EXPECT_EQ(calcLambdaSq(ordered.data(), ones.data(), 1, 2), 0.0);
}

TEST(sumVec, AddsElementwiseAndSumGradAgrees) {
    const std::vector<double> a = {1.0, -2.0, 0.5}, b = {0.25, 2.0, -4.0};
    const std::vector<double> want = {1.25, 0.0, -3.5};
    std::vector<double> out(3);
    sumVec(out.data(), a.data(), b.data(), 3);
    EXPECT_EQ(out, want);
    std::fill(out.begin(), out.end(), -9.0);
    sumGrad(out.data(), a.data(), b.data(), 3);
    EXPECT_EQ(out, want);
}

TEST(resetGradient, ZeroesBothVectorsAndBothScalars) {
    std::vector<double> g1 = {1, 2, 3, 9}, g2 = {4, 5, 6, 9};
    double s1 = 7, s2 = 8;
    resetGradient(g1.data(), g2.data(), &s1, &s2, 3);
    EXPECT_EQ(g1, (std::vector<double>{0, 0, 0, 9}));
    EXPECT_EQ(g2, (std::vector<double>{0, 0, 0, 9}));
    EXPECT_EQ(s1, 0.0);
    EXPECT_EQ(s2, 0.0);
}

TEST(cumsum, ExclusivePrefixSumWritesCountPlusOneEntries) {
    // Last entry of each out is a sentinel that must stay untouched.
    std::vector<int> out = {-1, -1, -1};
    const std::vector<int> one = {5};
    cumsum(out.data(), one.data(), 1);
    EXPECT_EQ(out, (std::vector<int>{0, 5, -1}));

    const std::vector<int> in = {3, 0, 4, -2};
    std::vector<int> out4(6, -1);
    cumsum(out4.data(), in.data(), 4);
    EXPECT_EQ(out4, (std::vector<int>{0, 3, 3, 7, 5, -1}));
}

TEST(cumsum, NoInputsWritesOnlyTheLeadingZero) {
    // out has count + 1 = 1 entry and in has none: writing out[1] or reading
    // in[0] would run past both (the sanitizer build catches either).
    int *out = static_cast<int *>(std::malloc(sizeof(int)));
    out[0] = -1;
    cumsum(out, nullptr, 0);
    EXPECT_EQ(out[0], 0);
    std::free(out);
}

TEST(compare, SortsRecordsByKeyNotByIndex) {
    int records[3][2] = {{5, 2}, {1, 0}, {7, 65535}};
    std::qsort(records, 3, sizeof records[0], compare);
    const int want[3][2] = {{1, 0}, {5, 2}, {7, 65535}};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(records[r][0], want[r][0]);
        EXPECT_EQ(records[r][1], want[r][1]);
    }
}

TEST(compare, ReturnsTheKeyDifferenceAndKeepsItsSignAtTheIntLimits) {
    const struct {
        int keyA, keyB, want;
    } cases[] = {
        {7, 2, 5},
        {2, 7, -5},
        {4, 4, 0},
        {0, 65535, -65535},
        // The true differences need 33 bits; int subtraction would wrap to
        // the opposite sign.
        {INT_MIN, 1, INT_MIN},
        {INT_MAX, -1, INT_MAX},
        {INT_MIN, INT_MAX, INT_MIN},
        {INT_MAX, INT_MIN, INT_MAX},
    };
    for (const auto &c : cases) {
        const int a[2] = {9, c.keyA}, b[2] = {0, c.keyB};
        EXPECT_EQ(compare(a, b), c.want) << c.keyA << " vs " << c.keyB;
    }
    int records[4][2] = {{0, INT_MAX}, {1, INT_MIN}, {2, 0}, {3, -5}};
    std::qsort(records, 4, sizeof records[0], compare);
    EXPECT_EQ(records[0][1], INT_MIN);
    EXPECT_EQ(records[1][1], -5);
    EXPECT_EQ(records[2][1], 0);
    EXPECT_EQ(records[3][1], INT_MAX);
}

TEST(cpuSecond, IsTheTimeOfDaySinceTheEpoch) {
    // Independent clock: std::chrono::system_clock counts from the same epoch.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double t = cpuSecond();
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(t, before - 1e-5);
    EXPECT_LE(t, after + 1e-5);
}

TEST(alloc_aligned_mem, HonoursTheAlignmentAndReportsTheBlockTwice) {
    const struct {
        int count, alignment;
    } cases[] = {{1, 4}, {3, 8}, {10, 16}, {100, 32}, {7, 64}, {1000, 4096}, {0, 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "count=" << c.count << " alignment=" << c.alignment);
        void *out = reinterpret_cast<void *>(1);
        void *block = alloc_aligned_mem(c.count, c.alignment, &out);
        EXPECT_EQ(out, block);
        if (c.count > 0) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u);
            // Every one of the count * 4 bytes is usable (the sanitizer build
            // checks the bounds).
            std::memset(block, 0xAB, static_cast<std::size_t>(c.count) * 4);
        }
        free_aligned_mem(block);
    }
}

TEST(alloc_aligned_mem, RefusesAnAlignmentThatIsNotAPowerOfTwo) {
    for (int alignment : {0, -8, 3, 24}) {
        void *out = reinterpret_cast<void *>(1);
        EXPECT_EQ(alloc_aligned_mem(4, alignment, &out), nullptr) << alignment;
        EXPECT_EQ(out, nullptr);
    }
    free_aligned_mem(nullptr);
}
