/*
 * Tests how applyVoice() turns a preset into nodes, controls, LFOs and routes, and how
 * setVoiceControl() and modulateVoice() then move the nodes' parameters. The factory makes
 * RecordingNode objects instead of real effects, so a test can read back what reached each node.
 * The cases cover numbering, clamping, size limits and the refusal of entries with a bad target.
 * The last one follows numbers through several modulation steps, each starting from the phases the
 * one before left.
 */
#include "engine/voices/apply_voice.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/param_spec.h"

namespace apply_voice_test {

namespace {

// A node of any type that clamps its parameters to 0..100 and records the
// operations the voice applies to it.
class RecordingNode : public DspNode {
public:
    struct Band {
        int id, type;
        float frequency, gainDb, Q;
    };
    // -1 lies outside the 0..100 range, so a parameter nobody has set can be told from one set to
    // 0.
    RecordingNode(NodeType type, uint32_t id) : DspNode(id), nodeType(type) { params.fill(-1.0f); }
    void process(float*, int, int, int) override {}
    NodeType type() const override { return nodeType; }
    void setParameter(int index, float value) override {
        static constexpr ParamSpec kTable[8] = {
            {0, "A", "", 0, 100, 0, 0}, {1, "B", "", 0, 100, 0, 0}, {2, "C", "", 0, 100, 0, 0},
            {3, "D", "", 0, 100, 0, 0}, {4, "E", "", 0, 100, 0, 0}, {5, "F", "", 0, 100, 0, 0},
            {6, "G", "", 0, 100, 0, 0}, {7, "H", "", 0, 100, 0, 0}};
        float v;
        if (clampParam(kTable, 8, index, value, v)) {
            params[size_t(index)] = v;
            ++writes;
        }
    }
    void setBand(int bandId, int bandType, float f, float g, float q) override {
        bands.push_back({bandId, bandType, f, g, q});
    }
    NodeType nodeType;
    std::array<float, 8> params;
    int writes = 0;
    std::vector<Band> bands;
};

// Type 99 stands for a type the factory does not make.
std::unique_ptr<DspNode> makeRecording(NodeType type, uint32_t id) {
    if (type == 99) return nullptr;
    return std::make_unique<RecordingNode>(type, id);
}

// The unchecked cast holds because every test here passes makeRecording() as the factory, so all
// nodes are RecordingNode objects.
RecordingNode& at(AppliedVoice& v, size_t i) { return static_cast<RecordingNode&>(*v.nodes[i]); }

ChainNode node(NodeType type, std::vector<ChainParam> params = {}, std::vector<ChainBand> bands = {}) {
    return ChainNode{type, std::move(params), std::move(bands)};
}

}  // namespace

TEST(ApplyVoice, NodesGetIdsInListOrderWithTheirParametersAndBands) {
    VoicePreset voice;
    // Parameter 1 is given 500 so that it must be clamped to 100; index 42 has no row in the
    // node's table.
    voice.nodes = {node(9, {{0, 25.0f}, {1, 500.0f}, {42, 1.0f}}),
                   node(3, {}, {{0, 200.0f, 3.0f, 1.0f}, {1, 100.0f, -2.0f, 0.7f}, {2, 8000.0f, 4.0f, 0.7f}}),
                   node(3, {}, {{2, 5000.0f, 1.0f, 2.0f}})};
    AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
    ASSERT_EQ(v.nodes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(v.nodes[i]->nodeId, i + 1);
    EXPECT_EQ(at(v, 0).params[0], 25.0f);
    EXPECT_EQ(at(v, 0).params[1], 100.0f) << "clamped by the node";
    ASSERT_EQ(at(v, 1).bands.size(), 3u);
    // The preset's bands carry no id: places 0, 1, 2 in a node's list become ids 1, 2, 3.
    EXPECT_EQ(at(v, 1).bands[0].id, 1);
    EXPECT_EQ(at(v, 1).bands[2].id, 3);
    EXPECT_EQ(at(v, 1).bands[1].type, 1);
    EXPECT_EQ(at(v, 1).bands[1].gainDb, -2.0f);
    ASSERT_EQ(at(v, 2).bands.size(), 1u);
    EXPECT_EQ(at(v, 2).bands[0].id, 1) << "band ids count per node";
}

TEST(ApplyVoice, AnUnmadeNodeTypeAbandonsTheWholeChain) {
    VoicePreset voice;
    voice.nodes = {node(9), node(99), node(9)};
    // Aims at node 0, which can be made, so it is the abandoning that must empty the controls and
    // not a bad target.
    voice.controls = {{"Level", 0, 10, 5, 0, 0, 0}};
    AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
    EXPECT_TRUE(v.abandoned);
    EXPECT_TRUE(v.nodes.empty());
    EXPECT_TRUE(v.controls.empty());
}

TEST(ApplyVoice, ALongChainIsCappedAtTheRackCapacity) {
    VoicePreset voice;
    voice.nodes.assign(kMaxChainNodes + 9, node(9));
    AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
    EXPECT_EQ(v.nodes.size(), kMaxChainNodes);
    EXPECT_EQ(v.droppedNodes, 9u);
    EXPECT_FALSE(v.abandoned);
}

TEST(ApplyVoice, ControlsOutsideTheChainAreSkippedAndAtMostEightKept) {
    VoicePreset voice;
    voice.nodes = {node(9), node(9)};
    voice.controls.push_back({"bad", 0, 1, 1, 2, 0, 0});   // node 2 does not exist
    voice.controls.push_back({"bad", 0, 1, 1, -1, 0, 0});
    // The eight kept are i = 0..7 with values 10..17, even i on node 0 and odd i on node 1. Had i
    // = 8 been applied too, parameter 0 of node 0 would read 18, not 10.
    for (int i = 0; i < 10; ++i) voice.controls.push_back({"ok", 0, 100, float(10 + i), i % 2, i % 8, 0});
    AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
    ASSERT_EQ(v.controls.size(), 8u);
    EXPECT_EQ(v.controls[0].value, 10.0f);
    EXPECT_EQ(at(v, 0).params[0], 10.0f) << "a kept control sets its default at once";
    EXPECT_EQ(at(v, 1).params[7], 17.0f);
    EXPECT_EQ(at(v, 0).params[6], 16.0f);

    EXPECT_TRUE(setVoiceControl(v, 1, 250.0f));
    EXPECT_EQ(v.controls[1].value, 250.0f) << "the control keeps what the user sent";
    EXPECT_EQ(at(v, 1).params[1], 100.0f) << "the parameter's range limits it";
    // A refused call must leave the stored value alone, as the last check shows. Index 8 is one
    // past the kept controls.
    EXPECT_FALSE(setVoiceControl(v, 1, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(setVoiceControl(v, 1, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(setVoiceControl(v, 8, 1.0f));
    EXPECT_FALSE(setVoiceControl(v, -1, 1.0f));
    EXPECT_EQ(v.controls[1].value, 250.0f);
}

TEST(ApplyVoice, RoutesAimingAtLatencyOrStructureAreRefused) {
    struct Case {
        NodeType type;
        int param;
        bool allowed;
    };
    // Types 15, 22, 6, 34 and 11 appear with both a refused and an allowed parameter, so the
    // answer has to depend on the pair and not on the type alone.
    const Case cases[] = {{0, 1, false},  {3, 0, false},  {3, 2, false},  {15, 3, false}, {15, 2, true},
                          {22, 7, false}, {22, 3, true},  {6, 2, false},  {6, 1, true},   {34, 2, false},
                          {34, 0, true},  {11, 5, false}, {11, 4, true},  {18, 2, true},  {9, 0, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(routeTargetAllowed(c.type, c.param), c.allowed) << c.type << "/" << c.param;
        VoicePreset voice;
        voice.nodes = {node(c.type)};
        voice.lfos = {{0, 1.0f, 1, 0.0f}};
        voice.routes = {{0, 0, c.param, 1.0f, 0, -1, 10.0f}};
        AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
        EXPECT_EQ(v.routes.size(), c.allowed ? 1u : 0u) << c.type << "/" << c.param;
    }
}

TEST(ApplyVoice, LfosAndRoutesAreLimitedAndChecked) {
    VoicePreset voice;
    voice.nodes = {node(9)};
    voice.controls = {{"c", 0, 100, 50, 0, 0, 0}};
    // The first LFO is too high in shape and rate and comes out as 5 and 20 Hz; the others are too
    // low and come out as 0. Phase keeps only its fraction: 2.75 becomes 0.75.
    for (int i = 0; i < 10; ++i) voice.lfos.push_back({i == 0 ? 9 : -3, i == 0 ? 50.0f : -1.0f, 1, 2.75f});
    voice.routes = {
        {8, 0, 1, 1, 0, -1, 0},   // LFO 8 was not kept
        {0, 1, 1, 1, 0, -1, 0},   // no node 1
        {0, 0, -1, 1, 0, -1, 0},  // negative parameter
        {0, 0, 1, 1, 0, 1, 0},    // control 1 was not kept
        {0, 0, 1, 1, 0, 0, 0},    // kept
    };
    // One route is kept from the list above, which leaves room for 15 of these 20 under the limit
    // of 16. They share node 0, parameter 2, and so form the second group.
    for (int i = 0; i < 20; ++i) voice.routes.push_back({1, 0, 2, 1, 0, -1, 0});
    AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
    ASSERT_EQ(v.lfos.size(), 8u);
    EXPECT_EQ(v.lfos[0].shape, 5);
    EXPECT_EQ(v.lfos[0].rateHz, 20.0f);
    EXPECT_EQ(v.lfos[1].shape, 0);
    EXPECT_EQ(v.lfos[1].rateHz, 0.0f);
    EXPECT_FLOAT_EQ(v.lfos[0].phase, 0.75f);
    ASSERT_EQ(v.routes.size(), 16u);
    EXPECT_EQ(v.routes[0].param, 1);
    EXPECT_EQ(v.routes[0].control, 0);
    ASSERT_EQ(v.groups.size(), 2u);
    EXPECT_EQ(v.groups[1].count, 15);
}

TEST(ApplyVoice, ModulationMovesRoutedParametersFromTheirBase) {
    VoicePreset voice;
    voice.nodes = {node(9), node(9), node(9)};
    voice.controls = {{"Rate", 0, 100, 40, 2, 0, 0}};
    voice.lfos = {{3, 1.0f, 1, 0.0f},   // square, bipolar: +1 for the first half cycle
                  {2, 0.5f, 0, 0.5f}};  // saw, unipolar, starting mid-cycle: 0.5
    voice.routes = {{0, 2, 0, 10.0f, 0, 0, 0.0f},   // control 0 (40) + 10 x square
                    {1, 2, 0, 4.0f, 0, -1, 99.0f},  // same target: the group's base stays the control's
                    {1, 2, 1, 1.0f, 1, -1, 20.0f}}; // 20 x 2^(saw)
    AppliedVoice v = applyVoice(voice, kMaxChainNodes, makeRecording);
    ASSERT_EQ(v.routes.size(), 3u);
    ASSERT_EQ(v.groups.size(), 2u);

    AllocAuditTarget target;
    {
        // The scope closes before the checks, so only modulateVoice() is audited; it must cause no
        // allocation event.
        AllocAuditScope scope(&target);
        modulateVoice(v, 4800, 48000);  // 0.1 s
    }
    EXPECT_EQ(target.events.load(), 0u);
    // The LFOs are read before they advance: square +1 and saw 0.5 give 40 + 10 + 2 = 52, and only
    // then do the phases move on by 0.1 and 0.05.
    EXPECT_FLOAT_EQ(at(v, 2).params[0], 40.0f + 10.0f + 4.0f * 0.5f);
    EXPECT_FLOAT_EQ(at(v, 2).params[1], 20.0f * std::exp2(0.5f));
    EXPECT_FLOAT_EQ(v.lfos[0].phase, 0.1f);
    EXPECT_FLOAT_EQ(v.lfos[1].phase, 0.55f);

    // The fifth of these calls reads the phases at about 0.5 and 0.75 before moving them on, which
    // gives 40 - 10 + 3 = 33.
    for (int i = 0; i < 5; ++i) modulateVoice(v, 4800, 48000);  // phase 0.6: square now -1
    EXPECT_NEAR(at(v, 2).params[0], 40.0f - 10.0f + 4.0f * 0.75f, 1e-4f);

    setVoiceControl(v, 0, 60.0f);
    // The saw is now read at about 0.8, giving 60 - 10 + 3.2 = 53.2.
    modulateVoice(v, 4800, 48000);
    EXPECT_NEAR(at(v, 2).params[0], 60.0f - 10.0f + 4.0f * 0.8f, 1e-4f) << "the base follows the control";
}

}  // namespace apply_voice_test
