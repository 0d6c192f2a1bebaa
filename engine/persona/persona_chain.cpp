#include "engine/persona/persona_chain.h"

#include <cmath>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/dsp/primitives/xorshift32.h"
#include "engine/voices/apply_voice.h"

namespace {

bool buildNodes(const VoicePreset& preset, ChainNodeMaker makeNode, PersonaChain& out) {
    out.nodes.reserve(preset.nodes.size());
    for (const ChainNode& entry : preset.nodes) {
        std::unique_ptr<DspNode> node = makeNode(entry.nodeType, uint32_t(out.nodes.size() + 1));
        if (!node) {
            out.nodes.clear();
            return false;
        }
        for (const ChainParam& p : entry.params) node->setParameter(p.paramIdx, p.value);
        int bandId = 1;
        for (const ChainBand& b : entry.bands) node->setBand(bandId++, b.bandType, b.frequency, b.gainDb, b.Q);
        out.nodes.push_back(std::move(node));
    }
    return true;
}

void keepControls(const VoicePreset& preset, PersonaChain& out) {
    for (const ChainControl& c : preset.controls) {
        if (out.controlCount >= PersonaChain::kMaxControls) break;
        if (c.node < 0 || size_t(c.node) >= out.nodes.size()) continue;
        const int i = out.controlCount++;
        out.controlNode[size_t(i)] = c.node;
        out.controlParam[size_t(i)] = c.param;
        out.controlValue[size_t(i)] = c.defaultValue;
        if (DspNode* node = out.nodes[size_t(c.node)].get()) node->setParameter(c.param, c.defaultValue);
    }
}

LfoState keepLfo(const ChainLfo& lfo, int index, int sampleRate) {
    LfoState s;
    s.shape = std::max(std::min(lfo.shape, 5), 0);
    s.bipolar = lfo.bipolar != 0 ? 1u : 0u;
    s.phase = lfo.phase - std::floor(lfo.phase);
    if (!(s.phase >= 0.0f && s.phase < 1.0f)) s.phase = 0.0f;  // NaN, or a tiny negative rounding up to 1
    const float rate = std::isnan(lfo.rateHz) ? 20.0f : std::max(std::min(lfo.rateHz, 20.0f), 0.0f);
    s.increment = sampleRate < 1 ? 0.0f : rate / float(sampleRate);
    s.output = 0.0f;
    uint32_t seed = (uint32_t(index + 1) * 0x9E3779B1u) ^ 0x9E3779B9u;
    if (seed == 0) seed = 0x1234567u;
    xorshift32(seed);
    s.rng = seed;
    s.held = s.smoothed = float(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
    return s;
}

void keepRoutes(const VoicePreset& preset, PersonaChain& out) {
    for (const ChainModRoute& r : preset.routes) {
        if (out.routeCount >= PersonaChain::kMaxRoutes) break;
        if (r.lfo < 0 || r.lfo >= out.lfoCount) continue;
        if (r.node < 0 || size_t(r.node) >= out.nodes.size() || !out.nodes[size_t(r.node)]) continue;
        if (r.param < 0 || !chainRouteTargetAllowed(out.nodes[size_t(r.node)]->type(), r.param)) continue;
        if (r.control >= out.controlCount) continue;
        out.routes[size_t(out.routeCount++)] = r;
    }
}

float lfoValue(const LfoState& lfo) noexcept {
    const float p = lfo.phase;
    float v = 0.0f;
    switch (lfo.shape) {
        case 0: v = std::sin(6.28318530718f * p); break;
        case 1: v = std::fabs(p - 0.5f) * 4.0f - 1.0f; break;
        case 2: v = 2.0f * p - 1.0f; break;
        case 3: v = p < 0.5f ? 1.0f : -1.0f; break;
        case 4: v = lfo.held; break;
        default: v = lfo.smoothed; break;
    }
    return lfo.bipolar ? v : (v + 1.0f) * 0.5f;
}

void stepLfo(LfoState& lfo, int frames) noexcept {
    lfo.output = lfoValue(lfo);
    const float d = float(frames) * lfo.increment;
    if (d > 0.0f) {
        const float p = lfo.phase + d;
        lfo.phase = p - std::floor(p);
        if (p >= 1.0f && lfo.shape >= 4) {
            xorshift32(lfo.rng);
            lfo.held = float(lfo.rng >> 8) * (1.0f / 8388608.0f) - 1.0f;
        }
    }
    if (lfo.shape == 5) lfo.smoothed += (lfo.held - lfo.smoothed) * 0.05f;
}

}  // namespace

bool chainRouteTargetAllowed(NodeType type, int32_t param) { return routeTargetAllowed(type, param); }

bool buildPersonaChain(const VoicePreset& preset, int sampleRate, PersonaChain& out, ChainNodeMaker makeNode) {
    if (!buildNodes(preset, makeNode ? makeNode : makeDspNode, out)) return false;
    keepControls(preset, out);
    for (const ChainLfo& lfo : preset.lfos) {
        if (out.lfoCount >= PersonaChain::kMaxLfos) break;
        out.lfos[size_t(out.lfoCount)] = keepLfo(lfo, out.lfoCount, sampleRate);
        out.lfoCount += 1;
    }
    keepRoutes(preset, out);
    return !out.nodes.empty();
}

void warmUpChainNodes(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate) {
    std::vector<float> buffer(8192, 0.0f);
    for (int pass = 0; pass < 4; ++pass) runNodeList(nodes, nullptr, buffer.data(), 8192, 1, sampleRate);
}

int32_t chainLatencyOf(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate) {
    int64_t total = 0;
    for (const auto& node : nodes)
        if (node && !node->bypassed) total += node->latencySamples(sampleRate);
    return int32_t(total);
}

void applyChainControls(PersonaChain& chain) noexcept {
    for (int c = 0; c < chain.controlCount; ++c) {
        DspNode* node = chain.nodes[size_t(chain.controlNode[size_t(c)])].get();
        if (node) node->setParameter(chain.controlParam[size_t(c)], chain.controlValue[size_t(c)]);
    }
}

void modulateChain(PersonaChain& chain, int frames) noexcept {
    if (chain.routeCount <= 0) return;
    for (int i = 0; i < chain.lfoCount; ++i) stepLfo(chain.lfos[size_t(i)], frames);
    for (int i = 0; i < chain.routeCount; ++i) {
        const ChainModRoute& r = chain.routes[size_t(i)];
        bool handled = false;  // the first route of a target applies all of that target's routes
        for (int j = 0; j < i && !handled; ++j)
            handled = chain.routes[size_t(j)].node == r.node && chain.routes[size_t(j)].param == r.param;
        if (handled) continue;
        const float base = r.control >= 0 && r.control < chain.controlCount ? chain.controlValue[size_t(r.control)]
                                                                            : r.base;
        float mul = 1.0f, add = 0.0f;
        for (int j = i; j < chain.routeCount; ++j) {
            const ChainModRoute& m = chain.routes[size_t(j)];
            if (m.node != r.node || m.param != r.param) continue;
            const float x = chain.lfos[size_t(m.lfo)].output * m.depth;
            if (m.exponential)
                mul *= exp2f(x);
            else
                add += x;
        }
        if (DspNode* node = chain.nodes[size_t(r.node)].get()) node->setParameter(r.param, mul * base + add);
    }
}
