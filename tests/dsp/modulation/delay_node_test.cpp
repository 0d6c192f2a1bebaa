// The delay: where echoes land (ms, tempo, held maximum), the exact dry path
// at Mix 0, ping-pong and width routing, time changes and a bounded loop.
#include "engine/dsp/modulation/delay_node.h"

#include <gtest/gtest.h>

#include "tests/dsp/modulation/signals.h"

namespace delay_node_test {

using namespace modulation_test;

namespace {
std::unique_ptr<DelayNode> preparedDelay() {
    auto node = std::make_unique<DelayNode>(7);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

struct Setting {
    int index;
    float value;
};

std::unique_ptr<DelayNode> delayWith(std::initializer_list<Setting> settings) {
    auto node = preparedDelay();
    node->setParameter(DelayNode::kFeedback, 0.0f);
    node->setParameter(DelayNode::kMix, 100.0f);
    for (const Setting& s : settings) node->setParameter(s.index, s.value);
    return node;
}
}  // namespace

TEST(DelayNode, TheFirstEchoLandsOneSampleAfterTheTimeAskedFor) {
    const struct {
        const char* name;
        std::initializer_list<Setting> settings;
        int echo;
    } cases[] = {
        {"350 ms", {}, 16801},
        {"1 ms", {{DelayNode::kTime, 1.0f}}, 49},
        {"sync 120 BPM, division 8", {{DelayNode::kSync, 1.0f}}, 12001},
        {"sync 90 BPM, a triplet quarter", {{DelayNode::kSync, 1.0f}, {DelayNode::kBpm, 90.0f}, {DelayNode::kDivision, 7.0f}},
         21334},
        {"sync 30 BPM, four beats, held", {{DelayNode::kSync, 1.0f}, {DelayNode::kBpm, 30.0f}, {DelayNode::kDivision, 0.0f}},
         96003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = delayWith(c.settings);
        std::vector<float> x = impulse(100000, 2, 0);
        runBlocks(*node, x, 2);
        EXPECT_EQ(loudestFrame(x, 2, 0, 1), c.echo);
        EXPECT_EQ(loudestFrame(x, 2, 1, 1), c.echo);
        // Feedback 0: one echo, then nothing.
        for (int i = c.echo + 2; i < 100000; ++i) ASSERT_LT(std::fabs(x[size_t(i) * 2]), 1e-6f) << i;
    }
}

TEST(DelayNode, MixZeroIsBitExact) {
    auto node = preparedDelay();
    node->setParameter(DelayNode::kMix, 0.0f);
    node->setParameter(DelayNode::kFeedback, 100.0f);
    const std::vector<float> in = noise(kRate, 2, 0.9f);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    EXPECT_EQ(out, in);
}

TEST(DelayNode, PingPongAlternatesTheEchoesOfALeftSource) {
    auto node = delayWith({{DelayNode::kFeedback, 60.0f}, {DelayNode::kPingPong, 1.0f}, {DelayNode::kTime, 100.0f},
                           {DelayNode::kLowCut, 20.0f}, {DelayNode::kHighCut, 20000.0f}});
    std::vector<float> x(size_t(kRate) * 2, 0.0f);
    x[0] = 1.0f;
    runBlocks(*node, x, 2);
    const int period = 4801;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const size_t at = size_t(n) * period * 2;
        const bool left = n % 2 == 1;
        EXPECT_GT(std::fabs(x[at + (left ? 0 : 1)]), 0.01f);
        EXPECT_LT(std::fabs(x[at + (left ? 1 : 0)]), 1e-6f);
    }
}

TEST(DelayNode, WidthZeroGivesBothChannelsTheSameWetSignal) {
    auto node = delayWith({{DelayNode::kWidth, 0.0f}, {DelayNode::kFeedback, 50.0f}});
    std::vector<float> x = noise(kRate, 2, 0.5f);
    for (int i = kRate / 2; i < kRate; ++i) x[size_t(i) * 2] = x[size_t(i) * 2 + 1] = 0.0f;  // dry gone, echoes left
    runBlocks(*node, x, 2);
    for (int i = kRate / 2 + 100; i < kRate; ++i) ASSERT_EQ(x[size_t(i) * 2], x[size_t(i) * 2 + 1]) << i;
}

TEST(DelayNode, CrossfadeModeMovesStraightToTheNewTimeWhileGlideBends) {
    auto echoAfterChange = [](float mode) {
        auto node = delayWith({{DelayNode::kTime, 100.0f}, {DelayNode::kTimeMode, mode}});
        std::vector<float> warm(size_t(kBlock) * 2 * 10, 0.0f);
        runBlocks(*node, warm, 2);
        node->setParameter(DelayNode::kTime, 400.0f);
        // 40 ms after the change: the crossfade (30 ms) is over, the glide (90 ms) is not.
        std::vector<float> x = impulse(kRate, 2, 1920);
        runBlocks(*node, x, 2);
        return loudestFrame(x, 2, 0, 1921) - 1920;
    };
    EXPECT_EQ(echoAfterChange(1.0f), 19201);
    // The glide is still closing in on 400 ms when the echo is read.
    const int glided = echoAfterChange(0.0f);
    EXPECT_GT(glided, 4801);
    EXPECT_LT(glided, 19201 - 50);
}

TEST(DelayNode, FullFeedbackStaysBoundedAndTelemetryFollowsTheLevels) {
    auto node = preparedDelay();
    node->setParameter(DelayNode::kFeedback, 100.0f);
    node->setParameter(DelayNode::kTime, 20.0f);
    std::vector<float> x = noise(kRate * 3, 2, 1.0f);
    runBlocks(*node, x, 2);
    for (float v : x) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 4.0f) << v;
    NodeTelemetry t;
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.type, 13);
    EXPECT_GT(t.delayDryDb, -3.0f);
    EXPECT_GT(t.delayWetDb, -20.0f);
    EXPECT_GT(t.delayFeedbackDb, -20.0f);
    EXPECT_LE(t.delayFeedbackDb, 0.0f);  // tanh keeps each feedback sample under 1
}

TEST(DelayNode, FedBackEchoesKeepTheirSpacingAtTimesAroundABlockStage) {
    // Times shorter and longer than the stretch the node processes in one
    // pass: each recirculation must hear the previous echo, never a sample
    // written in the same pass, so echo k lands at k x (d + 1) on both sides.
    for (const float samples : {48.0f, 66.0f, 96.0f, 480.0f}) {
        SCOPED_TRACE(samples);
        auto node = delayWith({{DelayNode::kTime, samples * 1000.0f / float(kRate)},
                               {DelayNode::kFeedback, 50.0f},
                               {DelayNode::kLowCut, 20.0f},
                               {DelayNode::kHighCut, 20000.0f}});
        std::vector<float> x = impulse(4000, 2, 0);
        runBlocks(*node, x, 2);
        const int spacing = int(samples) + 1;
        for (int k = 1; k <= 4; ++k)
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_EQ(loudestFrame(x, 2, ch, (k - 1) * spacing + 1), k * spacing) << "echo " << k;
                EXPECT_GT(std::fabs(x[size_t(k * spacing) * 2 + size_t(ch)]), 0.01f) << "echo " << k;
            }
    }
}

}  // namespace delay_node_test
