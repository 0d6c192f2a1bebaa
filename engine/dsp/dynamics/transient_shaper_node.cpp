#include "engine/dsp/dynamics/transient_shaper_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/fast_exp.h"

namespace {
// The largest boost or cut, at +-100 %.
constexpr float kFullScaleDb = 12.0f;
constexpr float kControlGlideMs = 15.0f;
// Envelope times: the fast one catches an onset within a millisecond, the
// slow one lags it long enough for the difference to mark the attack.
constexpr float kFastAttackS = 0.001f, kFastReleaseS = 0.04f;
constexpr float kSlowAttackS = 0.04f, kSlowReleaseS = 0.25f;
// Keeps the envelopes out of the denormal range while they decay.
constexpr float kDenormalGuard = 1e-20f;
constexpr float kRatioFloor = 1e-9f;
// A shaped sample beyond this is not trusted (+12 dB of a full-scale input is 4).
constexpr float kMaxOutput = 8.0f;
// The level telemetry shows is kept within these bounds.
constexpr float kLevelCeilingDb = 60.0f, kLevelFloorDb = -200.0f;

// The per-sample dB arithmetic in base 2 and e: 20 log10(2), and ln(10) / 20.
constexpr float kDbPerOctave = 6.02059991f;
constexpr float kNepersPerDb = 0.115129255f;

float approach(float seconds, int rate) { return 1.0f - std::exp(-1.0f / (seconds * float(rate))); }
}  // namespace

TransientShaperNode::TransientShaperNode(uint32_t id) : DspNode(id) {}

void TransientShaperNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kAttack: attackDb.target = percentToUnit(v) * kFullScaleDb; break;
        case kSustain: sustainDb.target = percentToUnit(v) * kFullScaleDb; break;
        case kMix:
            mix.target = percentToUnit(v);
            if (v == 0.0f) mix.current = 0.0f;  // switching the effect off is immediate
            break;
        case kSensitivity: sensitivity.target = 1.0f / v; break;
        default: break;
    }
}

void TransientShaperNode::prepareRate(int rate) {
    if (rate == preparedRate) return;
    fastAttack = approach(kFastAttackS, rate);
    fastRelease = approach(kFastReleaseS, rate);
    slowAttack = approach(kSlowAttackS, rate);
    slowRelease = approach(kSlowReleaseS, rate);
    for (OnePoleSmoother* s : {&attackDb, &sustainDb, &mix, &sensitivity}) setSmootherTime(*s, kControlGlideMs, float(rate));
    preparedRate = rate;
}

float TransientShaperNode::shape(Channel& ch, float x) {
    // A bad input sample is dropped before it can poison the envelopes.
    if (!std::isfinite(x)) {
        ++rejectedSamples;
        x = 0.0f;
    }
    const float a = std::fabs(x);
    ch.fast += (a - ch.fast) * (a > ch.fast ? fastAttack : fastRelease) + kDenormalGuard;
    ch.slow += (a - ch.slow) * (a > ch.slow ? slowAttack : slowRelease) + kDenormalGuard;
    const float rise = kDbPerOctave * fastLog2((ch.fast + kRatioFloor) / (ch.slow + kRatioFloor));
    ch.onsetWeight = std::clamp(rise * sensitivity.current, 0.0f, 1.0f);
    ch.gainDb = (1.0f - ch.onsetWeight) * sustainDb.current + ch.onsetWeight * attackDb.current;
    const float y = x + (fastExp(ch.gainDb * kNepersPerDb) * x - x) * mix.current;
    if (!std::isfinite(y) || std::fabs(y) > kMaxOutput) {
        ++rejectedSamples;
        return x;
    }
    return y;
}

void TransientShaperNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    activeChannels = std::min(channels, 2);
    prepareRate(sampleRate);
    for (int i = 0; i < frames; ++i) {
        for (OnePoleSmoother* s : {&attackDb, &sustainDb, &mix, &sensitivity}) s->next();
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < activeChannels; ++c) frame[c] = shape(state[c], frame[c]);
    }
}

bool TransientShaperNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    const bool second = activeChannels >= 2 && state[1].onsetWeight > state[0].onsetWeight;
    const Channel& ch = state[second ? 1 : 0];
    out.transientShaperOnsetWeight = std::clamp(ch.onsetWeight, 0.0f, 1.0f);
    out.transientShaperGainDb = std::clamp(ch.gainDb, -kFullScaleDb, kFullScaleDb);
    const float level = std::min(20.0f * std::log10(std::max(ch.fast, kRatioFloor)), kLevelCeilingDb);
    out.transientShaperLevelDb = level > kLevelFloorDb ? level : kLevelFloorDb;
    return true;
}
