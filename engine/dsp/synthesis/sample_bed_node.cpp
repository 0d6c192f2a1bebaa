/*
 * Adds a looping recording, or single events at random intervals, on top of the input. process()
 * runs the sound-change fade, takes one sample from loopSample() or eventSample(), then applies
 * the tone blend and level and adds the result to every channel. The two readers share the
 * position and countdown state that restart() and switchSound() reset; restart() must run before
 * the first sample at a new rate, since it derives the coefficients and the fade step.
 */
#include "engine/dsp/synthesis/sample_bed_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/synthesis/sample_bed_sound.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
// Below this the bed is inaudible and the node stops its clock altogether.
constexpr float kSilentLevel = 1e-6f;


int64_t firstEventDelay(int sampleRate) { return int64_t(1.5 * double(sampleRate)); }

// Needs at least two samples. The index stops at n - 2 so that i + 1 stays inside the recording;
// position n - 1 then yields the last sample itself.
float readInterpolated(const SampleBedSound& sound, float position) {
    const int64_t n = sound.length();
    const int64_t i = std::min<int64_t>(int64_t(position), n - 2);
    const float a = float(sound.data()[i]);
    const float b = float(sound.data()[i + 1]);
    return (a + (b - a) * (position - float(i))) / 32768.0f;
}

}  // namespace

SampleBedNode::SampleBedNode(uint32_t id) : DspNode(id) {
    // Builds every recording here, on the thread that makes the node.
    for (int r = 0; r < kBedRecordingCount; ++r) sampleBedSound(BedRecording(r));
}

SampleBedNode::~SampleBedNode() = default;

// Only stores the settings; process() takes up level and tone at its next block and reaches a new
// sound through the fade.
void SampleBedNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kSound: requested = choiceValue(v); break;
        case kLevel: level = percentToUnit(v); break;
        case kTone: tone = percentToUnit(v); break;
        case kEvents: events = percentToUnit(v); break;
        default: break;
    }
}

float SampleBedNode::nextUniform() {
    randomWord ^= randomWord << 13;
    randomWord ^= randomWord >> 17;
    randomWord ^= randomWord << 5;
    return float(randomWord >> 8) * (1.0f / 16777216.0f);
}

void SampleBedNode::restart(int sr) {
    const float rate = float(sr);
    stateRate = sr;
    levelSmoother.coeff = onePoleCoefficient(0.025f, rate);
    toneSmoother.coeff = onePoleCoefficient(0.035f, rate);
    // The level climbs from zero so the restarted bed does not click in, while tone jumps straight
    // to its setting.
    levelSmoother.current = 0.0f;
    toneSmoother.current = toneSmoother.target = std::clamp(tone, 0.0f, 1.0f);
    lowPassFactor = 1.0f - std::exp(-kTwoPi * 1200.0f / rate);
    fade = 1.0f;
    loopPos = eventPos = 0.0f;
    eventOn = false;
    lowPass = 0.0f;
    fadeStep = 1.0f / (0.006f * rate);
    countdown = firstEventDelay(sr);
}

void SampleBedNode::switchSound(int sr) {
    playing = requested;
    loopPos = eventPos = 0.0f;
    fade = 0.0f;
    eventOn = false;
    lowPass = 0.0f;
    countdown = firstEventDelay(sr);
}

float SampleBedNode::loopSample(float step) {
    const SampleBedSound& sound = sampleBedSound(BedRecording(std::clamp(playing, 0, 2)));
    // The last sample shares its place with the first, so the loop lasts length - 1 samples, and
    // subtracting that keeps the fractional position.
    const float wrapAt = float(sound.length() - 1);
    const float b = readInterpolated(sound, loopPos);
    loopPos += step;
    if (loopPos >= wrapAt) loopPos -= wrapAt;
    return b;
}

float SampleBedNode::eventSample(float step, int sr) {
    if (eventOn) {
        const SampleBedSound& sound = sampleBedSound(layerB ? BedRecording::EventB : BedRecording::EventA);
        const float b = readInterpolated(sound, eventPos) * eventGain;
        eventPos += step;
        if (eventPos >= float(sound.length() - 2)) {
            eventOn = false;
            // (12·E + 2) events a minute on average, spread 0.6 to 1.4 times.
            const double e = std::clamp(events, 0.0f, 1.0f);
            // The gap runs from the end of this event: at Events 50% it is 7.5 s times 0.6 to 1.4,
            // so 4.5 to 10.5 s.
            countdown = int64_t(60.0 / (12.0 * e + 2.0) * double(sr) * (0.6 + 0.8 * double(nextUniform())));
        }
        return b;
    }
    // At Events 0 the countdown stands still, though an event already sounding plays to its end.
    if (events > 0.0f && --countdown < 1) {
        eventOn = true;
        eventPos = 0.0f;
        layerB = nextUniform() >= 0.5f;
        eventGain = 0.7f + 0.3f * nextUniform();
    }
    return 0.0f;
}

void SampleBedNode::process(float* x, int frames, int channels, int sampleRate) {
    if (!x || frames < 1 || channels < 1 || sampleRate < 1) return;
    if (sampleRate != stateRate) restart(sampleRate);
    const float levelTarget = level * level;
    levelSmoother.target = levelTarget;
    // Returns only once the smoothed level has died away, so turning the level down still fades.
    // Positions, countdown and any pending sound change then wait until the level rises.
    if (levelTarget <= 0.0f && levelSmoother.current <= kSilentLevel) {
        levelSmoother.current = levelSmoother.target = 0.0f;
        return;
    }
    const float step = float(SampleBedSound::kSampleRate) / float(sampleRate);
    toneSmoother.target = std::clamp(tone, 0.0f, 1.0f);

    for (int n = 0; n < frames; ++n) {
        // The old sound fades out over 6 ms, 288 samples at 48 kHz, and is swapped at zero gain,
        // where resetting the position is inaudible. Going back to the old sound before then just
        // raises the fade again.
        if (requested != playing) {
            fade -= fadeStep;
            if (fade <= 0.0f) switchSound(sampleRate);
        } else if (fade < 1.0f) {
            fade = std::min(fade + fadeStep, 1.0f);
        }
        const float b = playing == kEventSound ? eventSample(step, sampleRate) : loopSample(step);
        const float t = toneSmoother.next();
        lowPass += (b - lowPass) * lowPassFactor;
        const float amplitude = fade * levelSmoother.next();
        // Tone 0 leaves only the part below roughly 1200 Hz; tone 1 gives the recording
        // unfiltered.
        const float o = ((b - lowPass) * t + lowPass) * amplitude;
        float* frame = x + size_t(n) * size_t(channels);
        for (int c = 0; c < channels; ++c) frame[c] += o;
    }
    // A long silent event gap leaves the low-pass decaying into denormals.
    lowPass += 1e-20f;
    // A value far below 1e-20 is lost in the addition and comes back as exactly 0, so the two
    // steps must not be merged.
    lowPass -= 1e-20f;
}
