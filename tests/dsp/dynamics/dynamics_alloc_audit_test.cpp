// Every dynamics node runs through the node runner without allocating:
// steady blocks, parameter and monitor changes, key feeds, bypass and lock.
#include <gtest/gtest.h>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace dynamics_alloc_audit_test {

using namespace dynamics_test;

TEST(DynamicsAllocAudit, NoNodeAllocatesWhileRunning) {
    const NodeType types[] = {1, 2, 4, 6, 9, 10, 16, 29, 43};
    std::vector<float> noise(size_t(kBlock) * 2 * 60);
    uint32_t seed = 7;
    for (float& v : noise) {
        // A xorshift generator, which needs a seed other than zero or it would give zeros for
        // ever. The next line maps it to -1.2 to 1.2, so some samples go beyond full scale.
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = float(seed) / 4294967296.0f * 2.4f - 1.2f;
    }
    const std::vector<float> key(1024, 0.5f);
    for (NodeType type : types) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> node = makeDspNode(type, 1);
        ASSERT_NE(node, nullptr);
        // Parameter indexes mean different things from node to node. The same writes go to every
        // type just to make a change happen, not to reach a chosen setting.
        node->setParameter(0, -30.0f);
        // Nodes work in place, so each type starts from a fresh copy, made before the audit opens.
        std::vector<float> x = noise;
        AllocAuditTarget target;
        {
            AllocAuditScope scope(&target);
            for (int b = 0; b < 60; ++b) {
                if (b == 10) node->setParameter(2, 3.0f);  // the limiter's lookahead among others
                if (b == 15) node->setMonitorMode(1);
                if (b == 20) node->setMonitorMode(0);
                if (b == 25) node->bypassed = 1;
                if (b == 30) node->bypassed = 0;
                if (b == 35) requestNodeLock(*node, true);
                if (b == 45) requestNodeLock(*node, false);
                node->feedSidechain(key.data(), int(key.size()), b * kBlock);
                // Every seventh block is mono, so the channel count changes in the middle of the
                // run.
                const int channels = b % 7 == 6 ? 1 : 2;
                runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, channels, kRate);
                NodeTelemetry t;
                readNodeTelemetry(*node, t);
            }
        }
        // Read after the scope has closed, so the check itself cannot add to the count.
        EXPECT_EQ(target.events.load(), 0u);
    }
}

}  // namespace dynamics_alloc_audit_test
