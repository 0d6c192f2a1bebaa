/*
 * Keeps one constant table that ties each node type number to a class name and that class's
 * parameter specifications. It is used in two ways, as a lookup by type and as a printed listing,
 * and both walk it from the top, so the order of the entries is the order of the listing. The
 * specifications stay in the node classes and are only pointed at, so a range or default changed
 * there reaches both uses without an edit here.
 */
#include "tools/vocari_dsp/node_param_tables.h"

#include <cstdio>
#include <iterator>

#include "engine/dsp/colour/bitcrush_node.h"
#include "engine/dsp/colour/breath_air_node.h"
#include "engine/dsp/colour/comb_node.h"
#include "engine/dsp/colour/env_keyed_noise_node.h"
#include "engine/dsp/colour/lo_fi_comms_node.h"
#include "engine/dsp/colour/monster_node.h"
#include "engine/dsp/colour/saturator_node.h"
#include "engine/dsp/colour/sub_harmonic_node.h"
#include "engine/dsp/colour/vowel_filter_node.h"
#include "engine/dsp/colour/whisperizer_node.h"
#include "engine/dsp/dynamics/compressor_node.h"
#include "engine/dsp/dynamics/de_breath_node.h"
#include "engine/dsp/dynamics/de_esser_node.h"
#include "engine/dsp/dynamics/expander_node.h"
#include "engine/dsp/dynamics/gain_utility_node.h"
#include "engine/dsp/dynamics/gate_node.h"
#include "engine/dsp/dynamics/limiter_node.h"
#include "engine/dsp/dynamics/noise_suppression_node.h"
#include "engine/dsp/dynamics/transient_shaper_node.h"
#include "engine/dsp/eq/filter_node.h"
#include "engine/dsp/modulation/chorus_node.h"
#include "engine/dsp/modulation/delay_node.h"
#include "engine/dsp/modulation/flanger_node.h"
#include "engine/dsp/modulation/phaser_node.h"
#include "engine/dsp/modulation/reverb_node.h"
#include "engine/dsp/modulation/ring_modulator_node.h"
#include "engine/dsp/modulation/vibrato_node.h"
#include "engine/dsp/pitch/autotune_node.h"
#include "engine/dsp/pitch/formant_shifter_node.h"
#include "engine/dsp/pitch/harmonizer_node.h"
#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "engine/dsp/synthesis/ambient_bed_node.h"
#include "engine/dsp/synthesis/grain_speak_node.h"
#include "engine/dsp/synthesis/keyed_replace_node.h"
#include "engine/dsp/synthesis/sample_bed_node.h"
#include "engine/dsp/synthesis/vocoder_node.h"

namespace {

// Makes an entry from the class's own kParams, taking the count from the array so that the two
// cannot drift apart. kParams must be a true array with static lifetime, because the entry keeps a
// pointer into it. The compiler does not check that number and class belong together. One class
// may serve two types: FilterNode stands for 7 and 8, ExpanderNode for 10 and 16, each pair
// sharing one array.
template <class Node>
constexpr NodeParamTable withParams(int type, const char* name) {
    return {NodeType(type), name, Node::kParams, int(std::size(Node::kParams))};
}

// The EQ, the two side-chain nodes, the pass-through and the plugin node keep
// no table: their settings are bands, their own fields or a plugin's.
const NodeParamTable kTables[] = {
    {0, "PassThroughNode", nullptr, 0},
    withParams<GateNode>(1, "GateNode"),
    withParams<CompressorNode>(2, "CompressorNode"),
    {3, "EqNode", nullptr, 0},
    withParams<DeEsserNode>(4, "DeEsserNode"),
    withParams<NoiseSuppressionNode>(5, "NoiseSuppressionNode"),
    withParams<LimiterNode>(6, "LimiterNode"),
    withParams<FilterNode>(7, "FilterNode (high-pass)"),
    withParams<FilterNode>(8, "FilterNode (low-pass)"),
    withParams<GainUtilityNode>(9, "GainUtilityNode"),
    withParams<ExpanderNode>(10, "ExpanderNode (downward)"),
    withParams<SaturatorNode>(11, "SaturatorNode"),
    withParams<ReverbNode>(12, "ReverbNode"),
    withParams<DelayNode>(13, "DelayNode"),
    withParams<ChorusNode>(14, "ChorusNode"),
    withParams<PitchShifterNode>(15, "PitchShifterNode"),
    withParams<ExpanderNode>(16, "ExpanderNode (upward)"),
    withParams<RingModulatorNode>(17, "RingModulatorNode"),
    withParams<FlangerNode>(18, "FlangerNode"),
    withParams<PhaserNode>(19, "PhaserNode"),
    withParams<VocoderNode>(20, "VocoderNode"),
    withParams<AmbientNode>(21, "AmbientNode"),
    withParams<AutotuneNode>(22, "AutotuneNode"),
    withParams<BitcrushNode>(23, "BitcrushNode"),
    withParams<FormantShifterNode>(24, "FormantShifterNode"),
    withParams<SubHarmonicNode>(25, "SubHarmonicNode"),
    withParams<CombNode>(26, "CombNode"),
    withParams<WhisperizerNode>(27, "WhisperizerNode"),
    withParams<EnvKeyedNoiseNode>(28, "EnvKeyedNoiseNode"),
    withParams<TransientShaperNode>(29, "TransientShaperNode"),
    withParams<BreathAirNode>(30, "BreathAirNode"),
    withParams<LoFiCommsNode>(31, "LoFiCommsNode"),
    withParams<VibratoNode>(32, "VibratoNode"),
    withParams<MonsterNode>(33, "MonsterNode"),
    withParams<DeBreathNode>(34, "DeBreathNode"),
    withParams<VowelFilterNode>(35, "VowelFilterNode"),
    withParams<KeyedReplaceNode>(36, "KeyedReplaceNode"),
    withParams<GrainSpeakNode>(37, "GrainSpeakNode"),
    withParams<HarmonizerNode>(38, "HarmonizerNode"),
    withParams<SampleBedNode>(39, "SampleBedNode"),
    {40, "SidechainEqNode", nullptr, 0},
    {41, "VstNode", nullptr, 0},
    {43, "SidechainCompressorNode", nullptr, 0},
};

}  // namespace

// Searches by value instead of indexing, because position and type number part ways at the end: 43
// directly follows 41, so asking for 42 gives null. The result points into static storage and is
// never freed. A non-null entry can still have null `params`, as type 3 does, so callers need to
// test both.
const NodeParamTable* nodeParamTable(NodeType type) {
    for (const NodeParamTable& t : kTables)
        if (t.type == type) return &t;
    return nullptr;
}

int printNodeTypes() {
    for (const NodeParamTable& t : kTables) {
        std::printf("%2d %s\n", int(t.type), t.name);
        if (!t.params) std::printf("     no parameter table\n");
        // Entries without an array have a count of 0, so the loop never touches their null
        // pointer.
        for (int i = 0; i < t.count; ++i) {
            const ParamSpec& p = t.params[i];
            // The number shown is the one stored in the specification, while the check of --param
            // uses the given number as a position in the array. The two must agree in each class,
            // or a listed number would be held to another parameter's range.
            std::printf("     %2d %-22s %-6s min %g  max %g  default %g\n", p.index, p.name, p.unit, double(p.minimum),
                        double(p.maximum), double(p.defaultValue));
        }
    }
    return 0;
}
