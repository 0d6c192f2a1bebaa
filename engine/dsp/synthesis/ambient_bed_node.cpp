/*
 * Synthesises a continuous background sound, such as filtered noise, hum, drone or crackle, and
 * adds it to an interleaved buffer. Setters only store values; process() picks them up at the next
 * block, smooths them and runs everything frame by frame. For each frame the slow modulation is
 * computed first, then one generator per channel, the optional cuts, the width matrix, the soft
 * clip and the level. Filter coefficients are shared by both channels, while filter memories,
 * noise states and phases belong to each generator.
 */
#include "engine/dsp/synthesis/ambient_bed_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
constexpr int kToneRedesignFrames = 32;  // the tone filter follows its wander this often
// A high cut at or above this, or a low cut at or below the next value, counts as off and its
// filter is skipped.
constexpr float kHighCutOffHz = 19990.0f;
constexpr float kLowCutOffHz = 20.5f;
constexpr float kSilentLevel = 1e-6f;
// Added to recirculating states so that they settle on a tiny normal number instead of decaying
// into slow denormals.
constexpr float kDenormalGuard = 1e-20f;
constexpr float kButterworthQ = 0.70710677f;
constexpr float kHumHz = 60.0f;
constexpr float kHumDetune = 1.004f;
constexpr float kDroneDetune = 1.0035f;
constexpr float kHumPartials[4] = {0.5f, 0.7f, 0.25f, 0.4f};


float unitParam(float v) { return std::clamp(v, 0.0f, 1.0f); }

float white(uint32_t& state) {
    state = xorshift32(state);
    return signedUnit(state);
}

// Wraps by a single subtraction, which is enough while step stays below 1, that is, while the
// oscillator runs below the sample rate.
float advance(float& phase, float step) {
    phase += step;
    if (phase >= 1.0f) phase -= 1.0f;
    return phase;
}
}  // namespace

float ambientSoftClip(float x) {
    const float a = std::fabs(x);
    if (a <= 0.7f) return x;
    return std::copysign(0.7f + 0.3f * std::tanh((a - 0.7f) / 0.3f), x);
}

// The two seeds differ so the channels are not copies of each other, and neither is 0, a state
// xorshift can never leave.
AmbientNode::AmbientNode(uint32_t id) : DspNode(id) {
    generators[0].noise = 0x01234567u;
    generators[1].noise = 0x89abcdefu;
}

void AmbientNode::setParameter(int index, float value) {
    float v = 0.0f;
    // A rejected index or value leaves every parameter as it was.
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kTypeParam: requestedType = choiceValue(v); break;
        case kLevel: levelParam = percentToUnit(v); break;
        case kTone: toneParam = percentToUnit(v); break;
        case kMotion: motionParam = percentToUnit(v); break;
        case kRate: rateHz = v; break;
        case kWidth: widthParam = percentToUnit(v); break;
        case kCharacter: characterParam = percentToUnit(v); break;
        case kHighCut: highCutHz = v; break;
        case kLowCut: lowCutHz = v; break;
        default: break;
    }
}

// The noise states and the wander keep running, so a new bed is not a replay.
void AmbientNode::resetGenerators() {
    for (int c = 0; c < 2; ++c) {
        Generator& g = generators[c];
        std::fill(std::begin(g.pink), std::end(g.pink), 0.0f);
        g.brown = g.crackle = 0.0f;
        g.tone = g.resonance = BiquadState{};
        // Spread starting phases keep the partials from all starting at zero together and set the
        // channels apart. For c = 1, k = 5 the sum 1.084 wraps to 0.084.
        for (int k = 0; k < kOscillators; ++k) g.phase[k] = fractionOf((c == 0 ? 0.0f : 0.37f) + float(k) / 7.0f);
    }
}

// Restarts everything that depends on the sample rate. Smoothers jump to the current parameters,
// except for level, and a requested type is adopted at once without a crossfade.
void AmbientNode::resetState(int rate) {
    resetRate = rate;
    designBandPassBiquad(resonance, std::min(0.45f * float(rate), 52.0f), 2.5f, float(rate));
    level.coeff = onePoleCoefficient(0.025f, rate);
    tone.coeff = width.coeff = onePoleCoefficient(0.035f, rate);
    motion.coeff = character.coeff = onePoleCoefficient(0.045f, rate);
    wanderCoeff = onePoleCoefficient(0.5f, rate);
    // A full fade lasts 6 ms, or 288 frames at 48 kHz.
    fadeStep = 1.0f / (0.006f * float(rate));
    resetGenerators();
    for (Generator& g : generators) g.highCut = g.lowCut = BiquadState{};
    lfo1 = 0.0f;
    lfo2 = 0.5f;
    wander = 0.0f;
    // No real cutoff is negative, so the next active cut is designed anew for this rate.
    highCutDesigned = lowCutDesigned = -1.0f;
    tone.current = tone.target = unitParam(toneParam);
    motion.current = motion.target = unitParam(motionParam);
    width.current = width.target = unitParam(widthParam);
    character.current = character.target = unitParam(characterParam);
    level.current = level.target = 0.0f;  // the bed fades in
    activeType = requestedType;
    fade = 1.0f;
}

void AmbientNode::updateToneFilter(int bedType, float t, float ch, float m, int rate) {
    const float top = 0.45f * float(rate), sr = float(rate);
    // At very low rates top can fall below lowest; raising the upper bound keeps the clamp's
    // limits in order.
    auto at = [&](float hz, float lowest) { return std::clamp(hz, lowest, std::max(top, lowest)); };
    switch (bedType) {
        case 0: designLowPassBiquad(toneFilter, at((1.0f + 0.3f * m) * (70.0f + 200.0f * t), 20.0f), 0.7071f, sr); break;
        case 1: designLowPassBiquad(toneFilter, at(900.0f + 6000.0f * t, 20.0f), 0.7071f, sr); break;
        case 2:
            designBandPassBiquad(toneFilter, at((350.0f + 1150.0f * t) * (1.0f + 0.6f * m), 60.0f), 1.5f + 4.0f * ch, sr);
            break;
        case 4: designLowPassBiquad(toneFilter, at((1.0f + 0.4f * m) * (500.0f + 3000.0f * t), 60.0f), 0.8f, sr); break;
        case 5: designHighPassBiquad(toneFilter, at(2000.0f + 4500.0f * t, 200.0f), kButterworthQ, sr); break;
        case 6: designBandPassBiquad(toneFilter, at(700.0f + 3000.0f * t, 100.0f), 0.8f, sr); break;
        case 7: designHighPassBiquad(toneFilter, at(5000.0f + 5000.0f * t, 1000.0f), kButterworthQ, sr); break;
        default: break;  // the hum's partials are never filtered
    }
}

// Produces one sample for channel c and advances that channel's state, so it must run exactly once
// per channel and frame. The closing factors set each type's loudness and let m swell it.
float AmbientNode::generate(int c, int bedType, float ch, float m, float invRate) {
    Generator& g = generators[c];
    switch (bedType) {
        case 0: {
            const float w = white(g.noise);
            // A leaky integrator turns white noise into a low rumble; the resonance below is fed
            // the same white sample.
            g.brown = 0.99f * g.brown + 0.05f * w + kDenormalGuard;
            const float y = runBiquad(toneFilter, g.tone, 3.0f * g.brown);
            const float r = runBiquad(resonance, g.resonance, w);
            return ((0.55f * ch + 0.25f) * r + y) * (1.0f + 0.35f * m) * 0.21f;
        }
        case 1: {
            const float w = white(g.noise);
            // Three one-pole filters with different decay times, summed with some direct noise,
            // approximate a pink spectrum.
            g.pink[0] = 0.99765f * g.pink[0] + 0.099046f * w + kDenormalGuard;
            g.pink[1] = 0.963f * g.pink[1] + 0.2965164f * w + kDenormalGuard;
            g.pink[2] = 0.57f * g.pink[2] + 1.0526913f * w + kDenormalGuard;
            const float p = (g.pink[0] + g.pink[1] + g.pink[2] + 0.1848f * w) * 0.3f;
            return runBiquad(toneFilter, g.tone, p) * (1.0f + 0.25f * m) * 0.24f;
        }
        case 2: return runBiquad(toneFilter, g.tone, white(g.noise)) * (1.0f + 0.55f * m) * 1.43f;
        case 3: {
            // The second channel runs slightly sharp, 60.24 Hz against 60 Hz, so the two drift
            // slowly against each other.
            const float d = c == 1 ? kHumDetune : 1.0f;
            float sum = 0.0f;
            for (int k = 1; k <= 5; ++k) {
                // The fundamental keeps full strength; character raises only the partials above
                // it, from 0.4 to 1.0 of their table value. The table therefore starts at k = 2.
                const float amplitude = k == 1 ? 1.0f : (0.6f * ch + 0.4f) * kHumPartials[k - 2];
                sum += amplitude * std::sin(kTwoPi * advance(g.phase[k - 1], float(k) * kHumHz * d * invRate));
            }
            return sum * (1.0f + 0.1f * m) * 0.13f;
        }
        case 4: {
            // Motion sets how far the oscillators are spread. At m = 0, e is 0.006 and the first
            // two run at 54.67 and 55.33 Hz, beating about 0.66 times a second.
            const float e = (0.8f * m + 1.0f) * 0.006f;
            const float detune = c == 1 ? kDroneDetune : 1.0f;
            const float hz[5] = {(1.0f - e) * 55.0f, (1.0f + e) * 55.0f, (1.0f + 0.7f * e) * 82.5f,
                                 (1.0f - 0.5f * e) * 110.0f, (1.0f + 1.4f * e) * 55.0f};
            float sum = 0.0f;
            for (int k = 0; k < 5; ++k) sum += std::sin(kTwoPi * advance(g.phase[k], hz[k] * detune * invRate));
            return runBiquad(toneFilter, g.tone, 0.45f * sum) * 0.15f;
        }
        case 5: return runBiquad(toneFilter, g.tone, white(g.noise)) * (1.0f + 0.4f * m) * 0.21f;
        case 6: {
            g.crackle *= 0.9f;
            const float w = white(g.noise);
            // Character lowers the threshold from 0.992 to 0.982, making clicks more frequent.
            const float th = 0.992f - 0.01f * ch;
            // The excess is scaled by the room above the threshold, so click size does not depend
            // on character: with th = 0.992, w = 0.996 gives 1. A new click replaces the decaying
            // one.
            if (w > th) g.crackle = 2.0f * (w - th) / (1.0f - th);
            return runBiquad(toneFilter, g.tone, 0.04f * w + g.crackle) * (1.0f + 0.3f * m) * 0.5f;
        }
        default: return runBiquad(toneFilter, g.tone, white(g.noise)) * (1.0f + 0.2f * m) * 0.23f;
    }
}

// Runs once per block and redesigns a cut only when its parameter has changed. The unclamped
// parameter is remembered, so a value outside the clamp range does not cause a redesign every
// block.
void AmbientNode::designCuts(int rate) {
    highCutOn = highCutHz < kHighCutOffHz;
    if (highCutOn && highCutHz != highCutDesigned) {
        designLowPassBiquad(highCut, std::clamp(highCutHz, 200.0f, 0.45f * float(rate)), 0.7071f, float(rate));
        highCutDesigned = highCutHz;
    }
    lowCutOn = lowCutHz > kLowCutOffHz;
    if (lowCutOn && lowCutHz != lowCutDesigned) {
        designHighPassBiquad(lowCut, std::clamp(lowCutHz, 20.0f, 600.0f), kButterworthQ, float(rate));
        lowCutDesigned = lowCutHz;
    }
}

void AmbientNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    if (rate != resetRate) resetState(rate);  // the node has no rate-sized buffers
    // Squaring gives finer control at the quiet end: a level of 0.5 becomes a gain of 0.25.
    level.target = levelParam * levelParam;
    if (level.target == 0.0f && level.current <= kSilentLevel) {
        // Faded out: the block passes untouched and the bed stands still.
        level.current = level.target = 0.0f;
        return;
    }
    tone.target = unitParam(toneParam);
    motion.target = unitParam(motionParam);
    width.target = unitParam(widthParam);
    character.target = unitParam(characterParam);
    const float r = std::clamp(rateHz, 0.02f, 2.0f);
    // The second LFO runs at 0.37 of the first's rate, so their sum takes long to repeat.
    const float step1 = r / float(rate), step2 = 0.37f * r / float(rate), invRate = 1.0f / float(rate);
    designCuts(rate);
    const bool stereo = channels >= 2;

    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        advance(lfo1, step1);
        advance(lfo2, step2);
        wander += (white(wanderState) - wander) * wanderCoeff + kDenormalGuard;
        const float ch = character.next(), mo = motion.next(), t = tone.next();
        // The weights 0.6, 0.25 and 0.15 add up to 1, so m stays within plus or minus the motion
        // amount.
        const float m = (std::sin(kTwoPi * lfo1) * 0.6f + std::sin(kTwoPi * lfo2) * 0.25f +
                         std::clamp(3.0f * wander, -1.0f, 1.0f) * 0.15f) *
                        mo;
        // A new type fades the old bed out, starts the generators afresh and fades in.
        if (requestedType != activeType) {
            fade -= fadeStep;
            if (fade <= 0.0f) {
                fade = 0.0f;
                activeType = requestedType;
                resetGenerators();
            }
        } else if (fade < 1.0f) {
            fade = std::min(fade + fadeStep, 1.0f);
        }
        // Frame 0 always qualifies, so every processed block starts with a filter designed for its
        // own rate and type.
        if (i % kToneRedesignFrames == 0) updateToneFilter(activeType, t, ch, m, rate);
        float gL = generate(0, activeType, ch, m, invRate) * fade;
        float gR = stereo ? generate(1, activeType, ch, m, invRate) * fade : 0.0f;
        if (lowCutOn) {
            gL = runBiquad(lowCut, generators[0].lowCut, gL);
            if (stereo) gR = runBiquad(lowCut, generators[1].lowCut, gR);
        }
        if (highCutOn) {
            gL = runBiquad(highCut, generators[0].highCut, gL);
            if (stereo) gR = runBiquad(highCut, generators[1].highCut, gR);
        }
        const float w = width.next();
        // Keeps the power steady as width changes, given independent channels of equal power: at w
        // = 1 each side is scaled by 0.707. At w = 0 both sides carry gL alone.
        const float norm = stereo ? 1.0f / std::sqrt(w * w + 1.0f) : 1.0f;
        const float g = level.next();
        // The clip comes before the level, so turning the bed down does not change its tone.
        // Channels past the second are left untouched.
        frame[0] += ambientSoftClip((gL + w * gR) * norm) * g;
        if (stereo) frame[1] += ambientSoftClip((gL - w * gR) * norm) * g;
    }
}
