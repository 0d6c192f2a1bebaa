// The monster voice: its hard-off mix, silence, the growl that wanders per
// node id, and its output guard.
#include "engine/dsp/colour/monster_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/colour/tone_measure.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace monster_node_test {

using namespace dynamics_test;
using colour_test::amplitudeAt;

namespace {
// Runs MonsterNode on a steady voice, silence and a loud constant. The helper builds a fresh node
// for each stereo run, so two results differ only through the id and the growl passed in. Growl is
// measured by dividing a growling run by a plain one, which cancels the voice and leaves the gain.
// The other tests keep one node across calls, so that a changed mix meets a node already in
// motion.
std::vector<float> monster(uint32_t nodeId, float growl, std::vector<float> x) {
    MonsterNode node(nodeId);
    node.setParameter(MonsterNode::kGrowl, growl);
    runBlocks(node, x, 2);
    return x;
}
}  // namespace

TEST(MonsterNode, GrowlWandersPerNodeIdAndGrowlZeroDoesNotModulate) {
    const std::vector<float> voice = tone(kRate, 2, 150.0, 0.5f);
    const std::vector<float> a = monster(1, 100, voice);
    EXPECT_EQ(a, monster(1, 100, voice));
    EXPECT_NE(a, monster(2, 100, voice));
    // Without growl the node id has nothing to vary.
    EXPECT_EQ(monster(1, 0, voice), monster(2, 0, voice));
    const std::vector<float> plain = monster(1, 0, voice);
    // 75 Hz is half of the 150 Hz voice, a component the input itself does not contain.
    EXPECT_GT(amplitudeAt(plain, 2, 0, 75.0, kRate / 2, kRate / 2), 0.05) << "the sub-octave";
    // Growl 100 scales the same wet signal by (0.5 - lfo), from 0 to 1.
    float low = 9.0f, high = -9.0f;
    // Both start outside the range 0 to 1, so the first usable ratio replaces each of them.
    for (size_t i = 0; i < plain.size(); ++i) {
        // Samples near zero are skipped, since a tiny divisor would make the ratio meaningless.
        if (std::fabs(plain[i]) < 0.05f) continue;
        const float ratio = a[i] / plain[i];
        low = std::min(low, ratio), high = std::max(high, ratio);
    }
    EXPECT_LT(low, 0.05f);
    EXPECT_GT(high, 0.95f);
    EXPECT_LT(high, 1.0f + 1e-3f);
}

TEST(MonsterNode, MixZeroIsDryFromTheNextSampleAndSilenceStaysSilent) {
    MonsterNode node(1);
    std::vector<float> x = tone(kBlock * 3, 2, 150.0, 0.5f);
    const std::vector<float> in = x;
    node.process(x.data(), kBlock, 2, kRate);
    EXPECT_NE(x, in);
    node.setParameter(MonsterNode::kMix, 0);
    // The offset kBlock * 2 is frame kBlock in stereo, and the two blocks run here reach the end
    // of the buffer.
    node.process(x.data() + kBlock * 2, kBlock * 2, 2, kRate);
    for (size_t i = size_t(kBlock) * 2; i < x.size(); ++i) ASSERT_EQ(x[i], in[i]) << i;

    MonsterNode quiet(1);
    std::vector<float> s(size_t(kBlock) * 2 * 10, 0.0f);
    runBlocks(quiet, s, 2);
    for (float v : s) ASSERT_LT(std::fabs(v), 1e-15f);
}

TEST(MonsterNode, LoudOutputsAreReplacedByTheDryAndCountedAndExtraChannelsPass) {
    MonsterNode node(1);
    node.setParameter(MonsterNode::kMix, 50);
    std::vector<float> x(size_t(kBlock) * 3 * 10, 20.0f);
    for (size_t i = 2; i < x.size(); i += 3) x[i] = 30.0f;
    runBlocks(node, x, 3);
    EXPECT_GT(node.rejectedSamples, 0u);
    // Only the last block is checked, when the mix has had nine blocks to settle at half and the
    // loud dry share alone keeps the output over the limit.
    for (size_t f = x.size() / 3 - kBlock; f < x.size() / 3; ++f) {
        ASSERT_EQ(x[f * 3], 20.0f);
        ASSERT_EQ(x[f * 3 + 2], 30.0f);
    }
}

}  // namespace monster_node_test
