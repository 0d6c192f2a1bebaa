#include "engine/dsp/modulation/phaser_node.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/fast_exp.h"

#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
constexpr int kStageTable[] = {2, 4, 6, 8, 12};
constexpr float kMaxFeedback = 0.9f;
constexpr float kDenormalGuard = 1e-20f;
constexpr float kLowestBreakHz = 200.0f;
constexpr int kMaxNotches = 6;

}  // namespace

PhaserNode::PhaserNode(uint32_t id) : DspNode(id) {}

int PhaserNode::stageCount(int index) { return kStageTable[std::clamp(index, 0, 4)]; }

void PhaserNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kRate: rateHz = v; break;
        case kDepth: depth = percentToUnit(v); break;
        case kFeedback: feedback = percentToUnit(v); break;
        case kStages: stagesIndex = choiceValue(v); break;
        case kMix: mix = percentToUnit(v); break;
        default: break;
    }
}

void PhaserNode::resetState(int rate) {
    ln10 = std::log(10.0f);
    chains[0] = chains[1] = Chain{};
    lfoPhase = 0.0f;
    depthSmoother.coeff = onePoleCoefficient(0.020f, rate);
    feedbackSmoother.coeff = mixSmoother.coeff = onePoleCoefficient(0.015f, rate);
    depthSmoother.current = depthSmoother.target = std::clamp(depth, 0.0f, 1.0f);
    feedbackSmoother.current = feedbackSmoother.target = std::clamp(feedback, 0.0f, kMaxFeedback);
    mixSmoother.current = mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    resetRate = rate;
}

// 200 Hz x 10^(0.5 +- depth / 2): the sweep is even in octaves, centred on 632 Hz.
float PhaserNode::breakFrequency(float phase, float d) const {
    return kLowestBreakHz * std::exp((std::sin(kTwoPi * fractionOf(phase)) * d * 0.5f + 0.5f) * ln10);
}

namespace {
// The all-pass coefficient (t - 1) / (t + 1), t = tan(pi f / rate), for the
// sweep at `phase` turns (0 <= phase < 2), four frames at a time: the
// library's sin, exp and tan replaced by branch-free forms (tan as sin / cos,
// the bilinear pair (s - c) / (s + c)). Within 1e-6 of the library's result.
// Inlined, so the left and right channels' long chains of dependent steps
// overlap.
[[gnu::always_inline]] inline FloatLanes allpassCoefficients(FloatLanes phase, FloatLanes depth, float ln10,
                                                             float halfPeriod) {
    const FloatLanes turns = phase - toFloat(toInt(phase));
    const FloatLanes f = kLowestBreakHz * fastExp((sinTurns(turns) * depth * 0.5f + 0.5f) * ln10);
    FloatLanes half = f * halfPeriod;  // pi f / rate, in turns
    half = half - toFloat(toInt(half));
    const FloatLanes s = sinTurns(half);
    // The cosine from the sine: its sign is negative only past a quarter
    // turn, where a break frequency above half the rate would put it.
    const FloatLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const FloatLanes magnitude = __builtin_ia32_sqrtps(1.0f - s * s);
    const FloatLanes c = (half > 0.25f) & (half < 0.75f) ? zero - magnitude : magnitude;
    return (s - c) / (s + c);
}
}  // namespace

// The chains over a stretch with a stage count the compiler knows, so the
// all-pass states stay in registers. A stereo block runs the two channels'
// chains as two lanes of one vector; each lane, like the single channel's
// loop, takes a frame's arithmetic in the order a single frame would.
template <int N, bool Stereo>
void PhaserNode::runChains(const Stretch& s) {
    if constexpr (Stereo) {
        FloatLanes state[N], feedbackSample = {chains[0].feedbackSample, chains[1].feedbackSample, 0.0f, 0.0f};
        for (int k = 0; k < N; ++k) state[k] = FloatLanes{chains[0].state[k], chains[1].state[k], 0.0f, 0.0f};
        for (int i = 0; i < s.count; ++i) {
            float* frame = s.frames + size_t(i) * size_t(s.channels);
            const FloatLanes x = {frame[0], frame[1], 0.0f, 0.0f}, a = {s.left[i], s.right[i], 0.0f, 0.0f};
            FloatLanes u = x + s.feedback[i] * feedbackSample;
#pragma GCC unroll 12
            for (int k = 0; k < N; ++k) {
                const FloatLanes y = a * u + state[k];
                state[k] = u - a * y;
                u = y;
            }
            feedbackSample = u + kDenormalGuard;
            const FloatLanes out = x + (u - x) * s.wet[i];
            frame[0] = out[0], frame[1] = out[1];
        }
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < N; ++k) chains[c].state[k] = state[k][c];
            chains[c].feedbackSample = feedbackSample[c];
        }
        return;
    }
    float state[N];
    float feedbackSample = chains[0].feedbackSample;
    for (int k = 0; k < N; ++k) state[k] = chains[0].state[k];
    for (int i = 0; i < s.count; ++i) {
        float* frame = s.frames + size_t(i) * size_t(s.channels);
        const float a = s.left[i], x = frame[0];
        float u = x + s.feedback[i] * feedbackSample;
#pragma GCC unroll 12
        for (int k = 0; k < N; ++k) {
            const float y = a * u + state[k];
            state[k] = u - a * y;
            u = y;
        }
        feedbackSample = u + kDenormalGuard;
        frame[0] = x + (u - x) * s.wet[i];
    }
    for (int k = 0; k < N; ++k) chains[0].state[k] = state[k];
    chains[0].feedbackSample = feedbackSample;
}

void PhaserNode::stepSweep(SweepStretch& p, int count, SweepBlock& block) {
    p.count = count;
    if (block.held) {
        // A settled glide's next() gives back its current value unchanged.
        std::fill(p.depth, p.depth + count, depthSmoother.current);
        std::fill(p.feedback, p.feedback + count, feedbackSmoother.current);
        std::fill(p.wet, p.wet + count, mixSmoother.current);
    } else {
        for (int i = 0; i < count; ++i)
            p.depth[i] = depthSmoother.next(), p.feedback[i] = feedbackSmoother.next(), p.wet[i] = mixSmoother.next();
    }
    for (int i = 0; i < count; ++i) {
        p.phase[i] = lfoPhase;
        lfoPhase += block.increment;
        if (lfoPhase >= 1.0f) lfoPhase -= 1.0f;
    }
    // The last knot may fall past the stretch: its sweep is looked at
    // ahead without moving the node's own.
    p.lastKnot = (count + kKnotSpacing - 1) / kKnotSpacing;
    OnePoleSmoother depthAhead = depthSmoother;
    float phaseAhead = lfoPhase;
    for (int i = count; i <= p.lastKnot * kKnotSpacing; ++i) {
        p.depth[i] = depthAhead.next();
        p.phase[i] = phaseAhead;
        phaseAhead += block.increment;
        if (phaseAhead >= 1.0f) phaseAhead -= 1.0f;
    }
    // A full stretch's last knot is the next stretch's first, worked out
    // from the same phase and depth.
    p.firstKnot = block.carried ? 1 : 0;
    block.carried = count == kSweepStretch;
    std::fill(p.knotPhase, p.knotPhase + kKnotLanes, 0.0f);
    std::fill(p.knotDepth, p.knotDepth + kKnotLanes, 0.0f);
    for (int k = 0; k <= p.lastKnot; ++k)
        p.knotPhase[k] = p.phase[k * kKnotSpacing], p.knotDepth[k] = p.depth[k * kKnotSpacing];
}

void PhaserNode::workOutKnots(SweepStretch& p, int channel, SweepBlock& block) const {
    if (p.firstKnot == 1) p.knots[channel][0] = block.carriedKnot[channel];
    for (int k = p.firstKnot; k <= p.lastKnot; k += 4) {
        FloatLanes phaseLanes, depthLanes;
        std::memcpy(&phaseLanes, p.knotPhase + k, sizeof phaseLanes);
        std::memcpy(&depthLanes, p.knotDepth + k, sizeof depthLanes);
        const FloatLanes coeffs =
            allpassCoefficients(phaseLanes + 0.25f * float(channel), depthLanes, ln10, block.halfPeriod);
        std::memcpy(p.knots[channel] + k, &coeffs, sizeof coeffs);
    }
    block.carriedKnot[channel] = p.knots[channel][p.lastKnot];
}

void PhaserNode::drawCoefficients(SweepStretch& p, bool stereo) {
    for (int c = 0; c < (stereo ? 2 : 1); ++c)
        for (int k = 0; k < p.lastKnot; ++k) {
            const float from = p.knots[c][k], step = (p.knots[c][k + 1] - from) * (1.0f / kKnotSpacing);
            for (int m = 0; m < kKnotSpacing; ++m) p.a[c][k * kKnotSpacing + m] = from + step * float(m);
        }
}

void PhaserNode::prepareSlice(SweepStretch& p, int count, int slice, SweepBlock& block) {
    switch (slice) {
        case 0: stepSweep(p, count, block); break;
        case 1: workOutKnots(p, 0, block); break;
        case 2:
            if (block.stereo) workOutKnots(p, 1, block);
            break;
        default: drawCoefficients(p, block.stereo); break;
    }
}

void PhaserNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    // Nothing here depends on a prepared size, so any rate is served.
    if (rate != resetRate) resetState(rate);
    const bool stereo = channels >= 2;
    const float increment = rateHz / float(rate);
    const float halfPeriod = 0.5f / float(rate);
    depthSmoother.target = std::clamp(depth, 0.0f, 1.0f);
    feedbackSmoother.target = std::clamp(feedback, 0.0f, kMaxFeedback);
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    const int n = stageCount(stagesIndex);
    // A stretch at a time: the glides and the LFO first, then the
    // coefficients at every fourth frame (knots), drawn straight between
    // knots for the frames in between, then the chains, frame by frame. The
    // sweep bends so little over four frames that the straight line stays
    // within 1.5e-6 of the exact coefficient at the fastest, deepest sweep.
    // The chains wait on each frame's long run of dependent steps, so the
    // next stretch's coefficients are worked out in slices between groups
    // of the current stretch's frames, where the processor has room for them.
    SweepBlock block{increment, halfPeriod,
                     depthSmoother.settled() && feedbackSmoother.settled() && mixSmoother.settled(), stereo};
    SweepStretch plans[2];
    using Chains = void (PhaserNode::*)(const Stretch&);
    static constexpr Chains kChains[5][2] = {{&PhaserNode::runChains<2, false>, &PhaserNode::runChains<2, true>},
                                             {&PhaserNode::runChains<4, false>, &PhaserNode::runChains<4, true>},
                                             {&PhaserNode::runChains<6, false>, &PhaserNode::runChains<6, true>},
                                             {&PhaserNode::runChains<8, false>, &PhaserNode::runChains<8, true>},
                                             {&PhaserNode::runChains<12, false>, &PhaserNode::runChains<12, true>}};
    const Chains chainsOf = kChains[n == 12 ? 4 : n / 2 - 1][stereo ? 1 : 0];
    constexpr int kGroup = 4;
    for (int slice = 0; slice < kSweepSlices; ++slice)
        prepareSlice(plans[0], std::min(kSweepStretch, frames), slice, block);
    for (int start = 0, k = 0; start < frames; start += kSweepStretch, ++k) {
        const SweepStretch& now = plans[k & 1];
        SweepStretch& next = plans[(k + 1) & 1];
        const int nextCount = std::min(kSweepStretch, frames - start - kSweepStretch);
        int slice = 0;
        for (int g = 0; g < now.count; g += kGroup) {
            if (nextCount > 0 && slice < kSweepSlices) prepareSlice(next, nextCount, slice++, block);
            const Stretch group{buf + size_t(start + g) * size_t(channels), std::min(kGroup, now.count - g), channels,
                                now.a[0] + g, now.a[1] + g, now.feedback + g, now.wet + g};
            (this->*chainsOf)(group);
        }
        while (nextCount > 0 && slice < kSweepSlices) prepareSlice(next, nextCount, slice++, block);
    }
    depthNow = depthSmoother.current;
    mixNow = mixSmoother.current;
    feedbackNow = feedbackSmoother.current;
    fcHz = breakFrequency(lfoPhase, depthNow);
    stagesNow = n;

    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(buf[size_t(i) * size_t(channels)]));
    smoothedPeak += (peak - smoothedPeak) * (peak > smoothedPeak ? 0.3f : 0.02f);
}

bool PhaserNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    const int stages = stagesNow < 1 ? 4 : stagesNow;
    const int notches = std::min(stages / 2, kMaxNotches);
    out.phaserNotchCount = float(notches);
    out.phaserFcHz = fcHz;
    const float lo = kLowestBreakHz * std::exp((0.5f - depthNow / 2.0f) * ln10);
    const float hi = kLowestBreakHz * std::exp((0.5f + depthNow / 2.0f) * ln10);
    for (int k = 0; k < kMaxNotches; ++k) {
        // Where N equal all-passes turn the phase by an odd multiple of pi.
        const float t = k < notches ? std::tan(float(2 * k + 1) * kPi / (2.0f * float(stages))) : 0.0f;
        out.phaserNotchHz[k] = t * fcHz;
        out.phaserNotchMinHz[k] = t * lo;
        out.phaserNotchMaxHz[k] = t * hi;
    }
    const float f1 = out.phaserNotchHz[0] > 0.0f ? out.phaserNotchHz[0] : fcHz;
    const float rate = resetRate > 0 ? float(resetRate) : 48000.0f;
    const float w = kTwoPi * f1 / rate;
    const std::complex<float> loop = 1.0f + feedbackNow * std::polar(1.0f, -w);
    const float depthDb = 20.0f * std::log10(std::max(std::abs(1.0f - mixNow - mixNow / loop), 0.001f));
    out.phaserNotchDepthDb = std::clamp(depthDb, -60.0f, 0.0f);
    out.phaserInDb = 20.0f * std::log10(std::max(smoothedPeak, 1e-9f));
    return true;
}
