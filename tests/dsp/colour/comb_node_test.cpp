// The comb: its tuning, the sign of its feedback, the mix that keeps the line
// running, its output guard and the channels it leaves alone.
#include "engine/dsp/colour/comb_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/dsp/dynamics/block_runner.h"

namespace comb_node_test {

using namespace dynamics_test;

// Excites CombNode with impulses, tones, a loud constant and broken samples, and reads the
// behaviour of its delay line from the buffer it overwrites. The line belongs to the node and
// keeps its contents between process calls, so what enters in one call can be heard in a later
// one. Each test therefore builds its own node, and sets the parameters that matter before the
// block they should affect.
TEST(CombNode, FirstEchoArrivesAfterTheRatesPeriodWithTheFeedbacksSign) {
    const struct {
        float hz;
        int rate;
        float resonance;
        int delay;
    } cases[] = {{50, 48000, 90, 960}, {2000, 48000, 50, 24}, {50, 192000, -50, 3840}, {440, 44100, -90, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
        CombNode node(1);
        node.setParameter(CombNode::kFrequency, c.hz);
        node.setParameter(CombNode::kResonance, c.resonance);
        node.setParameter(CombNode::kDamping, 0);
        node.setParameter(CombNode::kMix, 100);
        std::vector<float> x(size_t(c.delay) * 2 + 10, 0.0f);
        x[0] = 1.0f;
        runBlocks(node, x, 1, 256, c.rate);
        // For 440 Hz at 44100 the period is 100.227 frames, so whole is 100 and frac 0.227. The
        // echo at frame 100 gets the weight of linear interpolation: -0.9 * (1 - 0.227) = -0.695.
        const int whole = c.rate / int(c.hz);
        const float frac = float(c.rate) / c.hz - float(whole);
        EXPECT_EQ(x[0], 1.0f);
        for (int i = 1; i < whole; ++i) ASSERT_LT(std::fabs(x[size_t(i)]), 1e-12f) << i;
        EXPECT_NEAR(x[size_t(whole)], c.resonance / 100.0f * (1.0f - frac), 1e-6f);
        EXPECT_EQ(whole + (frac > 0.0f ? 1 : 0) >= c.delay, true);
    }
}

TEST(CombNode, MixZeroPassesTheInputExactlyWhileTheLineKeepsRunning) {
    CombNode node(1);
    node.setParameter(CombNode::kFrequency, 100);
    node.setParameter(CombNode::kMix, 0);
    std::vector<float> x(500, 0.0f);
    x[0] = 0.8f;
    const std::vector<float> in = x;
    // 400 frames are fewer than the 480-frame period of 100 Hz, so the echo is still on its way
    // when the mix is raised.
    node.process(x.data(), 400, 1, kRate);
    EXPECT_EQ(std::vector<float>(x.begin(), x.begin() + 400), std::vector<float>(in.begin(), in.begin() + 400));
    node.setParameter(CombNode::kMix, 100);
    node.process(x.data() + 400, 100, 1, kRate);
    // The impulse went into the line while the mix was 0; its 480-sample echo is heard now.
    for (int i = 400; i < 480; ++i) ASSERT_LT(std::fabs(x[size_t(i)]), 1e-12f) << i;
    EXPECT_GT(std::fabs(x[480]), 0.1f);
}

TEST(CombNode, LoudOrBrokenOutputsAreReplacedByTheDryAndTheLineRecovers) {
    CombNode node(1);
    node.setParameter(CombNode::kResonance, 90);
    node.setParameter(CombNode::kDamping, 0);
    node.setParameter(CombNode::kMix, 100);
    // With 0.9 fed back, the first echo alone would give 6 + 5.4 = 11.4, which is past the limit
    // of 8.
    std::vector<float> x(size_t(kBlock) * 4, 6.0f);
    runBlocks(node, x, 1);
    EXPECT_GT(node.rejectedSamples, 0u);
    for (float v : x) ASSERT_LE(std::fabs(v), 8.0f);

    CombNode broken(1);
    std::vector<float> y = tone(kBlock * 4, 2, 300.0, 0.5f);
    // In interleaved stereo, index 20 is the left channel of frame 10 and index 41 the right
    // channel of frame 20, so each channel gets one broken sample.
    y[20] = std::numeric_limits<float>::quiet_NaN();
    y[41] = std::numeric_limits<float>::infinity();
    runBlocks(broken, y, 2);
    // Exactly two rejections also show that neither value came back through the feedback to spoil
    // later outputs.
    EXPECT_EQ(broken.rejectedSamples, 2u);
    for (size_t i = 100; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
}

TEST(CombNode, ChannelsFromTwoUpAndEmptyCallsAreLeftAlone) {
    CombNode node(1);
    std::vector<float> x = tone(kBlock, 4, 300.0, 0.5f);
    const std::vector<float> in = x;
    // A rate of 0 and a null buffer must both return early; they are tried first, while the buffer
    // still equals its input.
    node.process(x.data(), kBlock, 4, 0);
    node.process(nullptr, kBlock, 4, kRate);
    EXPECT_EQ(x, in);
    node.process(x.data(), kBlock, 4, kRate);
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        ASSERT_EQ(x[f * 4 + 2], in[f * 4 + 2]);
        ASSERT_EQ(x[f * 4 + 3], in[f * 4 + 3]);
    }
    EXPECT_NE(x, in);
}

}  // namespace comb_node_test
