/*
 * Finds breaths between voiced sounds and turns them down, delaying the audio so the gain can
 * start to fall before the breath is heard. Every frame goes through track(), which updates the
 * level, reference and zero-crossing measures from the undelayed input; analyse() then runs once
 * per hop, measures periodicity and lets decide() switch the breath state. moveGain(),
 * glideDelay() and writeFrame() turn that state into output. prepare() must allocate the delay
 * rows for a rate before process() will work at it.
 */
#include "engine/dsp/dynamics/de_breath_node.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kTwoPi = 6.283185307179586;
// Every filter state takes this on each step so it never decays into denormals.
constexpr float kAntiDenormal = 1e-20f;
constexpr float kMinReference = 0.003f;
constexpr double kMaxLookSeconds = 0.13;
// Samples of delay change allowed per frame. Going from 0 to 80 ms at 48000 Hz is 3840 samples and
// takes 15360 frames, or 320 ms, so the delay never jumps.
constexpr float kGlidePerSample = 0.25f;
constexpr float kMaxOutput = 8.0f;

int nearest(double x) { return int(std::lround(x)); }
float timeCoefficient(double seconds, int rate) { return float(1.0 - std::exp(-1.0 / (seconds * rate))); }
// The sensitivity above its midpoint, 0..1: it tightens the breath tests.
float strictness(float sensitivity) { return std::max(2.0f * (sensitivity - 0.5f), 0.0f); }

float telemetryDb(float value) {
    // The floor inside the logarithm limits silence to -180 dB. A NaN passes through both limits
    // but fails the comparison below, so it is reported as -200.
    const float db = std::min(20.0f * std::log10(std::max(value, 1e-9f)), 60.0f);
    return db > -200.0f ? db : -200.0f;
}
}  // namespace

DeBreathNode::DeBreathNode(uint32_t id)
    : DspNode(id),
      reduction(kParams[kReduction].defaultValue / 100.0f),
      sensitivity(kParams[kSensitivity].defaultValue / 100.0f),
      lookaheadMs(kParams[kLookahead].defaultValue) {}

void DeBreathNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    if (index == kReduction) reduction = percentToUnit(v);
    if (index == kSensitivity) sensitivity = percentToUnit(v);
    if (index == kLookahead) lookaheadMs = v;
}

// At a rate other than the prepared one the node passes audio undelayed, so
// it reports no delay there rather than one it does not apply.
int DeBreathNode::latencySamples(int rate) const {
    // With no reduction, process() returns before the delay, so none is reported. Otherwise 80 ms
    // at 48000 Hz gives 3840 frames.
    if (reduction == 0.0f || rate != int(sampleRate)) return 0;
    return nearest(double(lookaheadMs) / 1000.0 * rate);
}

// The only place that allocates. setUpRate() runs from process() on the mix thread, so it may
// clear the rows but must not resize them.
void DeBreathNode::prepare(int rate) {
    sampleRate = uint32_t(rate);
    maxLook = int(rate * kMaxLookSeconds);
    delayRows.assign(size_t(maxLook) * kDelayChannels, 0.0f);
}

void DeBreathNode::setUpRate(int rate) {
    levelAttack = timeCoefficient(0.003, rate);
    levelRelease = timeCoefficient(0.060, rate);
    refAttack = timeCoefficient(0.005, rate);
    refRelease = timeCoefficient(2.0, rate);
    lowPassCoef = float(1.0 - std::exp(-kTwoPi * 200.0 / rate));
    zcrCoef = timeCoefficient(0.012, rate);
    gainFall = timeCoefficient(0.090, rate);
    gainRise = timeCoefficient(0.008, rate);
    fastGainRise = timeCoefficient(0.002, rate);

    // Averages groups of samples down to roughly 12 kHz to make the lag search cheaper. 48000 Hz
    // gives groups of 4 and lags 25 to 150.
    decimation = std::max(nearest(rate / 12000.0), 1);
    const double decimatedRate = double(rate) / decimation;
    hopLength = int(rate * 0.01);
    // Lags for 80..480 Hz voices.
    minLag = std::max(int(std::floor(decimatedRate / 480.0)), 2);
    maxLag = std::min(int(std::ceil(decimatedRate / 80.0)), 256);
    if (maxLag <= minLag) maxLag = std::min(minLag + 1, 256);

    std::fill(std::begin(ring), std::end(ring), 0.0f);
    ringIndex = 0;
    decimationSum = 0.0f;
    decimationCount = 0;
    hopCounter = 0;
    std::fill(std::begin(nacHistory), std::end(nacHistory), 0.0f);
    nacIndex = 0;
    medianNac = 0.0f;
    std::fill(delayRows.begin(), delayRows.end(), 0.0f);
    writeIndex = 0;
    currentDelay = 0.0;
    coefficientRate = rate;
}

DeBreathNode::BlockSettings DeBreathNode::settingsFor(int rate) const {
    const float s = strictness(sensitivity);
    BlockSettings b;
    b.levelGate = 0.0018f - s * 0.0008f;
    // At sensitivity 0.5 or below this is 0, which no median can be under, so a running voiced
    // hold then blocks qualification completely.
    b.strictNac = s * nacThreshold;
    b.decay = 1.0f - s * 0.5f;
    b.voicedHold = int((0.12f - s * 0.055f) * float(rate));
    // A longer lookahead catches the start of a breath, so it may go deeper.
    const float depthDb = (std::min(lookaheadMs / 80.0f, 1.0f) * 12.0f + 24.0f) * reduction;
    b.floorGain = std::pow(10.0f, -depthDb / 20.0f);
    return b;
}

// The mono mean the detector hears; a bad sample is heard as silence so the
// detector's filters are never left holding a NaN.
float DeBreathNode::detectorSample(const float* frame, int channels) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += frame[c];
    const float mono = sum / float(channels);
    return std::isfinite(mono) ? mono : 0.0f;
}

void DeBreathNode::track(float mono, int rate) {
    const float a = std::fabs(mono);
    level += (a - level) * (a > level ? levelAttack : levelRelease) + kAntiDenormal;
    // Rises within milliseconds but falls over about two seconds, so it remembers the speech level
    // while a quieter breath passes. The floor below stops it from sinking to nothing in long
    // silence.
    reference += (level - reference) * (level > reference ? refAttack : refRelease);
    reference = std::max(reference, kMinReference);

    lowPass1 += (mono - lowPass1) * lowPassCoef + kAntiDenormal;
    lowPass2 += (lowPass1 - lowPass2) * lowPassCoef + kAntiDenormal;
    // Removing two cascaded 200 Hz low-passes takes out rumble and slow offsets that would
    // otherwise hide zero crossings.
    const float high = mono - lowPass2;
    // An impulse as high as the rate makes the smoothed value read in crossings per second: one
    // crossing every 8 samples at 48000 Hz settles around 6000.
    const float impulse = (high > 0.0f) != (previousHigh > 0.0f) ? float(rate) : 0.0f;
    zcrHz += (impulse - zcrHz) * zcrCoef + kAntiDenormal;
    previousHigh = high;

    decimationSum += high;
    if (++decimationCount == decimation) {
        ring[ringIndex] = decimationSum / float(decimation);
        ringIndex = (ringIndex + 1) % kRingSize;
        decimationSum = 0.0f;
        decimationCount = 0;
    }
}

void DeBreathNode::analyse(const BlockSettings& block) {
    double energy = 0.0;
    for (int j = 0; j < kRingSize; ++j) {
        // ringIndex is the next slot to be written and therefore the oldest sample, so the window
        // comes out in time order.
        window[j] = ring[(ringIndex + j) % kRingSize];
        energy += double(window[j]) * window[j];
    }
    float nac = 0.0f;
    if (energy > 1e-9) {
        for (int lag = minLag; lag <= maxLag; ++lag) {
            double r = 0.0, e1 = 0.0, e2 = 0.0;
            for (int i = 0; i < kRingSize - lag; ++i) {
                const double late = window[i + lag], early = window[i];
                r += late * early;
                e1 += late * late;
                e2 += early * early;
            }
            // Dividing by the energy of both stretches makes the result independent of loudness; a
            // perfectly repeating signal reaches 1. Near silence skips the search and counts as 0.
            const double norm = std::sqrt(e1 * e2);
            if (norm > 1e-12) nac = std::max(nac, float(r / norm));
        }
    }
    nacHistory[nacIndex] = nac;
    nacIndex = (nacIndex + 1) % 5;
    float sorted[5];
    std::copy(std::begin(nacHistory), std::end(nacHistory), sorted);
    // The median of the last five results ignores up to two stray ones. nth_element places it at
    // index 2 without a full sort.
    std::nth_element(sorted, sorted + 2, sorted + 5);
    medianNac = sorted[2];

    if (medianNac > 0.6f) {
        // Two voiced analyses in a row are needed to start or renew the hold, which process()
        // counts down once per sample.
        if (++voicedAnalyses >= 2) voicedHoldCounter = block.voicedHold;
    } else {
        voicedAnalyses = 0;
    }

    // A breath must be audible, less than twice the reference, weakly periodic and below the
    // crossing ceiling.
    const bool breathLike = level > block.levelGate && 2.0f * reference > level && medianNac < nacThreshold &&
                            zcrHz < zcrCeiling;
    const bool voicingAllows = voicedHoldCounter < 1 || (medianNac < block.strictNac && zcrHz < 5500.0f);
    if (breathLike && voicingAllows) {
        // Counts breath-like time in samples. At 48000 Hz and sensitivity 0.5 a hop adds 480
        // towards 2880, so six hops are needed; a failed hop takes some back instead of starting
        // over.
        qualify = std::min(qualify + float(hopLength), float(minBreath));
    } else if (qualify > 0.0f) {
        qualify = std::max(qualify - float(hopLength) * block.decay, 0.0f);
    }
    // Must run before previousLevel is replaced, because the onset test compares this hop with the
    // one before.
    decide();
    previousLevel = std::max(level, 1e-6f);
}

void DeBreathNode::decide() {
    if (!breathOn) {
        if (qualify >= float(minBreath)) {
            breathOn = true;
            voicedFrames = 0;
        }
        return;
    }
    voicedFrames = medianNac > 0.62f ? voicedFrames + 1 : 0;
    // A jump of more than 2.5 times within one hop signals speech starting. From 60 ms of
    // lookahead upwards, the sound must also show some periodicity.
    const bool onset = level > previousLevel * 2.5f && level > reference * 0.15f &&
                       (lookaheadMs < 60.0f || medianNac >= 0.42f);
    // The 0.0009 exit level lies below even the lowest entry gate of 0.001, so a level hovering at
    // the gate does not toggle the state.
    if (voicedFrames >= 2 || onset || level < 0.0009f) {
        breathOn = false;
        voicedFrames = 0;
        // Leaves half the count standing, so a breath interrupted briefly is caught again in half
        // the time.
        qualify = float(minBreath) * 0.5f;
        if (onset) fastRelease = true;
    }
}

void DeBreathNode::moveGain(const BlockSettings& block) {
    const float target = breathOn ? block.floorGain : 1.0f;
    // Falls over 90 ms and recovers over 8 ms, or 2 ms after an onset so the first consonant is
    // not dulled. The fast rate ends once the gain passes 0.9.
    const float k = target <= gain ? gainFall : fastRelease ? fastGainRise : gainRise;
    gain += (target - gain) * k;
    if (gain > 0.9f) fastRelease = false;
}

void DeBreathNode::glideDelay() {
    const double wanted = std::min(double(maxLook - 2), double(lookaheadMs) * coefficientRate / 1000.0);
    currentDelay += std::clamp(wanted - currentDelay, double(-kGlidePerSample), double(kGlidePerSample));
}

void DeBreathNode::writeFrame(float* frame, int channels) {
    float y[kDelayChannels] = {};
    const int rows = std::min(channels, kDelayChannels);
    const bool delayed = currentDelay >= 1.0 && !delayRows.empty();
    if (delayed) {
        // The delay is fractional while it glides, so the output is interpolated between two
        // stored samples. A negative position wraps: index 100 with delay 3840 in 6240 slots reads
        // slot 2500.
        double position = writeIndex - currentDelay;
        if (position < 0.0) position += maxLook;
        const int i = int(position);
        const float f = float(position - i);
        const int next = (i + 1) % maxLook;
        for (int c = 0; c < rows; ++c) {
            float* row = delayRows.data() + size_t(c) * size_t(maxLook);
            // The delay keeps bad samples out as silence, like the detector.
            row[writeIndex] = (std::isfinite(frame[c]) ? frame[c] : 0.0f) + kAntiDenormal;
            y[c] = (row[i] + (row[next] - row[i]) * f) * gain;
        }
    }
    if (delayed || currentDelay > 0.0) writeIndex = (writeIndex + 1) % maxLook;
    for (int c = 0; c < channels; ++c) {
        const float x = frame[c];
        const float out = delayed && c < rows ? y[c] : x * gain;
        // A sample that is not finite or exceeds 8 in magnitude is counted and replaced by the
        // current input, or by silence if that is not finite either.
        if (std::isfinite(out) && std::fabs(out) <= kMaxOutput) {
            frame[c] = out;
        } else {
            ++rejectedSamples;
            frame[c] = std::isfinite(x) ? x : 0.0f;
        }
    }
}

void DeBreathNode::process(float* io, int frames, int channels, int rate) {
    if (!io || frames < 1 || channels < 1 || rate < 1) return;
    const float s = strictness(sensitivity);
    // Set before the early return so telemetry still shows current thresholds at zero reduction,
    // and before settingsFor(), which uses nacThreshold.
    nacThreshold = sensitivity * 0.2f + 0.35f;
    zcrCeiling = s * 3500.0f + 7500.0f;
    minBreath = int((0.06f - s * 0.03f) * float(rate));
    if (reduction == 0.0f) {
        gain = 1.0f;
        qualify = 0.0f;
        breathOn = false;
        return;
    }
    if (rate != coefficientRate) {
        // The delay rows are sized for the prepared rate, so at any other new rate the audio
        // passes untouched.
        if (rate != int(sampleRate)) return;
        setUpRate(rate);
    }
    const BlockSettings block = settingsFor(rate);
    for (int n = 0; n < frames; ++n) {
        float* frame = io + size_t(n) * size_t(channels);
        // Detection hears the frame before writeFrame() overwrites it with delayed audio; that
        // head start is the lookahead.
        track(detectorSample(frame, channels), rate);
        if (++hopCounter == hopLength) {
            hopCounter = 0;
            analyse(block);
        }
        if (voicedHoldCounter > 0) --voicedHoldCounter;
        moveGain(block);
        glideDelay();
        writeFrame(frame, channels);
    }
}

bool DeBreathNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.deBreathGainDb = telemetryDb(gain);
    out.deBreathInputDb = telemetryDb(level);
    out.deBreathRefDb = telemetryDb(reference);
    out.deBreathNac = std::clamp(medianNac, 0.0f, 1.0f);
    out.deBreathNacThreshold = nacThreshold;
    out.deBreathZcrHz = std::clamp(zcrHz, 0.0f, 1e6f);
    out.deBreathZcrCeilHz = zcrCeiling;
    out.deBreathState = breathOn ? 1 : 0;
    // Progress towards a breath from 0 to 1; the guard avoids dividing by an unset or tiny length.
    out.deBreathQualify = minBreath > 1 ? std::min(qualify / float(minBreath), 1.0f) : 0.0f;
    out.deBreathLatencyMs = reduction > 0.0f ? lookaheadMs : 0.0f;
    return true;
}
