// The vibrato: its centre delay, the pitch trace's timing and values, and how
// Mix reaches zero.
#include "engine/dsp/modulation/vibrato_node.h"

#include <gtest/gtest.h>

#include "tests/dsp/modulation/signals.h"

namespace vibrato_node_test {

using namespace modulation_test;

namespace {
std::unique_ptr<VibratoNode> preparedVibrato() {
    auto node = std::make_unique<VibratoNode>(6);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

NodeTelemetry telemetryOf(VibratoNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}
}  // namespace

TEST(VibratoNode, DepthZeroHoldsTwelveMillisecondsWhateverTheShape) {
    for (float shape : {0.0f, 50.0f, 100.0f}) {
        SCOPED_TRACE(shape);
        auto node = preparedVibrato();
        node->setParameter(VibratoNode::kDepth, 0.0f);
        node->setParameter(VibratoNode::kShape, shape);
        std::vector<float> x = impulse(kRate, 2, kRate / 2);
        runBlocks(*node, x, 2);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(loudestFrame(x, 2, ch), kRate / 2 + 576) << ch;
            EXPECT_FLOAT_EQ(x[size_t(kRate / 2 + 576) * 2 + ch], 1.0f) << ch;
        }
        // A steady delay bends nothing.
        for (float v : telemetryOf(*node).vibratoTrace) EXPECT_NEAR(v, 0.0f, 1e-3f);
    }
}

TEST(VibratoNode, ATraceValueEverySixtyFramesWhateverTheBlockSize) {
    for (int block : {1, 37, 60, 480, 1000}) {
        SCOPED_TRACE(block);
        auto node = preparedVibrato();
        std::vector<float> x = tone(6000, 2, 200.0, 0.5f);
        runBlocks(*node, x, 2, block);
        const NodeTelemetry t = telemetryOf(*node);
        EXPECT_EQ(t.vibratoTraceSeq, 100.0f);
        EXPECT_EQ(t.vibratoTraceHz, 800.0f);
    }
}

TEST(VibratoNode, TheTraceFollowsTheBendInCentsAndFadesWithSilence) {
    // 30 % depth swings the delay by 576 samples at 5.5 Hz: the delay's rate
    // of change peaks at 0.415, so the pitch swings from -927 to +600 cents.
    auto node = preparedVibrato();
    float lowest = 0.0f, highest = 0.0f;
    std::vector<float> x = tone(kRate, 2, 220.0, 0.5f);
    for (int at = 0; at < kRate; at += 1920) {  // 32 trace values per read
        node->process(x.data() + size_t(at) * 2, 1920, 2, kRate);
        // The first read holds the step from the 12 ms rest to the swing's centre.
        if (at == 0) continue;
        for (float v : telemetryOf(*node).vibratoTrace) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }
    EXPECT_NEAR(lowest, -927.0f, 30.0f);
    EXPECT_NEAR(highest, 600.0f, 30.0f);
    const float inDb = telemetryOf(*node).vibratoInDb;  // a 0.5 sine: the follower rides under its peak
    EXPECT_GT(inDb, -8.0f);
    EXPECT_LT(inDb, -6.0f);

    std::vector<float> silence(size_t(kRate) * 2, 0.0f);
    runBlocks(*node, silence, 2);
    for (float v : telemetryOf(*node).vibratoTrace) EXPECT_NEAR(v, 0.0f, 1.0f);
}

TEST(VibratoNode, MixZeroIsImmediateWhileOtherMixesGlide) {
    auto node = preparedVibrato();
    std::vector<float> warm = tone(kRate / 4, 2, 220.0, 0.5f);
    runBlocks(*node, warm, 2);
    node->setParameter(VibratoNode::kMix, 0.0f);
    const std::vector<float> in = tone(kBlock, 2, 330.0, 0.5f);
    std::vector<float> out = in;
    node->process(out.data(), kBlock, 2, kRate);
    EXPECT_EQ(out, in);

    // From 0 to 100 % the wet signal comes in over 15 ms, not at once.
    node->setParameter(VibratoNode::kMix, 100.0f);
    std::vector<float> ramp = impulse(kBlock, 1, 0);
    node->process(ramp.data(), kBlock, 1, kRate);
    EXPECT_NE(ramp[0], 1.0f);
    EXPECT_NEAR(ramp[0], 1.0f, 0.003f);  // one step of the glide lets little of the tap through
}

// The sine sweep taken with the library's sin, frame by frame, in the node's
// float arithmetic (Shape 0, Mix 100 from the start): what the node's sines
// worked four at a time must match. Their few float steps of difference move
// a delay of up to 2500 samples by a few steps of its own float value (one
// step there is 2.4e-4 samples).
TEST(VibratoNode, FollowsTheLibrarySineWithinAFewFloatStepsOfItsDelay) {
    for (float depthPercent : {30.0f, 100.0f}) {
        SCOPED_TRACE(depthPercent);
        std::unique_ptr<VibratoNode> node = preparedVibrato();
        node->setParameter(VibratoNode::kDepth, depthPercent);
        node->setParameter(VibratoNode::kRate, 12.0f);
        const std::vector<float> in = tone(kRate, 1, 440.0, 0.9f);
        std::vector<float> x = in;
        runBlocks(*node, x, 1);

        ModDelayLine line;
        line.resize(8 + int(float(kRate) * 0.09f));
        const float swing = depthPercent / 100.0f * 0.04f * float(kRate);
        const float centre = std::max(0.002f * float(kRate) + swing, 0.012f * float(kRate));
        float phase = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < in.size(); ++i) {
            phase += 12.0f / float(kRate);
            if (phase >= 1.0f) phase -= 1.0f;
            line.write(in[i]);
            const float delay = std::sin(6.28318530717959f * phase) * swing + centre;
            worst = std::max(worst, std::fabs(x[i] - readDelayLine(line, delay)));
        }
        // A 440 Hz sine at 0.9 moves at most 0.052 per sample: 1e-4 is two
        // thousandths of a sample of delay, eight float steps of it.
        EXPECT_LT(worst, 1e-4f);
    }
}

// A stereo block reads both lines at once and guards four frames at a time;
// one channel alone goes sample by sample. Each channel of a stereo run must
// be what a mono run of that channel gives, bit for bit, implausible samples
// included, and the meter and trace (taken from the first channel) with it.
TEST(VibratoNode, EachStereoChannelPlaysWhatAMonoRunOfItPlays) {
    const struct {
        const char* name;
        float depth, shape, mix;
        int block;
    } cases[] = {
        {"defaults", 30.0f, 0.0f, 100.0f, 480},
        {"full depth, half wander, half wet, odd blocks", 100.0f, 50.0f, 50.0f, 97},
        {"all wander, single frames", 60.0f, 100.0f, 100.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configured = [&] {
            auto node = preparedVibrato();
            node->setParameter(VibratoNode::kDepth, c.depth);
            node->setParameter(VibratoNode::kShape, c.shape);
            node->setParameter(VibratoNode::kMix, c.mix);
            return node;
        };
        std::vector<float> stereo = noise(kRate, 2, 0.5f);
        // Spikes no output may carry: the guard plays the dry sample instead.
        for (size_t i = 17; i < stereo.size(); i += 2311) stereo[i] = 30.0f;
        std::vector<float> mono[2];
        for (int ch = 0; ch < 2; ++ch)
            for (size_t i = size_t(ch); i < stereo.size(); i += 2) mono[ch].push_back(stereo[i]);
        auto both = configured(), left = configured(), right = configured();
        runBlocks(*both, stereo, 2, c.block);
        runBlocks(*left, mono[0], 1, c.block);
        runBlocks(*right, mono[1], 1, c.block);
        for (size_t i = 0; i < mono[0].size(); ++i) {
            ASSERT_EQ(stereo[2 * i], mono[0][i]) << "frame " << i;
            ASSERT_EQ(stereo[2 * i + 1], mono[1][i]) << "frame " << i;
        }
        EXPECT_GT(left->rejectedSamples, 0u);
        EXPECT_EQ(both->rejectedSamples, left->rejectedSamples + right->rejectedSamples);
        const NodeTelemetry fromBoth = telemetryOf(*both), fromLeft = telemetryOf(*left);
        EXPECT_EQ(fromBoth.vibratoInDb, fromLeft.vibratoInDb);
        EXPECT_EQ(fromBoth.vibratoTraceSeq, fromLeft.vibratoTraceSeq);
        for (int i = 0; i < VibratoNode::kTraceLength; ++i) EXPECT_EQ(fromBoth.vibratoTrace[i], fromLeft.vibratoTrace[i]);
    }
}

}  // namespace vibrato_node_test
