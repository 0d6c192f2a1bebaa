#include "engine/dsp/modulation/flanger_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
constexpr float kDepthMsAtFull = 9.0f;
// Held inside tanh's gentle range so the loop can never run away.
constexpr float kFeedbackLimit = 0.97f;
// Keeps a recirculating tail out of the denormal range.
constexpr float kDenormalGuard = 1e-20f;

}  // namespace

FlangerNode::FlangerNode(uint32_t id) : DspNode(id) {}

void FlangerNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kRate: rateHz = v; break;
        case kDepth: depth = percentToUnit(v); break;
        case kFeedback: feedback = percentToUnit(v); break;
        case kManual: manualMs = v; break;
        case kMix: mix = percentToUnit(v); break;
        default: break;
    }
}

void FlangerNode::prepare(int rate) {
    // In single precision on purpose: 21 ms at 48 kHz comes to 1009 slots.
    lineReach = int(std::ceil(float(rate) * 0.021000002f));
    for (ModDelayLine& line : lines) line.resize(std::max(lineReach + 8, 4));
}

void FlangerNode::setTargets(int rate) {
    manual.target = manualMs * float(rate) / 1000.0f;
    depthSamples.target = depth * kDepthMsAtFull * float(rate) / 1000.0f;
    feedbackSmoother.target = std::clamp(feedback, -kFeedbackLimit, kFeedbackLimit);
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
}

void FlangerNode::resetState(int rate) {
    for (ModDelayLine& line : lines) line.clear();
    lfoPhase = 0.0f;
    manual.coeff = depthSamples.coeff = onePoleCoefficient(0.020f, rate);
    feedbackSmoother.coeff = mixSmoother.coeff = onePoleCoefficient(0.015f, rate);
    setTargets(rate);
    for (OnePoleSmoother* s : {&manual, &depthSamples, &feedbackSmoother, &mixSmoother}) s->current = s->target;
    resetRate = rate;
}

void FlangerNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    if (rate != resetRate) {
        if (uint32_t(rate) != sampleRate) return;  // the lines fit the prepared rate only
        resetState(rate);
    }
    const bool stereo = channels >= 2;
    const float increment = rateHz / float(rate);
    setTargets(rate);
    const float limit = float(lineReach + 2);
    // Settled smoothers are read as constants, so the common steady block
    // does no glide arithmetic; a moving one still steps every sample.
    const bool gliding =
        !(manual.settled() && depthSamples.settled() && feedbackSmoother.settled() && mixSmoother.settled());
    float lfoSin[kChunk], lfoCos[kChunk];
    for (int start = 0; start < frames; start += kChunk) {
        const int n = std::min(kChunk, frames - start);
        // The right channel runs a quarter cycle ahead: its sine is the left's cosine.
        float phases[kChunk];
        for (int i = 0; i < n; ++i) {
            phases[i] = lfoPhase;
            lfoPhase += increment;
            if (lfoPhase >= 1.0f) lfoPhase -= 1.0f;
        }
        sinCosTurnsRun(phases, lfoSin, lfoCos, n);
        float* chunk = buf + size_t(start) * size_t(channels);
        if (gliding)
            runChunk<true>(chunk, n, channels, stereo, lfoSin, lfoCos, limit);
        else
            runChunk<false>(chunk, n, channels, stereo, lfoSin, lfoCos, limit);
    }

    const float s = std::sin(kTwoPi * fractionOf(lfoPhase)) * 0.5f + 0.5f;
    const float k = 1000.0f / float(rate);
    delayMs = (s * depthSamples.current + manual.current) * k;
    delayMinMs = manual.current * k;
    delayMaxMs = (depthSamples.current + manual.current) * k;
    feedbackNow = feedbackSmoother.current;
    // The deepest notch of the comb relative to the dry level.
    const float w = mixSmoother.current;
    notchDepthDb =
        std::max(-60.0f, 20.0f * std::log10(std::max(std::fabs(1.0f - w - w / (feedbackNow + 1.0f)), 0.001f)));

    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(buf[size_t(i) * size_t(channels)]));
    smoothedPeak += (peak - smoothedPeak) * (peak > smoothedPeak ? 0.3f : 0.02f);
}

template <bool Gliding>
void FlangerNode::runChunk(float* buf, int frames, int channels, bool stereo, const float* lfoSin, const float* lfoCos,
                           float limit) {
    // Locals, not members: stores into the buffers would otherwise force the
    // state to be reloaded from memory every sample.
    DelayLineCursor left(lines[0]), right(lines[1]);
    float m = manual.current, dep = depthSamples.current, fb = feedbackSmoother.current, wet = mixSmoother.current;
    auto delayAt = [&](float lfo) { return std::clamp((lfo * 0.5f + 0.5f) * dep + m, 1.0f, limit); };
    int i = 0;
    // With every delay above three samples none of four frames hears another
    // of the four, so each four read together, saturate as one vector (bit
    // for bit the single form) and are written together.
    if (!Gliding && m > 3.0f) {
        for (; i + 4 <= frames; i += 4) {
            float* frame = buf + size_t(i) * size_t(channels);
            DelayLineCursor probeL = left, probeR = right;
            FloatLanes yL, yR = {};
            for (int k = 0; k < 4; ++k) {
                yL[k] = probeL.read(delayAt(lfoSin[i + k]));
                probeL.advance();
                if (!stereo) continue;
                yR[k] = probeR.read(delayAt(lfoCos[i + k]));
                probeR.advance();
            }
            const FloatLanes gL = fastTanh(fb * yL), gR = fastTanh(fb * yR);
            for (int k = 0; k < 4; ++k) {
                float* f = frame + size_t(k) * size_t(channels);
                const float xL = f[0];
                left.write(gL[k] + xL + kDenormalGuard);
                if (stereo) {
                    const float xR = f[1];
                    right.write(gR[k] + xR + kDenormalGuard);
                    f[1] = xR + (yR[k] - xR) * wet;
                }
                f[0] = xL + (yL[k] - xL) * wet;
            }
        }
    }
    for (; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float xL = frame[0];
        if constexpr (Gliding) {
            m = manual.next(), dep = depthSamples.next(), fb = feedbackSmoother.next(), wet = mixSmoother.next();
        }
        // Read before the write: the echo trails its input by d + 1 samples.
        const float yL = left.read(delayAt(lfoSin[i]));
        left.write(saturate(fb * yL) + xL + kDenormalGuard);
        if (stereo) {
            const float xR = frame[1];
            const float yR = right.read(delayAt(lfoCos[i]));
            right.write(saturate(fb * yR) + xR + kDenormalGuard);
            frame[1] = xR + (yR - xR) * wet;
        }
        frame[0] = xL + (yL - xL) * wet;
    }
    left.commit();
    right.commit();
}

bool FlangerNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.flangerDelayMs = delayMs;
    out.flangerDelayMinMs = delayMinMs;
    out.flangerDelayMaxMs = delayMaxMs;
    out.flangerNotchDepthDb = notchDepthDb;
    out.flangerFeedback = feedbackNow;
    out.flangerInDb = 20.0f * std::log10(std::max(smoothedPeak, 1e-9f));
    return true;
}
