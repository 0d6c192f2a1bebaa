// The delay-line family and the ambient beds as the engine meets them: made
// by the factory, run through the node runner with bypass, lock, parameter
// and layout changes and long tails, without allocating; blocks at a rate
// other than the prepared one pass through untouched.
#include <gtest/gtest.h>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/modulation/signals.h"

namespace time_nodes_running_test {

using namespace modulation_test;

namespace {
constexpr NodeType kTimeNodeTypes[] = {12, 13, 14, 18, 19, 21, 32};
}  // namespace

TEST(TimeNodes, TheFactoryMakesEachTypeReadyAt48kWithoutLatency) {
    for (NodeType type : kTimeNodeTypes) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 9);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type(), type);
        EXPECT_EQ(node->sampleRate, 48000u);
        EXPECT_EQ(node->latencySamples(48000), 0);
        EXPECT_EQ(node->maxLatencySamples(), 0);
        NodeTelemetry t;
        // The beds alone report nothing.
        EXPECT_EQ(readNodeTelemetry(*node, t), type != 21);
        if (type != 21) {
            EXPECT_EQ(t.type, type);
        }
    }
}

TEST(TimeNodes, NoNodeAllocatesWhileRunningTailsAndChangesIncluded) {
    const std::vector<float> loud = noise(kBlock * 200, 2, 0.8f);
    for (NodeType type : kTimeNodeTypes) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 1);
        ASSERT_NE(node, nullptr);
        std::vector<float> x = loud;
        // Silence after the first 40 blocks: the tails ring out in the audit.
        std::fill(x.begin() + kBlock * 2 * 40, x.end(), 0.0f);
        AllocAuditTarget target;
        {
            AllocAuditScope scope(&target);
            for (int b = 0; b < 200; ++b) {
                if (b == 10) node->setParameter(0, 1000.0f);  // the first parameter to its maximum
                if (b == 20) node->setParameter(7, 4.0f);     // the reverb's shimmer space among others
                if (b == 25) node->setParameter(8, 1.0f);     // the reverb's freeze, the chorus's voices
                if (b == 30) node->bypassed = 1;
                if (b == 35) node->bypassed = 0;
                if (b == 50) requestNodeLock(*node, true);
                if (b == 60) requestNodeLock(*node, false);
                if (b == 70) node->setParameter(10, 1.0f);  // the delay's crossfade mode
                if (b == 80) node->setParameter(0, 3.0f);
                const int channels = b % 9 == 8 ? 1 : 2;
                runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, channels, kRate);
                NodeTelemetry t;
                readNodeTelemetry(*node, t);
            }
        }
        EXPECT_EQ(target.events.load(), 0u);
        for (float v : x) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 8.0f) << v;
    }
}

TEST(TimeNodes, ABlockAtAnotherRatePassesUnchangedWhereTheBuffersAreSizedByRate) {
    // The phaser and the beds hold no rate-sized buffers and serve any rate.
    for (NodeType type : {NodeType(12), NodeType(13), NodeType(14), NodeType(18), NodeType(32)}) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 1);
        std::vector<float> warm = noise(kBlock * 10, 2, 0.5f);
        runBlocks(*node, warm, 2);
        const std::vector<float> in = noise(441, 2, 0.5f, 3);
        std::vector<float> out = in;
        node->process(out.data(), 441, 2, 44100);
        EXPECT_EQ(out, in);
        // Back at the prepared rate the node processes again.
        node->process(out.data(), 441, 2, kRate);
        EXPECT_NE(out, in);
    }
}

}  // namespace time_nodes_running_test
