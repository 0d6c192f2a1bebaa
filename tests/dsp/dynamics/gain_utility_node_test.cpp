// The gain utility: gain, constant-power pan, phase inversion, their glides
// and its telemetry.
#include "engine/dsp/dynamics/gain_utility_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/dsp/dynamics/level_math.h"
#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace gain_utility_node_test {

using namespace dynamics_test;

// One second of a 0 Hz tone gives every gain and pan glide time to finish, so the last frame holds
// the settled factor of each side directly.
TEST(GainUtilityNode, SettledGainAndPanOnEachSide) {
    // The pan angle is (pan / 100 * 0.5 + 0.5) * pi/2, with sqrt(2) * cos for the left and sqrt(2)
    // * sin for the right. The centre gives pi/4 and therefore 1 on both sides; pan 50 gives 67.5
    // degrees, about 0.541 left and 1.307 right. Phase inversion acts as a switch: 1 flips the
    // sign, while 0.4 leaves it alone.
    const struct {
        float gainDb, pan, invert;
        double left, right;
    } cases[] = {
        {-60, 0, 0, 0.001, 0.001},
        {0, 0, 0, 1.0, 1.0},
        {0, 100, 0, 0.0, M_SQRT2},
        {0, -100, 0, M_SQRT2, 0.0},
        {0, 50, 0, M_SQRT2 * std::cos(0.75 * M_PI / 2), M_SQRT2 * std::sin(0.75 * M_PI / 2)},
        {6, 0, 1, -1.9952623, -1.9952623},
        {24, 0, 0.4f, 15.848932, 15.848932},
        {-80, 0, 0, 0.001, 0.001},  // clamped to -60
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gainDb << " dB, pan " << c.pan << ", invert " << c.invert);
        GainUtilityNode node(1);
        node.setParameter(GainUtilityNode::kGain, c.gainDb);
        node.setParameter(GainUtilityNode::kPan, c.pan);
        node.setParameter(GainUtilityNode::kPhaseInvert, c.invert);
        std::vector<float> x = tone(kRate, 2, 0.0, 1.0f);
        runBlocks(node, x, 2);
        // The tolerance grows with results above 1, to about 1.6e-5 at +24 dB, and stays at 1e-6
        // below that, so a side that is panned out can be compared with 0.
        EXPECT_NEAR(x[x.size() - 2], c.left, 1e-6 * std::max(1.0, std::fabs(c.left)));
        EXPECT_NEAR(x[x.size() - 1], c.right, 1e-6 * std::max(1.0, std::fabs(c.right)));
    }
}

// Without a call to reset(), a new node starts from its default factor of +1 and glides even to a
// value set before its first block, which is what makes the whole glide visible here.
TEST(GainUtilityNode, ChangesGlideOverEightMillisecondsAndInversionPassesThroughZero) {
    GainUtilityNode node(1);
    node.setParameter(GainUtilityNode::kPhaseInvert, 1.0f);
    std::vector<float> x = tone(kBlock, 1, 0.0, 1.0f);
    node.process(x.data(), kBlock, 1, kRate);
    // From +1 toward -1: 8 ms (384 frames) covers 1 - 1/e of the way.
    EXPECT_NEAR(x[383], 1.0 - 2.0 * (1.0 - std::exp(-1.0)), 1e-4);
    bool crossedZero = false;
    for (size_t i = 1; i < x.size(); ++i) {
        // Equal neighbours are allowed, but any rise would mean that the glide overshot or turned
        // back.
        ASSERT_LE(x[i], x[i - 1]);
        crossedZero = crossedZero || (x[i - 1] > 0.0f && x[i] <= 0.0f);
    }
    EXPECT_TRUE(crossedZero);
}

// Full right pan makes the left side 0 in stereo, so a mono path that applied pan to its one
// channel would come out silent instead of at -6 dB.
TEST(GainUtilityNode, MonoIgnoresPanAndFurtherChannelsAreUntouched) {
    GainUtilityNode mono(1);
    mono.setParameter(GainUtilityNode::kPan, 100.0f);
    mono.setParameter(GainUtilityNode::kGain, -6.0f);
    std::vector<float> m = tone(kRate, 1, 0.0, 1.0f);
    runBlocks(mono, m, 1);
    EXPECT_NEAR(m.back(), dbToAmplitude(-6.0), 1e-6);
    NodeTelemetry t;
    ASSERT_TRUE(mono.snapshotTelemetry(t));
    // In mono the right meter is an exact copy of the left, and gainPan still reports the
    // parameter although the audio does not use it.
    EXPECT_EQ(t.gainOutputLevelDbR, t.gainOutputLevelDbL);
    EXPECT_NEAR(t.gainOutputLevelDbL, -6.0f, 1e-3f);
    EXPECT_NEAR(t.gainAppliedDb, -6.0f, 1e-3f);
    EXPECT_EQ(t.gainPan, 100.0f);

    GainUtilityNode quad(2);
    quad.setParameter(GainUtilityNode::kGain, -20.0f);
    std::vector<float> q = tone(kBlock, 4, 0.0, 0.5f);
    // A single block runs while the gain is still gliding, so channels 2 and 3 have to be skipped
    // by the moving path too.
    quad.process(q.data(), kBlock, 4, kRate);
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        ASSERT_EQ(q[f * 4 + 2], 0.5f);
        ASSERT_EQ(q[f * 4 + 3], 0.5f);
    }
}

TEST(GainUtilityNode, TheFactoryMakesTypeNine) {
    std::unique_ptr<DspNode> node = makeDspNode(9, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 9);
    EXPECT_EQ(node->latencySamples(kRate), 0);
    std::vector<float> x = tone(kBlock, 2, 440.0, 0.5f);
    // Processing works in place, so the input is copied first. The exact comparison demands that
    // centre pan leaves each float unchanged, although sqrt(2) * cos(pi/4) need not be exactly 1
    // in double.
    const std::vector<float> in = x;
    node->process(x.data(), kBlock, 2, kRate);
    EXPECT_EQ(x, in) << "the defaults are unity";
}

// A settled stereo block takes the steady path, which applies gain and pan
// as one float factor per side and follows its meters in stretches: the
// samples stay within a float step of the product in double, and the meters
// within 2e-6 of a follower taken sample by sample, for block lengths around
// the stretch split, with bursts and a non-finite sample.
TEST(GainUtilityNode, SettledStereoBlocksMatchTheSampleBySampleArithmetic) {
    const double gain = std::pow(10.0, -7.5 / 20.0);
    const double theta = (-0.35 * 0.5 + 0.5) * M_PI / 2.0;
    // With gain 0.4217 and an angle of 0.325 * pi/2, the factors are about 0.520 left and 0.291
    // right, so swapped sides would fail.
    const double sides[2] = {gain * std::cos(theta) * M_SQRT2, gain * std::sin(theta) * M_SQRT2};
    const float fall = dynamics::peakReleaseFactor(kRate);
    for (int frames : {1, 15, 16, 17, 31, 256, 479, 480, 1440}) {
        SCOPED_TRACE(frames);
        GainUtilityNode node(1);
        node.setParameter(GainUtilityNode::kGain, -7.5f);
        node.setParameter(GainUtilityNode::kPan, -35.0f);
        node.reset();  // the next block starts at its targets: settled from the first sample
        // Xorshift never leaves 0, so the seed has to be nonzero; it also differs for each block
        // length.
        uint32_t seed = uint32_t(frames) * 2654435761u + 1u;
        std::vector<float> x(size_t(frames) * 2);
        for (size_t i = 0; i < x.size(); ++i) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            // The index counts interleaved samples: 20 frames are loud, the next 40 are at 0.02,
            // and so on, which makes the meters both jump and fall.
            const float burst = (i / 40) % 3 == 0 ? 1.0f : 0.02f;
            x[i] = burst * (float(seed >> 8) / 8388608.0f - 1.0f);
        }
        // Sample 21 is the right side of frame 10, so only the right channel meets the infinity.
        if (frames > 20) x[21] = std::numeric_limits<float>::infinity();
        const std::vector<float> in = x;
        node.process(x.data(), frames, 2, kRate);
        float envelope[2] = {0.0f, 0.0f};
        for (size_t i = 0; i < x.size(); ++i) {
            const double expected = double(in[i]) * sides[i % 2];
            if (std::isfinite(expected)) {
                ASSERT_NEAR(x[i], expected, std::fabs(expected) * 1.2e-7) << i;
            }
            // A non-finite sample counts as silence. Once infinite, an envelope would stay
            // infinite, because multiplying by the release factor cannot bring it down.
            const float y = std::isfinite(x[i]) ? std::fabs(x[i]) : 0.0f;
            float& e = envelope[i % 2];
            e = y > e ? y : y + (e - y) * fall;
        }
        NodeTelemetry t;
        ASSERT_TRUE(node.snapshotTelemetry(t));
        // An error of 2e-5 dB is about 2.3e-6 of the envelope.
        EXPECT_NEAR(t.gainOutputLevelDbL, dynamics::telemetryDb(envelope[0]), 2e-5f);
        EXPECT_NEAR(t.gainOutputLevelDbR, dynamics::telemetryDb(envelope[1]), 2e-5f);
    }
}

}  // namespace gain_utility_node_test
