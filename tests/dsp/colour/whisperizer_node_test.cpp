// The whisperizer: a voice becomes band-shaped noise that follows it, with a
// limited wet part, the same noise in every instance and an exact dry mix.
#include "engine/dsp/colour/whisperizer_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/colour/tone_measure.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace whisperizer_node_test {

using namespace dynamics_test;
using colour_test::amplitudeAt;

// Half a second of tone followed by half a second of silence gives one stretch to measure the
// noise in and one to check that it stops.
TEST(WhisperizerNode, AVoicedToneBecomesNoiseThatFollowsItsLevel) {
    for (float bands : {0.0f, 2.0f, 4.0f}) {
        SCOPED_TRACE(bands);
        WhisperizerNode node(1);
        node.setParameter(WhisperizerNode::kBands, bands);
        node.setParameter(WhisperizerNode::kSibilance, 0);
        std::vector<float> x = tone(kRate, 1, 500.0, 0.3f);
        for (size_t i = x.size() / 2; i < x.size(); ++i) x[i] = 0.0f;  // the voice stops half way
        runBlocks(node, x, 1);
        double voiced = 0.0, after = 0.0;
        const size_t half = x.size() / 2;
        // The last 4800 samples before the stop are 100 ms, which is 50 whole cycles of 500 Hz,
        // and by then the node has had 400 ms to settle.
        for (size_t i = half - 4800; i < half; ++i) voiced += double(x[i]) * x[i];
        for (size_t i = x.size() - 4800; i < x.size(); ++i) after += double(x[i]) * x[i];
        const double rms = std::sqrt(voiced / 4800);
        // A pure sine has an amplitude of 1.41 times its rms, so a tone passed through unchanged
        // would fail the amplitude check below.
        EXPECT_GT(rms, 0.01);
        // Noise, not the tone: the 500 Hz line carries a small part of the level.
        EXPECT_LT(amplitudeAt(x, 1, 0, 500.0, int(half) - 4800, 4800), rms);
        EXPECT_LT(std::sqrt(after / 4800), 1e-3 * rms) << "the noise dies with the voice";
    }
}

// Two nodes with different ids get identical white noise at full scale, so a difference between
// their outputs could only come from the nodes themselves. The loud input also drives the wet
// signal into its limiter.
TEST(WhisperizerNode, WetPartStaysBelowOneAndInstancesShareTheirNoise) {
    std::vector<float> loud(size_t(kRate) / 2 * 2);
    uint32_t seed = 9;
    for (float& v : loud) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = float(int32_t(seed)) / 2147483648.0f;
    }
    // The ids differ on purpose: a noise seed taken from the id would break the equality below.
    WhisperizerNode a(1), b(2);
    a.setParameter(WhisperizerNode::kBreath, 0);
    b.setParameter(WhisperizerNode::kBreath, 0);
    std::vector<float> x = loud, y = loud;
    runBlocks(a, x, 2);
    runBlocks(b, y, 2);
    EXPECT_EQ(x, y) << "the noise does not depend on the node id";
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    // The two peak bounds belong together, since the upper one alone would also pass for an output
    // that is far too quiet to reach the limiter.
    EXPECT_LT(peak, 1.0f);
    EXPECT_GT(peak, 0.7f) << "the limiter's knee is reached";
}

TEST(WhisperizerNode, MixZeroBeforeTheFirstBlockIsExactlyDryAndExtraChannelsPass) {
    WhisperizerNode dry(1);
    dry.setParameter(WhisperizerNode::kMix, 0);
    std::vector<float> x = tone(kBlock * 3, 4, 500.0, 0.3f);
    const std::vector<float> in = x;
    runBlocks(dry, x, 4);
    EXPECT_EQ(x, in);

    // The dry run left x equal to in, so x serves again as fresh input and in stays the reference.
    WhisperizerNode wet(1);
    wet.process(x.data(), kBlock, 4, kRate);
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        ASSERT_EQ(x[f * 4 + 2], in[f * 4 + 2]);
        ASSERT_EQ(x[f * 4 + 3], in[f * 4 + 3]);
    }
    // Channels 2 and 3 were just found equal, so the difference must lie in channel 0 or 1.
    EXPECT_NE(x, in);
    // One channel: channel 0 alone is written.
    std::vector<float> m = tone(kBlock, 1, 500.0, 0.3f);
    const std::vector<float> mIn = m;
    WhisperizerNode mono(1);
    mono.process(m.data(), kBlock, 1, kRate);
    EXPECT_NE(m, mIn);
}

}  // namespace whisperizer_node_test
