#include "engine/dsp/dynamics/limiter_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/dynamics/level_math.h"
#include "engine/dsp/primitives/float_lanes.h"

using namespace dynamics;

// The gain path: a raw gain per sample (what that sample alone needs), the
// minimum of those over the lookahead window, an instant-attack release
// follower on it, then two moving averages whose lengths add up to the
// window, so every step becomes a ramp that is complete when its peak leaves
// the delay. The final minimum with the delayed sample's own raw gain is what
// guarantees the ceiling.

namespace {
// Keeps the limited peak a hair under the ceiling after float rounding.
constexpr float kCeilingMargin = 0.99999976f;
// The share of the window the first moving average spans; the second spans
// the rest, so together they ramp over exactly the lookahead.
constexpr double kFirstAverageShare = 0.582;
constexpr double kRingMs = 5.0;
// Two more ring slots than the longest lookahead: the delayed read and the
// averages' oldest value stay apart from the write position.
constexpr int kRingSpare = 2;
constexpr double kCrossfadeSeconds = 0.005;

int nearest(double x) { return int(std::round(x)); }

float rawGainFor(float peak, float ceiling) { return peak > ceiling ? (ceiling / peak) * kCeilingMargin : 1.0f; }

// followFinitePeak of four meters at once, each lane the same steps bit for bit.
FloatLanes followFinitePeaks(FloatLanes levels, FloatLanes in, float fall) {
    const FloatLanes decayed = in + (levels - in) * fall;
    return decayed > in ? decayed : in;
}
}  // namespace

LimiterNode::LimiterNode(uint32_t id) : DspNode(id) {
    for (int i = 0; i < kParamCount; ++i) params[i] = kParams[i].defaultValue;
}

void LimiterNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (clampParam(kParams, kParamCount, index, value, v)) params[index] = v;
}

int LimiterNode::lookaheadFor(int rate) const { return std::max(nearest(double(rate) * params[kAttack] / 1000.0), 1); }

int LimiterNode::latencySamples(int rate) const { return rate == int(sampleRate) ? lookaheadFor(rate) : 0; }

void LimiterNode::prepare(int rate) {
    sampleRate = uint32_t(rate);
    capacity = size_t(std::max(nearest(rate * kRingMs / 1000.0), 1) + kRingSpare);
    for (auto& ring : delay) ring.assign(capacity, 0.0f);
    rawGain.assign(capacity, 1.0f);
    smoothedGain.assign(capacity, 1.0f);
    firstAverage.assign(capacity, 1.0f);
    windowIndex.assign(capacity, 0);
    windowValue.assign(capacity, 1.0f);
    counter = capacity;
    writePos = 0;
    configureLookahead(lookaheadFor(rate));
    previousLookahead = lookahead;
}

void LimiterNode::configureLookahead(int l) {
    lookahead = l;
    firstLength = std::min(nearest(kFirstAverageShare * lookahead), lookahead) + 1;
    secondLength = lookahead - firstLength + 2;
    rebuildWindow();
    rebuildFirstAverage();
}

void LimiterNode::pushWindow(uint64_t index, float value) {
    while (windowCount > 0 && windowValue[wrap(windowHead + windowCount - 1)] >= value) --windowCount;
    const size_t slot = wrap(windowHead + windowCount);
    windowIndex[slot] = index;
    windowValue[slot] = value;
    ++windowCount;
}

void LimiterNode::rebuildWindow() {
    windowHead = 0;
    windowCount = 0;
    for (int k = lookahead; k >= 1; --k) pushWindow(counter - uint64_t(k), rawGain[back(size_t(k))]);
}

void LimiterNode::rebuildFirstAverage() {
    const int span = firstLength + secondLength - 1;
    double sum = 0.0;
    for (int k = span; k >= secondLength; --k) sum += smoothedGain[back(size_t(k))];
    firstAverage[back(size_t(secondLength))] = float(sum / firstLength);
    for (int j = secondLength - 1; j >= 1; --j) {
        sum += smoothedGain[back(size_t(j))] - smoothedGain[back(size_t(j + firstLength))];
        firstAverage[back(size_t(j))] = float(sum / firstLength);
    }
}

// After the ceiling was lowered, audio already in the delay line must obey
// the new ceiling too: its gains are recomputed and the smoothed path is
// pulled down to them.
void LimiterNode::relimitBuffered(float ceiling) {
    for (size_t k = 1; k < capacity; ++k) {
        const size_t p = back(k);
        rawGain[p] = rawGainFor(std::max(std::fabs(delay[0][p]), std::fabs(delay[1][p])), ceiling);
    }
    float lowest = 1.0f;
    for (int k = lookahead; k >= 1; --k) {
        const size_t p = back(size_t(k));
        lowest = std::min(rawGain[p], lowest);
        smoothedGain[p] = std::min(smoothedGain[p], lowest);
    }
    releaseState = std::min(double(lowest), releaseState);
    rebuildWindow();
    rebuildFirstAverage();
}

void LimiterNode::beginBlock(int rate, float ceiling) {
    const int wanted = lookaheadFor(rate);
    if (wanted != lookahead) {
        if (!primed) {
            configureLookahead(wanted);
            previousLookahead = lookahead;
        } else if (crossfadeLeft == 0) {
            previousLookahead = lookahead;
            configureLookahead(wanted);
            crossfadeLength = crossfadeLeft = std::max(nearest(rate * kCrossfadeSeconds), 1);
        }
        // With a crossfade still running the change waits for a later block.
    }
    if (primed && previousCeiling > ceiling) relimitBuffered(ceiling);
    previousCeiling = ceiling;
    // Fresh sums once a block keep rounding drift from building up.
    firstSum = 0.0;
    for (int k = 1; k <= firstLength; ++k) firstSum += smoothedGain[back(size_t(k))];
    secondSum = 0.0;
    for (int k = 1; k <= secondLength; ++k) secondSum += firstAverage[back(size_t(k))];
    primed = true;
}

// While nothing has neared the ceiling the whole gain path holds exactly 1:
// every raw, smoothed and averaged gain a block will read, the window's
// minimum and the release follower. Each sample then only recomputes those
// ones, so the limiter runs as the delay it is until a peak arrives.
bool LimiterNode::atUnity() const {
    if (crossfadeLeft > 0 || releaseState != 1.0 || windowCount < 1 || windowValue[windowHead] != 1.0f) return false;
    for (int k = 1; k <= lookahead; ++k)
        if (rawGain[back(size_t(k))] != 1.0f) return false;
    for (int k = 1; k <= firstLength; ++k)
        if (smoothedGain[back(size_t(k))] != 1.0f) return false;
    for (int k = 1; k <= secondLength; ++k)
        if (firstAverage[back(size_t(k))] != 1.0f) return false;
    return true;
}

// Reads channels 0 and 1 of a frame, silencing samples that are not finite,
// and meters them; returns the louder level.
inline float LimiterNode::takeFrame(const float* frame, bool stereo, float x[2], Meters& meters) {
    x[0] = frame[0];
    x[1] = stereo ? frame[1] : 0.0f;
    for (int c = 0; c < (stereo ? 2 : 1); ++c) {
        if (!std::isfinite(x[c])) {
            x[c] = 0.0f;
            ++rejectedSamples;
        }
    }
    const float a0 = std::fabs(x[0]), a1 = std::fabs(x[1]);
    followFinitePeak(meters.input[0], a0, meters.fall);
    followFinitePeak(meters.input[1], stereo ? a1 : a0, meters.fall);
    return stereo ? std::max(a0, a1) : a0;
}

inline void LimiterNode::giveFrame(float* frame, bool stereo, float y0, float y1, Meters& meters) {
    frame[0] = y0;
    if (stereo) frame[1] = y1;
    followFinitePeak(meters.output[0], std::fabs(y0), meters.fall);
    followFinitePeak(meters.output[1], std::fabs(stereo ? y1 : y0), meters.fall);
    ++counter;
    if (++writePos == capacity) writePos = 0;
}

// What the full gain path gives while it rests at unity: the delayed sample
// times its raw gain of 1, with ones written where the path would write them.
// The window keeps one entry, the newest gain of 1, as pushWindow leaves it.
inline void LimiterNode::passAtUnity(float* frame, bool stereo, const float x[2], Meters& meters) {
    delay[0][writePos] = x[0];
    delay[1][writePos] = x[1];
    rawGain[writePos] = smoothedGain[writePos] = firstAverage[writePos] = 1.0f;
    windowIndex[windowHead] = counter;
    const size_t d = back(size_t(lookahead));
    meters.gain = outputGain(d, 1.0f);
    giveFrame(frame, stereo, meters.gain * delay[0][d], meters.gain * delay[1][d], meters);
}

// passAtUnity over the frames from `frames` on while they stay quiet (finite
// and at or below the ceiling), bit for bit, meters included; returns how many
// it passed. The four meters share one vector and the ring position lives in
// a register, so a frame costs about one step of the meters' chain instead of
// four followers kept in memory.
int LimiterNode::passQuietRunAtUnity(float* frames, int count, int channels, float ceiling, Meters& meters) {
    const bool stereo = channels >= 2;
    float* const ring0 = delay[0].data();
    float* const ring1 = delay[1].data();
    float* const raw = rawGain.data();
    float* const smoothed = smoothedGain.data();
    float* const averaged = firstAverage.data();
    const size_t late = size_t(lookahead);
    size_t w = writePos, d = 0;
    FloatLanes levels = {meters.input[0], meters.input[1], meters.output[0], meters.output[1]};
    int n = 0;
    for (; n < count; ++n) {
        float* frame = frames + size_t(n) * size_t(channels);
        const float x0 = frame[0], x1 = stereo ? frame[1] : 0.0f;
        const float a0 = std::fabs(x0), a1 = std::fabs(x1);
        // Also false for NaN and infinity, which takeFrame must scrub and count.
        if (!(a0 <= ceiling && a1 <= ceiling)) break;
        ring0[w] = x0;
        ring1[w] = x1;
        raw[w] = smoothed[w] = averaged[w] = 1.0f;
        d = w >= late ? w - late : w + capacity - late;
        // The gain at unity is exactly 1, so the delayed samples leave as they are.
        const float y0 = ring0[d], y1 = ring1[d];
        frame[0] = y0;
        if (stereo) frame[1] = y1;
        const float b0 = std::fabs(y0), b1 = stereo ? std::fabs(y1) : b0;
        levels = followFinitePeaks(levels, FloatLanes{a0, stereo ? a1 : a0, b0, b1}, meters.fall);
        w = w + 1 == capacity ? 0 : w + 1;
    }
    if (n == 0) return 0;
    meters.input[0] = levels[0], meters.input[1] = levels[1];
    meters.output[0] = levels[2], meters.output[1] = levels[3];
    counter += uint64_t(n);
    windowIndex[windowHead] = counter - 1;
    writePos = w;
    meters.gain = outputGain(d, 1.0f);
    return n;
}

void LimiterNode::limitFrame(float* frame, bool stereo, const float x[2], float peak, float ceiling, double release,
                             Meters& meters) {
    const float g = rawGainFor(peak, ceiling);
    const float oldSmoothed = smoothedGain[back(size_t(firstLength))];
    const float oldAverage = firstAverage[back(size_t(secondLength))];
    delay[0][writePos] = x[0];
    delay[1][writePos] = x[1];
    rawGain[writePos] = g;
    pushWindow(counter, g);
    while (windowIndex[windowHead] + uint64_t(lookahead) < counter) {
        windowHead = wrap(windowHead + 1);
        --windowCount;
    }
    const double lowest = windowValue[windowHead];
    // Instant attack, else release: a decay from above lands at or above
    // `lowest`, a release from below stays at or below it.
    releaseState = std::min(lowest, lowest + (releaseState - lowest) * release);
    smoothedGain[writePos] = float(releaseState);
    firstSum += double(smoothedGain[writePos]) - oldSmoothed;
    firstAverage[writePos] = float(firstSum / firstLength);
    secondSum += double(firstAverage[writePos]) - oldAverage;
    const float averaged = float(secondSum / secondLength);

    const size_t d = back(size_t(lookahead));
    float gain = outputGain(d, averaged);
    float y0 = gain * delay[0][d], y1 = gain * delay[1][d];
    if (crossfadeLeft > 0) {
        const size_t old = back(size_t(previousLookahead));
        const float oldGain = outputGain(old, averaged);
        const float oldY0 = oldGain * delay[0][old], oldY1 = oldGain * delay[1][old];
        const float toNew = 1.0f - float(crossfadeLeft) / float(crossfadeLength);
        y0 = oldY0 + (y0 - oldY0) * toNew;
        y1 = oldY1 + (y1 - oldY1) * toNew;
        gain = oldGain + (gain - oldGain) * toNew;
        --crossfadeLeft;
    }
    meters.gain = gain;
    giveFrame(frame, stereo, y0, y1, meters);
}

void LimiterNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1 || rate != int(sampleRate) || capacity < 1) return;
    const double release = std::exp(-1.0 / std::max(double(params[kRelease]) * rate / 1000.0, 1.0));
    const float ceiling = dbToAmplitude(params[kCeiling]);
    beginBlock(rate, ceiling);
    const bool stereo = channels >= 2;
    // Local meters: writing the audio would otherwise make the compiler reload them.
    Meters meters = {{inputEnvelope[0], inputEnvelope[1]},
                     {outputEnvelope[0], outputEnvelope[1]},
                     appliedGain,
                     peakReleaseFactor(rate)};
    bool unity = atUnity();
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        if (unity) {
            i += passQuietRunAtUnity(frame, frames - i, channels, ceiling, meters);
            if (i == frames) break;
            frame = buf + size_t(i) * size_t(channels);
        }
        float x[2];
        const float peak = takeFrame(frame, stereo, x, meters);
        unity = unity && !(peak > ceiling);  // a peak starts the gain path, which runs on to the block's end
        if (unity)
            passAtUnity(frame, stereo, x, meters);
        else
            limitFrame(frame, stereo, x, peak, ceiling, release, meters);
    }
    appliedGain = meters.gain;
    for (int c = 0; c < 2; ++c) {
        inputEnvelope[c] = meters.input[c];
        outputEnvelope[c] = meters.output[c];
    }
}

bool LimiterNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.limiterInputLevelDbL = telemetryDb(inputEnvelope[0]);
    out.limiterInputLevelDbR = telemetryDb(inputEnvelope[1]);
    out.limiterOutputLevelDbL = telemetryDb(outputEnvelope[0]);
    out.limiterOutputLevelDbR = telemetryDb(outputEnvelope[1]);
    out.limiterGainReductionDb = telemetryDb(appliedGain);
    return true;
}
