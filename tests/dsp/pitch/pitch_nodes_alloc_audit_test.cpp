// The autotune, harmonizer and formant shifter nodes run through the node
// runner without allocating: voiced and silent blocks, both autotune
// renderers, parameter changes, channel-count changes, bypass and lock.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/support/voiced_signal.h"

namespace pitch_nodes_alloc_audit_test {

// Drives three node types through one fixed schedule of 80 stereo or mono blocks and counts the
// allocations made on the way. Parameter changes, bypass, lock and silence are spread over the
// block numbers so that each meets a running node. The indices mean different things to different
// types, so one schedule serves them all. Afterwards the count must be 0 and the audio finite.
TEST(PitchNodesAllocAudit, NoNodeAllocatesWhileRunning) {
    constexpr int kBlock = 480;
    constexpr int kBlocks = 80;
    // The pitch steps from 140 to 180 Hz just after sample 19200, the start of block 40.
    const std::vector<float> voice = voicedSignal(48000, kBlock * kBlocks, [](int i) { return 140.0 + 40.0 * (i > 19200); },
                                                  vowelA());
    std::vector<float> stereo(voice.size() * 2);
    for (size_t i = 0; i < voice.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = voice[i];
    for (NodeType type : {NodeType(22), NodeType(24), NodeType(38)}) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 1);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type(), type);
        node->setParameter(0, 3.0f);
        std::vector<float> x = stereo;
        AllocAuditTarget target;
        {
            // The scope opens after the node and its buffer exist, so setup may allocate, and
            // closes before the assertions run.
            AllocAuditScope scope(&target);
            for (int b = 0; b < kBlocks; ++b) {
                if (b == 10) node->setParameter(9, 1.0f);  // autotune: resynthesis
                if (b == 20) node->setParameter(2, 2.0f);  // formant shifter quality, harmonizer interval
                if (b == 30) node->setParameter(7, 2.0f);  // autotune: shifter quality
                if (b == 35) node->setParameter(9, 0.0f);
                if (b == 40) node->bypassed = 1;
                if (b == 45) node->bypassed = 0;
                if (b == 50) requestNodeLock(*node, true);
                if (b == 60) requestNodeLock(*node, false);
                float* block = x.data() + size_t(b) * kBlock * 2;
                if (b >= 70) std::fill(block, block + kBlock * 2, 0.0f);
                // Blocks 8, 17, 26 and so on run as mono and use only the first half of their
                // stereo slot.
                const int channels = b % 9 == 8 ? 1 : 2;
                runDspNode(*node, block, kBlock, channels, 48000);
            }
        }
        EXPECT_EQ(target.events.load(), 0u);
        for (float v : x) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace pitch_nodes_alloc_audit_test
