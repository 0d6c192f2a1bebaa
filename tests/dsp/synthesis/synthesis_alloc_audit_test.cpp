// The nodes that make their own sound run through the node runner without
// allocating: steady blocks, every parameter moving, bypass, lock and
// telemetry reads. Their banks and recordings are built when the node is made.
#include <gtest/gtest.h>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace synthesis_alloc_audit_test {

using namespace dynamics_test;

TEST(SynthesisAllocAudit, NoNodeAllocatesWhileRunning) {
    const NodeType types[] = {20, 36, 37, 39};
    std::vector<float> voice(size_t(kBlock) * 2 * 80);
    uint32_t seed = 3;
    for (size_t i = 0; i < voice.size(); ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        const double syllable = (i / 2 / 4800) % 2 ? 0.4 : 0.002;
        voice[i] = float(syllable * std::sin(2.0 * M_PI * 170.0 * double(i / 2) / kRate) +
                         0.01 * (double(seed) / 4294967296.0 - 0.5));
    }
    for (NodeType type : types) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 9);
        ASSERT_NE(node, nullptr);
        std::vector<float> x = voice;
        AllocAuditTarget target;
        {
            AllocAuditScope scope(&target);
            for (int b = 0; b < 80; ++b) {
                if (b % 8 == 3) node->setParameter((b / 8) % 15, float(b % 5) * 20.0f);
                if (b == 25) node->bypassed = 1;
                if (b == 30) node->bypassed = 0;
                if (b == 35) requestNodeLock(*node, true);
                if (b == 45) requestNodeLock(*node, false);
                const int channels = b % 7 == 6 ? 1 : 2;
                runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, channels, b < 60 ? kRate : 44100);
                NodeTelemetry t;
                readNodeTelemetry(*node, t);
            }
        }
        EXPECT_EQ(target.events.load(), 0u);
    }
}

}  // namespace synthesis_alloc_audit_test
