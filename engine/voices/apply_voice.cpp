/*
 * Builds a playable chain from a voice's records, then moves its parameters block by block.
 * applyVoice works in a fixed order of nodes, controls, LFOs and routes, because the later steps
 * check their indices against the lists kept so far. modulateVoice and setVoiceControl then follow
 * the stored node indices unchecked, so those lists must not shrink or change order afterwards.
 */
#include "engine/voices/apply_voice.h"

#include <cmath>

#include "engine/dsp/node_factory.h"

namespace {

// A zero state would stay zero through the shifts and return -1 for ever, so the seed must not be
// zero.
float unitRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The top 24 bits fit a float exactly: 12582912 / 8388608 - 1 gives 0.5.
    return float(state >> 8) * (1.0f / 8388608.0f) - 1.0f;  // [-1, 1)
}

VoiceLfo keepLfo(const ChainLfo& lfo, size_t index) {
    VoiceLfo out{};
    out.shape = lfo.shape < 0 ? 0 : (lfo.shape > 5 ? 5 : lfo.shape);
    out.rateHz = std::isfinite(lfo.rateHz) ? std::fmin(std::fmax(lfo.rateHz, 0.0f), 20.0f) : 0.0f;
    out.bipolar = lfo.bipolar != 0;
    // Subtracting the floor wraps negative phases too: -0.25 becomes 0.75.
    const float phase = std::isfinite(lfo.phase) ? lfo.phase - std::floor(lfo.phase) : 0.0f;
    // A tiny negative phase such as -1e-9 rounds up to exactly 1, outside the range, so it starts
    // at 0.
    out.phase = phase >= 1.0f ? 0.0f : phase;
    // Fixed seeds: a voice modulates the same way every time it is applied.
    out.rng = 0x9E3779B9u ^ uint32_t(0x85EBCA6Bu * (index + 1));
    if (out.rng == 0) out.rng = 1;
    // Drawn now so that shapes 4 and 5 have a value before the first wrap.
    out.held = unitRandom(out.rng);
    out.smoothed = 0.0f;
    return out;
}

bool buildNodes(const VoicePreset& voice, size_t maxNodes, VoiceNodeMaker makeNode, AppliedVoice& out) {
    const size_t count = voice.nodes.size() < maxNodes ? voice.nodes.size() : maxNodes;
    out.droppedNodes = voice.nodes.size() - count;
    out.nodes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const ChainNode& entry = voice.nodes[i];
        std::unique_ptr<DspNode> node = makeNode(entry.nodeType, uint32_t(out.nodes.size() + 1));
        if (!node) {
            // Controls and routes address nodes by position, so leaving out just the refused node
            // would shift the targets behind it.
            out.nodes.clear();
            out.abandoned = true;
            return false;
        }
        for (const ChainParam& p : entry.params) node->setParameter(p.paramIdx, p.value);
        int bandId = 1;
        for (const ChainBand& b : entry.bands) node->setBand(bandId++, b.bandType, b.frequency, b.gainDb, b.Q);
        out.nodes.push_back(std::move(node));
    }
    return true;
}

void keepControls(const VoicePreset& voice, AppliedVoice& out) {
    for (const ChainControl& c : voice.controls) {
        if (out.controls.size() >= AppliedVoice::kMaxControls) break;
        if (c.node < 0 || size_t(c.node) >= out.nodes.size()) continue;
        out.controls.push_back({c.node, c.param, c.defaultValue});
        // Runs after the node's own parameter records, so the control's default wins where both
        // set the same parameter.
        out.nodes[size_t(c.node)]->setParameter(c.param, c.defaultValue);
    }
}

void keepRoutes(const VoicePreset& voice, AppliedVoice& out) {
    for (const ChainModRoute& r : voice.routes) {
        // This limit equals the size of a group's members array, so even 16 routes on one target
        // fit.
        if (out.routes.size() >= AppliedVoice::kMaxRoutes) break;
        if (r.lfo < 0 || size_t(r.lfo) >= out.lfos.size()) continue;
        if (r.node < 0 || size_t(r.node) >= out.nodes.size()) continue;
        if (r.param < 0) continue;
        // A negative control passes: such a route takes its own base instead.
        if (r.control >= 0 && size_t(r.control) >= out.controls.size()) continue;
        if (!routeTargetAllowed(out.nodes[size_t(r.node)]->type(), r.param)) continue;
        out.routes.push_back({r.lfo, r.node, r.param, r.depth, r.exponential != 0, r.control, r.base});
    }
    for (size_t i = 0; i < out.routes.size(); ++i) {
        const VoiceRoute& r = out.routes[i];
        VoiceRouteGroup* group = nullptr;
        for (VoiceRouteGroup& g : out.groups) {
            const VoiceRoute& head = out.routes[size_t(g.first)];
            if (head.node == r.node && head.param == r.param) group = &g;
        }
        if (!group) {
            // Starts at count 0 because the line after the lookup adds this route as the first
            // member.
            out.groups.push_back(VoiceRouteGroup{int32_t(i), 0, {}});
            group = &out.groups.back();
        }
        group->members[group->count++] = int32_t(i);
    }
}

float lfoOutput(VoiceLfo& lfo) {
    const float p = lfo.phase;
    float value = 0.0f;
    switch (lfo.shape) {
        case 0: value = std::sin(6.2831855f * p); break;
        case 1: value = 4.0f * std::fabs(p - 0.5f) - 1.0f; break;
        case 2: value = 2.0f * p - 1.0f; break;
        case 3: value = p < 0.5f ? 1.0f : -1.0f; break;
        case 4: value = lfo.held; break;
        default:
            // Moves 5% of the remaining way per call, so the glide's speed depends on the block
            // length, not on rateHz.
            lfo.smoothed += 0.05f * (lfo.held - lfo.smoothed);
            value = lfo.smoothed;
            break;
    }
    return lfo.bipolar ? value : (value + 1.0f) * 0.5f;
}

void advanceLfo(VoiceLfo& lfo, int frames, int sampleRate) {
    // At 5 Hz, 480 frames at 48000 add 0.05, so a cycle takes 20 blocks.
    lfo.phase += lfo.rateHz * float(frames) / float(sampleRate);
    if (lfo.phase >= 1.0f) {
        lfo.phase -= std::floor(lfo.phase);
        lfo.held = unitRandom(lfo.rng);
    }
}

}  // namespace

// Asked for routes only; controls may still set these parameters.
bool routeTargetAllowed(NodeType type, int32_t param) {
    switch (type) {
        case 0:
        case 3: return false;             // structure: no parameters to move
        case 15: return param != 3;       // Quality
        case 22: return param != 7;       // Quality
        case 6:                           // limiter Attack (its lookahead)
        case 34: return param != 2;       // de-breath Lookahead
        case 11: return param != 5;       // Oversampling
        default: return true;
    }
}

AppliedVoice applyVoice(const VoicePreset& voice, size_t maxNodes) { return applyVoice(voice, maxNodes, makeDspNode); }

AppliedVoice applyVoice(const VoicePreset& voice, size_t maxNodes, VoiceNodeMaker makeNode) {
    AppliedVoice out;
    if (!makeNode) makeNode = makeDspNode;
    if (!buildNodes(voice, maxNodes, makeNode, out)) return out;
    keepControls(voice, out);
    // No LFO is skipped, so a route's lfo number means the same in the records and here.
    for (size_t i = 0; i < voice.lfos.size() && i < AppliedVoice::kMaxLfos; ++i)
        out.lfos.push_back(keepLfo(voice.lfos[i], i));
    keepRoutes(voice, out);
    return out;
}

bool setVoiceControl(AppliedVoice& voice, int index, float value) {
    if (!std::isfinite(value) || index < 0 || size_t(index) >= voice.controls.size()) return false;
    VoiceControl& control = voice.controls[size_t(index)];
    // Stored as well as written, since a route group based on this control reads it again at the
    // next block.
    control.value = value;
    voice.nodes[size_t(control.node)]->setParameter(control.param, value);
    return true;
}

void modulateVoice(AppliedVoice& voice, int frames, int sampleRate) noexcept {
    if (voice.lfos.empty() || frames < 1 || sampleRate < 1) return;
    float outputs[AppliedVoice::kMaxLfos];
    for (size_t i = 0; i < voice.lfos.size(); ++i) {
        // Outputs are taken once before any route is applied, so routes sharing an LFO see the
        // same value.
        outputs[i] = lfoOutput(voice.lfos[i]);
        advanceLfo(voice.lfos[i], frames, sampleRate);
    }
    for (const VoiceRouteGroup& g : voice.groups) {
        const VoiceRoute& head = voice.routes[size_t(g.first)];
        // The group's first route alone supplies the base; those of later members are ignored.
        const float base = head.control >= 0 ? voice.controls[size_t(head.control)].value : head.base;
        float scale = 1.0f;
        float offset = 0.0f;
        for (int k = 0; k < g.count; ++k) {
            const VoiceRoute& r = voice.routes[size_t(g.members[k])];
            const float amount = outputs[r.lfo] * r.depth;
            if (r.exponential) scale *= std::exp2(amount);
            else offset += amount;
        }
        // With base 1000, an exponential amount of 1 and a linear one of 50, this writes 1000 * 2
        // + 50 = 2050.
        voice.nodes[size_t(head.node)]->setParameter(head.param, base * scale + offset);
    }
}
