#include "engine/dsp/modulation/vibrato_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/float_lanes.h"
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
    // A stretch at a time: the glide, the LFO, the wander and the input meter
    // frame by frame, the sines four at a time, then each channel's line. The
    // delay's rate of change and the trace of a stretch are followed during
    // the next stretch's frame loop, so their chain of latency runs beside
    // the others instead of after them.
    float mixes[2][kStretch], envs[2][kStretch], delays[2][kStretch];
    float phases[kStretch], sines[kStretch], wander[kStretch];
    // The chains' state in locals: the stores into the arrays and the audio
    // would otherwise send each of them through memory every frame.
    float m = mix, phase = lfoPhase, randomNow = randomValue, randomTo = randomTarget;
    uint32_t seed = randomState;
    float env = envelope, change = delayChange, previous = previousDelay;
    int countdown = traceCountdown;
    // The stretch whose rate of change and trace are still to follow.
    const float *lastMixes = mixes[1], *lastEnvs = envs[1], *lastDelays = delays[1];
    int lastCount = 0, followed = 0;
    // Trace points are noted in the loops and drawn after them: a call in a
    // loop would push every figure it holds in registers out to memory.
    int tracedAt[kStretch], traced = 0;
    float tracedChange[kStretch];
    auto followChange = [&] {
        const int i = followed++;
        const float step = lastDelays[i] - previous;
        previous = lastDelays[i];
        change += (step - change) * changeCoeff + kDenormalGuard;
        if (--countdown < 1) {
            countdown = tracePeriod;
            tracedAt[traced] = i, tracedChange[traced++] = change;
        }
    };
    auto drawTrace = [&] {
        for (int k = 0; k < traced; ++k) {
            envelope = lastEnvs[tracedAt[k]], delayChange = tracedChange[k];
            recordTrace(lastMixes[tracedAt[k]]);
        }
        traced = 0;
    };
    for (int start = 0; start < frames; start += kStretch) {
        const int count = std::min(kStretch, frames - start);
        const int slot = (start / kStretch) % 2;
        float* chunk = buf + size_t(start) * size_t(channels);
        float *mixesNow = mixes[slot], *envsNow = envs[slot], *delaysNow = delays[slot];
        const int overlap = std::min(count, lastCount);
        for (int i = 0; i < count; ++i) {
            mixesNow[i] = m += (mixTarget - m) * mixCoeff;
            phase += increment;
            if (phase >= 1.0f) {
                phase -= 1.0f;
                seed = xorshift32(seed);
                randomTo = signedUnit(seed);
            }
            phases[i] = phase;
            wander[i] = randomNow += (randomTo - randomNow) * kR;
            const float e = std::fabs(chunk[size_t(i) * size_t(channels)]);
            envsNow[i] = env += (e - env) * (e > env ? attack : release) + kDenormalGuard;
            if (i < overlap) followChange();
        }
        while (followed < lastCount) followChange();
        drawTrace();
        sinTurnsRun(phases, sines, count);
        for (int i = 0; i < count; ++i)
            delaysNow[i] = (sines[i] * sineWeight + wander[i] * shape) * swing + centre;
        lastMixes = mixesNow, lastEnvs = envsNow, lastDelays = delaysNow;
        lastCount = count, followed = 0;
        if (c == 2 && tapBoth(chunk, count, channels, delaysNow, mixesNow)) continue;
        for (int ch = 0; ch < c; ++ch) {
            DelayLineCursor line(lines[ch]);
            for (int i = 0; i < count; ++i) {
                float* sample = chunk + size_t(i) * size_t(channels) + size_t(ch);
                const float x = *sample;
                line.write(x);
                const float tap = line.read(delaysNow[i]);  // after the write: exactly `delay`
                float out = x + (tap - x) * mixesNow[i];
                if (!std::isfinite(out) || std::fabs(out) > kImplausibleOutput) {
                    out = x;
                    ++rejectedSamples;
                }
                *sample = out;
            }
            line.commit();
        }
    }
    while (followed < lastCount) followChange();
    drawTrace();
    mix = m, lfoPhase = phase, randomValue = randomNow, randomTarget = randomTo, randomState = seed;
    envelope = env, delayChange = change, previousDelay = previous;
    traceCountdown = countdown;
}

// Both channels' stretch at once, when the lines stand at the same slot and
// every delay stays clear of the slots the stretch writes: the stretch is
// written first, then read at one set of positions for both lines, which
// gives what reading after each frame's write gives.
VOCARI_AVX2_CLONES bool VibratoNode::tapBoth(float* chunk, int count, int channels, const float* delays,
                                              const float* mixes) {
    ModDelayLine &left = lines[0], &right = lines[1];
    const int32_t size = int32_t(left.buffer.size());
    if (size < 3 || right.buffer.size() != left.buffer.size() || right.writeIndex != left.writeIndex) return false;
    float longest = 0.0f;  // a NaN delay reads at 1, so it is left out
    for (int i = 0; i < count; ++i) longest = std::max(longest, delays[i]);
    if (!(longest + 2.0f + float(count) <= float(size))) return false;
    const int32_t afterFirst = left.writeIndex + 1 == size ? 0 : left.writeIndex + 1;
    float in[2][kStretch], taps[2][kStretch];
    for (int i = 0; i < count; ++i) {
        in[0][i] = chunk[size_t(i) * size_t(channels)];
        in[1][i] = chunk[size_t(i) * size_t(channels) + 1];
    }
    for (int ch = 0; ch < 2; ++ch) {
        DelayLineCursor line(lines[ch]);
        line.writeRun(in[ch], count);
        line.commit();
    }
    readLinePair(left.buffer.data(), right.buffer.data(), size, afterFirst, delays, taps[0], taps[1], count);
    // Four frames at a time, each lane the scalar guard's arithmetic: a lane
    // not within the plausible range (a NaN is not) plays its dry sample.
    using IntLanes = int32_t __attribute__((vector_size(16)));
    IntLanes rejected = {0, 0, 0, 0};
    auto guarded = [&](FloatLanes x, FloatLanes tap, FloatLanes m) {
        const FloatLanes out = x + (tap - x) * m;
        IntLanes bits;
        std::memcpy(&bits, &out, sizeof bits);
        bits &= INT32_MAX;
        FloatLanes magnitude;
        std::memcpy(&magnitude, &bits, sizeof magnitude);
        const IntLanes plausible = magnitude <= kImplausibleOutput;
        rejected += plausible + 1;  // a lane that is not adds one
        return plausible ? out : x;
    };
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes xL, xR, tL, tR, m;
        std::memcpy(&xL, in[0] + i, sizeof xL);
        std::memcpy(&xR, in[1] + i, sizeof xR);
        std::memcpy(&tL, taps[0] + i, sizeof tL);
        std::memcpy(&tR, taps[1] + i, sizeof tR);
        std::memcpy(&m, mixes + i, sizeof m);
        const FloatLanes outL = guarded(xL, tL, m), outR = guarded(xR, tR, m);
        float* frames4 = chunk + size_t(i) * size_t(channels);
        storeTwoChannelLanes(frames4, outL, outR, channels);
    }
    rejectedSamples += uint64_t(rejected[0] + rejected[1] + rejected[2] + rejected[3]);
    for (; i < count; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            float* sample = chunk + size_t(i) * size_t(channels) + size_t(ch);
            const float x = in[ch][i];
            float out = x + (taps[ch][i] - x) * mixes[i];
            if (!std::isfinite(out) || std::fabs(out) > kImplausibleOutput) {
                out = x;
                ++rejectedSamples;
            }
            *sample = out;
        }
    return true;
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
