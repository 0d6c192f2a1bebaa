#include "engine/plugins/local_plugin_node.h"

#include <gtest/gtest.h>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/plugins/child_runtime.h"
#include "tests/plugins/link_harness.h"

namespace local_plugin_node_test {

namespace {

class LocalPluginNodeTest : public testing::Test {
protected:
    void SetUp() override { hideDisplayFromChildren(); }  // this process loads plugins too
    std::unique_ptr<vocari::LocalPluginNode> load(const std::string& name) {
        auto instance = loadChildPlugin(format, fixturePlugin(name), 48000, 480, stop, 6);
        if (!instance) return nullptr;
        auto node = std::make_unique<vocari::LocalPluginNode>(3, std::move(instance), 480, 2, 48000);
        allocateLatencyBuffers(*node);
        return node;
    }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui = startChildMessageThread();
    juce::VST3PluginFormat format;
    uint32_t stop = 0;
};

}  // namespace

// JUCE's VST3 hosting (and the plugin) may allocate inside their own
// processing call; the node's adaptation around it must add nothing.
TEST_F(LocalPluginNodeTest, AddsNoHeapUseToThePluginsOwnProcessing) {
    auto node = load("VocariFixtureGain");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->isPrepared());
    EXPECT_EQ(node->latencySamples(48000), 64);
    std::vector<float> block(960, 1.0f);
    for (int warm = 0; warm < 4; ++warm) runDspNode(*node, block.data(), 480, 2, 48000);
    AllocAuditTarget target;
    {
        AllocAuditScope scope(&target);
        for (int i = 0; i < 50; ++i) {
            std::fill(block.begin(), block.end(), 1.0f);
            runDspNode(*node, block.data(), 480, 2, 48000);
        }
    }
    juce::AudioBuffer<float> direct(2, 480);
    juce::MidiBuffer midi;
    AllocAuditTarget baseline;
    {
        AllocAuditScope scope(&baseline);
        for (int i = 0; i < 50; ++i) node->instance()->processBlock(direct, midi);
    }
    EXPECT_EQ(target.events.load(), baseline.events.load());
    EXPECT_FLOAT_EQ(block[0], 0.5f);
    EXPECT_EQ(node->processCalls(), 54u);  // the direct calls bypass the node
    // Blocks longer than the prepared size go through in chunks.
    std::vector<float> longBlock(1000 * 2, 1.0f);
    runDspNode(*node, longBlock.data(), 1000, 2, 48000);
    EXPECT_EQ(node->processCalls(), 57u);
    EXPECT_FLOAT_EQ(longBlock[1999], 0.5f);
}

TEST_F(LocalPluginNodeTest, ReferencesParseOnlyInTheirExactForm) {
    const auto ref = parsePluginRef("/p/a.vst3|0a1b2c3d|00000000|My Plugin");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->file, "/p/a.vst3");
    EXPECT_EQ(ref->uniqueId, 0x0a1b2c3du);
    EXPECT_EQ(ref->name, "My Plugin");
    for (const char* bad : {"|0a1b2c3d|00000000|x", "/p|0A1B2C3D|00000000|x", "/p|0a1b2c3d|00000000|",
                            "/p|0a1b2c3d-00000000|x", "/p|0a1b2c3|00000000|xy", "no bars"})
        EXPECT_FALSE(parsePluginRef(bad)) << bad;
    // Anything else is a file: the first plugin class in it is taken.
    const auto description = pluginDescriptionFromRef(format, fixturePlugin("VocariFixtureMono"));
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "VocariFixtureMono");
    EXPECT_FALSE(pluginDescriptionFromRef(format, "/no/such/plugin.vst3"));
}

TEST_F(LocalPluginNodeTest, ReprepareMovesToTheNewSizeAndKeepsTheStateDigestStable) {
    auto node = load("VocariFixtureGain");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->reprepare(128, 1, 48000));
    EXPECT_EQ(node->preparedBlockFrames(), 128u);
    EXPECT_EQ(node->maxBlockFrames(), 128);
    EXPECT_FALSE(node->reprepare(0, 1, 48000));
    const uint64_t digest = pluginStateDigest(*node->instance());
    EXPECT_NE(digest, 0u);
    EXPECT_EQ(pluginStateDigest(*node->instance()), digest);

    NodeTelemetry telemetry;
    ASSERT_TRUE(node->snapshotTelemetry(telemetry));
    EXPECT_EQ(telemetry.type, 41);
    EXPECT_EQ(telemetry.vstRunning, 1.0f);
    EXPECT_EQ(telemetry.vstHasEditor, 1.0f);
    EXPECT_EQ(telemetry.vstLayoutRefused, 0.0f);
}

// A plugin that does not process a block leaves its input in the buffer
// undelayed: the node must know, pass the latency-aligned dry signal in its
// place and count it. The fixture is made busy with a call of the main thread
// (held open across the block), then inactive.
TEST_F(LocalPluginNodeTest, ABlockThePluginDidNotProcessLeavesAsTheAlignedDrySignal) {
    auto node = load("VocariFixtureGain");
    ASSERT_TRUE(node);
    ASSERT_EQ(node->latencySamples(48000), 64);
    std::vector<float> block(960, 0.0f);
    auto runImpulse = [&] {
        std::fill(block.begin(), block.end(), 0.0f);
        block[2 * 100] = block[2 * 100 + 1] = 1.0f;
        runDspNode(*node, block.data(), 480, 2, 48000);
    };
    auto expectAlignedDry = [&] {
        for (int i = 0; i < 480; ++i) {
            const float expected = i == 164 ? 1.0f : 0.0f;  // the impulse, 64 samples late and at full level
            ASSERT_EQ(block[size_t(2 * i)], expected) << i;
            ASSERT_EQ(block[size_t(2 * i + 1)], expected) << i;
        }
    };
    runImpulse();
    EXPECT_EQ(node->unprocessedCalls(), 0u);
    EXPECT_EQ(node->passedDry, 0);
    EXPECT_FLOAT_EQ(block[2 * 100], 0.5f) << "processed: halved where it entered";

    {
        vocari::LocalPluginNode::PluginCall busy(*node);
        runImpulse();
        EXPECT_EQ(node->unprocessedCalls(), 1u);
        EXPECT_EQ(node->passedDry, 1);
        expectAlignedDry();
    }
    const uint64_t calls = node->processCalls();
    runImpulse();
    EXPECT_EQ(node->processCalls(), calls + 1) << "no longer busy, the plugin processes again";
    EXPECT_EQ(node->passedDry, 0);

    node->instance()->releaseResources();
    runImpulse();
    EXPECT_EQ(node->unprocessedCalls(), 2u);
    EXPECT_EQ(node->passedDry, 1);
    expectAlignedDry();
}

}  // namespace local_plugin_node_test
