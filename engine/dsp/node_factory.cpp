#include "engine/dsp/node_factory.h"

#include <algorithm>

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
#include "engine/dsp/dynamics/sidechain_compressor_node.h"
#include "engine/dsp/dynamics/transient_shaper_node.h"
#include "engine/dsp/eq/eq_node.h"
#include "engine/dsp/eq/filter_node.h"
#include "engine/dsp/eq/sidechain_eq_node.h"
#include "engine/dsp/hosted/pass_through_node.h"
#include "engine/dsp/hosted/segment_node.h"
#include "engine/dsp/hosted/vst_node.h"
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

// The case numbers are the same identities the classes carry, as VibratoNode::kType is 32, so a
// case and its class constant must change together.
std::unique_ptr<DspNode> buildDspNode(NodeType type, uint32_t nodeId) {
    // Segments come only from makeSegmentNode; numbers past the table name nothing.
    if (type == kSegmentNodeType || type >= kNodeTypeCount) return nullptr;
    switch (type) {
        case 0: return std::make_unique<PassThroughNode>(nodeId);
        case 1: return std::make_unique<GateNode>(nodeId);
        case 2: return std::make_unique<CompressorNode>(nodeId);
        case 3: return std::make_unique<EqNode>(nodeId);
        case 4: return std::make_unique<DeEsserNode>(nodeId);
        case 5: return std::make_unique<NoiseSuppressionNode>(nodeId);
        case 6: return std::make_unique<LimiterNode>(nodeId);
        // Types 7 and 8 share one maker and differ only in its flag, just as 10 and 16 share
        // ExpanderNode and differ in its mode.
        case 7: return makeFilterNode(nodeId, true);
        case 8: return makeFilterNode(nodeId, false);
        case 9: return std::make_unique<GainUtilityNode>(nodeId);
        case 10: return std::make_unique<ExpanderNode>(nodeId, ExpanderNode::Mode::Downward);
        case 11: return std::make_unique<SaturatorNode>(nodeId);
        case 12: return std::make_unique<ReverbNode>(nodeId);
        case 13: return std::make_unique<DelayNode>(nodeId);
        case 14: return std::make_unique<ChorusNode>(nodeId);
        case 15: return std::make_unique<PitchShifterNode>(nodeId);
        case 16: return std::make_unique<ExpanderNode>(nodeId, ExpanderNode::Mode::Upward);
        case 17: return std::make_unique<RingModulatorNode>(nodeId);
        case 18: return std::make_unique<FlangerNode>(nodeId);
        case 19: return std::make_unique<PhaserNode>(nodeId);
        case 20: return std::make_unique<VocoderNode>(nodeId);
        case 21: return std::make_unique<AmbientNode>(nodeId);
        case 22: return std::make_unique<AutotuneNode>(nodeId);
        case 23: return std::make_unique<BitcrushNode>(nodeId);
        case 24: return std::make_unique<FormantShifterNode>(nodeId);
        case 25: return std::make_unique<SubHarmonicNode>(nodeId);
        case 26: return std::make_unique<CombNode>(nodeId);
        case 27: return std::make_unique<WhisperizerNode>(nodeId);
        case 28: return std::make_unique<EnvKeyedNoiseNode>(nodeId);
        case 29: return std::make_unique<TransientShaperNode>(nodeId);
        case 30: return std::make_unique<BreathAirNode>(nodeId);
        case 31: return std::make_unique<LoFiCommsNode>(nodeId);
        case 32: return std::make_unique<VibratoNode>(nodeId);
        case 33: return std::make_unique<MonsterNode>(nodeId);
        case 34: return std::make_unique<DeBreathNode>(nodeId);
        case 35: return std::make_unique<VowelFilterNode>(nodeId);
        case 36: return std::make_unique<KeyedReplaceNode>(nodeId);
        case 37: return std::make_unique<GrainSpeakNode>(nodeId);
        case 38: return std::make_unique<HarmonizerNode>(nodeId);
        case 39: return std::make_unique<SampleBedNode>(nodeId);
        case 40: return std::make_unique<SidechainEqNode>(nodeId);
        case 41: return std::make_unique<VstNode>(nodeId);
        case 43: return std::make_unique<SidechainCompressorNode>(nodeId);
        // Other types name effect classes this build does not contain: they
        // give no node, and callers refuse them like an unknown type.
        default: return nullptr;
    }
}

// Whether dryRing is empty decides how runDspNode treats the node: with a ring it works in chunks
// and keeps a delayed dry copy, without one it hands the whole block straight to process().
void allocateLatencyBuffers(DspNode& node) {
    const int m = node.maxLatencySamples();
    if (m > 0) {
        // Two floats per frame: a maximum latency of 480 frames gives 960 floats, and the runner
        // gets its 480 frames back by halving the size. Mono input also uses this stereo layout.
        node.dryRing.assign(size_t(m) * 2, 0.0f);
        // This size does not depend on m, because the buffer holds the dry signal of one chunk and
        // not the delay itself.
        node.alignedDry.assign(kAlignedDryFloats, 0.0f);
        node.lockSwitch.crossfadeChannels = 2;
        node.lockSwitch.crossfadeBuffer.assign(kCrossfadeFloats, 0.0f);
    }
    // The runner uses ringPos directly as its first write index, so a position kept from a longer
    // ring could lie past the end of this one.
    node.ringPos = 0;
}

std::unique_ptr<DspNode> makeDspNode(NodeType type, uint32_t nodeId) {
    std::unique_ptr<DspNode> node = buildDspNode(type, nodeId);
    if (!node) return nullptr;
    allocateLatencyBuffers(*node);
    // Zero means no rate has been set yet. A node that already carries a rate after construction
    // keeps it, and prepare() is not called here.
    if (node->sampleRate == 0) {
        node->sampleRate = kFactorySampleRate;
        node->prepare(kFactorySampleRate);
    }
    return node;
}

std::unique_ptr<DspNode> makeSegmentNode(uint32_t nodeId, const std::vector<NodeType>& types) {
    if (types.empty()) return nullptr;
    // The sum is kept in 64 bits so that a long list cannot overflow it before the cap to
    // INT32_MAX below.
    int64_t total = 0;
    for (NodeType type : types) {
        // The plugin type counts with its fixed maximum, so no plugin node is constructed just to
        // be measured.
        if (type == 41) {
            total += VstNode::kMaxLatency;
            continue;
        }
        // The probe lives only for this statement. A type that builds no node adds no latency, yet
        // it still counts in types.size() below.
        if (std::unique_ptr<DspNode> probe = buildDspNode(type, 0)) total += int32_t(probe->maxLatencySamples());
    }
    // For example, two nodes with maxima of 480 and 1024 give 1504, and the split room raises that
    // to 17888 frames.
    total = std::max<int64_t>(total + kSegmentSplitRoom, 0);
    const int32_t maxLatency = int32_t(std::min<int64_t>(total, INT32_MAX));
    auto node = std::make_unique<SegmentNode>(nodeId, maxLatency, int32_t(types.size()));
    allocateLatencyBuffers(*node);
    // No ring means the node reported no positive latency, and the runner would then treat it as a
    // node without delay, so the caller gets null. On success the node leaves without a prepare()
    // call from here, unlike one from makeDspNode.
    if (node->dryRing.empty()) return nullptr;
    return node;
}
