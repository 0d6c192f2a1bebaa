/*
 * Tracks the input's peak level and, while it counts as active, fades the voice down and plays
 * recorded grains over it. For each sample process() updates the envelope and the gate, calls
 * startGrain() when a grain is due, then mixes in what grainSample() returns. startGrain() sets
 * the pointer, length, rate and fade that grainSample() reads and advances, so it has to come
 * first within a sample.
 */
#include "engine/dsp/synthesis/grain_speak_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/synthesis/grain_bank.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

namespace {

constexpr int32_t kNeverStarted = 1 << 30;
constexpr float kPi = 3.14159265358979323846f;
constexpr float kFadeInSeconds = 0.005f;


// Every node id gets its own grain sequence, and the same id the same one.
uint32_t seedFor(uint32_t nodeId) {
    const uint32_t s = (nodeId * 2654435761u) ^ 2654435769u;
    // The xorshift steps in nextUniform() cannot leave zero, so a zero seed would return the same
    // number forever.
    return s != 0 ? s : 19088743u;
}

void setTargetOrCut(OnePoleSmoother& smoother, float value) {
    smoother.target = value;
    if (value == 0.0f) smoother.current = 0.0f;
}

}  // namespace

GrainSpeakNode::GrainSpeakNode(uint32_t id) : DspNode(id), randomWord(seedFor(id)) {
    // Builds both banks here, on the thread that makes the node.
    grainBank(0);
    grainBank(1);
}

GrainSpeakNode::~GrainSpeakNode() = default;

void GrainSpeakNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kThreshold: thresholdDb = v; break;
        // A grain already playing keeps its pointer into the old bank; the change is heard from
        // the next startGrain().
        case kBank: bank = choiceValue(v); break;
        case kDensity: density = percentToUnit(v); break;
        case kVary: vary = percentToUnit(v); break;
        case kLevel: setTargetOrCut(level, percentToUnit(v)); break;
        case kMix: setTargetOrCut(mix, percentToUnit(v)); break;
        default: break;
    }
}

float GrainSpeakNode::nextUniform() {
    randomWord ^= randomWord << 13;
    randomWord ^= randomWord >> 17;
    randomWord ^= randomWord << 5;
    return float(randomWord & 16777215u) / 16777215.0f;
}

void GrainSpeakNode::startGrain(int sampleRate) {
    const float theta = std::pow(10.0f, thresholdDb / 20.0f);
    const float loudness = std::min(envelope / (8.0f * theta + 1e-20f), 1.0f);
    const float u1 = nextUniform();
    // At Vary 0 the random part spans 0.15 either way: loudness 0 picks around 0.10 to 0.40,
    // grains 2 to 8, and loudness 1 around 0.60 to 0.90, grains 12 to 18. nextUniform() can return
    // exactly 1, and the 0.999 limit keeps the index at 19 or below.
    const float pick = std::clamp((u1 - 0.5f) * (0.7f * vary + 0.3f) + 0.5f * loudness + 0.25f, 0.0f, 0.999f);
    grainIndex = int(20.0f * pick);
    const GrainBank& source = grainBank(bank == 1 ? 1 : 0);
    grain = source.grain(grainIndex);
    grainLength = source.length(grainIndex);
    readPosition = 0.0f;
    sinceStart = 0;
    const float u2 = nextUniform();
    const float baseRate = float(GrainBank::kSampleRate) / float(sampleRate);
    playbackRate = ((u2 - 0.5f) * 0.36f * vary + 1.0f + 0.1f * loudness) * baseRate;
    fadeIn = int32_t(kFadeInSeconds * float(sampleRate));
    ++startCount;
}

float GrainSpeakNode::grainSample(int sampleRate) {
    // Stops one sample short of the end because the interpolation also reads grain[i + 1].
    if (grainLength <= 0 || readPosition >= float(grainLength - 1)) return 0.0f;
    const int i = int(readPosition);
    const float a = float(grain[i]) / 32768.0f;
    const float b = float(grain[i + 1]) / 32768.0f;
    float y = a + (b - a) * (readPosition - float(i));
    // Grains start on zero but may be cut in at any point of the previous one:
    // the short raised-cosine fade keeps either from clicking.
    if (fadeIn > 0) {
        const float progress = std::max(0.0f, 1.0f - float(fadeIn) / (kFadeInSeconds * float(sampleRate)));
        y *= (1.0f - std::cos(kPi * progress)) * 0.5f;
        --fadeIn;
    }
    readPosition += playbackRate;
    return y;
}

void GrainSpeakNode::process(float* x, int frames, int channels, int sampleRate) {
    if (!x || frames < 1 || channels < 1 || sampleRate < 1) return;
    const int used = std::min(channels, 2);
    const float sr = float(sampleRate);
    if (sampleRate != factorRate) {
        factorRate = sampleRate;
        attack = onePoleCoefficient(0.001f, sr);
        release = onePoleCoefficient(0.07f, sr);
        weightFactor = onePoleCoefficient(0.004f, sr);
        level.coeff = mix.coeff = onePoleCoefficient(0.015f, sr);
    }
    const float theta = std::pow(10.0f, thresholdDb / 20.0f);
    // From 0.4 s at Density 0 down to 0.06 s at 100%, measured from start to start; a longer grain
    // still plays out first.
    const int32_t spacing = int32_t((0.4f - 0.34f * density) * sr);

    for (int n = 0; n < frames; ++n) {
        float* frame = x + size_t(n) * size_t(channels);
        const float l = level.next();
        const float m = mix.next();
        float peak = 0.0f;
        // An infinite sample would stay in the recursive envelope for good.
        for (int c = 0; c < used; ++c)
            if (std::isfinite(frame[c])) peak = std::max(peak, std::fabs(frame[c]));
        envelope += (peak - envelope) * (peak > envelope ? attack : release) + 1e-20f;

        bool onset = false;
        // Closing at half the opening level stops the gate chattering: at -38 dB it opens above
        // about 0.0126 and closes below 0.0063.
        if (active && envelope < 0.5f * theta) {
            active = false;
        } else if (!active && envelope > theta) {
            active = true;
            onset = true;
        }
        // Capped so that a long silence cannot overflow the counter.
        if (sinceStart < kNeverStarted) ++sinceStart;
        const bool done = grainLength < 1 || readPosition >= float(grainLength - 2);
        // An onset cuts off a grain that is still sounding, so the new one lands on the syllable.
        if (active && (onset || (done && sinceStart >= spacing))) startGrain(sampleRate);

        // Runs even when the gate is closed, so the last grain finishes over the returning voice.
        const float q = grainSample(sampleRate) * l;
        voiceWeight += ((active ? 1.0f : 0.0f) - voiceWeight) * weightFactor + 1e-20f;
        for (int c = 0; c < used; ++c) frame[c] += ((1.0f - voiceWeight) * frame[c] + q - frame[c]) * m;
    }
}
