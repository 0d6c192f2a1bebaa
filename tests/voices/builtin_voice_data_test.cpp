// The built-in voices' data against the node classes it is written for: a
// typo in a table (an index past a node's parameters, a value outside its
// range, a control aimed at a missing node) would otherwise be clamped or
// ignored without a word when the voice is applied.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "engine/dsp/dynamics/expander_node.h"
#include "engine/voices/builtin_voice_table.h"
#include "engine/voices/voice_catalog.h"

namespace builtin_voice_data_test {

namespace {

// A view of one node class's static parameter table. The default value, null specs with a count of
// 0, stands for a type without a table; inTable then rejects any index, so the null pointer is not
// read.
struct ParamTable {
    const ParamSpec* specs = nullptr;
    int count = 0;
};

template <class Node>
constexpr ParamTable tableOf() {
    // The count is cast to int so that inTable compares it with the signed indexes of the voice
    // records without a signed/unsigned mix.
    return {Node::kParams, int(Node::kParamCount)};
}

// Turns a node type known at run time into the table of the class that implements it. A type that
// a voice starts to use needs a case here; otherwise it falls to the default, and the ASSERT_NE on
// specs in the first test fails for it.
ParamTable paramTable(NodeType type) {
    using namespace voice_nodes;
    switch (type) {
        case kGate: return tableOf<GateNode>();
        case kCompressor: return tableOf<CompressorNode>();
        case kDeEsser: return tableOf<DeEsserNode>();
        case kLimiter: return tableOf<LimiterNode>();
        // Both filter types are the same class, so they share one table and the same limits.
        case kHighPass:
        case kLowPass: return tableOf<FilterNode>();
        case kGainUtility: return tableOf<GainUtilityNode>();
        case kSaturator: return tableOf<SaturatorNode>();
        case kReverb: return tableOf<ReverbNode>();
        case kDelay: return tableOf<DelayNode>();
        case kChorus: return tableOf<ChorusNode>();
        case kPitchShifter: return tableOf<PitchShifterNode>();
        case kUpwardExpander: return tableOf<ExpanderNode>();
        case kRingModulator: return tableOf<RingModulatorNode>();
        case kFlanger: return tableOf<FlangerNode>();
        case kPhaser: return tableOf<PhaserNode>();
        case kVocoder: return tableOf<VocoderNode>();
        case kAmbient: return tableOf<AmbientNode>();
        case kAutotune: return tableOf<AutotuneNode>();
        case kBitcrush: return tableOf<BitcrushNode>();
        case kFormantShifter: return tableOf<FormantShifterNode>();
        case kSubHarmonic: return tableOf<SubHarmonicNode>();
        case kComb: return tableOf<CombNode>();
        case kWhisperizer: return tableOf<WhisperizerNode>();
        case kEnvKeyedNoise: return tableOf<EnvKeyedNoiseNode>();
        case kTransientShaper: return tableOf<TransientShaperNode>();
        case kBreathAir: return tableOf<BreathAirNode>();
        case kLoFiComms: return tableOf<LoFiCommsNode>();
        case kVibrato: return tableOf<VibratoNode>();
        case kMonster: return tableOf<MonsterNode>();
        case kVowelFilter: return tableOf<VowelFilterNode>();
        case kKeyedReplace: return tableOf<KeyedReplaceNode>();
        case kGrainSpeak: return tableOf<GrainSpeakNode>();
        case kHarmonizer: return tableOf<HarmonizerNode>();
        case kSampleBed: return tableOf<SampleBedNode>();
        default: return {};  // the EQ has bands only; other types appear in no voice
    }
}

// The index is checked before specs is read, which also covers the empty table. Both ends of the
// range are allowed, and a NaN value fails the comparisons and is rejected.
bool inTable(const ParamTable& table, int index, float value) {
    if (index < 0 || index >= table.count) return false;
    return value >= table.specs[index].minimum && value <= table.specs[index].maximum;
}

// Raises the first character alone, so "deep" gives "Deep" while "popstar" gives "Popstar", which
// is why names such as "Pop Star" need an exemption in the naming test.
std::string capitalised(const std::string& id) {
    std::string name = id;
    // The cast matters because toupper is undefined for a negative char other than EOF.
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

}  // namespace

TEST(BuiltinVoiceData, EveryParameterAndControlLandsInsideItsNodesTable) {
    for (const VoicePreset& voice : voiceCatalog()) {
        // Adds the voice id to any failure inside this pass of the loop, so the messages below
        // need to name just the node or the label.
        SCOPED_TRACE(voice.id);
        ASSERT_GE(voice.nodes.size(), 2u);
        ASSERT_LE(voice.nodes.size(), 8u);
        for (size_t n = 0; n < voice.nodes.size(); ++n) {
            const ChainNode& node = voice.nodes[n];
            const ParamTable table = paramTable(node.nodeType);
            // An EQ is described by bands, and paramTable has no table for it, so it must be
            // handled and skipped before the null check below.
            if (node.nodeType == voice_nodes::kEq) {
                EXPECT_TRUE(node.params.empty()) << "node " << n;
                EXPECT_GE(node.bands.size(), 1u) << "node " << n;
                EXPECT_LE(node.bands.size(), 4u) << "node " << n;
                for (const ChainBand& band : node.bands) {
                    EXPECT_TRUE(band.bandType >= 0 && band.bandType <= 2) << "node " << n;
                    EXPECT_TRUE(band.frequency >= EqNode::kMinFrequency && band.frequency <= EqNode::kMaxFrequency);
                    EXPECT_TRUE(band.gainDb >= EqNode::kMinGainDb && band.gainDb <= EqNode::kMaxGainDb);
                    EXPECT_TRUE(band.Q >= EqNode::kMinQ && band.Q <= EqNode::kMaxQ);
                }
                continue;
            }
            // Stops at a type the switch does not cover, which reads more clearly than a range
            // failure for each of its parameters.
            ASSERT_NE(table.specs, nullptr) << "node " << n << " type " << node.nodeType;
            EXPECT_TRUE(node.bands.empty()) << "node " << n;
            for (const ChainParam& p : node.params)
                EXPECT_TRUE(inTable(table, p.paramIdx, p.value))
                    << "node " << n << " param [" << p.paramIdx << "] " << p.value;
        }
        ASSERT_GE(voice.controls.size(), 2u);
        ASSERT_LE(voice.controls.size(), 4u);
        for (const ChainControl& c : voice.controls) {
            // This has to be an ASSERT: the next line indexes the nodes with c.node.
            ASSERT_TRUE(c.node >= 0 && size_t(c.node) < voice.nodes.size()) << c.label;
            const ParamTable table = paramTable(voice.nodes[size_t(c.node)].nodeType);
            // A control aimed at an EQ node gets the empty table and fails here, so controls can
            // target parameters but not bands.
            EXPECT_TRUE(inTable(table, c.param, c.defaultValue)) << c.label;
            // The default alone must lie in the node's range. The minimum and maximum just have to
            // enclose it, so a control may offer values past what its node accepts, as "void"
            // does.
            EXPECT_TRUE(c.min <= c.defaultValue && c.defaultValue <= c.max) << c.label;
            EXPECT_EQ(c.reserved, 0) << c.label;
        }
        // LFOs and routes come together: a voice with an LFO that drives nothing, or a route
        // without any LFO, fails.
        EXPECT_EQ(voice.lfos.empty(), voice.routes.empty());
        for (const ChainModRoute& r : voice.routes) {
            ASSERT_TRUE(r.lfo >= 0 && size_t(r.lfo) < voice.lfos.size());
            ASSERT_TRUE(r.node >= 0 && size_t(r.node) < voice.nodes.size());
            // Besides the indexes of the voice's controls, -1 is accepted, so a route does not
            // have to name a control.
            EXPECT_TRUE(r.control >= -1 && r.control < int(voice.controls.size()));
            EXPECT_EQ(r.exponential, 0);
            // Checks the centre of the swing against the target's table; how far the LFO moves the
            // value from there is not tested here.
            EXPECT_TRUE(inTable(paramTable(voice.nodes[size_t(r.node)].nodeType), r.param, r.base));
        }
    }
}

TEST(BuiltinVoiceData, IdsAreUniqueLowerCaseAndNamedAfterThemselves) {
    // Ids whose display name is not just the id with a capital. Their exact names are asserted
    // elsewhere: two at the end of the catalog order test, three in the test of voices 43 to 103.
    // An id added here should get such an assertion too.
    const std::set<std::string> ownNames{"popstar", "oldman", "nextdoor", "engineroom", "rpm45"};
    std::set<std::string> seen;
    for (const VoicePreset& voice : voiceCatalog()) {
        // insert reports false in second when the id is already in the set, so a duplicate fails
        // at its second appearance.
        EXPECT_TRUE(seen.insert(voice.id).second) << voice.id;
        EXPECT_GE(voice.id.size(), 3u) << voice.id;
        EXPECT_LE(voice.id.size(), 12u) << voice.id;
        for (char c : voice.id) {
            // islower and isdigit need a non-negative value, hence the unsigned char. Digits are
            // allowed for ids such as "rpm45", but spaces, underscores and capitals are not.
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(std::islower(u) || std::isdigit(u)) << voice.id;
        }
        if (!ownNames.count(voice.id)) {
            EXPECT_EQ(voice.name, capitalised(voice.id));
        }
        EXPECT_FALSE(voice.tagline.empty()) << voice.id;
        EXPECT_TRUE(voice.extraText.empty()) << voice.id;
    }
}

TEST(BuiltinVoiceData, TheFirstFortyTwoVoicesStandInCatalogOrder) {
    // The order is pinned position by position, so a voice inserted or removed among these shifts
    // the rest and fails from that point on.
    const char* const order[] = {
        "deep",     "sprite",   "wretch",      "robot",    "anime",     "demon",    "radio",   "ghost",
        "droid",    "popstar",  "chipmunk",    "giant",    "alien",     "oldman",   "helium",  "telephone",
        "baritone", "hush",     "wobble",      "rotor",    "void",      "bullhorn", "dispatch", "orbit",
        "colossus", "poltergeist", "overlord", "gremlin",  "frostbite", "warden",   "junker",  "arcade",
        "wireless", "cavern",   "sanctum",     "canyon",   "depths",    "jammed",   "toon",    "shambler",
        "brute",    "wyrm"};
    const VoiceCatalog& catalog = voiceCatalog();
    // Guards the catalog[i] reads below. More voices may follow, so the size is a lower bound.
    ASSERT_GE(catalog.size(), std::size(order));
    for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(catalog[i].id, order[i]) << "position " << i + 1;
    EXPECT_EQ(findVoice(catalog, "popstar")->name, "Pop Star");
    EXPECT_EQ(findVoice(catalog, "oldman")->name, "Old Man");
}

}  // namespace builtin_voice_data_test
