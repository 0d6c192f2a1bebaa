#include "engine/dsp/modulation/phaser_node.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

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
// One frame through the feedback loop and N all-passes, for one channel
// (float) or both as lanes of one vector; gives the frame's output and moves
// `fed` and the states on.
//
// Stage k's output is y_k = a y_(k-1) + s_k (s_k its state), so each is an
// affine function of the fed-back sample: y_k = rest_k + gain_k x fed, with
// rest_k = a rest_(k-1) + s_k from the input and gain_k = a^k x feedback.
// The rests and gains need nothing from this frame's feedback, so every
// stage's output is one multiply and one add away from it, where the stages
// in turn would wait for each other: 2 steps on the path each frame waits for
// rather than 2N + 2. The states, s_k = y_(k-1) - a y_k as before, follow.
// The sums round differently than stage after stage, within float rounding
// of the signal (tests/dsp/modulation/phaser_node_test.cpp holds the bound).
//
// The denormal guard rides on the input, x + fb x guard, so it adds no step
// to that path either: in silence the loop still settles on a small normal
// value rather than sinking into denormals.
template <int N, class T>
[[gnu::always_inline]] inline T allpassFrame(T (&state)[N], T& fed, T x, T a, float fb) {
    const T in = x + fb * kDenormalGuard;
    T y[N + 1], rest = in, gain = T{} + fb;
    y[0] = in + fb * fed;
#pragma GCC unroll 12
    for (int k = 1; k <= N; ++k) {
        rest = a * rest + state[k - 1];
        gain = a * gain;
        y[k] = rest + gain * fed;
    }
#pragma GCC unroll 12
    for (int k = 0; k < N; ++k) state[k] = y[k] - a * y[k + 1];
    fed = y[N];
    return y[N];
}
}  // namespace

// The chains over a run with a stage count the compiler knows, so the
// all-pass states stay in registers. A stereo block runs the two channels'
// chains as two lanes of one vector, each lane the single channel's
// arithmetic.
template <int N, bool Stereo>
void PhaserNode::runChains(float* frames, int count, int channels) {
    if constexpr (Stereo) {
        FloatLanes state[N], fed = {chains[0].fed, chains[1].fed, 0.0f, 0.0f};
        for (int k = 0; k < N; ++k) state[k] = FloatLanes{chains[0].state[k], chains[1].state[k], 0.0f, 0.0f};
        for (int i = 0; i < count; ++i) {
            float* frame = frames + size_t(i) * size_t(channels);
            const FloatLanes x = {frame[0], frame[1], 0.0f, 0.0f};
            const FloatLanes u = allpassFrame<N>(state, fed, x, sweep.pairs[i], sweep.feedback[i]);
            const FloatLanes out = x + (u - x) * sweep.wet[i];
            frame[0] = out[0], frame[1] = out[1];
        }
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < N; ++k) chains[c].state[k] = state[k][c];
            chains[c].fed = fed[c];
        }
        return;
    }
    float state[N];
    float fed = chains[0].fed;
    for (int k = 0; k < N; ++k) state[k] = chains[0].state[k];
    for (int i = 0; i < count; ++i) {
        float* frame = frames + size_t(i) * size_t(channels);
        const float x = frame[0];
        const float u = allpassFrame<N>(state, fed, x, sweep.pairs[i][0], sweep.feedback[i]);
        frame[0] = x + (u - x) * sweep.wet[i];
    }
    for (int k = 0; k < N; ++k) chains[0].state[k] = state[k];
    chains[0].fed = fed;
}

// The glides frame by frame, the depth kept at the knots only; the closing
// knot past the run is looked at ahead without moving the node's own glide.
void PhaserNode::stepGlides(int count, bool held, phaser_sweep::Knots& knots) {
    using phaser_sweep::kKnotSpacing;
    if (held) {
        // A settled glide's next() gives back its current value unchanged.
        std::fill(sweep.feedback, sweep.feedback + count, feedbackSmoother.current);
        std::fill(sweep.wet, sweep.wet + count, mixSmoother.current);
        std::fill(knots.depth, knots.depth + knots.last + 1, depthSmoother.current);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const float d = depthSmoother.next();
        sweep.feedback[i] = feedbackSmoother.next(), sweep.wet[i] = mixSmoother.next();
        if (i % kKnotSpacing == 0) knots.depth[i / kKnotSpacing] = d;
    }
    OnePoleSmoother ahead = depthSmoother;
    for (int i = count; i <= knots.last * kKnotSpacing; ++i) {
        const float d = ahead.next();
        if (i % kKnotSpacing == 0) knots.depth[i / kKnotSpacing] = d;
    }
}

// The LFO steps every frame, as it always has, so its phase carries the same
// rounding from run to run; only the knots keep what it passes through.
void PhaserNode::stepLfo(int count, float increment, phaser_sweep::Knots& knots) {
    using phaser_sweep::kKnotSpacing;
    float phase = lfoPhase;
    for (int i = 0; i <= knots.last * kKnotSpacing; ++i) {
        if (i == count) lfoPhase = phase;
        if (i % kKnotSpacing == 0) knots.phase[i / kKnotSpacing] = phase;
        phase += increment;
        if (phase >= 1.0f) phase -= 1.0f;
    }
}

void PhaserNode::prepareSweep(int count, float increment, float halfPeriod, bool held, bool stereo) {
    phaser_sweep::Knots knots;
    knots.last = (count + phaser_sweep::kKnotSpacing - 1) / phaser_sweep::kKnotSpacing;
    stepGlides(count, held, knots);
    stepLfo(count, increment, knots);
    phaser_sweep::drawCoefficients(knots, ln10, halfPeriod, stereo, sweep.pairs);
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
    const bool held = depthSmoother.settled() && feedbackSmoother.settled() && mixSmoother.settled();
    const int n = stageCount(stagesIndex);
    using Chains = void (PhaserNode::*)(float*, int, int);
    static constexpr Chains kChains[5][2] = {{&PhaserNode::runChains<2, false>, &PhaserNode::runChains<2, true>},
                                             {&PhaserNode::runChains<4, false>, &PhaserNode::runChains<4, true>},
                                             {&PhaserNode::runChains<6, false>, &PhaserNode::runChains<6, true>},
                                             {&PhaserNode::runChains<8, false>, &PhaserNode::runChains<8, true>},
                                             {&PhaserNode::runChains<12, false>, &PhaserNode::runChains<12, true>}};
    const Chains chainsOf = kChains[n == 12 ? 4 : n / 2 - 1][stereo ? 1 : 0];
    // A run's whole sweep first, then its chains straight through: the
    // knots are independent of each other and go at the processor's full
    // width, and the chains then run without a break.
    for (int start = 0; start < frames; start += kRun) {
        const int count = std::min(kRun, frames - start);
        prepareSweep(count, increment, halfPeriod, held, stereo);
        (this->*chainsOf)(buf + size_t(start) * size_t(channels), count, channels);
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
