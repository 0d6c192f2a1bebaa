#include "engine/dsp/modulation/flanger_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/float_lanes.h"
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
        // A held delay that reaches past a stretch of frames lets the
        // stretch read all its echoes before it writes any.
        const int stretch = std::min(kChunk, int(manual.current) - 2);
        if (!gliding && stretch >= 8)
            runHeldStretches(chunk, n, channels, lfoSin, lfoCos, limit, stretch);
        else if (gliding)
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

namespace {
// clamp((lfo x 0.5 + 0.5) x depth + manual, 1, limit) of each frame, four at
// a time, each lane the single frame's arithmetic.
void sweptDelays(const float* lfo, float manualSamples, float depth, float limit, float* delays, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes v;
        std::memcpy(&v, lfo + i, sizeof v);
        v = (v * 0.5f + 0.5f) * depth + manualSamples;
        const FloatLanes one = {1.0f, 1.0f, 1.0f, 1.0f}, top = {limit, limit, limit, limit};
        v = v < 1.0f ? one : (top < v ? top : v);
        std::memcpy(delays + i, &v, sizeof v);
    }
    for (; i < count; ++i) delays[i] = std::clamp((lfo[i] * 0.5f + 0.5f) * depth + manualSamples, 1.0f, limit);
}
}  // namespace

// Every delay outlasts the stretch, so no frame in it hears another: the
// stretch reads every echo, saturates them eight at a time, then mixes and
// writes four frames at a time, each value the single frame's arithmetic.
VOCARI_AVX2_CLONES void FlangerNode::runHeldStretches(float* buf, int frames, int channels, const float* lfoSin,
                                                      const float* lfoCos, float limit, int stretch) {
    const bool stereo = channels >= 2;
    const float m = manual.current, dep = depthSamples.current, fb = feedbackSmoother.current;
    const float wet = mixSmoother.current;
    const int32_t size = int32_t(lines[0].buffer.size());
    for (int start = 0; start < frames; start += stretch) {
        const int n = std::min(stretch, frames - start);
        float delays[kChunk], y[2][kChunk], g[2][kChunk], toLine[2][kChunk];
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            sweptDelays((c == 0 ? lfoSin : lfoCos) + start, m, dep, limit, delays, n);
            readLineRun(lines[c].buffer.data(), size, lines[c].writeIndex, delays, y[c], n);
            for (int i = 0; i < n; ++i) g[c][i] = fb * y[c][i];
            fastTanhRun(g[c], g[c], n);
        }
        float* frame0 = buf + size_t(start) * size_t(channels);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            float* f = frame0 + size_t(i) * size_t(channels);
            FloatLanes x[2], echo[2], bent[2], out[2];
            if (channels == 2) {
                FloatLanes a, b;
                std::memcpy(&a, f, sizeof a);
                std::memcpy(&b, f + 4, sizeof b);
                x[0] = __builtin_shufflevector(a, b, 0, 2, 4, 6);
                x[1] = __builtin_shufflevector(a, b, 1, 3, 5, 7);
            } else {
                for (int l = 0; l < 4; ++l) x[0][l] = f[l * channels], x[1][l] = stereo ? f[l * channels + 1] : 0.0f;
            }
            for (int c = 0; c < (stereo ? 2 : 1); ++c) {
                std::memcpy(&echo[c], y[c] + i, sizeof echo[c]);
                std::memcpy(&bent[c], g[c] + i, sizeof bent[c]);
                const FloatLanes in = bent[c] + x[c] + kDenormalGuard;
                std::memcpy(toLine[c] + i, &in, sizeof in);
                out[c] = x[c] + (echo[c] - x[c]) * wet;
            }
            if (stereo)
                storeTwoChannelLanes(f, out[0], out[1], channels);
            else
                for (int l = 0; l < 4; ++l) f[l * channels] = out[0][l];
        }
        for (; i < n; ++i) {
            float* f = frame0 + size_t(i) * size_t(channels);
            for (int c = 0; c < (stereo ? 2 : 1); ++c) {
                toLine[c][i] = g[c][i] + f[c] + kDenormalGuard;
                f[c] = f[c] + (y[c][i] - f[c]) * wet;
            }
        }
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            DelayLineCursor cursor(lines[c]);
            cursor.writeRun(toLine[c], n);
            cursor.commit();
        }
    }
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
