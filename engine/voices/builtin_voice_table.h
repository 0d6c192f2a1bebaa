/*
 * Lets a voice be written as nested calls that yield one VoicePreset: node and band makers fill
 * the chain, control makers add the user's knobs, and voice gathers them. The type numbers come
 * from the node classes themselves, so a table follows along when a class changes its number. The
 * makers store what they are given without checking it; limits and node indices are checked later,
 * when applyVoice reads the preset.
 */
#pragma once
// What the built-in voice tables are written with: short names for the node
// classes' type numbers and one maker per record, so each voice reads as a
// chain of effects rather than columns of numbers.
#include <string>
#include <utility>
#include <vector>

#include "engine/voices/voice_preset.h"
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
#include "engine/dsp/dynamics/de_esser_node.h"
#include "engine/dsp/dynamics/expander_node.h"
#include "engine/dsp/dynamics/gain_utility_node.h"
#include "engine/dsp/dynamics/gate_node.h"
#include "engine/dsp/dynamics/limiter_node.h"
#include "engine/dsp/dynamics/transient_shaper_node.h"
#include "engine/dsp/eq/eq_node.h"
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

namespace voice_nodes {
// These must be compile-time constants of the node classes, which is why the class headers are
// included here rather than forward declarations. Being constexpr at namespace scope, they have
// internal linkage, so several source files can include them without clashing definitions.
constexpr NodeType kGate = GateNode::kType;
constexpr NodeType kCompressor = CompressorNode::kType;
constexpr NodeType kEq = EqNode::kType;
constexpr NodeType kDeEsser = DeEsserNode::kType;
constexpr NodeType kLimiter = LimiterNode::kType;
// FilterNode serves two type numbers, so this and the low-pass below share one class, and tables
// name the parameters of both through the Filter alias.
constexpr NodeType kHighPass = FilterNode::kHighPassType;
constexpr NodeType kLowPass = FilterNode::kLowPassType;
constexpr NodeType kGainUtility = GainUtilityNode::kType;
constexpr NodeType kSaturator = SaturatorNode::kType;
constexpr NodeType kReverb = ReverbNode::kType;
constexpr NodeType kDelay = DelayNode::kType;
constexpr NodeType kChorus = ChorusNode::kType;
constexpr NodeType kPitchShifter = PitchShifterNode::kType;
// Takes the class's upward type number by name, as ExpanderNode has no plain kType used here.
constexpr NodeType kUpwardExpander = ExpanderNode::kUpwardType;
constexpr NodeType kRingModulator = RingModulatorNode::kType;
constexpr NodeType kFlanger = FlangerNode::kType;
constexpr NodeType kPhaser = PhaserNode::kType;
constexpr NodeType kVocoder = VocoderNode::kType;
constexpr NodeType kAmbient = AmbientNode::kType;
constexpr NodeType kAutotune = AutotuneNode::kType;
constexpr NodeType kBitcrush = BitcrushNode::kType;
constexpr NodeType kFormantShifter = FormantShifterNode::kType;
constexpr NodeType kSubHarmonic = SubHarmonicNode::kType;
constexpr NodeType kComb = CombNode::kType;
constexpr NodeType kWhisperizer = WhisperizerNode::kType;
constexpr NodeType kEnvKeyedNoise = EnvKeyedNoiseNode::kType;
constexpr NodeType kTransientShaper = TransientShaperNode::kType;
constexpr NodeType kBreathAir = BreathAirNode::kType;
constexpr NodeType kLoFiComms = LoFiCommsNode::kType;
constexpr NodeType kVibrato = VibratoNode::kType;
constexpr NodeType kMonster = MonsterNode::kType;
constexpr NodeType kVowelFilter = VowelFilterNode::kType;
constexpr NodeType kKeyedReplace = KeyedReplaceNode::kType;
constexpr NodeType kGrainSpeak = GrainSpeakNode::kType;
constexpr NodeType kHarmonizer = HarmonizerNode::kType;
constexpr NodeType kSampleBed = SampleBedNode::kType;

// The band list stays empty. applyVoice sets the parameters in list order, so if an index appears
// twice the later value is written last.
inline ChainNode node(NodeType type, std::vector<ChainParam> params) { return ChainNode{type, std::move(params), {}}; }

// Position matters: applyVoice numbers the bands from 1 in list order, so the third entry becomes
// band 3.
inline ChainNode eq(std::vector<ChainBand> bands) { return ChainNode{kEq, {}, std::move(bands)}; }

// The band type is a bare number handed on to setBand unchanged, so it has to agree with what the
// EQ node expects. The three floats share a type, so swapped arguments still compile.
inline ChainBand bell(float frequency, float gainDb, float q) { return ChainBand{0, frequency, gainDb, q}; }
inline ChainBand lowShelf(float frequency, float gainDb, float q) { return ChainBand{1, frequency, gainDb, q}; }
inline ChainBand highShelf(float frequency, float gainDb, float q) { return ChainBand{2, frequency, gainDb, q}; }

// The node is a zero-based position in the voice's node list, unlike node ids, which start at 1:
// the second node is 1 here and has id 2. A control pointing outside the built nodes is dropped
// when the voice is applied. The default is written to the parameter as given, without being held
// to min and max.
inline ChainControl control(std::string label, float min, float max, float defaultValue, int32_t node, int32_t param) {
    return ChainControl{std::move(label), min, max, defaultValue, node, param, 0};
}

// Leaving out the last two arguments gives a voice without modulation, for which modulateVoice
// returns at once. Entries beyond 8 controls, 8 LFOs or 16 routes are not kept when the voice is
// applied, so the important ones belong first.
inline VoicePreset voice(std::string id, std::string name, std::string tagline, std::vector<ChainNode> nodes,
                         std::vector<ChainControl> controls, std::vector<ChainLfo> lfos = {},
                         std::vector<ChainModRoute> routes = {}) {
    // Filled by position, so the order must follow VoicePreset's fields; the neighbouring strings
    // would swap without a compile error. The arguments are taken by value and moved on, which
    // spares a second copy of the lists.
    return VoicePreset{std::move(id),    std::move(name),     std::move(tagline), std::string(),
                       std::move(nodes), std::move(controls), std::move(lfos),    std::move(routes)};
}

// Node classes by the short names the tables use for their parameters.
using Ambient = AmbientNode;
using Autotune = AutotuneNode;
using Bitcrush = BitcrushNode;
using BreathAir = BreathAirNode;
using Chorus = ChorusNode;
using Comb = CombNode;
using Comp = CompressorNode;
using DeEsser = DeEsserNode;
using Delay = DelayNode;
using EnvNoise = EnvKeyedNoiseNode;
using Expander = ExpanderNode;
using Filter = FilterNode;
using Flanger = FlangerNode;
using Formant = FormantShifterNode;
using Gain = GainUtilityNode;
using Gate = GateNode;
using Grain = GrainSpeakNode;
using Harmonizer = HarmonizerNode;
using KeyedReplace = KeyedReplaceNode;
using Limiter = LimiterNode;
using LoFi = LoFiCommsNode;
using Monster = MonsterNode;
using Phaser = PhaserNode;
using Pitch = PitchShifterNode;
using Reverb = ReverbNode;
using Ring = RingModulatorNode;
using SampleBed = SampleBedNode;
using Sat = SaturatorNode;
using Sub = SubHarmonicNode;
using Transient = TransientShaperNode;
using Vibrato = VibratoNode;
using Vocoder = VocoderNode;
using Vowel = VowelFilterNode;
using Whisper = WhisperizerNode;

}  // namespace voice_nodes
