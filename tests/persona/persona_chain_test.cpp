/*
 * Builds chains from small hand-made presets and checks what reaches their nodes as parameters; no
 * audio is processed. A factory passed to the build supplies recording nodes, so node settings,
 * control defaults and LFO modulation all end up in the same per-node maps. A chain has to be
 * built before it is modulated, and each modulation call stands for one block of 480 frames at
 * 48000 Hz, 10 ms. One test runs an applied voice beside the chain to hold the two to the same
 * output.
 */
#include "engine/persona/persona_chain.h"

#include "engine/voices/apply_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace persona_chain_test {

namespace {

// A node that remembers every parameter written to it, so the chain's rules
// can be read back from what reached the nodes.
class RecordingNode : public DspNode {
public:
    RecordingNode(NodeType t, uint32_t id) : DspNode(id), nodeType(t) {}
    void process(float*, int, int, int) override {}
    NodeType type() const override { return nodeType; }
    // Writes are counted apart from values, since the last value alone cannot show that a
    // parameter was written twice.
    void setParameter(int index, float value) override {
        params[index] = value;
        writes[index] += 1;
    }
    NodeType nodeType;
    // Looking up a missing index with [] inserts a 0, so tests that ask whether a write happened
    // use count() instead.
    std::map<int, float> params;
    std::map<int, int> writes;
};

std::unique_ptr<DspNode> makeRecording(NodeType type, uint32_t id) {
    if (type == 42) return nullptr;  // a type the factory refuses
    return std::make_unique<RecordingNode>(type, id);
}

// The cast holds only for chains built with makeRecording, and i must be below the node count.
RecordingNode& node(PersonaChain& chain, size_t i) { return static_cast<RecordingNode&>(*chain.voice.nodes[i]); }

VoicePreset presetWithNodes(std::initializer_list<NodeType> types) {
    VoicePreset p;
    for (NodeType t : types) p.nodes.push_back(ChainNode{t, {}, {}});
    return p;
}

// One LFO routed linearly, depth 1 on base 0, to node 0 parameter 1: the
// parameter then reads back the LFO's output of each block.
float routedValueAfterBlocks(const ChainLfo& lfo, int blocks) {
    VoicePreset p = presetWithNodes({1});
    p.lfos.push_back(lfo);
    // The fields are LFO, node, parameter, depth, exponential flag, control that gives the base
    // (-1 for none) and the route's own base.
    p.routes.push_back(ChainModRoute{0, 0, 1, 1.0f, 0, -1, 0.0f});
    PersonaChain chain;
    buildPersonaChain(p, 48000, chain, makeRecording);
    // The first block reads the start phase, so after n blocks the value is the output at start
    // phase + (n - 1) x step.
    for (int b = 0; b < blocks; ++b) modulateChain(chain, 480);
    return node(chain, 0).params[1];
}

}  // namespace

TEST(PersonaChain, BuildsNodesInOrderWithTheirParamsAndBands) {
    VoicePreset p = presetWithNodes({5, 7});
    p.nodes[0].params = {{2, 0.25f}};
    PersonaChain chain;
    ASSERT_TRUE(buildPersonaChain(p, 48000, chain, makeRecording));
    ASSERT_EQ(chain.voice.nodes.size(), 2u);
    // Ids follow the preset's order and start at 1, while node indexes start at 0.
    EXPECT_EQ(chain.voice.nodes[0]->nodeId, 1u);
    EXPECT_EQ(chain.voice.nodes[1]->nodeId, 2u);
    EXPECT_EQ(node(chain, 0).params[2], 0.25f);
}

TEST(PersonaChain, ANodeTheFactoryRefusesDropsTheWholeChain) {
    VoicePreset p = presetWithNodes({5, 42, 7});
    // This control points at node 0, which the factory accepts, and still has to go with the rest
    // of the chain.
    p.controls.push_back(ChainControl{"c", 0, 1, 0.5f, 0, 0, 0});
    PersonaChain chain;
    EXPECT_FALSE(buildPersonaChain(p, 48000, chain, makeRecording));
    EXPECT_TRUE(chain.voice.nodes.empty());
    EXPECT_TRUE(chain.voice.controls.empty());
}

TEST(PersonaChain, KeepsTheFirstEightUsableControlsAndSetsTheirDefaults) {
    VoicePreset p = presetWithNodes({1, 2});
    p.controls.push_back(ChainControl{"bad", 0, 1, 9.0f, 2, 0, 0});  // node out of range: no slot used
    // The last fields set here are the default, the node and the parameter, so control i writes i
    // to parameter i of node i % 2.
    for (int i = 0; i < 10; ++i) p.controls.push_back(ChainControl{"c", 0, 1, float(i), i % 2, i, 0});
    PersonaChain chain;
    ASSERT_TRUE(buildPersonaChain(p, 48000, chain, makeRecording));
    EXPECT_EQ(chain.voice.controls.size(), 8u);
    EXPECT_EQ(node(chain, 0).params[6], 6.0f);
    // Control 7 is the eighth usable one. Had the bad control taken a slot, this write would be
    // missing.
    EXPECT_EQ(node(chain, 1).params[7], 7.0f);
    EXPECT_EQ(node(chain, 0).params.count(8), 0u);  // the ninth is ignored
    EXPECT_EQ(node(chain, 1).params.count(9), 0u);
}

TEST(PersonaChain, LfoSettingsAreClampedAsTheyAreKept) {
    const float step = 480.0f / 48000.0f;  // seconds per block
    struct Case {
        const char* what;
        ChainLfo lfo;
        int blocks;
        float expected;  // saw output 2 x phase - 1 at the start of the last block
    };
    // An LFO is given as shape, rate in Hz, bipolar flag and start phase. In the first case block
    // 2 sits at phase 20 x 0.01 = 0.2, which gives -0.6; at an unclamped 25 Hz it would give -0.5.
    const Case cases[] = {
        {"25 Hz runs at 20 Hz", {2, 25.0f, 1, 0.0f}, 2, 2.0f * (20.0f * step) - 1.0f},
        {"-3 Hz stands still", {2, -3.0f, 1, 0.3f}, 3, 2.0f * 0.3f - 1.0f},
        {"NaN stands still", {2, std::nanf(""), 1, 0.0f}, 2, -1.0f},
        {"start phase 1.25 is 0.25", {2, 0.0f, 1, 1.25f}, 1, -0.5f},
        {"start phase -0.25 is 0.75", {2, 0.0f, 1, -0.25f}, 1, 0.5f},
        {"shape -2 is a sine", {-2, 0.0f, 1, 0.25f}, 1, 1.0f},
        {"unipolar sine at phase 0 is 0.5", {0, 0.0f, 0, 0.0f}, 1, 0.5f},
    };
    for (const Case& c : cases) EXPECT_NEAR(routedValueAfterBlocks(c.lfo, c.blocks), c.expected, 1e-5) << c.what;
    // Shape 9 is the smoothed random.
    PersonaChain chain;
    VoicePreset p = presetWithNodes({1});
    p.lfos.push_back(ChainLfo{9, 1.0f, 1, 0.0f});
    buildPersonaChain(p, 48000, chain, makeRecording);
    // A random output has no fixed value to expect, so the kept shape is read instead: 9 is
    // clamped to 5.
    EXPECT_EQ(chain.voice.lfos[0].shape, 5);
}

// The engine's chain and an applied voice are one implementation: every LFO
// shape moves its parameter block for block alike in both.
TEST(PersonaChain, ModulatesExactlyAsTheAppliedVoice) {
    VoicePreset p = presetWithNodes({1});
    // Each shape drives the parameter of its own number, so a mismatch names the shape; polarity
    // alternates and start phases differ.
    for (int shape = 0; shape <= 5; ++shape) {
        p.lfos.push_back(ChainLfo{shape, 3.7f, shape % 2, 0.1f * float(shape)});
        p.routes.push_back(ChainModRoute{shape, 0, shape, 1.0f, 0, -1, 0.0f});
    }
    PersonaChain chain;
    ASSERT_TRUE(buildPersonaChain(p, 48000, chain, makeRecording));
    AppliedVoice voice = applyVoice(p, kMaxChainNodes, makeRecording);
    RecordingNode& reference = static_cast<RecordingNode&>(*voice.nodes[0]);
    // 400 blocks are 4 seconds, nearly 15 cycles at 3.7 Hz, so phase wraps are covered. The
    // comparison is exact, so the random shape also has to draw the same values on both sides.
    for (int b = 0; b < 400; ++b) {
        modulateChain(chain, 480);
        modulateVoice(voice, 480, 48000);
        for (int shape = 0; shape <= 5; ++shape)
            ASSERT_EQ(node(chain, 0).params[shape], reference.params[shape]) << "shape " << shape << ", block " << b;
    }
}

TEST(PersonaChain, RoutesToStructuralTargetsAreRefused) {
    struct Case {
        NodeType type;
        int param;
        bool accepted;
    };
    // Acceptance depends on type and parameter together: type 15 takes parameter 0 but not 3, and
    // type 6 takes 1 but not 2.
    const Case cases[] = {{3, 0, false}, {0, 1, false}, {15, 3, false}, {15, 0, true}, {6, 2, false},
                          {6, 1, true},  {11, 5, false}, {22, 7, false}, {34, 2, false}};
    for (const Case& c : cases) {
        VoicePreset p = presetWithNodes({c.type});
        // At rate 0 the square stays at 1, so an accepted route would write 10 + 1 = 11 and a
        // refused one leaves no entry.
        p.lfos.push_back(ChainLfo{3, 0.0f, 1, 0.0f});
        p.routes.push_back(ChainModRoute{0, 0, c.param, 1.0f, 0, -1, 10.0f});
        PersonaChain chain;
        buildPersonaChain(p, 48000, chain, makeRecording);
        modulateChain(chain, 480);
        EXPECT_EQ(node(chain, 0).params.count(c.param) == 1, c.accepted) << c.type << "/" << c.param;
    }
}

TEST(PersonaChain, RoutesOnOneTargetCombineExponentialAndLinear) {
    VoicePreset p = presetWithNodes({1});
    p.lfos.push_back(ChainLfo{3, 0.0f, 1, 0.0f});  // square at phase 0: 1
    p.lfos.push_back(ChainLfo{0, 0.0f, 0, 0.0f});  // unipolar sine at phase 0: 0.5
    p.routes.push_back(ChainModRoute{0, 0, 4, 1.0f, 1, -1, 100.0f});
    p.routes.push_back(ChainModRoute{1, 0, 4, 2.0f, 0, -1, 55.0f});  // its base is not used
    PersonaChain chain;
    buildPersonaChain(p, 48000, chain, makeRecording);
    modulateChain(chain, 480);
    // The exponential route gives 100 x 2^(1 x 1) = 200 and the linear one adds 2 x 0.5 = 1.
    EXPECT_FLOAT_EQ(node(chain, 0).params[4], 201.0f);
    EXPECT_EQ(node(chain, 0).writes[4], 1);  // one write for the whole target
}

TEST(PersonaChain, ARouteNamingAMissingControlIsRefusedAndAControlGivesItsBase) {
    VoicePreset p = presetWithNodes({1});
    // The defaults land on parameters 10 to 12, clear of the routed parameters 1 and 2.
    for (int i = 0; i < 3; ++i) p.controls.push_back(ChainControl{"c", 0, 1, 40.0f + float(i), 0, 10 + i, 0});
    p.lfos.push_back(ChainLfo{3, 0.0f, 1, 0.0f});
    p.routes.push_back(ChainModRoute{0, 0, 1, 1.0f, 0, 5, 0.0f});  // control 5 of 3: refused
    p.routes.push_back(ChainModRoute{0, 0, 2, 1.0f, 0, 2, 0.0f});  // base = control 2 = 42
    PersonaChain chain;
    buildPersonaChain(p, 48000, chain, makeRecording);
    // The bad route is dropped alone; the chain and the other route stay.
    EXPECT_EQ(chain.voice.routes.size(), 1u);
    modulateChain(chain, 480);
    // Control 2's value of 42 replaces the route's own base of 0, and depth 1 times the square's 1
    // is added.
    EXPECT_FLOAT_EQ(node(chain, 0).params[2], 43.0f);
}

}  // namespace persona_chain_test
