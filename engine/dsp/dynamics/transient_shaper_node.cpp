#include "engine/dsp/dynamics/transient_shaper_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/fast_exp.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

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

void TransientShaperNode::reset() {
    state[0] = state[1] = Channel{};
    for (OnePoleSmoother* s : {&attackDb, &sustainDb, &mix, &sensitivity}) s->current = s->target;
}

void TransientShaperNode::prepareRate(int rate) {
    if (rate == preparedRate) return;
    fastAttack = onePoleCoefficient(kFastAttackS, rate);
    fastRelease = onePoleCoefficient(kFastReleaseS, rate);
    slowAttack = onePoleCoefficient(kSlowAttackS, rate);
    slowRelease = onePoleCoefficient(kSlowReleaseS, rate);
    for (OnePoleSmoother* s : {&attackDb, &sustainDb, &mix, &sensitivity}) setSmootherTime(*s, kControlGlideMs, float(rate));
    preparedRate = rate;
}

// The envelopes go sample by sample, both channels side by side and held in
// locals; a bad input sample is dropped before it can poison them.
template <int Channels>
void TransientShaperNode::followEnvelopes(float* frames, int count, int channels, Stretch& s) {
    float fast[Channels], slow[Channels];
    for (int c = 0; c < Channels; ++c) fast[c] = state[c].fast, slow[c] = state[c].slow;
    uint64_t rejected = 0;
    for (int i = 0; i < count; ++i) {
        const float* frame = frames + size_t(i) * size_t(channels);
        for (int c = 0; c < Channels; ++c) {
            float x = frame[c];
            if (!std::isfinite(x)) {
                ++rejected;
                x = 0.0f;
            }
            const float a = std::fabs(x);
            fast[c] += (a - fast[c]) * (a > fast[c] ? fastAttack : fastRelease) + kDenormalGuard;
            slow[c] += (a - slow[c]) * (a > slow[c] ? slowAttack : slowRelease) + kDenormalGuard;
            s.input[c][i] = x, s.fast[c][i] = fast[c], s.slow[c][i] = slow[c];
        }
    }
    for (int c = 0; c < Channels; ++c) state[c].fast = fast[c], state[c].slow = slow[c];
    rejectedSamples += rejected;
}

// The gain from the envelopes, four samples at a time: the onset weight from
// their ratio in dB, the gain between sustain and attack, and the mix. A
// shaped sample beyond the guard gives the input back.
void TransientShaperNode::shapeStretch(Stretch& s, int c, int count) {
    const FloatLanes zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
    const IntLanes magnitudeBits = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    const IntLanes laneIndex = {0, 1, 2, 3};
    IntLanes rejected = {0, 0, 0, 0};
    FloatLanes weight = zero, gainDb = zero;
    int i = 0;
    for (; i < count; i += 4) {
        auto lanes = [i](const float* row) {
            FloatLanes v;
            std::memcpy(&v, row + i, sizeof v);
            return v;
        };
        const FloatLanes x = lanes(s.input[c]), sensitivity = lanes(s.sensitivity);
        const FloatLanes rise = kDbPerOctave * fastLog2((lanes(s.fast[c]) + kRatioFloor) / (lanes(s.slow[c]) + kRatioFloor));
        weight = rise * sensitivity;
        weight = weight < zero ? zero : (one < weight ? one : weight);
        gainDb = (1.0f - weight) * lanes(s.sustainDb) + weight * lanes(s.attackDb);
        const FloatLanes y = x + (fastExp(gainDb * kNepersPerDb) * x - x) * lanes(s.mix);
        const IntLanes trusted = floatFromBits(bitsOf(y) & magnitudeBits) <= kMaxOutput;  // false for NaN
        const FloatLanes out = trusted ? y : x;
        // Lanes past the stretch's end are not counted.
        rejected += (trusted + 1) & (laneIndex < count - i);
        std::memcpy(s.output + i, &out, sizeof out);
    }
    rejectedSamples += uint64_t(rejected[0] + rejected[1] + rejected[2] + rejected[3]);
    const int last = (count - 1) - (i - 4);  // the stretch's last sample, in the last group
    state[c].onsetWeight = weight[last];
    state[c].gainDb = gainDb[last];
}

namespace {
// A glide's values over a stretch; a settled one is a constant (its step
// would add exactly nothing).
void fillGlide(OnePoleSmoother& glide, float* values, int count) {
    if (glide.settled()) {
        std::fill(values, values + count, glide.current);
        return;
    }
    for (int i = 0; i < count; ++i) values[i] = glide.next();
}
}  // namespace

void TransientShaperNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    activeChannels = std::min(channels, 2);
    prepareRate(sampleRate);
    // Lanes past a short stretch's end read finite leftovers and go unused.
    Stretch s{};
    for (int start = 0; start < frames; start += kStretch) {
        const int count = std::min(kStretch, frames - start);
        fillGlide(attackDb, s.attackDb, count);
        fillGlide(sustainDb, s.sustainDb, count);
        fillGlide(mix, s.mix, count);
        fillGlide(sensitivity, s.sensitivity, count);
        float* chunk = buf + size_t(start) * size_t(channels);
        if (activeChannels == 2)
            followEnvelopes<2>(chunk, count, channels, s);
        else
            followEnvelopes<1>(chunk, count, channels, s);
        for (int c = 0; c < activeChannels; ++c) {
            shapeStretch(s, c, count);
            for (int i = 0; i < count; ++i) chunk[size_t(i) * size_t(channels) + size_t(c)] = s.output[i];
        }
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
