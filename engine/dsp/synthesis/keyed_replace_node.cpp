#include "engine/dsp/synthesis/keyed_replace_node.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
// Sign changes per sample, smoothed, above which the input counts as noise
// (a sibilant or breath) rather than a voiced sound worth replacing.
constexpr float kTonalCrossingRate = 0.28f;


// Level and Mix at exactly 0 cut at once: a user who mutes expects silence
// now, not a 15 ms tail.
void setTargetOrCut(OnePoleSmoother& smoother, float value) {
    smoother.target = value;
    if (value == 0.0f) smoother.current = 0.0f;
}

}  // namespace

KeyedReplaceNode::KeyedReplaceNode(uint32_t id) : DspNode(id) {}

KeyedReplaceNode::~KeyedReplaceNode() = default;

void KeyedReplaceNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kThreshold: thresholdDb = v; break;
        case kPitch:
            pitchHz = v;
            pitch.target = v;
            break;
        case kTightness: tightness = percentToUnit(v); break;
        case kSpill: spill.target = percentToUnit(v); break;
        case kLevel: setTargetOrCut(level, percentToUnit(v)); break;
        case kMix: setTargetOrCut(mix, percentToUnit(v)); break;
        default: break;
    }
}

void KeyedReplaceNode::makeDetector(float sr) {
    followerA.attack = onePoleCoefficient(0.001f, sr);
    followerA.release = onePoleCoefficient((90.0f - 80.0f * tightness) * 0.001f, sr);
    rampFactor = onePoleCoefficient(0.003f, sr);
    followerB.attack = onePoleCoefficient(0.0005f, sr);
    followerB.release = onePoleCoefficient(0.004f, sr);
    holdLength = int32_t(0.025f * sr);
    crossingSmoothing = onePoleCoefficient(0.01f, sr);
    detectorTightness = tightness;
}

// Opens only after the voice has been loud and tonal for the whole hold
// without a break; closes on the slower follower so a word's short dips
// do not let the voice flicker back through.
bool KeyedReplaceNode::decide(float theta) {
    if (!open) {
        if (followerB.value > theta && crossingRate < kTonalCrossingRate) {
            if (++qualifying >= holdLength) open = true;
        } else {
            qualifying = 0;
        }
    } else if (followerA.value < 0.5f * theta) {
        open = false;
        qualifying = 0;
    }
    return open;
}

void KeyedReplaceNode::process(float* x, int frames, int channels, int sampleRate) {
    if (!x || frames < 1 || channels < 1 || sampleRate < 1) return;
    const int used = std::min(channels, 2);
    const float sr = float(sampleRate);
    if (sampleRate != smootherRate) {
        smootherRate = sampleRate;
        for (OnePoleSmoother* s : {&spill, &level, &mix}) setSmootherTime(*s, 15.0f, sr);
        setSmootherTime(pitch, 25.0f, sr);
        detectorTightness = -1.0f;
    }
    if (tightness != detectorTightness) makeDetector(sr);
    const float theta = std::pow(10.0f, thresholdDb / 20.0f);

    for (int n = 0; n < frames; ++n) {
        float* frame = x + size_t(n) * size_t(channels);
        const float s = spill.next();
        const float l = level.next();
        const float m = mix.next();
        float peak = 0.0f;
        for (int c = 0; c < used; ++c)
            if (std::isfinite(frame[c])) peak = std::max(peak, std::fabs(frame[c]));
        followerA.follow(peak);
        followerB.follow(peak);

        const bool positive = frame[0] > 0.0f;
        const float crossed = positive != (previousSample > 0.0f) ? 1.0f : 0.0f;
        crossingRate += (crossed - crossingRate) * crossingSmoothing + 1e-20f;
        previousSample = frame[0];

        const float target = decide(theta) ? 1.0f : 0.0f;
        gain += (target - gain) * rampFactor + 1e-20f;

        const float p = pitch.next();
        phase += p * kTwoPi / sr;
        if (phase > kTwoPi) phase -= kTwoPi;
        const float toneSample = std::sin(phase) * l * gain;
        const float voiceFactor = (1.0f - gain) * (1.0f - s) + s;
        for (int c = 0; c < used; ++c) frame[c] += (frame[c] * voiceFactor + toneSample - frame[c]) * m;
    }
}
