// The sub-harmonic generator: the octaves it adds below a tone, what it
// leaves exact, its immunity to small crossings and its output guard.
#include "engine/dsp/colour/sub_harmonic_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/colour/tone_measure.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace sub_harmonic_node_test {

using namespace dynamics_test;
using colour_test::amplitudeAt;

// Measures single frequencies in the output of a 200 Hz tone: 100 Hz is one octave down and 50 Hz
// is two. Near zero the tone moves about 0.013 per sample, so noise of 0.01 peak can flip the sign
// several times around one true crossing. The third case demands that these extra crossings leave
// the octaves as they are.
TEST(SubHarmonicNode, AddsOneOctaveBelowAndTwoWithTheSecondOctave) {
    const struct {
        float octave2;
        double noise;  // peak of a white noise added around the tone
        bool secondOctave;
    } cases[] = {{0, 0.0, false}, {100, 0.0, true}, {0, 0.01, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "octave2 " << c.octave2 << " noise " << c.noise);
        SubHarmonicNode node(1);
        node.setParameter(SubHarmonicNode::kLevel, 100);
        node.setParameter(SubHarmonicNode::kOctave2, c.octave2);
        std::vector<float> x = tone(kRate, 2, 200.0, 0.5f);
        // A fixed non-zero seed makes the noise the same on every run; this xorshift would stay at
        // zero if it started there.
        uint32_t seed = 5;
        for (float& v : x) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            v += float(c.noise * int32_t(seed) / 2147483648.0);
        }
        runBlocks(node, x, 2);
        // The first half second is left out as settling time. The 24000 frames measured hold 100,
        // 50 and 25 whole cycles of 200, 100 and 50 Hz, so one line does not leak into another.
        const int from = kRate / 2, count = kRate / 2;
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_GT(amplitudeAt(x, 2, ch, 100.0, from, count), 0.1);
            EXPECT_NEAR(amplitudeAt(x, 2, ch, 200.0, from, count), 0.5, 0.06) << "the dry tone stays";
            if (c.secondOctave) {
                EXPECT_GT(amplitudeAt(x, 2, ch, 50.0, from, count), 0.1);
            } else {
                EXPECT_LT(amplitudeAt(x, 2, ch, 50.0, from, count), 0.01);
            }
        }
    }
}

TEST(SubHarmonicNode, LevelZeroIsExactAndSilenceStaysBelowTheDenormalGuard) {
    SubHarmonicNode off(1);
    off.setParameter(SubHarmonicNode::kLevel, 0);
    // Growl is turned fully up to show that level zero still wins over it.
    off.setParameter(SubHarmonicNode::kGrowl, 100);
    std::vector<float> x = tone(kBlock * 4, 2, 200.0, 0.5f);
    const std::vector<float> in = x;
    runBlocks(off, x, 2);
    EXPECT_EQ(x, in);

    SubHarmonicNode quiet(1);
    std::vector<float> s(size_t(kBlock) * 2 * 4, 0.0f);
    runBlocks(quiet, s, 2);
    // The bound is tiny but not zero, because silence may come out as a minute offset.
    for (float v : s) ASSERT_LT(std::fabs(v), 3e-20f);
}

TEST(SubHarmonicNode, LoudOutputsAreReplacedByTheDryAndCountedAndExtraChannelsPass) {
    SubHarmonicNode node(1);
    node.setParameter(SubHarmonicNode::kLevel, 100);
    // The 7.5 peak is itself under the limit of 8, so a sample replaced by the dry one meets the
    // bound, while an added octave can push the sum past it.
    std::vector<float> x = tone(kRate / 4, 3, 100.0, 7.5f);
    const std::vector<float> in = x;
    runBlocks(node, x, 3);
    EXPECT_GT(node.rejectedSamples, 0u);
    for (size_t f = 0; f < x.size() / 3; ++f) {
        ASSERT_LE(std::fabs(x[f * 3]), 8.0f);
        ASSERT_EQ(x[f * 3 + 2], in[f * 3 + 2]);
    }
}

}  // namespace sub_harmonic_node_test
