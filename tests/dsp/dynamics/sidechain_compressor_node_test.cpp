// The sidechain compressor: how the key level sets the duck, its glide per
// block, resetting by the source, the key measurement and channel handling.
#include "engine/dsp/dynamics/sidechain_compressor_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace sidechain_compressor_node_test {

using namespace dynamics_test;

namespace {

using Node = SidechainCompressorNode;

// A key ring as the engine keeps it: 1024 samples of DC at `db`.
std::vector<float> keyRing(double db) { return std::vector<float>(1024, dbToAmplitude(db)); }

// `blocks` passes: feed the key, then run one block of DC 0.5 (stereo).
std::vector<float> runKeyed(Node& node, const std::vector<float>& key, int blocks, int block = kBlock) {
    std::vector<float> x;
    for (int b = 0; b < blocks; ++b) {
        node.feedSidechain(key.data(), int(key.size()), 0);
        // The node processes in place, so the audio is made anew for each block; feeding the
        // ducked block back in would multiply one duck by the next. Only the last block is
        // returned, so out.back() is the right sample of the final frame.
        x = tone(block, 2, 0.0, 0.5f);
        node.process(x.data(), block, 2, kRate);
    }
    return x;
}

NodeTelemetry telemetryOf(Node& node) {
    NodeTelemetry t;
    node.snapshotTelemetry(t);
    return t;
}

}  // namespace

TEST(SidechainCompressorNode, WithoutASourceAudioPassesAndLevelsReadSilence) {
    Node node(1);
    EXPECT_EQ(node.sidechainSource(), -1);
    std::vector<float> x = tone(kBlock, 2, 440.0, 0.5f);
    const std::vector<float> in = x;
    const std::vector<float> key = keyRing(0.0);
    // A key at 0 dB is far over the threshold and would duck the audio if a source were chosen.
    // Exact equality below therefore shows that feeding alone does nothing, and the levels stay at
    // -90 dB although audio at 0.5 went through.
    node.feedSidechain(key.data(), 1024, 0);
    node.process(x.data(), kBlock, 2, kRate);
    EXPECT_EQ(x, in);
    const NodeTelemetry t = telemetryOf(node);
    EXPECT_EQ(t.scSource, -1);
    EXPECT_EQ(t.compressorLevelDbL, -90.0f);
    EXPECT_EQ(t.compressorLevelDbR, -90.0f);
    EXPECT_EQ(t.compressorDetectionDb, -90.0f);
    EXPECT_EQ(t.scDuckedDbL, -90.0f);
    EXPECT_EQ(t.compressorGainReductionDb, 0.0f);
}

// The duck is depth times the key's excess over the threshold divided by 20 dB, held between none
// and full depth. The default threshold is -40 dB. Depth 12 with a key 10 dB over gives -12 * 10 /
// 20 = -6 dB, and depth 40 with 5 dB over gives -10 dB; 35 dB over is past the 20 dB range, so
// depth 4 stays at -4 dB.
TEST(SidechainCompressorNode, TheDuckSettlesByHowFarTheKeyIsOverTheThreshold) {
    const struct {
        float depth;
        double keyOverDb, duckDb;
    } cases[] = {
        {4, -10, 0}, {4, 0, 0}, {4, 10, -2}, {4, 20, -4}, {4, 35, -4}, {12, 10, -6}, {40, 5, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", key " << c.keyOverDb << " dB over");
        Node node(1);
        node.setParameter(Node::kSource, 2.0f);
        node.setParameter(Node::kDepth, c.depth);
        const std::vector<float> out = runKeyed(node, keyRing(-40.0 + c.keyOverDb), 200);
        EXPECT_NEAR(ratioDb(out.back(), 0.5f), c.duckDb, 0.01);
        const NodeTelemetry t = telemetryOf(node);
        EXPECT_NEAR(t.compressorGainReductionDb, c.duckDb, 0.01);
        EXPECT_NEAR(t.compressorDetectionDb, -40.0 + c.keyOverDb, 0.01);
        // The ducked level is the input level plus the duck, while compressorLevelDbL stays at the
        // input's own level. For DC 0.5 (-6.02 dB) and a duck of -2 dB they read -8.02 and -6.02.
        EXPECT_NEAR(t.scDuckedDbL, 20 * std::log10(0.5) + c.duckDb, 0.02);
        EXPECT_NEAR(t.compressorLevelDbL, 20 * std::log10(0.5), 0.01);
        EXPECT_EQ(t.scSource, 2);
    }
}

TEST(SidechainCompressorNode, TheGainRampsAcrossEachBlockAndAttackFollowsItsTime) {
    Node node(1);
    node.setParameter(Node::kSource, 1.0f);
    node.setParameter(Node::kDepth, 20.0f);
    node.setParameter(Node::kAttack, 15.0f);
    const std::vector<float> key = keyRing(-20.0);  // full depth
    const std::vector<float> out = runKeyed(node, key, 1, 720);  // one 15 ms block
    // The block lasts exactly one attack time, so the duck covers 1 - 1/e = 0.632 of its way from
    // 0 to -20 dB and stands at about -12.64 dB, a gain of 0.233.
    const double envelope = 1.0 - std::exp(-1.0);
    EXPECT_NEAR(telemetryOf(node).compressorGainReductionDb, -20.0 * envelope, 1e-3);
    const double newGain = std::pow(10.0, -20.0 * envelope / 20.0);
    // The gain moves in a straight line over the 720 frames, and the first frame already takes
    // 1/720 of the change. out[1] is the right sample of that frame, so both channels must share
    // one step per frame; stepping per sample would put it two steps along.
    EXPECT_NEAR(out[1] / 0.5, 1.0 + (newGain - 1.0) / 720.0, 1e-6) << "the first frame takes one step";
    EXPECT_NEAR(out.back() / 0.5, newGain, 1e-5);
}

TEST(SidechainCompressorNode, ReleaseDoesNotDependOnTheBlockLength) {
    double duck[2] = {0, 0};
    const int blocks[2] = {480, 96};
    for (int k = 0; k < 2; ++k) {
        Node node(1);
        node.setParameter(Node::kSource, 1.0f);
        runKeyed(node, keyRing(-20.0), 100);
        // The same 100 ms is cut into 10 blocks of 480 or 50 blocks of 96. With a 200 ms release
        // the per-block decays multiply to the same total, exp(-0.05)^10 = exp(-0.01)^50 =
        // exp(-0.5), which leaves about -2.43 of the -4 dB.
        runKeyed(node, keyRing(-90.0), 4800 / blocks[k], blocks[k]);  // 100 ms of a silent key
        duck[k] = telemetryOf(node).compressorGainReductionDb;
    }
    EXPECT_NEAR(duck[0], -4.0 * std::exp(-0.1 / 0.2), 1e-3);
    EXPECT_NEAR(duck[1], duck[0], 1e-3);
}

// Sources 0 to 15 are valid and a fraction is cut off, so 15.9 selects 15, while 16, a negative
// number and NaN all read back as -1.
TEST(SidechainCompressorNode, AnInvalidSourceResetsTheDuckAndAnotherValidOneKeepsIt) {
    const struct {
        float next;
        int source;
        bool keepsDuck;
    } cases[] = {{16.0f, -1, false}, {-5.0f, -1, false}, {NAN, -1, false}, {3.0f, 3, true}, {15.9f, 15, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        Node node(1);
        node.setParameter(Node::kSource, 2.0f);
        runKeyed(node, keyRing(-20.0), 100);
        node.setParameter(Node::kSource, c.next);
        EXPECT_EQ(node.sidechainSource(), c.source);
        if (c.source < 0) node.setParameter(Node::kSource, 2.0f);  // valid again, but never fed since
        std::vector<float> x = tone(kBlock, 2, 0.0, 0.5f);
        // No key is fed after the change of source. A kept duck must show in the very first
        // sample, without a new ramp down from unity; after a reset the last sample must still be
        // exactly 0.5, so the earlier key has to be forgotten along with the gain.
        node.process(x.data(), kBlock, 2, kRate);
        if (c.keepsDuck)
            EXPECT_NEAR(ratioDb(x[0], 0.5f), -4.0, 0.01);
        else
            EXPECT_EQ(x.back(), 0.5f) << "no duck until a key is fed again";
    }
}

TEST(SidechainCompressorNode, TheKeyIsTheNewestThousandSamplesOfTheRing) {
    const struct {
        int length, writeIndex;
        double db;
    } cases[] = {
        {2048, 1024, -20.0},   // loud half just behind the write index
        {2048, 100, -20.0},    // the same half read across the wrap
        {2048, -948, -20.0},   // an index outside the ring wraps like one inside
        {2048, 0, -90.0},      // the newest 1024 are the silent half
        {100, 37, -20.0},      // a short ring is read whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " @ " << c.writeIndex);
        std::vector<float> ring(size_t(c.length), 0.0f);
        // The read starts min(length, 1024) samples behind the write index. C++ keeps the sign of
        // the dividend in %, hence the added length and second %: for length 2048 and index 100,
        // -924 becomes 1124, and the read runs to 2047 and then from 0 to 99.
        const int64_t start = ((int64_t(c.writeIndex) - std::min(c.length, 1024)) % c.length + c.length) % c.length;
        // The sign alternates, so a measurement that averaged the raw samples would cancel to
        // silence; the level must come from their magnitude or power.
        for (int j = 0; j < std::min(c.length, 1024) && c.db > -90; ++j)
            ring[size_t((start + j) % c.length)] = (j % 2 ? -1.0f : 1.0f) * dbToAmplitude(-20.0);
        Node node(1);
        node.setParameter(Node::kSource, 0.0f);
        node.feedSidechain(ring.data(), c.length, c.writeIndex);
        std::vector<float> x = tone(kBlock, 2, 0.0, 0.5f);
        node.process(x.data(), kBlock, 2, kRate);
        EXPECT_NEAR(telemetryOf(node).compressorDetectionDb, c.db, 0.01);
    }
    // A null ring and a length of zero must both be ignored. Were the second taken as a feed of
    // the 0 dB key, the gain would already have left unity by the end of the block.
    Node unfed(2);
    unfed.setParameter(Node::kSource, 0.0f);
    unfed.feedSidechain(nullptr, 1024, 0);
    const std::vector<float> key = keyRing(0.0);
    unfed.feedSidechain(key.data(), 0, 0);
    std::vector<float> x = tone(kBlock, 2, 0.0, 0.5f);
    unfed.process(x.data(), kBlock, 2, kRate);
    EXPECT_EQ(x.back(), 0.5f) << "neither call counted as a feed";
}

TEST(SidechainCompressorNode, OnlyChannelsZeroAndOneAreDuckedAndMonoMirrorsLevels) {
    Node node(1);
    node.setParameter(Node::kSource, 1.0f);
    const std::vector<float> key = keyRing(0.0);
    std::vector<float> x;
    for (int b = 0; b < 50; ++b) {
        node.feedSidechain(key.data(), 1024, 0);
        x = tone(kBlock, 4, 0.0, 0.5f);
        node.process(x.data(), kBlock, 4, kRate);
    }
    // Samples are interleaved, so the last four are channels 0 to 3 of the final frame. The key is
    // 40 dB over the threshold, which gives the full default depth of 4 dB on the first two.
    EXPECT_NEAR(ratioDb(x[x.size() - 4], 0.5f), -4.0, 0.05);
    EXPECT_NEAR(ratioDb(x[x.size() - 3], 0.5f), -4.0, 0.05);
    EXPECT_EQ(x[x.size() - 2], 0.5f);
    EXPECT_EQ(x[x.size() - 1], 0.5f);

    Node mono(2);
    mono.setParameter(Node::kSource, 1.0f);
    std::vector<float> m = tone(kBlock, 1, 0.0, 0.25f);
    // This node has a source but was never fed, so levels are measured even without a duck. With
    // one channel the right readings repeat the left ones.
    mono.process(m.data(), kBlock, 1, kRate);
    const NodeTelemetry t = telemetryOf(mono);
    EXPECT_EQ(t.compressorLevelDbR, t.compressorLevelDbL);
    EXPECT_EQ(t.scDuckedDbR, t.scDuckedDbL);
}

TEST(SidechainCompressorNode, SettingsClampAndTheAfterVoiceSwitch) {
    Node node(1);
    EXPECT_FALSE(node.runsAfterPersona());
    // The switch turns on only above 0.5; exactly 0.5 counts as off.
    node.setParameter(Node::kAfterVoice, 0.6f);
    EXPECT_TRUE(node.runsAfterPersona());
    node.setParameter(Node::kAfterVoice, 0.5f);
    EXPECT_FALSE(node.runsAfterPersona());
    node.setParameter(6, 1.0f);  // ignored
    node.setParameter(-1, 1.0f);
    EXPECT_EQ(node.sidechainSource(), -1);

    // Depth 1 clamps to 3, threshold -100 to -60: a -40 dB key is 20 dB over.
    node.setParameter(Node::kSource, 0.0f);
    node.setParameter(Node::kDepth, 1.0f);
    node.setParameter(Node::kThreshold, -100.0f);
    runKeyed(node, keyRing(-40.0), 200);
    EXPECT_NEAR(telemetryOf(node).compressorGainReductionDb, -3.0f, 0.01f);
}

TEST(SidechainCompressorNode, TheFactoryMakesTypeFortyThree) {
    std::unique_ptr<DspNode> node = makeDspNode(43, 4);
    // The assertion stops the test before a null node could be dereferenced. A new node starts
    // without a source, and adds no latency.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 43);
    EXPECT_EQ(node->sidechainSource(), -1);
    EXPECT_EQ(node->latencySamples(kRate), 0);
}

}  // namespace sidechain_compressor_node_test
