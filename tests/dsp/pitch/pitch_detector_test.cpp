// The YIN period estimate and the median-of-five smoothing shared by the
// autotune and harmonizer nodes.
#include "engine/dsp/pitch/pitch_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/voiced_signal.h"

namespace pitch_detector_test {

namespace {

using namespace pitch_detector;

struct Estimate {
    float period, confidence;
};

Estimate estimate(const std::vector<float>& frame) {
    std::vector<float> scratch(kMaxLag + 1, -1.0f);
    Estimate e{};
    e.period = estimatePitchYin(frame.data(), kWindow, kMinLag, kMaxLag, kThreshold, scratch.data(), e.confidence);
    return e;
}

}  // namespace

TEST(PitchDetector, FindsThePeriodOfTonesAcrossTheRange) {
    const struct {
        double hz;
        float period, tolerance;
    } cases[] = {{200.0, 240.0f, 0.05f}, {110.0, 436.36f, 0.1f}, {523.25, 91.73f, 0.05f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        const Estimate e = estimate(sineSignal(48000, kFrameLength, c.hz));
        EXPECT_NEAR(e.period, c.period, c.tolerance);
        EXPECT_GT(e.confidence, 0.99f);
    }
    // A vowel with a weak fundamental is still found at its period, not an octave off.
    const Estimate voice = estimate(voicedSignal(48000, kFrameLength, [](int) { return 150.0; }, vowelA()));
    EXPECT_NEAR(voice.period, 320.0f, 0.5f);
}

TEST(PitchDetector, SilenceGivesTheShortestLagWithNoConfidence) {
    const Estimate e = estimate(std::vector<float>(kFrameLength, 0.0f));
    EXPECT_EQ(e.period, float(kMinLag));
    EXPECT_EQ(e.confidence, 0.0f);
}

TEST(PitchDetector, APeriodAtTheLongestLagIsFollowedThereAndNotRefined) {
    // 60 Hz first dips under the threshold a little before lag 800 and keeps
    // falling to it; the end of the range gets no parabola.
    const Estimate e = estimate(sineSignal(48000, kFrameLength, 60.0));
    EXPECT_EQ(e.period, 800.0f);
    EXPECT_GT(e.confidence, 0.99f);
}

TEST(PitchDetector, FrameAssemblyWrapsTheRingAndMeasuresItsLevel) {
    std::vector<float> ring(2048);
    for (size_t i = 0; i < ring.size(); ++i) ring[i] = float(i);
    std::vector<float> frame(kFrameLength);
    // Write position 100: the frame is the 1600 samples ending at index 99.
    assemblePitchFrame(ring.data(), 2048, 100, 0, frame.data());
    EXPECT_EQ(frame.front(), 548.0f);
    EXPECT_EQ(frame[size_t(kFrameLength - 101)], 2047.0f);
    EXPECT_EQ(frame.back(), 99.0f);
    // An offset moves the frame further back.
    assemblePitchFrame(ring.data(), 2048, 100, 10, frame.data());
    EXPECT_EQ(frame.back(), 89.0f);

    const std::vector<float> constant(2048, 0.25f);
    EXPECT_NEAR(assemblePitchFrame(constant.data(), 2048, 5, 0, frame.data()), 0.25f, 1e-6f);
}

TEST(PitchDetector, MedianRuleRejectsSingleOutliersButFollowsRealNoteChanges) {
    const struct {
        const char* name;
        std::vector<float> raw, tracked;
    } cases[] = {
        {"octave jump", {100, 100, 200, 100, 100}, {100, 100, 100, 100, 100}},
        {"new note arrives by the third hop", {100, 100, 150, 150, 150}, {100, 100, 100, 100, 150}},
        {"small moves pass at once", {100, 101, 102, 103}, {100, 101, 102, 103}},
        {"first estimate after nothing passes", {0, 300, 310}, {0, 300, 310}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PitchHistory history;
        float tracked = 0.0f;
        for (size_t i = 0; i < c.raw.size(); ++i) {
            // A zero raw value stands for a rejected estimate: the caller drops tracking.
            tracked = c.raw[i] > 0.0f ? smoothPitchMedian5(c.raw[i], history, tracked) : 0.0f;
            EXPECT_EQ(tracked, c.tracked[i]) << "step " << i;
        }
    }
}

}  // namespace pitch_detector_test
