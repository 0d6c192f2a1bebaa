// The EQ, filter and dynamic EQ nodes as the engine runs them: made by the
// factory, bypassed and locked through the runner, their telemetry read
// through it, and never allocating while they run and are edited.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/eq/tone_probe.h"

namespace tone_nodes_run_test {

using namespace tone_probe;

namespace {
// Each type, made by the factory and set to change a 1 kHz tone audibly.
std::unique_ptr<DspNode> audibleNode(NodeType type) {
    // The null check hands a failed creation back to the caller, because the switch below
    // dereferences the node.
    std::unique_ptr<DspNode> node = makeDspNode(type, 9);
    if (!node) return node;
    // Types 3 and 40 get a band centred on 1000, the tone the bypass test plays, while 7 and 8
    // need a single parameter. A type without a case here keeps its factory settings, and the
    // bypass test then depends on those altering the tone.
    switch (type) {
        case 3: node->setBand(1, 0, 1000, 12, 1); break;
        case 7: node->setParameter(0, 4000); break;
        case 8: node->setParameter(0, 250); break;
        case 40: node->setBand(1, 0, 1000, 12, 1); break;
        default: break;
    }
    return node;
}

constexpr NodeType kToneTypes[] = {3, 7, 8, 40};
}  // namespace

TEST(ToneNodes, TheFactoryMakesThemReadyWithoutLatency) {
    for (NodeType type : kToneTypes) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 9);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type(), type);
        EXPECT_EQ(node->nodeId, 9u);
        EXPECT_EQ(node->sampleRate, 48000u);
        EXPECT_EQ(node->maxLatencySamples(), 0);
        EXPECT_EQ(node->reportedLatencySamples(kRate), 0);
        // With no latency there is nothing to align, so neither dry buffer may be given storage.
        EXPECT_TRUE(node->dryRing.empty());
        EXPECT_TRUE(node->alignedDry.empty());
    }
}

TEST(ToneNodes, BypassAndLockPassTheInputAndKeepTheLastTelemetry) {
    for (NodeType type : kToneTypes) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = audibleNode(type);
        std::vector<float> x = sine(1000, kBlock, 2);
        // Nodes process in place, so this copy is the reference for each later comparison.
        const std::vector<float> in = x;

        NodeTelemetry t;
        node->bypassed = 1;
        EXPECT_FALSE(readNodeTelemetry(*node, t)) << "nothing live to show yet";
        runDspNode(*node, x.data(), kBlock, 2, kRate);
        EXPECT_EQ(x, in);

        // The bypassed run left x equal to in, so this run starts from the original tone without a
        // reset.
        node->bypassed = 0;
        runDspNode(*node, x.data(), kBlock, 2, kRate);
        EXPECT_NE(x, in) << "processed again at once";
        ASSERT_TRUE(readNodeTelemetry(*node, t));
        const NodeTelemetry live = t;

        requestNodeLock(*node, true);
        EXPECT_EQ(node->lockSwitch.effectiveLock, 1) << "no delay ring: the lock is immediate";
        x = in;
        for (int b = 0; b < 3; ++b) {
            runDspNode(*node, x.data(), kBlock, 2, kRate);
            EXPECT_EQ(x, in);
        }
        NodeTelemetry cached;
        ASSERT_TRUE(readNodeTelemetry(*node, cached));
        // The comparison covers the whole record byte for byte, so a locked run that refreshed
        // even one field would fail.
        EXPECT_EQ(std::memcmp(&cached, &live, sizeof live), 0);
    }
}

TEST(ToneNodes, RunningAndEditingThemAllocatesNothing) {
    std::vector<float> key = sine(1104, 1024, 1, 1.0f);
    for (NodeType type : kToneTypes) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = audibleNode(type);
        // Index 0 is set on each type here, so types 7 and 8 lose the 4000 or 250 that audibleNode
        // gave them.
        node->setParameter(0, 3);  // the dynamic EQ's key channel
        // Both signals are built before the audit scope opens, which keeps their own allocations
        // out of the count.
        std::vector<float> stereo = sine(700, kBlock * 60, 2), mono = sine(700, kBlock * 10, 1);
        AllocAuditTarget target;
        {
            AllocAuditScope scope(&target);
            for (int b = 0; b < 60; ++b) {
                node->feedSidechain(key.data(), 1024, b * 480);
                // The edits build on each other: bands 2 to 40 appear at block 10, later blocks
                // change bands 5 and 6 and remove 3, and retainBands then keeps just 1, 2, 4 and
                // 5.
                if (b == 10)
                    for (int id = 2; id <= 40; ++id) node->setBand(id, id % 8, 200.0f * float(id), 3, 2);
                if (b == 20) node->setBandParam(5, 0, 900);
                if (b == 25) node->setBandEnabled(6, false);
                if (b == 30) node->removeBand(3);
                if (b == 35) {
                    const int keep[] = {1, 2, 4, 5};
                    node->retainBands(keep, 4);
                }
                if (b == 40) node->setParameter(1, 5);
                runDspNode(*node, stereo.data() + size_t(b) * kBlock * 2, kBlock, 2, kRate);
                NodeTelemetry t;
                readNodeTelemetry(*node, t);
            }
            // The same node now gets one channel at 44100, so adapting to a new layout and rate
            // must not allocate either.
            for (int b = 0; b < 10; ++b) runDspNode(*node, mono.data() + size_t(b) * kBlock, kBlock, 1, 44100);
        }
        EXPECT_EQ(target.events.load(), 0u);
    }
}

}  // namespace tone_nodes_run_test
