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
// all-pass states stay in registers; the two channels' chains run side by
// side, each frame's arithmetic in the order a single frame would take.
template <int N, bool Stereo>
void PhaserNode::runChains(const Stretch& s) {
    float state[2][N];
    float feedbackSample[2] = {chains[0].feedbackSample, chains[1].feedbackSample};
    for (int k = 0; k < N; ++k) state[0][k] = chains[0].state[k], state[1][k] = chains[1].state[k];
    constexpr int kChannels = Stereo ? 2 : 1;
    for (int i = 0; i < s.count; ++i) {
        float* frame = s.frames + size_t(i) * size_t(s.channels);
        const float a[2] = {s.left[i], s.right[i]};
        float u[2], x[2];
        for (int c = 0; c < kChannels; ++c) x[c] = frame[c], u[c] = x[c] + s.feedback[i] * feedbackSample[c];
#pragma GCC unroll 12
        for (int k = 0; k < N; ++k)
#pragma GCC unroll 2
            for (int c = 0; c < kChannels; ++c) {
                const float y = a[c] * u[c] + state[c][k];
                state[c][k] = u[c] - a[c] * y;
                u[c] = y;
            }
        for (int c = 0; c < kChannels; ++c) {
            feedbackSample[c] = u[c] + kDenormalGuard;
            frame[c] = x[c] + (u[c] - x[c]) * s.wet[i];
        }
    }
    for (int c = 0; c < kChannels; ++c) {
        for (int k = 0; k < N; ++k) chains[c].state[k] = state[c][k];
        chains[c].feedbackSample = feedbackSample[c];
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
    constexpr int kStretch = 32, kKnotSpacing = 4, kKnots = kStretch / kKnotSpacing + 1;
    float d[kStretch + kKnotSpacing] = {}, fb[kStretch], wet[kStretch], phase[kStretch + kKnotSpacing] = {};
    float a[2][kStretch + kKnotSpacing];
    const bool held = depthSmoother.settled() && feedbackSmoother.settled() && mixSmoother.settled();
    bool carried = false;
    float carriedKnot[2] = {};
    for (int start = 0; start < frames; start += kStretch) {
        const int count = std::min(kStretch, frames - start);
        if (held) {
            // A settled glide's next() gives back its current value unchanged.
            std::fill(d, d + count, depthSmoother.current);
            std::fill(fb, fb + count, feedbackSmoother.current);
            std::fill(wet, wet + count, mixSmoother.current);
        } else {
            for (int i = 0; i < count; ++i)
                d[i] = depthSmoother.next(), fb[i] = feedbackSmoother.next(), wet[i] = mixSmoother.next();
        }
        for (int i = 0; i < count; ++i) {
            phase[i] = lfoPhase;
            lfoPhase += increment;
            if (lfoPhase >= 1.0f) lfoPhase -= 1.0f;
        }
        // The last knot may fall past the stretch: its sweep is looked at
        // ahead without moving the node's own.
        const int lastKnot = (count + kKnotSpacing - 1) / kKnotSpacing;
        OnePoleSmoother depthAhead = depthSmoother;
        float phaseAhead = lfoPhase;
        for (int i = count; i <= lastKnot * kKnotSpacing; ++i) {
            d[i] = depthAhead.next();
            phase[i] = phaseAhead;
            phaseAhead += increment;
            if (phaseAhead >= 1.0f) phaseAhead -= 1.0f;
        }
        float knotPhase[12] = {}, knotDepth[12] = {}, knots[2][12] = {};
        for (int k = 0; k <= lastKnot; ++k)
            knotPhase[k] = phase[k * kKnotSpacing], knotDepth[k] = d[k * kKnotSpacing];
        // A full stretch's last knot is the next stretch's first, worked out
        // from the same phase and depth.
        const int firstKnot = carried ? 1 : 0;
        if (carried) knots[0][0] = carriedKnot[0], knots[1][0] = carriedKnot[1];
        for (int k = firstKnot; k <= lastKnot; k += 4) {
            FloatLanes p, depthLanes;
            std::memcpy(&p, knotPhase + k, sizeof p);
            std::memcpy(&depthLanes, knotDepth + k, sizeof depthLanes);
            const FloatLanes left = allpassCoefficients(p, depthLanes, ln10, halfPeriod);
            std::memcpy(knots[0] + k, &left, sizeof left);
            if (!stereo) continue;
            const FloatLanes right = allpassCoefficients(p + 0.25f, depthLanes, ln10, halfPeriod);
            std::memcpy(knots[1] + k, &right, sizeof right);
        }
        carried = count == kStretch;
        carriedKnot[0] = knots[0][lastKnot], carriedKnot[1] = knots[1][lastKnot];
        static_assert(kKnots <= 12, "the knot lanes cover every knot");
        for (int c = 0; c < (stereo ? 2 : 1); ++c)
            for (int k = 0; k < lastKnot; ++k) {
                const float from = knots[c][k], step = (knots[c][k + 1] - from) * (1.0f / kKnotSpacing);
                for (int m = 0; m < kKnotSpacing; ++m) a[c][k * kKnotSpacing + m] = from + step * float(m);
            }
        const Stretch stretch{buf + size_t(start) * size_t(channels), count, channels, a[0], a[1], fb, wet};
        switch (n) {
            case 2: stereo ? runChains<2, true>(stretch) : runChains<2, false>(stretch); break;
            case 4: stereo ? runChains<4, true>(stretch) : runChains<4, false>(stretch); break;
            case 6: stereo ? runChains<6, true>(stretch) : runChains<6, false>(stretch); break;
            case 8: stereo ? runChains<8, true>(stretch) : runChains<8, false>(stretch); break;
            default: stereo ? runChains<12, true>(stretch) : runChains<12, false>(stretch); break;
        }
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
