#pragma once
// Short constructors for writing built-in voices as tables: one line per node,
// band or control, in the order the records hold them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/dsp/eq/eq_band_type.h"
#include "engine/dsp/eq/eq_node.h"
#include "engine/voices/voice_preset.h"

namespace voice_rows {

inline ChainNode node(NodeType type, std::vector<ChainParam> params) {
    return ChainNode{type, std::move(params), {}};
}

inline ChainNode eq(std::vector<ChainBand> bands) {
    return ChainNode{EqNode::kType, {}, std::move(bands)};
}

inline ChainBand band(EqBandType type, float frequency, float gainDb, float q) {
    return ChainBand{static_cast<int32_t>(type), frequency, gainDb, q};
}
inline ChainBand bell(float frequency, float gainDb, float q) { return band(EqBandType::Bell, frequency, gainDb, q); }
inline ChainBand lowShelf(float frequency, float gainDb, float q) {
    return band(EqBandType::LowShelf, frequency, gainDb, q);
}
inline ChainBand highShelf(float frequency, float gainDb, float q) {
    return band(EqBandType::HighShelf, frequency, gainDb, q);
}

inline ChainControl control(std::string label, float min, float max, float defaultValue, int32_t node,
                            int32_t param) {
    return ChainControl{std::move(label), min, max, defaultValue, node, param, 0};
}

// A voice without modulation; the few voices with LFOs add them afterwards.
inline VoicePreset voice(std::string id, std::string name, std::string tagline, std::vector<ChainNode> nodes,
                         std::vector<ChainControl> controls) {
    return VoicePreset{std::move(id),    std::move(name),     std::move(tagline), std::string{},
                       std::move(nodes), std::move(controls), {},                 {}};
}

}  // namespace voice_rows
