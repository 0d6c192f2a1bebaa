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

// The EQ, the two side-chain nodes, the pass-through and the plugin node keep
// no table: their settings are bands, their own fields or a plugin's.
const NodeParamTable kTables[] = {
    {0, "PassThroughNode", nullptr, 0},
    {1, "GateNode", GateNode::kParams, int(std::size(GateNode::kParams))},
    {2, "CompressorNode", CompressorNode::kParams, int(std::size(CompressorNode::kParams))},
    {3, "EqNode", nullptr, 0},
    {4, "DeEsserNode", DeEsserNode::kParams, int(std::size(DeEsserNode::kParams))},
    {5, "NoiseSuppressionNode", NoiseSuppressionNode::kParams, int(std::size(NoiseSuppressionNode::kParams))},
    {6, "LimiterNode", LimiterNode::kParams, int(std::size(LimiterNode::kParams))},
    {7, "FilterNode (high-pass)", FilterNode::kParams, int(std::size(FilterNode::kParams))},
    {8, "FilterNode (low-pass)", FilterNode::kParams, int(std::size(FilterNode::kParams))},
    {9, "GainUtilityNode", GainUtilityNode::kParams, int(std::size(GainUtilityNode::kParams))},
    {10, "ExpanderNode (downward)", ExpanderNode::kParams, int(std::size(ExpanderNode::kParams))},
    {11, "SaturatorNode", SaturatorNode::kParams, int(std::size(SaturatorNode::kParams))},
    {12, "ReverbNode", ReverbNode::kParams, int(std::size(ReverbNode::kParams))},
    {13, "DelayNode", DelayNode::kParams, int(std::size(DelayNode::kParams))},
    {14, "ChorusNode", ChorusNode::kParams, int(std::size(ChorusNode::kParams))},
    {15, "PitchShifterNode", PitchShifterNode::kParams, int(std::size(PitchShifterNode::kParams))},
    {16, "ExpanderNode (upward)", ExpanderNode::kParams, int(std::size(ExpanderNode::kParams))},
    {17, "RingModulatorNode", RingModulatorNode::kParams, int(std::size(RingModulatorNode::kParams))},
    {18, "FlangerNode", FlangerNode::kParams, int(std::size(FlangerNode::kParams))},
    {19, "PhaserNode", PhaserNode::kParams, int(std::size(PhaserNode::kParams))},
    {20, "VocoderNode", VocoderNode::kParams, int(std::size(VocoderNode::kParams))},
    {21, "AmbientNode", AmbientNode::kParams, int(std::size(AmbientNode::kParams))},
    {22, "AutotuneNode", AutotuneNode::kParams, int(std::size(AutotuneNode::kParams))},
    {23, "BitcrushNode", BitcrushNode::kParams, int(std::size(BitcrushNode::kParams))},
    {24, "FormantShifterNode", FormantShifterNode::kParams, int(std::size(FormantShifterNode::kParams))},
    {25, "SubHarmonicNode", SubHarmonicNode::kParams, int(std::size(SubHarmonicNode::kParams))},
    {26, "CombNode", CombNode::kParams, int(std::size(CombNode::kParams))},
    {27, "WhisperizerNode", WhisperizerNode::kParams, int(std::size(WhisperizerNode::kParams))},
    {28, "EnvKeyedNoiseNode", EnvKeyedNoiseNode::kParams, int(std::size(EnvKeyedNoiseNode::kParams))},
    {29, "TransientShaperNode", TransientShaperNode::kParams, int(std::size(TransientShaperNode::kParams))},
    {30, "BreathAirNode", BreathAirNode::kParams, int(std::size(BreathAirNode::kParams))},
    {31, "LoFiCommsNode", LoFiCommsNode::kParams, int(std::size(LoFiCommsNode::kParams))},
    {32, "VibratoNode", VibratoNode::kParams, int(std::size(VibratoNode::kParams))},
    {33, "MonsterNode", MonsterNode::kParams, int(std::size(MonsterNode::kParams))},
    {34, "DeBreathNode", DeBreathNode::kParams, int(std::size(DeBreathNode::kParams))},
    {35, "VowelFilterNode", VowelFilterNode::kParams, int(std::size(VowelFilterNode::kParams))},
    {36, "KeyedReplaceNode", KeyedReplaceNode::kParams, int(std::size(KeyedReplaceNode::kParams))},
    {37, "GrainSpeakNode", GrainSpeakNode::kParams, int(std::size(GrainSpeakNode::kParams))},
    {38, "HarmonizerNode", HarmonizerNode::kParams, int(std::size(HarmonizerNode::kParams))},
    {39, "SampleBedNode", SampleBedNode::kParams, int(std::size(SampleBedNode::kParams))},
    {40, "SidechainEqNode", nullptr, 0},
    {41, "VstNode", nullptr, 0},
    {43, "SidechainCompressorNode", nullptr, 0},
};

}  // namespace

const NodeParamTable* nodeParamTable(NodeType type) {
    for (const NodeParamTable& t : kTables)
        if (t.type == type) return &t;
    return nullptr;
}

int printNodeTypes() {
    for (const NodeParamTable& t : kTables) {
        std::printf("%2d %s\n", int(t.type), t.name);
        if (!t.params) std::printf("     no parameter table\n");
        for (int i = 0; i < t.count; ++i) {
            const ParamSpec& p = t.params[i];
            std::printf("     %2d %-22s %-6s min %g  max %g  default %g\n", p.index, p.name, p.unit, double(p.minimum),
                        double(p.maximum), double(p.defaultValue));
        }
    }
    return 0;
}
