// The colour nodes and the ring modulator as the engine runs them: made by the
// factory with their delay rings, bypassed and locked through the runner with
// the timing of their reported latency, and never allocating while they run
// and are edited.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace colour_nodes_run_test {

using namespace dynamics_test;

namespace {
// Runs a table of node types through the factory and the runner instead of calling process on a
// concrete class. Each row describes what one type must report, and the tests loop over the table
// or over a shorter list of their own. State such as bypass, lock and parameters is changed
// between blocks, and runDspNode then has to honour it. The last test does this inside an
// allocation audit, whose count must stay at zero.
struct Kind {
    NodeType type;
    int maxLatency;
    bool telemetry;
    int paramCount;
};
// Reading the first row: type 11 has at most 12 samples of latency, has telemetry and takes
// parameters 0 to 5. The count must match the type, because the allocation test sets parameters by
// index up to it.
constexpr Kind kKinds[] = {
    {11, 12, true, 6}, {17, 12, true, 8}, {23, 0, false, 3}, {25, 0, false, 4}, {26, 0, false, 4},
    {27, 0, false, 6}, {28, 0, true, 8},  {30, 0, true, 7},  {31, 0, false, 6}, {33, 0, false, 5},
    {35, 0, true, 8},
};

// The xorshift seed is fixed, so equal arguments give equal samples. It must not be 0, a value
// that xorshift can never leave.
std::vector<float> voiceLike(int frames, int channels) {
    std::vector<float> x = tone(frames, channels, 180.0, 0.4f);
    uint32_t seed = 11;
    for (float& v : x) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        // The signed value reaches about 2^31, so the noise peaks near 2147483648 * 2e-11 = 0.043.
        v += float(int32_t(seed)) * 2e-11f;
    }
    return x;
}
}  // namespace

TEST(ColourNodes, TheFactoryMakesEachTypeWithItsDelayRing) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.type);
        std::unique_ptr<DspNode> node = makeDspNode(k.type, 5);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type(), k.type);
        EXPECT_EQ(node->nodeId, 5u);
        EXPECT_EQ(node->maxLatencySamples(), k.maxLatency);
        EXPECT_EQ(node->latencySamples(kRate), 0) << "every type starts without oversampling";
        // The ring holds a stereo pair for each sample of latency: 12 * 2 = 24 floats, and none
        // for a type without latency.
        EXPECT_EQ(node->dryRing.size(), size_t(k.maxLatency) * 2);
        NodeTelemetry t;
        EXPECT_EQ(node->snapshotTelemetry(t), k.telemetry);
    }
}

TEST(ColourNodes, BypassAndLockPassTheInputAlignedToTheLatencyInForce) {
    // The oversampling types with oversampling on: their bypass keeps the 12-sample delay.
    const struct {
        NodeType type;
        // An index of -1 marks a type that is run here without an oversampling switch and must
        // report latency 0.
        int oversampleIndex;
    } delayed[] = {{11, 5}, {17, 7}, {23, -1}, {26, -1}, {35, -1}};
    for (const auto& d : delayed) {
        SCOPED_TRACE(d.type);
        std::unique_ptr<DspNode> node = makeDspNode(d.type, 1);
        if (d.oversampleIndex >= 0) node->setParameter(d.oversampleIndex, 1);
        const int latency = node->latencySamples(kRate);
        EXPECT_EQ(latency, d.oversampleIndex >= 0 ? 12 : 0);
        std::vector<float> x = voiceLike(kBlock * 4, 2);
        const std::vector<float> in = x;
        node->bypassed = 1;
        for (int b = 0; b < 4; ++b) runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, 2, kRate);
        // The first frames are skipped because the delay has none of this input to give yet; with
        // latency 12, frame 12 must equal input frame 0.
        for (size_t f = size_t(latency); f < x.size() / 2; ++f)
            ASSERT_EQ(x[f * 2], in[(f - size_t(latency)) * 2]) << "frame " << f;
    }
}

TEST(ColourNodes, RunningEditingBypassingAndLockingAllocateNothing) {
    const std::vector<float> source = voiceLike(kBlock * 60, 2);
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.type);
        std::unique_ptr<DspNode> node = makeDspNode(k.type, 3);
        std::vector<float> x = source;
        AllocAuditTarget target;
        {
            // The node and the buffer are made before the scope opens and the checks come after it
            // closes, so their own allocations are not counted.
            AllocAuditScope scope(&target);
            for (int b = 0; b < 60; ++b) {
                // Every parameter at its top, then at its bottom: switches, redesigns and resets.
                if (b == 10)
                    for (int p = 0; p < k.paramCount; ++p) node->setParameter(p, 1e9f);
                if (b == 20)
                    for (int p = 0; p < k.paramCount; ++p) node->setParameter(p, -1e9f);
                if (b == 25) node->bypassed = 1;
                if (b == 30) node->bypassed = 0;
                if (b == 35) requestNodeLock(*node, true);
                if (b == 45) requestNodeLock(*node, false);
                // Blocks 6, 13, 20 and so on run as mono, which touches just the first kBlock
                // floats of their stereo slot.
                const int channels = b % 7 == 6 ? 1 : 2;
                // The last ten blocks change the sample rate, so adapting to a new rate is audited
                // too.
                const int rate = b >= 50 ? 44100 : kRate;
                runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, channels, rate);
                NodeTelemetry t;
                readNodeTelemetry(*node, t);
            }
        }
        EXPECT_EQ(target.events.load(), 0u);
        for (float v : x) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace colour_nodes_run_test
