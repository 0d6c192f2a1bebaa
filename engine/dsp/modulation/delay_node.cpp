#include "engine/dsp/modulation/delay_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/float_lanes.h"
#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
// Beats per echo for Division 0..13.
constexpr float kDivisionBeats[DelayNode::kDivisionCount] = {4.0f,        3.0f,  2.0f,        1.5f, 4.0f / 3.0f,
                                                             1.0f,        0.75f, 2.0f / 3.0f, 0.5f, 0.375f,
                                                             1.0f / 3.0f, 0.25f, 1.0f / 6.0f, 0.125f};
// Below 1 the saturated loop always decays, even at Feedback 100 %.
constexpr float kFeedbackScale = 0.95f;
constexpr float kLowCutOffHz = 20.5f;
constexpr float kHighCutOffHz = 19990.0f;
constexpr float kDenormalGuard = 1e-20f;
constexpr float kSwitchOn = 0.5f;


// A follower's step is the longest chain of a frame, so both outcomes are
// worked out beside the comparison and one is picked, without a branch (on
// audio each rise or fall is a coin toss the predictor keeps losing): the
// chain is one multiply, one add and the pick. level·(1 − c) + (v·c + guard)
// is level + ((v − level)·c + guard) but for rounding; the levels stay within
// 1e-4 of the latter's, relative, well under what a meter in dB shows.
void follow(float& level, float v, float attack, float release) {
    const float rise = level * (1.0f - attack) + (v * attack + kDenormalGuard);
    const float fall = level * (1.0f - release) + (v * release + kDenormalGuard);
    level = v > level ? rise : fall;
}
// The feedback's ping-pong blend of a stage's echoes, each line's echo moved
// toward the other's by p: four frames at a time, each value the arithmetic
// a single frame gives, and laid out in pairs for the filter loop, which so
// takes a frame's two samples in one move rather than building them.
[[gnu::always_inline]] inline void crossEchoes(const float* yL, const float* yR, float p, float* pairs, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes l, r;
        std::memcpy(&l, yL + i, sizeof l);
        std::memcpy(&r, yR + i, sizeof r);
        const FloatLanes toL = l + (r - l) * p, toR = r + (l - r) * p;
        const FloatLanes lo = __builtin_shufflevector(toL, toR, 0, 4, 1, 5);
        const FloatLanes hi = __builtin_shufflevector(toL, toR, 2, 6, 3, 7);
        std::memcpy(pairs + 2 * i, &lo, sizeof lo);
        std::memcpy(pairs + 2 * i + 4, &hi, sizeof hi);
    }
    for (; i < count; ++i) {
        pairs[2 * i] = yL[i] + (yR[i] - yL[i]) * p;
        pairs[2 * i + 1] = yR[i] + (yL[i] - yR[i]) * p;
    }
}
}  // namespace

DelayNode::DelayNode(uint32_t id) : DspNode(id) {}

void DelayNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kTime: timeMs = v; break;
        case kFeedback: feedback = percentToUnit(v); break;
        case kMix: mix = percentToUnit(v); break;
        case kLowCut: lowCutHz = v; break;
        case kHighCut: highCutHz = v; break;
        case kPingPong: pingPong = v; break;
        case kSync: sync = v; break;
        case kBpm: bpm = v; break;
        case kDivision: division = v; break;
        case kWidth: width = percentToUnit(v); break;
        case kTimeMode: timeMode = v; break;
        default: break;
    }
}

void DelayNode::prepare(int rate) {
    maxDelay = int(std::ceil(2.0f * float(rate))) + 2;
    for (ModDelayLine& line : lines) line.resize(std::max(maxDelay + 4, 4));
}

float DelayNode::delayTimeSamples(int rate) const {
    float ms = timeMs;
    if (sync > kSwitchOn) {
        const int i = std::clamp(choiceValue(division), 0, kDivisionCount - 1);
        ms = 60000.0f / std::clamp(bpm, 30.0f, 300.0f) * kDivisionBeats[i];
    }
    // Long divisions at slow tempi (8 s at 30 BPM) are held at the line's reach.
    return std::clamp(float(rate) * ms / 1000.0f, 1.0f, float(std::max(maxDelay, 1)));
}

void DelayNode::resetState(int rate) {
    for (ModDelayLine& line : lines) line.clear();
    lowCutState[0] = lowCutState[1] = highCutState[0] = highCutState[1] = 0.0f;
    attack = onePoleCoefficient(0.002f, rate);
    release = onePoleCoefficient(0.045f, rate);
    delay.coeff = onePoleCoefficient(0.090f, rate);
    feedbackSmoother.coeff = onePoleCoefficient(0.030f, rate);
    mixSmoother.coeff = widthSmoother.coeff = onePoleCoefficient(0.020f, rate);
    pingPongSmoother.coeff = onePoleCoefficient(0.015f, rate);
    const float t = delayTimeSamples(rate);
    delay.current = delay.target = t;
    feedbackSmoother.current = feedbackSmoother.target = std::clamp(feedback, 0.0f, 1.0f) * kFeedbackScale;
    mixSmoother.current = mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    pingPongSmoother.current = pingPongSmoother.target = pingPong > kSwitchOn ? 1.0f : 0.0f;
    widthSmoother.current = widthSmoother.target = std::clamp(width, 0.0f, 1.0f);
    crossfading = false;
    crossfadePos = 0.0f;
    crossfadeStep = 1.0f / std::max(0.03f * float(rate), 1.0f);
    crossfadeMode = timeMode > kSwitchOn;
    lowCut = lowCutHz;
    highCut = highCutHz;
    settledDelay = t;
    resetRate = rate;
}

// Hands the time over between the two modes so that a switch never jumps.
void DelayNode::followTimeMode(bool crossfade) {
    if (crossfade == crossfadeMode) return;
    if (crossfade) {
        settledDelay = delay.current;
    } else {
        delay.current = delay.target = crossfading ? crossfadeTo : settledDelay;
    }
    crossfading = false;
    crossfadeMode = crossfade;
}

DelayNode::Echo DelayNode::readEchoes(bool stereo) {
    auto readBoth = [&](float d) {
        const float l = readDelayLine(lines[0], d);
        return Echo{l, stereo ? readDelayLine(lines[1], d) : l};
    };
    if (!crossfadeMode) return readBoth(delay.next());
    if (!crossfading) return readBoth(settledDelay);
    // Equal power between the old and new read positions: no pitch bend.
    const float a = crossfadePos * kPi / 2.0f;
    const float in = std::sin(a), out = std::cos(a);
    const Echo to = readBoth(crossfadeTo), from = readBoth(crossfadeFrom);
    crossfadePos += crossfadeStep;
    if (crossfadePos >= 1.0f) {
        settledDelay = crossfadeTo;
        crossfading = false;
    }
    return Echo{to.left * in + from.left * out, to.right * in + from.right * out};
}

void DelayNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    if (rate != resetRate) {
        if (uint32_t(rate) != sampleRate) return;  // the lines fit the prepared rate only
        resetState(rate);
    }
    const bool stereo = channels >= 2;
    const float k = 1.0f - std::exp(-float(frames) / (0.03f * float(rate)));
    lowCut += (lowCutHz - lowCut) * k;
    highCut += (highCutHz - highCut) * k;
    const bool lowCutOn = lowCut > kLowCutOffHz, highCutOn = highCut < kHighCutOffHz;
    const float aL = lowCutOn ? 1.0f - std::exp(-kTwoPi * lowCut / float(rate)) : 0.0f;
    const float aH = highCutOn ? 1.0f - std::exp(-kTwoPi * highCut / float(rate)) : 0.0f;

    const float t = delayTimeSamples(rate);
    followTimeMode(timeMode > kSwitchOn);
    // A change during a running crossfade waits for it to finish.
    if (crossfadeMode && !crossfading && std::fabs(t - settledDelay) > 0.5f) {
        crossfading = true;
        crossfadePos = 0.0f;
        crossfadeFrom = settledDelay;
        crossfadeTo = t;
    }
    delay.target = t;
    feedbackSmoother.target = std::clamp(feedback, 0.0f, 1.0f) * kFeedbackScale;
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    pingPongSmoother.target = pingPong > kSwitchOn ? 1.0f : 0.0f;
    widthSmoother.target = std::clamp(width, 0.0f, 1.0f);

    // With the time held and every glide settled the whole block runs on
    // constants kept in registers; anything moving steps sample by sample.
    const bool timeHeld = crossfadeMode ? !crossfading : delay.settled();
    if (timeHeld && feedbackSmoother.settled() && mixSmoother.settled() && pingPongSmoother.settled() &&
        widthSmoother.settled()) {
        const Cuts cuts{aL, aH, lowCutOn, highCutOn};
        runSteady(buf, frames, channels, crossfadeMode ? settledDelay : delay.current, cuts);
        return;
    }
    auto cut = [&](float f, int ch) {
        lowCutState[ch] += (f - lowCutState[ch]) * aL;
        if (lowCutOn) f -= lowCutState[ch];
        highCutState[ch] += (f - highCutState[ch]) * aH;
        return highCutOn ? highCutState[ch] : f;
    };
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float xL = frame[0], xR = stereo ? frame[1] : 0.0f;
        const float fb = feedbackSmoother.next(), wet = mixSmoother.next(), p = pingPongSmoother.next();
        // Read before this frame's write: an echo arrives d + 1 samples late.
        const Echo y = readEchoes(stereo);
        // With full ping-pong each line is fed from the other line's echo.
        const float fL = cut(y.left + (y.right - y.left) * p, 0);
        const float fR = cut(y.right + (y.left - y.right) * p, 1);
        const float gL = saturate(fb * fL) + kDenormalGuard, gR = saturate(fb * fR);
        lines[0].write(xL + ((xL + xR) * 0.5f - xL) * p + gL);
        if (stereo) lines[1].write((1.0f - p) * xR + gR + kDenormalGuard);

        const float w = widthSmoother.next();
        const float mid = (y.left + y.right) * 0.5f;
        const float wetL = mid + (y.left - mid) * w, wetR = mid + (y.right - mid) * w;
        if (wet != mixAngleOf) {
            // The equal-power pair changes only while the mix glides.
            mixAngleOf = wet;
            dryGain = std::cos(wet * kPi / 2.0f);
            wetGain = std::sin(wet * kPi / 2.0f);
        }
        frame[0] = xL * dryGain + wetL * wetGain;
        if (stereo) frame[1] = xR * dryGain + wetR * wetGain;

        follow(dryLevel, std::max(std::fabs(xL), std::fabs(xR)), attack, release);
        follow(wetLevel, std::max(std::fabs(wetL), std::fabs(wetR)), attack, release);
        follow(feedbackLevel, std::max(std::fabs(gL), std::fabs(gR) + kDenormalGuard), attack, release);
    }
}

VOCARI_AVX2_CLONES void DelayNode::runSteady(float* buf, int frames, int channels, float d, const Cuts& cuts) {
    const bool stereo = channels >= 2;
    DelayLineCursor left(lines[0]), right(lines[1]);
    const float fb = feedbackSmoother.current, p = pingPongSmoother.current, w = widthSmoother.current;
    const float wet = mixSmoother.current;
    if (wet != mixAngleOf) {
        mixAngleOf = wet;
        dryGain = std::cos(wet * kPi / 2.0f);
        wetGain = std::sin(wet * kPi / 2.0f);
    }
    const float dry = dryGain, wetG = wetGain, att = attack, rel = release;
    float low[2] = {lowCutState[0], lowCutState[1]}, high[2] = {highCutState[0], highCutState[1]};
    float dryLv = dryLevel, wetLv = wetLevel, fbLv = feedbackLevel;
    auto cut = [&](float f, int ch) {
        low[ch] += (f - low[ch]) * cuts.low;
        if (cuts.lowOn) f -= low[ch];
        high[ch] += (f - high[ch]) * cuts.high;
        return cuts.highOn ? high[ch] : f;
    };
    // An echo time of more than a stage means no echo heard in the stage was
    // written in it, so reading, filtering, writing and mixing can each run
    // as a loop of its own, free of the others' latency. The stages read both
    // lines at one set of positions, so the lines must stand at the same slot
    // (a mono block writes only the left one).
    const bool inStep = lines[0].buffer.size() == lines[1].buffer.size() && lines[0].writeIndex == lines[1].writeIndex;
    const int staged = stereo && inStep && d >= float(kStage + 1) ? frames : 0;
    float yL[kStage], yR[kStage], delays[kStage];
    // A frame's two feedback samples side by side, {left, right}: the filter
    // loop takes and gives each pair in one move.
    float fed[2 * kStage], g[2 * kStage];
    std::fill(delays, delays + kStage, d);
    // A time of whole samples (any whole ms at 48 kHz) reads without a fraction.
    const bool whole = d == std::floor(d) && d < float(lines[0].buffer.size() - 2);
    FloatLanes levels = {dryLv, wetLv, fbLv, 0.0f};
    const FloatLanes rises = {att, att, att, att}, falls = {rel, rel, rel, rel};
    // What each frame of the last stage fed the three followers, held until
    // the next stage's filter loop: the followers' chain and the filters'
    // chains then share one loop and wait out each other's latency.
    FloatLanes heard[kStage];
    int pending = 0;
    // The scalar follow()'s step, lane for lane.
    const FloatLanes keepOnRise = 1.0f - rises, keepOnFall = 1.0f - falls;
    auto followHeard = [&](int i) {
        const FloatLanes rise = levels * keepOnRise + (heard[i] * rises + kDenormalGuard);
        const FloatLanes fall = levels * keepOnFall + (heard[i] * falls + kDenormalGuard);
        levels = heard[i] > levels ? rise : fall;
    };
    // Both channels' filters as two lanes of one vector (the other two idle),
    // each lane the scalar filter's arithmetic; a cut switched off is a lane
    // mask, not a branch.
    const FloatLanes aLow = {cuts.low, cuts.low, 0.0f, 0.0f}, aHigh = {cuts.high, cuts.high, 0.0f, 0.0f};
    const FloatLanes gainFb = {fb, fb, 0.0f, 0.0f};
    FloatLanes lowPair = {low[0], low[1], 0.0f, 0.0f}, highPair = {high[0], high[1], 0.0f, 0.0f};
    for (int start = 0; start < staged; start += kStage) {
        const int n = std::min(kStage, frames - start);
        // Both lines are written in step, so one set of read positions serves both.
        left.commit();
        if (whole)
            readLinePairWhole(lines[0].buffer.data(), lines[1].buffer.data(), int32_t(lines[0].buffer.size()),
                              lines[0].writeIndex, int32_t(d), yL, yR, n);
        else
            readLinePair(lines[0].buffer.data(), lines[1].buffer.data(), int32_t(lines[0].buffer.size()),
                         lines[0].writeIndex, delays, yL, yR, n);
        crossEchoes(yL, yR, p, fed, n);
        const int overlap = std::min(n, pending);
        for (int i = 0; i < n; ++i) {
            TwoFloatLanes pair;
            std::memcpy(&pair, fed + 2 * i, sizeof pair);
            FloatLanes f = __builtin_shufflevector(pair, TwoFloatLanes{}, 0, 1, 2, 3);
            lowPair += (f - lowPair) * aLow;
            if (cuts.lowOn) f -= lowPair;
            highPair += (f - highPair) * aHigh;
            const FloatLanes fedBack = gainFb * (cuts.highOn ? highPair : f);
            const TwoFloatLanes pairBack = __builtin_shufflevector(fedBack, fedBack, 0, 1);
            std::memcpy(g + 2 * i, &pairBack, sizeof pairBack);
            if (i < overlap) followHeard(i);
        }
        for (int i = overlap; i < pending; ++i) followHeard(i);
        // The filters go sample by sample; the curve takes eight at a time.
        fastTanhRun(g, g, 2 * n);
        float* chunk = buf + size_t(start) * size_t(channels);
        float toLeft[kStage], toRight[kStage];
        int i = 0;
        // Four frames at a time, each lane the scalar loop's arithmetic.
        for (; i + 4 <= n; i += 4) {
            float* frames4 = chunk + size_t(i) * size_t(channels);
            FloatLanes xL, xR;
            if (channels == 2) {
                FloatLanes a, b;
                std::memcpy(&a, frames4, sizeof a);
                std::memcpy(&b, frames4 + 4, sizeof b);
                xL = __builtin_shufflevector(a, b, 0, 2, 4, 6);
                xR = __builtin_shufflevector(a, b, 1, 3, 5, 7);
            } else {
                for (int l = 0; l < 4; ++l) xL[l] = frames4[l * channels], xR[l] = frames4[l * channels + 1];
            }
            FloatLanes eL, eR, g01, g23;
            std::memcpy(&eL, yL + i, sizeof eL);
            std::memcpy(&eR, yR + i, sizeof eR);
            std::memcpy(&g01, g + 2 * i, sizeof g01);
            std::memcpy(&g23, g + 2 * i + 4, sizeof g23);
            const FloatLanes fL = __builtin_shufflevector(g01, g23, 0, 2, 4, 6) + kDenormalGuard;
            const FloatLanes fR = __builtin_shufflevector(g01, g23, 1, 3, 5, 7);
            const FloatLanes inL = xL + ((xL + xR) * 0.5f - xL) * p + fL;
            const FloatLanes inR = (1.0f - p) * xR + fR + kDenormalGuard;
            std::memcpy(toLeft + i, &inL, sizeof inL);
            std::memcpy(toRight + i, &inR, sizeof inR);
            const FloatLanes mid = (eL + eR) * 0.5f;
            const FloatLanes wetL = mid + (eL - mid) * w, wetR = mid + (eR - mid) * w;
            const FloatLanes outL = xL * dry + wetL * wetG, outR = xR * dry + wetR * wetG;
            storeTwoChannelLanes(frames4, outL, outR, channels);
            // std::max(a, b) is a < b ? b : a, NaNs included.
            auto larger = [](FloatLanes a, FloatLanes b) { return a < b ? b : a; };
            auto magnitude = [](FloatLanes x) {
                using IntLanes = int32_t __attribute__((vector_size(16)));
                IntLanes bits;
                std::memcpy(&bits, &x, sizeof bits);
                bits &= INT32_MAX;  // std::fabs, sign bit and all
                std::memcpy(&x, &bits, sizeof x);
                return x;
            };
            const FloatLanes dryHeard = larger(magnitude(xL), magnitude(xR));
            const FloatLanes wetHeard = larger(magnitude(wetL), magnitude(wetR));
            const FloatLanes fbHeard = larger(magnitude(fL), magnitude(fR) + kDenormalGuard);
            const FloatLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
            const FloatLanes lo01 = __builtin_shufflevector(dryHeard, wetHeard, 0, 4, 1, 5);
            const FloatLanes hi01 = __builtin_shufflevector(dryHeard, wetHeard, 2, 6, 3, 7);
            const FloatLanes lo23 = __builtin_shufflevector(fbHeard, zero, 0, 4, 1, 5);
            const FloatLanes hi23 = __builtin_shufflevector(fbHeard, zero, 2, 6, 3, 7);
            heard[i] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
            heard[i + 1] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
            heard[i + 2] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
            heard[i + 3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
        }
        for (; i < n; ++i) {
            float* frame = chunk + size_t(i) * size_t(channels);
            const float xL = frame[0], xR = frame[1];
            const float gL = g[2 * i] + kDenormalGuard, gR = g[2 * i + 1];
            toLeft[i] = xL + ((xL + xR) * 0.5f - xL) * p + gL;
            toRight[i] = (1.0f - p) * xR + gR + kDenormalGuard;
            const float mid = (yL[i] + yR[i]) * 0.5f;
            const float wetL = mid + (yL[i] - mid) * w, wetR = mid + (yR[i] - mid) * w;
            frame[0] = xL * dry + wetL * wetG;
            frame[1] = xR * dry + wetR * wetG;
            heard[i] = FloatLanes{std::max(std::fabs(xL), std::fabs(xR)), std::max(std::fabs(wetL), std::fabs(wetR)),
                                  std::max(std::fabs(gL), std::fabs(gR) + kDenormalGuard), 0.0f};
        }
        left.writeRun(toLeft, n);
        right.writeRun(toRight, n);
        pending = n;
    }
    for (int i = 0; i < pending; ++i) followHeard(i);
    if (staged > 0) low[0] = lowPair[0], low[1] = lowPair[1], high[0] = highPair[0], high[1] = highPair[1];
    if (staged > 0) dryLv = levels[0], wetLv = levels[1], fbLv = levels[2];
    for (int i = staged; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float xL = frame[0], xR = stereo ? frame[1] : 0.0f;
        // Read before this frame's write: an echo arrives d + 1 samples late.
        const float yL = left.read(d), yR = stereo ? right.read(d) : yL;
        // With full ping-pong each line is fed from the other line's echo.
        const float fL = cut(yL + (yR - yL) * p, 0);
        const float fR = cut(yR + (yL - yR) * p, 1);
        const float gL = saturate(fb * fL) + kDenormalGuard, gR = saturate(fb * fR);
        left.write(xL + ((xL + xR) * 0.5f - xL) * p + gL);
        if (stereo) right.write((1.0f - p) * xR + gR + kDenormalGuard);

        const float mid = (yL + yR) * 0.5f;
        const float wetL = mid + (yL - mid) * w, wetR = mid + (yR - mid) * w;
        frame[0] = xL * dry + wetL * wetG;
        if (stereo) frame[1] = xR * dry + wetR * wetG;

        follow(dryLv, std::max(std::fabs(xL), std::fabs(xR)), att, rel);
        follow(wetLv, std::max(std::fabs(wetL), std::fabs(wetR)), att, rel);
        follow(fbLv, std::max(std::fabs(gL), std::fabs(gR) + kDenormalGuard), att, rel);
    }
    left.commit();
    if (stereo) right.commit();
    lowCutState[0] = low[0], lowCutState[1] = low[1], highCutState[0] = high[0], highCutState[1] = high[1];
    dryLevel = dryLv, wetLevel = wetLv, feedbackLevel = fbLv;
}

bool DelayNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.delayDryDb = 20.0f * std::log10(std::max(dryLevel, 1e-9f));
    out.delayWetDb = 20.0f * std::log10(std::max(wetLevel, 1e-9f));
    out.delayFeedbackDb = 20.0f * std::log10(std::max(feedbackLevel, 1e-9f));
    return true;
}
