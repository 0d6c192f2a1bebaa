/*
 * Checks the bridge's timing arithmetic against fixed numbers, with no driver or host running.
 */
#include <gtest/gtest.h>

#include "asio_bridge/time_base.h"

namespace schedule_math_test {

TEST(BridgeScheduleMath, LeadTimeDependsOnTheBlockOnly) {
    struct Case {
        uint32_t frames, leadMs;
    } cases[] = {{64, 21}, {128, 24}, {1024, 65}};
    for (const Case& c : cases) {
        EXPECT_EQ(leadMilliseconds(c.frames), c.leadMs) << c.frames;
        // Ticks come from whole milliseconds: 21 ms is 210,000 at 10 MHz.
        EXPECT_EQ(leadTicksFor(c.frames, 10'000'000), int64_t(c.leadMs) * 10'000) << c.frames;
    }
}

TEST(BridgeScheduleMath, BackoffIsOneLaneBlockPlus50Ms) {
    EXPECT_EQ(laneBackoffTarget(128, 48000), 20224u);
    // Counted in 8-byte frames at 48 kHz: 128 frames at 44.1 kHz become 139.3, rounded up to 140,
    // and (140 + 2400) * 8 = 20320.
    EXPECT_EQ(laneBackoffTarget(128, 44100), 20320u);
}

TEST(BridgeScheduleMath, ConversionsSurviveLongRuns) {
    // A day of frames at 48 kHz: a plain product would overflow at this frequency.
    uint64_t day = 48000ull * 86400;
    int64_t frequency = 3'579'545;
    EXPECT_EQ(countsForFrames(day, 48000, frequency), 86400ll * frequency);
    EXPECT_EQ(framesForCounts(86400ll * frequency, 48000, frequency), day);
    EXPECT_EQ(countsForFrames(128, 48000, 10'000'000), 26666);
    // 128 frames last 26666.67 counts, cut to 26666 above; 26667 is the first whole count that
    // covers them.
    EXPECT_EQ(framesForCounts(26667, 48000, 10'000'000), 128u);
}

}  // namespace schedule_math_test
