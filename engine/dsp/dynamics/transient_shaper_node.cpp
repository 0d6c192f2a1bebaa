// The eight-lane vectors below are only handled inside the AVX2 clone and its
// plain twin, never passed between functions, so the compiler's note about
// their calling convention does not apply; it is silenced before the headers.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/dsp/dynamics/transient_shaper_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/fast_exp.h"
#include "engine/dsp/primitives/float_lanes.h"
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

namespace {
// The glides' values for four frames, one lane per frame and channel.
struct ControlLanes {
    EightFloatLanes attackDb, sustainDb, mix, sensitivity;
};

// Four frames of both channels after shaping: what they give out, their
// onset weights and gains, and which of them can be trusted.
struct ShapedLanes {
    EightFloatLanes out, weight, gainDb;
    EightIntLanes trusted;
};

// The gain from the envelopes: the onset weight from their ratio in dB, the
// gain between sustain and attack, and the mix. A shaped sample beyond the
// guard gives the input back.
[[gnu::always_inline]] inline ShapedLanes shapeLanes(EightFloatLanes x, EightFloatLanes fast, EightFloatLanes slow,
                                                     const ControlLanes& k) {
    const EightFloatLanes zero = {}, one = zero + 1.0f;
    const EightIntLanes magnitudeBits = EightIntLanes{} + INT32_MAX;
    ShapedLanes s;
    const EightFloatLanes rise = kDbPerOctave * fastLog2((fast + kRatioFloor) / (slow + kRatioFloor));
    s.weight = rise * k.sensitivity;
    s.weight = s.weight < zero ? zero : (one < s.weight ? one : s.weight);
    s.gainDb = (1.0f - s.weight) * k.sustainDb + s.weight * k.attackDb;
    const EightFloatLanes y = x + (fastExp(s.gainDb * kNepersPerDb) * x - x) * k.mix;
    s.trusted = floatFromBits(bitsOf(y) & magnitudeBits) <= kMaxOutput;  // false for NaN
    s.out = s.trusted ? y : x;
    return s;
}

[[gnu::always_inline]] inline EightFloatLanes lanesAt(const float* row) {
    EightFloatLanes v;
    std::memcpy(&v, row, sizeof v);
    return v;
}
}  // namespace

// The envelopes go frame by frame, both channels' fast and slow ones as the
// four lanes of one vector, and a bad input sample is dropped before it can
// poison them. A mono block runs its channel in both lanes of a frame.
VOCARI_AVX2_CLONES void TransientShaperNode::followEnvelopes(const float* frames, int count, int channels,
                                                            Envelopes& e) {
    const bool stereo = activeChannels == 2;
    const FloatLanes attack = {fastAttack, fastAttack, slowAttack, slowAttack};
    const FloatLanes release = {fastRelease, fastRelease, slowRelease, slowRelease};
    FloatLanes env = {state[0].fast, state[1].fast, state[0].slow, state[1].slow};
    uint64_t badInputs = 0;
    auto follow = [&](FloatLanes a, int i) {
        env += (a - env) * (a > env ? attack : release) + kDenormalGuard;
        const FloatLanes slowPair = __builtin_shufflevector(env, env, 2, 3, 2, 3);
        std::memcpy(e.fast + 2 * i, &env, 2 * sizeof(float));
        std::memcpy(e.slow + 2 * i, &slowPair, 2 * sizeof(float));
    };
    int i = 0;
    if (channels == 2) {
        // Both samples of a frame at once, checked and made absolute as lanes.
        const IntLanes magnitudeBits = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
        const IntLanes infinityBits = {0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000};
        const IntLanes firstPair = {1, 1, 0, 0};
        IntLanes bad = {0, 0, 0, 0};
        for (; i < count; ++i) {
            TwoFloatLanes pair;
            std::memcpy(&pair, frames + 2 * size_t(i), sizeof pair);
            FloatLanes x = __builtin_shufflevector(pair, pair, 0, 1, 0, 1);
            const IntLanes finite = (bitsOf(x) & magnitudeBits) < infinityBits;
            bad += (finite + 1) & firstPair;
            x = finite ? x : FloatLanes{0.0f, 0.0f, 0.0f, 0.0f};
            std::memcpy(e.input + 2 * i, &x, 2 * sizeof(float));
            follow(floatFromBits(bitsOf(x) & magnitudeBits), i);
        }
        badInputs = uint64_t(bad[0] + bad[1]);
    }
    for (; i < count; ++i) {
        const float* frame = frames + size_t(i) * size_t(channels);
        float xL = frame[0];
        if (!std::isfinite(xL)) ++badInputs, xL = 0.0f;
        float xR = xL;
        if (stereo) {
            xR = frame[1];
            if (!std::isfinite(xR)) ++badInputs, xR = 0.0f;
        }
        const float aL = std::fabs(xL), aR = std::fabs(xR);
        e.input[2 * i] = xL, e.input[2 * i + 1] = xR;
        follow(FloatLanes{aL, aR, aL, aR}, i);
    }
    rejectedSamples += badInputs;
    state[0].fast = env[0], state[0].slow = env[2];
    if (stereo) state[1].fast = env[1], state[1].slow = env[3];
    // Frames past the stretch's end, up to a whole group of four: silence, the envelopes held.
    for (i = 2 * count; i % 8 != 0; ++i) e.fast[i] = e.fast[i - 2], e.slow[i] = e.slow[i - 2], e.input[i] = 0.0f;
}

// With no recurrence left to wait for, four frames of both channels are
// shaped at a time as eight lanes; a mono block keeps the first of each pair.
VOCARI_AVX2_CLONES void TransientShaperNode::shapeStretch(float* frames, int count, int channels, const Envelopes& e,
                                                         const Glides& g) {
    const bool stereo = activeChannels == 2;
    const EightIntLanes laneIndex = {0, 1, 2, 3, 4, 5, 6, 7};
    const EightIntLanes channelLanes = stereo ? EightIntLanes{} - 1 : EightIntLanes{-1, 0, -1, 0, -1, 0, -1, 0};
    EightIntLanes untrusted = {};
    ShapedLanes last;
    int i = 0;
    for (; i < count; i += 4) {
        const int at = 2 * i, n = std::min(4, count - i);
        const ControlLanes k = {lanesAt(g.attackDb + at), lanesAt(g.sustainDb + at), lanesAt(g.mix + at),
                                lanesAt(g.sensitivity + at)};
        last = shapeLanes(lanesAt(e.input + at), lanesAt(e.fast + at), lanesAt(e.slow + at), k);
        // Lanes past the stretch's end, or of a channel not there, are not counted.
        untrusted += (last.trusted + 1) & (laneIndex < 2 * n) & channelLanes;
        float* four = frames + size_t(i) * size_t(channels);
        if (n == 4 && channels == 2) {
            std::memcpy(four, &last.out, sizeof last.out);
            continue;
        }
        for (int j = 0; j < n; ++j)
            for (int c = 0; c < activeChannels; ++c)
                four[size_t(j) * size_t(channels) + size_t(c)] = last.out[2 * j + c];
    }
    const int lastFrame = (count - 1) - (i - 4);  // the stretch's last frame, in the last group
    for (int c = 0; c < activeChannels; ++c) {
        state[c].onsetWeight = last.weight[2 * lastFrame + c];
        state[c].gainDb = last.gainDb[2 * lastFrame + c];
    }
    int rejected = 0;
    for (int l = 0; l < 8; ++l) rejected += untrusted[l];
    rejectedSamples += uint64_t(rejected);
}

namespace {
// A glide's values over a stretch, each twice; a settled one is a constant
// (its step would add exactly nothing).
void fillGlide(OnePoleSmoother& glide, float* values, int count) {
    if (glide.settled()) {
        std::fill(values, values + 2 * count, glide.current);
        return;
    }
    for (int i = 0; i < count; ++i) values[2 * i] = values[2 * i + 1] = glide.next();
}
}  // namespace

void TransientShaperNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    activeChannels = std::min(channels, 2);
    prepareRate(sampleRate);
    // Lanes past a short stretch's end read finite leftovers and go unused.
    Glides g{};
    Envelopes e;
    for (int start = 0; start < frames; start += kStretch) {
        const int count = std::min(kStretch, frames - start);
        fillGlide(attackDb, g.attackDb, count);
        fillGlide(sustainDb, g.sustainDb, count);
        fillGlide(mix, g.mix, count);
        fillGlide(sensitivity, g.sensitivity, count);
        float* chunk = buf + size_t(start) * size_t(channels);
        followEnvelopes(chunk, count, channels, e);
        shapeStretch(chunk, count, channels, e, g);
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
