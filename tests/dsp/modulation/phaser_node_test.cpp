// The phaser: stage counts and the notches they make, the feedback ceiling,
// and a rate change that resets it without a prepare.
#include "engine/dsp/modulation/phaser_node.h"

#include <gtest/gtest.h>

#include "tests/dsp/modulation/signals.h"

namespace phaser_node_test {

using namespace modulation_test;

TEST(PhaserNode, StagesSetTheNotchCountAndTheirFrequencies) {
    const struct {
        float stages;
        int notches;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stages);
        PhaserNode node(5);
        node.setParameter(PhaserNode::kStages, c.stages);
        node.setParameter(PhaserNode::kDepth, 0.0f);
        std::vector<float> x = noise(kBlock, 2, 0.1f);
        node.process(x.data(), kBlock, 2, kRate);
        NodeTelemetry t;
        ASSERT_TRUE(node.snapshotTelemetry(t));
        EXPECT_EQ(t.type, 19);
        EXPECT_EQ(t.phaserNotchCount, float(c.notches));
        const float fc = 200.0f * std::sqrt(10.0f);  // depth 0 parks the sweep at its centre
        EXPECT_NEAR(t.phaserFcHz, fc, 0.01f);
        const int stages = PhaserNode::stageCount(int(c.stages));
        for (int k = 0; k < 6; ++k) {
            const float expected = k < c.notches ? std::tan(float(2 * k + 1) * float(M_PI) / (2.0f * stages)) * fc : 0.0f;
            EXPECT_NEAR(t.phaserNotchHz[k], expected, 0.05f) << k;
            EXPECT_NEAR(t.phaserNotchMinHz[k], expected, 0.05f) << k;
        }
    }
}

TEST(PhaserNode, ASineAtTheFirstNotchIsCancelledAtHalfMix) {
    PhaserNode node(5);
    node.setParameter(PhaserNode::kDepth, 0.0f);
    node.setParameter(PhaserNode::kFeedback, 0.0f);
    node.setParameter(PhaserNode::kMix, 50.0f);
    const double notchHz = std::tan(M_PI / 8.0) * 200.0 * std::sqrt(10.0);  // four stages
    std::vector<float> x = tone(kRate, 2, notchHz, 0.5f);
    std::vector<float> between = tone(kRate, 2, notchHz * 2.3, 0.5f);
    runBlocks(node, x, 2);
    PhaserNode other(6);
    other.setParameter(PhaserNode::kDepth, 0.0f);
    other.setParameter(PhaserNode::kFeedback, 0.0f);
    other.setParameter(PhaserNode::kMix, 50.0f);
    runBlocks(other, between, 2);
    const double in = 0.5 / std::sqrt(2.0);
    EXPECT_LT(rms(x, 2, 0, kRate / 2, kRate), in * 0.03);  // under -30 dB
    EXPECT_GT(rms(between, 2, 0, kRate / 2, kRate), in * 0.5);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.phaserNotchDepthDb, -60.0f);
}

TEST(PhaserNode, FeedbackAboveNinetyPercentActsAsNinety) {
    const std::vector<float> in = noise(kRate / 4, 2, 0.5f);
    std::vector<float> a = in, b = in;
    PhaserNode at95(1), at90(1);
    at95.setParameter(PhaserNode::kFeedback, 95.0f);
    at90.setParameter(PhaserNode::kFeedback, 90.0f);
    runBlocks(at95, a, 2);
    runBlocks(at90, b, 2);
    EXPECT_EQ(a, b);
}

TEST(PhaserNode, ANewRateResetsTheStateAndCarriesOn) {
    // After blocks at 48 kHz, a block at 44.1 kHz sounds as from a fresh node.
    const std::vector<float> block = noise(kBlock, 2, 0.5f, 11);
    PhaserNode used(1), fresh(1);
    std::vector<float> warm = noise(kRate / 4, 2, 0.5f);
    runBlocks(used, warm, 2);
    std::vector<float> a = block, b = block;
    used.process(a.data(), kBlock, 2, 44100);
    fresh.process(b.data(), kBlock, 2, 44100);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, block);
}

namespace {

// The phaser computed frame by frame with the library's sin, exp and tan for
// every frame's coefficient, in the node's float arithmetic and LFO: what the
// node's faster arithmetic (coefficients at every fourth frame, drawn
// straight between) must match. The glides rest at their targets throughout.
std::vector<float> phasedByTheFormulas(const std::vector<float>& in, float rateHz, float depth, float feedback,
                                       int stages) {
    std::vector<float> out = in;
    float state[2][12] = {}, fbSample[2] = {};
    float phase = 0.0f;
    const float increment = rateHz / float(kRate), fb = std::min(feedback, 0.9f), ln10 = std::log(10.0f);
    for (size_t i = 0; i < in.size() / 2; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float turns = phase + 0.25f * float(c) - std::floor(phase + 0.25f * float(c));
            const float f = 200.0f * std::exp((std::sin(6.28318530717959f * turns) * depth * 0.5f + 0.5f) * ln10);
            const float t = std::tan(3.14159265358979f * f / float(kRate)), a = (t - 1.0f) / (t + 1.0f);
            float u = in[2 * i + size_t(c)] + fb * fbSample[c];
            for (int k = 0; k < stages; ++k) {
                const float y = a * u + state[c][k];
                state[c][k] = u - a * y;
                u = y;
            }
            fbSample[c] = u + 1e-20f;
            out[2 * i + size_t(c)] = u;
        }
        phase += increment;
        if (phase >= 1.0f) phase -= 1.0f;
    }
    return out;
}

}  // namespace

TEST(PhaserNode, FollowsTheExactSweepWithinItsStatedBound) {
    const struct {
        float rateHz, depthPercent, feedbackPercent, stagesIndex;
        double bound;
    } cases[] = {
        {0.3f, 70.0f, 40.0f, 1.0f, 5e-6},  // the defaults
        {3.0f, 50.0f, 0.0f, 0.0f, 5e-6},
        // The fastest, deepest sweep through twelve stages with the most
        // feedback: the resonant loop magnifies the coefficients' rounding.
        {10.0f, 100.0f, 95.0f, 4.0f, 5e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rateHz);
        PhaserNode node(5);
        node.setParameter(PhaserNode::kRate, c.rateHz);
        node.setParameter(PhaserNode::kDepth, c.depthPercent);
        node.setParameter(PhaserNode::kFeedback, c.feedbackPercent);
        node.setParameter(PhaserNode::kStages, c.stagesIndex);
        node.setParameter(PhaserNode::kMix, 100.0f);
        const std::vector<float> in = noise(kRate * 2, 2, 0.5f);
        std::vector<float> x = in;
        for (size_t at = 0; at < x.size(); at += size_t(kBlock) * 2) node.process(x.data() + at, kBlock, 2, kRate);
        const std::vector<float> exact = phasedByTheFormulas(in, c.rateHz, c.depthPercent / 100.0f,
                                                             c.feedbackPercent / 100.0f,
                                                             PhaserNode::stageCount(int(c.stagesIndex)));
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - exact[i]));
        EXPECT_LT(worst, c.bound);
    }
}

// Quiet signals through the loop: the error must shrink with the signal
// rather than stand at a floor, down to where the denormal guard's offset
// (about 1e-20) is all that is left of it.
TEST(PhaserNode, QuietSignalsFollowTheExactSweepInProportion) {
    const struct {
        float peak, feedbackPercent, stagesIndex;
        double bound;  // of the worst difference, relative to the peak
    } cases[] = {
        {1e-3f, 40.0f, 1.0f, 1e-5},
        {1e-9f, 40.0f, 2.0f, 1e-5},
        // The most feedback magnifies the rounding, as it does at full level.
        {1e-9f, 95.0f, 4.0f, 1e-4},
        {1e-15f, 90.0f, 2.0f, 1e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peak);
        PhaserNode node(5);
        node.setParameter(PhaserNode::kFeedback, c.feedbackPercent);
        node.setParameter(PhaserNode::kStages, c.stagesIndex);
        node.setParameter(PhaserNode::kMix, 100.0f);
        const std::vector<float> in = noise(kRate, 2, c.peak);
        std::vector<float> x = in;
        for (size_t at = 0; at < x.size(); at += size_t(kBlock) * 2) node.process(x.data() + at, kBlock, 2, kRate);
        const std::vector<float> exact = phasedByTheFormulas(in, 0.3f, 0.7f, c.feedbackPercent / 100.0f,
                                                             PhaserNode::stageCount(int(c.stagesIndex)));
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - exact[i]));
        EXPECT_LT(worst / c.peak, c.bound);
    }
}

// A stereo block runs both chains as lanes of one vector, and a long block's
// sweep is worked out a run of frames at a time. The left channel must give a
// mono run's samples bit for bit, and 32-frame blocks must give long blocks'
// samples, while the glides move (settings changed mid-run) and once they
// rest, at each end of the stage table.
TEST(PhaserNode, StereoLanesAndShortBlocksGiveTheMonoAndLongBlockSamples) {
    for (float stagesIndex : {0.0f, 2.0f, 4.0f}) {
        SCOPED_TRACE(stagesIndex);
        PhaserNode longBlocks(1), shortBlocks(1), mono(1);
        const std::vector<float> in = noise(kRate / 2, 2, 0.5f);
        std::vector<float> a = in, b = in, left(in.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) left[i] = in[2 * i];
        const size_t half = in.size() / 2;
        for (int part = 0; part < 2; ++part) {
            for (PhaserNode* n : {&longBlocks, &shortBlocks, &mono}) {
                n->setParameter(PhaserNode::kStages, stagesIndex);
                n->setParameter(PhaserNode::kRate, part == 0 ? 0.3f : 10.0f);
                n->setParameter(PhaserNode::kDepth, part == 0 ? 70.0f : 100.0f);
                n->setParameter(PhaserNode::kFeedback, part == 0 ? 40.0f : 95.0f);
                n->setParameter(PhaserNode::kMix, part == 0 ? 50.0f : 80.0f);
            }
            for (size_t at = part * half; at < (part + 1) * half; at += size_t(kBlock) * 2) {
                longBlocks.process(a.data() + at, kBlock, 2, kRate);
                for (int s = 0; s < kBlock; s += 32) shortBlocks.process(b.data() + at + size_t(s) * 2, 32, 2, kRate);
                mono.process(left.data() + at / 2, kBlock, 1, kRate);
            }
        }
        ASSERT_EQ(a, b);
        for (size_t i = 0; i < left.size(); ++i) ASSERT_EQ(a[2 * i], left[i]) << "frame " << i;
    }
}

}  // namespace phaser_node_test
