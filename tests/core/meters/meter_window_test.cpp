// The level window: over counts per side, mono read as both sides, blocks of
// 480 frames rolling over 30, and a poisoned window starting clean.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/meters/meter_window.h"

namespace meter_window_test {

namespace {

// Samples are interleaved, so the frame count is samples divided by channels: {1.5, -1.2, 0.5,
// 0.1} in stereo is two frames, and the first is over on the left and, by magnitude, on the right,
// giving 2. The same 1.5 in mono adds one over, not two, even though mono feeds both sides. Gain
// applies before the comparison: 0.6 times 2.0 is 1.2.
TEST(MeterWindow, CountsOversPerSideAndTracksThePeakAfterGain) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        uint32_t channels;
        float gain;
        uint32_t over;
        float peak;
        uint32_t frames;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"stereo, both sides over", {1.5f, -1.2f, 0.5f, 0.1f}, 2, 1.0f, 2, 1.5f, 2},
        {"mono counts one side", {1.5f, 0.2f}, 1, 1.0f, 1, 1.5f, 2},
        {"gain pushes over", {0.6f, 0.6f}, 2, 2.0f, 2, 1.2f, 1},
        {"non-finite gain is silence", {0.6f, 0.6f}, 2, inf, 0, 0.0f, 1},
        {"exactly 1.0 is not over", {1.0f, -1.0f}, 2, 1.0f, 0, 1.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterWindow m;
        EXPECT_EQ(accumulateMeter(m, c.samples.data(), uint32_t(c.samples.size()), c.channels, c.gain), c.over);
        EXPECT_FLOAT_EQ(m.peak, c.peak);
        EXPECT_EQ(m.framesThisPass, c.frames);
        EXPECT_EQ(m.blockFrames[0], c.frames);
    }
    // Null samples and zero channels both return 0 and must leave the window as it was.
    MeterWindow untouched;
    const float one = 1.0f;
    EXPECT_EQ(accumulateMeter(untouched, nullptr, 2, 2, 1.0f), 0u);
    EXPECT_EQ(accumulateMeter(untouched, &one, 1, 0, 1.0f), 0u);
    EXPECT_EQ(untouched.framesThisPass, 0u);
}

TEST(MeterWindow, BlocksRollEvery480FramesAndClearTheNextBlock) {
    MeterWindow m;
    m.sumSquaresLeft[1] = 99.0f;  // stale from the previous lap
    m.blockFrames[1] = 480;
    // 500 stereo frames fill block 0 with 480 and spill 20 into block 1. Each sample adds 0.5
    // squared, 0.25, so a sum of exactly 20 * 0.25 shows the stale 99 was dropped before the block
    // took new frames.
    const std::vector<float> block(2 * 500, 0.5f);
    accumulateMeter(m, block.data(), uint32_t(block.size()), 2, 1.0f);
    EXPECT_EQ(m.block, 1);
    EXPECT_EQ(m.framesInBlock, 20u);
    EXPECT_EQ(m.blockFrames[0], 480u);
    EXPECT_EQ(m.blockFrames[1], 20u);
    EXPECT_FLOAT_EQ(m.sumSquaresLeft[0], 480 * 0.25f);
    EXPECT_FLOAT_EQ(m.sumSquaresLeft[1], 20 * 0.25f);

    // 14400 frames starting 20 into block 1: 460 complete it, 29 further blocks take 13920, and
    // the last 20 land in block 1 again.
    const std::vector<float> lap(2 * 480 * 30, 0.1f);
    accumulateMeter(m, lap.data(), uint32_t(lap.size()), 2, 1.0f);
    EXPECT_EQ(m.block, 1) << "30 blocks later the same block fills again";
}

TEST(MeterWindow, NonFiniteSampleZeroesTheWholeWindow) {
    MeterWindow m;
    const std::vector<float> loud(2 * 100, 0.5f);
    accumulateMeter(m, loud.data(), uint32_t(loud.size()), 2, 1.0f);
    // One NaN on the left is enough. The 100 good frames gathered before it go too, along with the
    // frame counts, so no average is later taken over a half-cleared window.
    const float bad[2] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    accumulateMeter(m, bad, 2, 2, 1.0f);
    EXPECT_EQ(m.peak, 0.0f);
    EXPECT_EQ(m.blockFrames[0], 0u);
    EXPECT_EQ(m.sumSquaresLeft[0], 0.0f);
    EXPECT_EQ(m.framesThisPass, 0u);
}

}  // namespace

}  // namespace meter_window_test
