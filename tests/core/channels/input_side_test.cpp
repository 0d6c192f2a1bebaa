// Input side selection and the mono sum on stereo blocks: which input feeds
// the strip once at rest, the 384-frame crossfade between sides, and the
// order in which mono and a side change hand over.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/channels/input_side.h"

namespace input_side_test {

namespace {

constexpr float kLeft = 0.6f;
constexpr float kRight = -0.2f;

std::vector<float> stereoBlock(uint32_t frames, float left = kLeft, float right = kRight) {
    std::vector<float> block(2 * size_t(frames));
    for (uint32_t i = 0; i < frames; ++i) {
        block[2 * i] = left;
        block[2 * i + 1] = right;
    }
    return block;
}

TEST(InputSide, SidesAtRestFeedTheStripAsAsked) {
    struct Case {
        const char* name;
        uint32_t side;
        bool rightSilent;
        float left, right;
    };
    const Case cases[] = {
        {"both sides pass stereo", 0, false, kLeft, kRight},
        {"silent right input copies the left", 0, true, kLeft, kLeft},
        {"left side on both", 1, false, kLeft, kLeft},
        {"right side on both", 2, false, kRight, kRight},
        {"an unknown side counts as both", 7, false, kLeft, kRight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputSideState state;
        state.side = c.side;
        snapInputSide(state);
        state.rightSilent = c.rightSilent;
        std::vector<float> block = stereoBlock(100);
        applyInputSide(state, block.data(), 100, 2);
        for (uint32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(block[2 * i], c.left) << i;
            ASSERT_EQ(block[2 * i + 1], c.right) << i;
        }
        EXPECT_EQ(state.rightSilent, 0) << "the flag lasts one pass";
    }
}

TEST(InputSide, SideChangeCrossfadesOver384FramesWithWeightsSummingToOne) {
    InputSideState state;  // at rest on both sides
    state.side = 1;
    std::vector<float> block = stereoBlock(480);
    applyInputSide(state, block.data(), 480, 2);
    // The right channel moves from the right input to the left input linearly.
    for (uint32_t i = 0; i < 384; ++i) {
        const float w1 = float(i + 1) / 384.0f;
        ASSERT_NEAR(block[2 * i + 1], kRight * (1.0f - w1) + kLeft * w1, 1e-5f) << i;
        ASSERT_NEAR(block[2 * i], kLeft, 1e-6f) << i;
    }
    for (uint32_t i = 384; i < 480; ++i) ASSERT_EQ(block[2 * i + 1], kLeft) << i;
    EXPECT_EQ(state.weights[1], 1.0f);

    // Half way from side 1 to side 2 every weight stays in range and they sum to 1.
    state.side = 2;
    std::vector<float> more = stereoBlock(192);
    applyInputSide(state, more.data(), 192, 2);
    EXPECT_NEAR(state.weights[0] + state.weights[1] + state.weights[2], 1.0f, 1e-6f);
    EXPECT_NEAR(state.weights[2], 0.5f, 1e-5f);
    EXPECT_NEAR(state.weights[0], 0.0f, 1e-6f);
}

TEST(InputSide, MonoBlocksAndEmptyBlocksAreLeftAlone) {
    InputSideState state;
    state.side = 2;
    std::vector<float> mono(100, 0.3f);
    applyInputSide(state, mono.data(), 100, 1);
    applyMonoSum(state, true, mono.data(), 100, 1);
    for (float v : mono) ASSERT_EQ(v, 0.3f);
    applyInputSide(state, nullptr, 0, 2);
    EXPECT_EQ(state.weights[0], 1.0f) << "nothing moves without frames";
}

TEST(InputSide, MonoSumFadesInToTheSumAndWaitsForSideZero) {
    InputSideState state;
    std::vector<float> block = stereoBlock(480);
    applyInputSide(state, block.data(), 480, 2);
    applyMonoSum(state, true, block.data(), 480, 2);
    const float sum = kLeft + kRight;
    EXPECT_NEAR(block[0], kLeft * (1.0f - kSideStep) + sum * kSideStep, 1e-6f);
    for (uint32_t i = 384; i < 480; ++i) {
        ASSERT_NEAR(block[2 * i], sum, 1e-6f) << "the sum, not the average";
        ASSERT_NEAR(block[2 * i + 1], sum, 1e-6f);
    }

    // Side 1 asked while mono is on: the mono sum fades out first, the side
    // crossfade only begins once the amount reached 0.
    state.side = 1;
    std::vector<float> next = stereoBlock(480);
    applyInputSide(state, next.data(), 480, 2);
    applyMonoSum(state, true, next.data(), 480, 2);
    EXPECT_EQ(state.weights[0], 1.0f) << "side 0 holds while the sum is applied";
    EXPECT_EQ(state.monoAmount, 0.0f);
    std::vector<float> last = stereoBlock(480);
    applyInputSide(state, last.data(), 480, 2);
    applyMonoSum(state, true, last.data(), 480, 2);
    EXPECT_EQ(state.weights[1], 1.0f);
    EXPECT_EQ(state.monoAmount, 0.0f) << "mono waits until side 0 is back at full weight";
    EXPECT_EQ(last[2 * 479 + 1], kLeft);
}

}  // namespace

}  // namespace input_side_test
