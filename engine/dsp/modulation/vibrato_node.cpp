#include "engine/dsp/modulation/vibrato_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
constexpr float kSwingSecondsAtFull = 0.04f;
constexpr float kShortestDelaySeconds = 0.002f;
constexpr float kCentreSeconds = 0.012f;
// A louder-than-possible output means the arithmetic went wrong: the dry
// sample is the safest thing to play instead.
constexpr float kImplausibleOutput = 8.0f;
constexpr uint32_t kTraceSeqWrap = 1u << 24;
constexpr float kDenormalGuard = 1e-20f;


uint32_t seedFor(uint32_t nodeId) {
    const uint32_t seed = (nodeId * 0x9e3779b1u) ^ 0x2545f491u;
    return seed != 0 ? seed : 0x1234567u;  // xorshift stays at 0 forever
}
}  // namespace

VibratoNode::VibratoNode(uint32_t id) : DspNode(id), randomState(seedFor(id)) {}

void VibratoNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kRate: rateHz = v; break;
        case kDepth: depth = percentToUnit(v); break;
        case kShape: shape = percentToUnit(v); break;
        case kMix:
            mixTarget = percentToUnit(v);
            // Off means off now: a glide to 0 would leave the bend audible for 15 ms.
            if (v == 0.0f) mix = 0.0f;
            break;
        default: break;
    }
}

void VibratoNode::prepare(int rate) {
    const int length = std::max(8 + int(float(rate) * 0.09f), 4);
    for (ModDelayLine& line : lines) line.resize(length);
}

// A rate change keeps the LFO and the wander where they are; a reset starts
// them over as a new node would.
void VibratoNode::reset() {
    if (resetRate > 0) resetState(resetRate);
    lfoPhase = 0.0f;
    randomValue = randomTarget = 0.0f;
    randomState = seedFor(nodeId);
    mix = mixTarget;
}

void VibratoNode::resetState(int rate) {
    resetRate = rate;
    for (ModDelayLine& line : lines) line.clear();
    baseDelay = kCentreSeconds * float(rate);
    mixCoeff = onePoleCoefficient(0.015f, rate);
    attack = onePoleCoefficient(0.002f, rate);
    release = onePoleCoefficient(0.045f, rate);
    changeCoeff = onePoleCoefficient(0.0015f, rate);
    tracePeriod = std::max(int(std::lround(float(rate) / kTraceHz)), 1);
    delayChange = 0.0f;
    envelope = 0.0f;
    traceCountdown = tracePeriod;
    previousDelay = baseDelay;
    std::fill(std::begin(trace), std::end(trace), 0.0f);
    traceWrite = 0;
}

void VibratoNode::recordTrace(float mixNow) {
    const float e2 = envelope * envelope;
    const float w = e2 / (e2 + 1.0000001e-6f);  // half weight at an envelope of 0.001
    trace[traceWrite] = std::log(std::max(1.0f - delayChange, 0.05f)) * kCentsPerNeper * mixNow * w;
    traceWrite = (traceWrite + 1) % kTraceLength;
    traceSeq = (traceSeq + 1) % kTraceSeqWrap;
}

void VibratoNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    if (rate != resetRate) {
        if (uint32_t(rate) != sampleRate) return;  // the lines fit the prepared rate only
        resetState(rate);
    }
    const int c = std::min(channels, 2);
    const float swing = depth * kSwingSecondsAtFull * float(rate);
    const float increment = rateHz / float(rate);
    const float centre = std::max(kShortestDelaySeconds * float(rate) + swing, baseDelay);
    const float kR = 1.0f - std::exp(-4.0f * rateHz / float(rate));
    const float sineWeight = 1.0f - shape;
    // A stretch at a time: the glide, the LFO and the wander frame by frame,
    // the sines four at a time, then the meter and the trace, then each
    // channel's line on its own.
    float mixes[kStretch], phases[kStretch], sines[kStretch], wander[kStretch], delays[kStretch];
    for (int start = 0; start < frames; start += kStretch) {
        const int count = std::min(kStretch, frames - start);
        for (int i = 0; i < count; ++i) {
            mixes[i] = mix += (mixTarget - mix) * mixCoeff;
            lfoPhase += increment;
            if (lfoPhase >= 1.0f) {
                lfoPhase -= 1.0f;
                randomState = xorshift32(randomState);
                randomTarget = signedUnit(randomState);
            }
            phases[i] = lfoPhase;
            wander[i] = randomValue += (randomTarget - randomValue) * kR;
        }
        sinTurnsRun(phases, sines, count);
        for (int i = 0; i < count; ++i) delays[i] = (sines[i] * sineWeight + wander[i] * shape) * swing + centre;
        float* chunk = buf + size_t(start) * size_t(channels);
        followStretch(chunk, count, channels, delays, mixes);
        if (c == 2 && tapBoth(chunk, count, channels, delays, mixes)) continue;
        for (int ch = 0; ch < c; ++ch) {
            DelayLineCursor line(lines[ch]);
            for (int i = 0; i < count; ++i) {
                float* sample = chunk + size_t(i) * size_t(channels) + size_t(ch);
                const float x = *sample;
                line.write(x);
                const float tap = line.read(delays[i]);  // after the write: exactly `delay`
                float out = x + (tap - x) * mixes[i];
                if (!std::isfinite(out) || std::fabs(out) > kImplausibleOutput) {
                    out = x;
                    ++rejectedSamples;
                }
                *sample = out;
            }
            line.commit();
        }
    }
}

// Both channels' stretch at once, when the lines stand at the same slot and
// every delay stays clear of the slots the stretch writes: the stretch is
// written first, then read at one set of positions for both lines, which
// gives what reading after each frame's write gives.
bool VibratoNode::tapBoth(float* chunk, int count, int channels, const float* delays, const float* mixes) {
    ModDelayLine &left = lines[0], &right = lines[1];
    const int32_t size = int32_t(left.buffer.size());
    if (size < 3 || right.buffer.size() != left.buffer.size() || right.writeIndex != left.writeIndex) return false;
    float longest = 0.0f;  // a NaN delay reads at 1, so it is left out
    for (int i = 0; i < count; ++i) longest = std::max(longest, delays[i]);
    if (!(longest + 2.0f + float(count) <= float(size))) return false;
    const int32_t afterFirst = left.writeIndex + 1 == size ? 0 : left.writeIndex + 1;
    for (int i = 0; i < count; ++i) {
        left.write(chunk[size_t(i) * size_t(channels)]);
        right.write(chunk[size_t(i) * size_t(channels) + 1]);
    }
    float taps[2][kStretch];
    readLinePair(left.buffer.data(), right.buffer.data(), size, afterFirst, delays, taps[0], taps[1], count);
    for (int i = 0; i < count; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            float* sample = chunk + size_t(i) * size_t(channels) + size_t(ch);
            const float x = *sample;
            float out = x + (taps[ch][i] - x) * mixes[i];
            if (!std::isfinite(out) || std::fabs(out) > kImplausibleOutput) {
                out = x;
                ++rejectedSamples;
            }
            *sample = out;
        }
    return true;
}

// The input meter and the delay's rate of change, frame by frame, with the
// trace taking a point every trace period.
void VibratoNode::followStretch(const float* frames, int count, int channels, const float* delays,
                                const float* mixes) {
    // Held in locals between trace points, where the trace reads them.
    float env = envelope, change = delayChange, previous = previousDelay;
    int countdown = traceCountdown;
    for (int i = 0; i < count; ++i) {
        const float e = std::fabs(frames[size_t(i) * size_t(channels)]);
        env += (e - env) * (e > env ? attack : release) + kDenormalGuard;
        const float step = delays[i] - previous;
        previous = delays[i];
        change += (step - change) * changeCoeff + kDenormalGuard;
        if (--countdown < 1) {
            countdown = tracePeriod;
            envelope = env, delayChange = change;
            recordTrace(mixes[i]);
        }
    }
    envelope = env, delayChange = change, previousDelay = previous;
    traceCountdown = countdown;
}

bool VibratoNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    for (int i = 0; i < kTraceLength; ++i) out.vibratoTrace[i] = trace[(traceWrite + i) % kTraceLength];
    out.vibratoTraceHz = kTraceHz;
    out.vibratoTraceSeq = float(traceSeq);
    out.vibratoInDb = 20.0f * std::log10(std::max(envelope, 1e-9f));
    return true;
}
