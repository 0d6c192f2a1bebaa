/*
 * Checks what the node base gives to its derived nodes: the state after construction, the clamping
 * of parameters and the results of operations a node does not implement. A small test node
 * supplies a parameter table and a chosen latency, and a pass-through node answers the optional
 * calls. Nothing is processed here, so the checks rest on construction and direct calls alone.
 */
#include "engine/dsp/dsp_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dsp/hosted/pass_through_node.h"
#include "tests/dsp/test_node.h"

namespace dsp_node_test {

TEST(DspNode, NewNodeStartsEmptyAndUnprepared) {
    TestNode node(17, 100, 16384);
    EXPECT_EQ(node.nodeId, 17u);
    EXPECT_EQ(node.sampleRate, 0u);
    EXPECT_TRUE(node.dryRing.empty());
    EXPECT_TRUE(node.alignedDry.empty());
    EXPECT_TRUE(node.lockSwitch.crossfadeBuffer.empty());
    EXPECT_EQ(node.telemetryCache.gateLevelDbL, -90.0f);
    EXPECT_EQ(node.telemetryCache.scSource, -1);
    EXPECT_EQ(node.telemetryCacheValid, 0);
    // The flags are joined with OR, so the result is zero only when all three are zero.
    EXPECT_EQ(node.lockSwitch.requestedLock | node.lockSwitch.effectiveLock | node.lockSwitch.started, 0);
}

TEST(DspNode, ParametersAreClampedToTheTable) {
    struct Case {
        int index;
        float value;
        float threshold;
        float mix;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {-1, -5.0f, -20.0f, 100.0f},  // outside the table: nothing changes
        {2, 50.0f, -20.0f, 100.0f},
        {0, nan, 0.0f, 100.0f},        // NaN becomes the maximum
        {0, -100.0f, -60.0f, 100.0f},  // below the minimum
        {0, -12.5f, -12.5f, 100.0f},
        {1, 1e9f, -20.0f, 100.0f},
        {1, -std::numeric_limits<float>::infinity(), -20.0f, 0.0f},
    };
    // A new node for each case keeps the starting values of -20 and 100 visible, which shows that
    // setting one parameter leaves the other alone.
    for (const Case& c : cases) {
        TestNode node(1, 0, 0);
        node.setParameter(c.index, c.value);
        EXPECT_EQ(node.threshold, c.threshold) << c.index << " " << c.value;
        EXPECT_EQ(node.mix, c.mix) << c.index << " " << c.value;
    }
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where adding 0.5 and taking the
    // floor would give -2.
    EXPECT_EQ(choiceValue(4.55f), 5);
    EXPECT_EQ(choiceValue(2.5f), 3);
    EXPECT_EQ(choiceValue(-2.5f), -3);
    EXPECT_FLOAT_EQ(percentToUnit(35.0f), 0.35f);
}

TEST(DspNode, BaseOperationsAreHarmlessDefaults) {
    PassThroughNode node(3);
    node.setBand(1, 0, 1000.0f, 3.0f, 1.0f);
    node.removeBand(1);
    const int ids[] = {1};
    node.retainBands(ids, 1);
    node.setBandParam(1, 0, 500.0f);
    node.setBandEnabled(1, true);
    node.setMonitorMode(1);
    node.setParameter(0, 1.0f);
    node.feedSidechain(nullptr, 1024, 0);
    node.attachHost(nullptr);
    node.setEditorVisible(true);
    NodeTelemetry out;
    // The marker 99 shows that a refused snapshot leaves the caller's struct untouched.
    out.nodeId = 99;
    EXPECT_FALSE(node.snapshotTelemetry(out));
    EXPECT_EQ(out.nodeId, 99u);
    HostCounters stats;
    node.collectHostCounters(stats);
    for (uint64_t v : stats.fields) EXPECT_EQ(v, 0u);
    EXPECT_EQ(node.readHostedTelemetry(&out, 4), 0);
    EXPECT_EQ(node.hostedBypassDelayShortCount(), 0u);
    EXPECT_TRUE(node.isReady());
    EXPECT_EQ(node.sidechainSource(), -1);
    EXPECT_FALSE(node.runsAfterPersona());
    EXPECT_EQ(node.latencySamples(48000), 0);
    EXPECT_EQ(node.maxLatencySamples(), 0);
    EXPECT_EQ(node.maxBlockFrames(), 8192);

    // The second constructor argument comes back as the reported latency.
    TestNode delayed(4, 123, 200);
    EXPECT_EQ(delayed.reportedLatencySamples(48000), 123);
}

}  // namespace dsp_node_test
