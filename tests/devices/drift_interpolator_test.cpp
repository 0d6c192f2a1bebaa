/*
 * Tests driftInterpolate, which steps through stereo input at a fractional rate, returns the input
 * frames it used and reports the output frames in produced. History and phase stay in the
 * DriftInterpolator between calls, so a stream must pass through one state in order, each call
 * starting at the first unused frame. The inputs are ramps, where a lost or repeated frame shows
 * as a wrong number.
 */
#include "engine/devices/drift_interpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace drift_interpolator_test {

namespace {

// The right side is the left negated, so swapped channels show. Three frames from 5 are 5, -5, 6,
// -6, 7, -7.
std::vector<float> ramp(uint32_t frames, float from) {
    std::vector<float> v(2 * size_t(frames));
    for (uint32_t i = 0; i < frames; ++i) {
        v[2 * i] = from + float(i);
        v[2 * i + 1] = -(from + float(i));
    }
    return v;
}

TEST(DriftInterpolator, StartNeedsThreeFrames) {
    struct Case {
        int32_t frames;
        uint32_t produced;
        uint32_t consumed;
    };
    // Two frames are refused with none consumed, so a caller has to offer them again. Three all go
    // into the history and give one output.
    for (const Case c : {Case{2, 0, 0}, Case{3, 1, 3}}) {
        DriftInterpolator state;
        const std::vector<float> in = ramp(uint32_t(c.frames), 5.0f);
        std::vector<float> out(64, 0.0f);
        // Neither case expects 99, so a count left unwritten is caught.
        uint32_t produced = 99;
        EXPECT_EQ(driftInterpolate(state, in.data(), c.frames, out.data(), 32, 1.0, produced), c.consumed)
            << c.frames;
        EXPECT_EQ(produced, c.produced) << c.frames;
        EXPECT_EQ(state.primed, c.frames >= 3);
        if (produced == 1) {
            EXPECT_EQ(out[0], 5.0f) << "the first output is the first input frame";
            EXPECT_EQ(out[1], -5.0f);
        }
    }
}

TEST(DriftInterpolator, UnitStepReproducesTheInputAcrossBlocks) {
    DriftInterpolator state;
    std::vector<float> all;
    float next = 0.0f;
    // The block of 1 comes once the state is primed, when even a single frame is taken in full.
    // The sizes add up to 555 frames in, so 553 come out.
    for (int32_t block : {7, 1, 480, 3, 64}) {
        const std::vector<float> in = ramp(uint32_t(block), next);
        next += float(block);
        std::vector<float> out(2 * 1024);
        uint32_t produced = 0;
        EXPECT_EQ(driftInterpolate(state, in.data(), block, out.data(), 1024, 1.0, produced), uint32_t(block));
        all.insert(all.end(), out.begin(), out.begin() + 2 * produced);
    }
    // The interpolator holds two frames back; everything before them comes out unchanged.
    ASSERT_EQ(all.size() / 2, size_t(next) - 2);
    for (size_t i = 0; i < all.size() / 2; ++i) {
        ASSERT_EQ(all[2 * i], float(i)) << i;
        ASSERT_EQ(all[2 * i + 1], -float(i)) << i;
    }
}

TEST(DriftInterpolator, StepAboveOneConsumesMoreThanItProduces) {
    DriftInterpolator state;
    const std::vector<float> in = ramp(2000, 0.0f);
    std::vector<float> out(2 * 1000);
    uint32_t produced = 0;
    const uint32_t consumed = driftInterpolate(state, in.data(), 2000, out.data(), 1000, 1.003, produced);
    EXPECT_EQ(produced, 1000u);
    // The next output lies near input frame 1000 x 1.003 = 1003; the margin allows for frames read
    // ahead into the history.
    EXPECT_NEAR(double(consumed), 1003.0, 2.0);
    // A linear input stays linear: output n lies at input position n x 1.003.
    EXPECT_NEAR(out[2 * 999], 999 * 1.003, 1e-2);
}

TEST(DriftInterpolator, CapacityLeavesTheRestOfTheInputUnused) {
    DriftInterpolator state;
    const std::vector<float> in = ramp(100, 0.0f);
    std::vector<float> out(2 * 10);
    uint32_t produced = 0;
    const uint32_t consumed = driftInterpolate(state, in.data(), 100, out.data(), 10, 1.0, produced);
    EXPECT_EQ(produced, 10u);
    // Outputs 0 to 9 are written. The next lies at frame 10 and needs input up to frame 12, which
    // makes 13 frames.
    EXPECT_EQ(consumed, 13u) << "the history holds the next output and its neighbours";
    // Offering the unused rest continues the sequence without a seam.
    const uint32_t more = driftInterpolate(state, in.data() + 2 * consumed, int32_t(100 - consumed), out.data(),
                                           10, 1.0, produced);
    EXPECT_GT(more, 0u);
    // Frame 10 comes out of the history, as the input offered here starts at frame 13.
    EXPECT_EQ(out[0], 10.0f);
}

TEST(DriftInterpolator, ResetForgetsTheHistory) {
    DriftInterpolator state;
    const std::vector<float> in = ramp(10, 1.0f);
    std::vector<float> out(64);
    uint32_t produced = 0;
    // A step of 1.1 moves the phase off whole frames, so the reset has something to clear.
    driftInterpolate(state, in.data(), 10, out.data(), 32, 1.1, produced);
    resetDriftInterpolator(state);
    EXPECT_FALSE(state.primed);
    EXPECT_EQ(state.phase, 0.0);
    // A primed state would take these two frames; after the reset the start needs three again.
    EXPECT_EQ(driftInterpolate(state, in.data(), 2, out.data(), 32, 1.0, produced), 0u);
}

}  // namespace

}  // namespace drift_interpolator_test
