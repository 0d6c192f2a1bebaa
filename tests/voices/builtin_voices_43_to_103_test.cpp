// Voices 43 to 103 of the catalog: each file's stretch in order with the
// records it should hold, where they end the catalog, and the one voice of
// theirs that modulates itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/dsp/dynamics/gate_node.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/builtin_voices.h"
#include "engine/voices/voice_catalog.h"

namespace builtin_voices_43_to_103_test {

namespace {

// One append function with what it is expected to add: the ids in order, then record totals summed
// over all the voices of the range.
struct Range {
    void (*append)(VoiceCatalog&);
    std::vector<std::string> ids;
    // The initialisers in ranges() fill these by position, so their order here must match the
    // order of the numbers there.
    size_t nodes, params, bands, controls, lfos, routes;
};

// Built once and shared by reference. The ranges hold 21, 21 and 19 voices, 61 in all, and must
// stay in catalog order because allVoices() joins them as listed.
const std::vector<Range>& ranges() {
    static const std::vector<Range> all = {
        {appendBuiltinVoices43To63,
         {"feral", "revenant", "marionette", "crone", "lich", "hollow", "innkeep", "warlord", "oracle", "fey", "golem",
          "corsair", "elder", "ringmaster", "host", "overseer", "ironclad", "cog", "mainframe", "probe", "automaton"},
         112, 390, 16, 63, 0, 0},
        {appendBuiltinVoices64To84,
         {"seance", "butcher", "plague", "shortwave", "goblin", "toad", "sphinx", "rook", "viper", "djinn", "starlet",
          "jester", "deadzone", "nextdoor", "bodycam", "engineroom", "dogfight", "berserker", "banshee", "confessional",
          "firebrand"},
         114, 400, 7, 65, 1, 1},
        {appendBuiltinVoices85To103,
         {"chorale", "cantor", "pipes", "basso", "talkbox", "rpm45", "sirensong", "chordbot", "maelstrom", "ember",
          "undertow", "transmission", "beeps", "censor", "grunt", "chitter", "heartthrob", "quartet", "plainsong"},
         75, 314, 6, 58, 0, 0},
    };
    return all;
}

// The append function adds to the list it is given, so starting from an empty one isolates this
// range's voices.
VoiceCatalog voicesOf(const Range& range) {
    VoiceCatalog voices;
    range.append(voices);
    return voices;
}

// Rebuilds voices 43 to 103 without going through voiceCatalog(), which lets the last test compare
// the two.
VoiceCatalog allVoices() {
    VoiceCatalog voices;
    for (const Range& range : ranges()) range.append(voices);
    return voices;
}

}  // namespace

TEST(BuiltinVoices43To103, EachRangeHoldsItsVoicesInOrderWithTheirRecordCounts) {
    for (const Range& range : ranges()) {
        VoiceCatalog voices = voicesOf(range);
        std::vector<std::string> ids;
        size_t nodes = 0, params = 0, bands = 0, controls = 0, lfos = 0, routes = 0;
        for (const VoicePreset& v : voices) {
            ids.push_back(v.id);
            nodes += v.nodes.size();
            for (const ChainNode& n : v.nodes) {
                params += n.params.size();
                bands += n.bands.size();
            }
            controls += v.controls.size();
            lfos += v.lfos.size();
            routes += v.routes.size();
        }
        // The range's first id labels a wrong total, since the numbers alone would not tell which
        // range failed.
        const std::string first = range.ids.front();
        EXPECT_EQ(ids, range.ids);
        EXPECT_EQ(nodes, range.nodes) << first;
        EXPECT_EQ(params, range.params) << first;
        EXPECT_EQ(bands, range.bands) << first;
        EXPECT_EQ(controls, range.controls) << first;
        EXPECT_EQ(lfos, range.lfos) << first;
        EXPECT_EQ(routes, range.routes) << first;
    }
}

namespace {

// Stands in for every node and keeps the last value written to each parameter.
class LastValueNode : public DspNode {
public:
    // Parameters start at 0 so that one the voice does not write still reads as a defined value.
    LastValueNode(NodeType type, uint32_t id) : DspNode(id), nodeType(type) { values.fill(0.0f); }
    void process(float*, int, int, int) override {}
    NodeType type() const override { return nodeType; }
    // Indexes outside the 16 slots are dropped, which keeps a stray write from going past the
    // array.
    void setParameter(int index, float value) override {
        if (index >= 0 && size_t(index) < values.size()) values[size_t(index)] = value;
    }
    NodeType nodeType;
    std::array<float, 16> values;
};

// Has the shape of the factory applyVoice takes, so a voice can be applied and modulated without
// any real DSP.
std::unique_ptr<DspNode> makeLastValue(NodeType type, uint32_t id) { return std::make_unique<LastValueNode>(type, id); }

}  // namespace

// "deadzone" drops out by wandering its gate's threshold with a slow random
// LFO: never more than 12 dB from wherever "Dropout" puts it.
TEST(BuiltinVoices43To103, DeadzoneWandersItsGateWithinTwelveDecibelsOfDropout) {
    const VoiceCatalog voices = allVoices();
    const VoicePreset* deadzone = nullptr;
    for (const VoicePreset& v : voices)
        if (v.id == "deadzone") deadzone = &v;
    // The pointer refers into the local list above, which must therefore stay alive and unchanged
    // until the voice has been applied.
    ASSERT_NE(deadzone, nullptr);
    AppliedVoice applied = applyVoice(*deadzone, kMaxChainNodes, makeLastValue);
    ASSERT_EQ(applied.routes.size(), 1u);
    // The cast holds because makeLastValue built the chain's nodes. It is a reference, so it shows
    // the new threshold after each modulated block.
    const auto& gate = static_cast<const LastValueNode&>(*applied.nodes[0]);
    EXPECT_EQ(gate.values[GateNode::kThreshold], -30.0f) << "Dropout's default";

    // Two settings prove that the swing follows the control instead of a fixed base: -30 allows
    // -42 to -18, and -18 allows -30 to -6.
    for (float dropout : {-30.0f, -18.0f}) {
        ASSERT_TRUE(setVoiceControl(applied, 0, dropout));
        // The starting values lie beyond the opposite ends of both windows, so the first block
        // replaces them and they cannot pass for measured extremes.
        float lowest = 0.0f, highest = -100.0f;
        for (int block = 0; block < 6000; ++block) {  // 60 s in 10 ms blocks
            modulateVoice(applied, 480, 48000);
            lowest = std::min(lowest, gate.values[GateNode::kThreshold]);
            highest = std::max(highest, gate.values[GateNode::kThreshold]);
        }
        EXPECT_GE(lowest, dropout - 12.0f);
        EXPECT_LE(highest, dropout + 12.0f);
        // Without a minimum spread, a threshold that stood still at the control's value would pass
        // both bounds above.
        EXPECT_GT(highest - lowest, 3.0f) << "the threshold should wander, Dropout " << dropout;
    }
}

TEST(BuiltinVoices43To103, TheyEndTheCatalogAndThreeOfThemCarryNamesOfTheirOwn) {
    const VoiceCatalog& catalog = voiceCatalog();
    const VoiceCatalog ours = allVoices();
    // Keeps the unsigned subtraction below from wrapping around.
    ASSERT_GE(catalog.size(), ours.size());
    EXPECT_EQ(catalog.back().id, "plainsong");
    // Lines the list up with the catalog's tail: with 103 voices and 61 of them here, i = 0 reads
    // catalog[42], the 43rd voice.
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(catalog[catalog.size() - ours.size() + i].id, ours[i].id) << i;
    const struct {
        const char* id;
        const char* name;
    } named[] = {{"rpm45", "45 RPM"}, {"nextdoor", "Next Door"}, {"engineroom", "Engine Room"}};
    for (const auto& n : named) {
        const VoicePreset* voice = findVoice(catalog, n.id);
        ASSERT_NE(voice, nullptr) << n.id;
        EXPECT_EQ(voice->name, n.name);
    }
}

}  // namespace builtin_voices_43_to_103_test
