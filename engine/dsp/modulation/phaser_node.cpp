#include "engine/dsp/modulation/phaser_node.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "engine/dsp/primitives/lfo_math.h"

using namespace modulation;

namespace {
constexpr int kStageTable[] = {2, 4, 6, 8, 12};
constexpr float kMaxFeedback = 0.9f;
constexpr float kDenormalGuard = 1e-20f;
constexpr float kLowestBreakHz = 200.0f;
constexpr int kMaxNotches = 6;

float coefficientFor(float seconds, int sampleRate) { return 1.0f - std::exp(-1.0f / (float(sampleRate) * seconds)); }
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
    depthSmoother.coeff = coefficientFor(0.020f, rate);
    feedbackSmoother.coeff = mixSmoother.coeff = coefficientFor(0.015f, rate);
    depthSmoother.current = depthSmoother.target = std::clamp(depth, 0.0f, 1.0f);
    feedbackSmoother.current = feedbackSmoother.target = std::clamp(feedback, 0.0f, kMaxFeedback);
    mixSmoother.current = mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    resetRate = rate;
}

// 200 Hz x 10^(0.5 +- depth / 2): the sweep is even in octaves, centred on 632 Hz.
float PhaserNode::breakFrequency(float phase, float d) const {
    return kLowestBreakHz * std::exp((std::sin(kTwoPi * fractionOf(phase)) * d * 0.5f + 0.5f) * ln10);
}

void PhaserNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    // Nothing here depends on a prepared size, so any rate is served.
    if (rate != resetRate) resetState(rate);
    const bool stereo = channels >= 2;
    const float increment = rateHz / float(rate);
    depthSmoother.target = std::clamp(depth, 0.0f, 1.0f);
    feedbackSmoother.target = std::clamp(feedback, 0.0f, kMaxFeedback);
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    const int n = stageCount(stagesIndex);
    auto run = [&](Chain& chain, float x, float phase, float d, float fb, float wet) {
        const float t = std::tan(kPi * breakFrequency(phase, d) / float(rate));
        const float a = (t - 1.0f) / (t + 1.0f);
        float u = x + fb * chain.feedbackSample;
        for (int k = 0; k < n; ++k) {
            const float y = a * u + chain.state[k];
            chain.state[k] = u - a * y;
            u = y;
        }
        chain.feedbackSample = u + kDenormalGuard;
        return x + (u - x) * wet;
    };
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float d = depthSmoother.next(), fb = feedbackSmoother.next(), wet = mixSmoother.next();
        frame[0] = run(chains[0], frame[0], lfoPhase, d, fb, wet);
        if (stereo) frame[1] = run(chains[1], frame[1], lfoPhase + 0.25f, d, fb, wet);
        lfoPhase += increment;
        if (lfoPhase >= 1.0f) lfoPhase -= 1.0f;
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
