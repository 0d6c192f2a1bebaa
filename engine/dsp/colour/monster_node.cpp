/*
 * Adds a sub-octave to up to two channels, distorts the sum and pulses its level, in place.
 * process designs the filters and time constants when the rate changes, then advances one growl
 * phase per frame that both channels share, so they pulse together. Each channel tracks its own
 * envelope and zero crossings, which build the sub. Sub, Grit and Growl are read once per block,
 * while Mix glides.
 */
#include "engine/dsp/colour/monster_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/colour/sub_octave_lowpass.h"
#include "engine/dsp/primitives/xorshift32.h"

MonsterNode::MonsterNode(uint32_t id) : DspNode(id), random(nonZeroSeed(nodeSeed(id) ^ 0x6D2B79F5u, 0x1234567u)) {}

void MonsterNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kSub: sub = percentToUnit(v); break;
        case kGrit: grit = percentToUnit(v); break;
        case kGrowl: growl = percentToUnit(v); break;
        case kRate: rate = v; break;
        case kMix:
            // Current is zeroed too, so the dry signal returns at once rather than after a glide.
            if (v == 0.0f) mixSmoother.current = mixSmoother.target = 0.0f;
            else mixSmoother.target = percentToUnit(v);
            break;
        default: break;
    }
}

void MonsterNode::design(int sr) {
    designedRate = sr;
    const float r = float(sr);
    designSubOctaveLowPass(lowPassA, std::min(0.45f * r, 450.0f), 1.4142135f, r);
    designSubOctaveLowPass(lowPassB, std::min(0.45f * r, 320.0f), 1.4142135f, r);
    attack = 1.0f - std::exp(-1.0f / (0.003f * r));
    release = 1.0f - std::exp(-1.0f / (0.06f * r));
    // Only the starting speed: process draws a new increment at the end of each cycle, which is
    // how a later Rate change gets in without a redesign.
    increment = double(rate) / sr;
    smoothing = 1.0f - std::exp(-47123.89f / r);  // a one-pole low-pass at 7500 Hz
    mixSmoother.coeff = 1.0f - std::exp(-1.0f / (0.015f * r));
}

void MonsterNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate) design(sr);
    const float drive = 1.0f + 5.0f * grit;
    const float makeUp = 1.0f / (1.0f + 1.2f * grit);
    const double nominal = double(rate) / sr;
    const float depth = growl, amount = sub;
    const int n = std::min(channels, 2);
    auto lowPass = [](const BiquadCoeffs& c, BiquadState& s, float x) { return runBiquad(c, s, x); };
    for (int i = 0; i < frames; ++i) {
        const float m = mixSmoother.next();
        phase += increment;
        if (phase >= 1.0) {
            phase -= 1.0;
            // Each growl cycle runs at a random 70 % to 130 % of Rate; a Rate
            // change shows from the next cycle.
            const float u = float(xorshift32(random) & 0xFFFFu) / 65535.0f;
            // At a Rate of 45 Hz the next cycle runs somewhere between 31.5 and 58.5 Hz.
            increment = nominal * (0.7 + 0.6 * u);
        }
        const float lfo = 0.5f * std::cos(6.2831855f * float(phase));
        // Swings between 0.9 * (1 - depth) at phase 0 and 0.9 at half a cycle. With Growl at 45 %
        // that is 0.495 to 0.9; at 0 % it rests at 0.9.
        const float modulation = ((0.5f - lfo) * depth + (1.0f - depth)) * 0.9f;
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < n; ++c) {
            Channel& lane = lanes[c];
            const float x = frame[c];
            const float magnitude = std::fabs(x);
            // Rises in about 3 ms and falls in about 60 ms; the tiny addend keeps a fading
            // envelope out of the denormal range.
            lane.envelope += (magnitude - lane.envelope) * (magnitude > lane.envelope ? attack : release) + 1e-20f;
            const float l = lowPass(lowPassA, lane.detector, x);
            // Toggles on upward zero crossings only, so one full square takes two input cycles:
            // 100 Hz in gives 50 Hz. The low-pass before it keeps higher harmonics from adding
            // crossings.
            if (l >= 0.0f && lane.previous < 0.0f) lane.flipFlop ^= 1;
            lane.previous = l;
            const float square = lane.flipFlop ? 1.0f : -1.0f;
            const float b = lowPass(lowPassB, lane.square, square);
            // The envelope scales the square, which otherwise has constant amplitude, so the sub
            // fades with the input. Past a quarter turn the sine folds back instead of flattening,
            // which adds harmonics as Grit raises the drive from 1 to 6.
            const float s = std::sin((amount * (lane.envelope * b * 1.6f) + x) * drive);
            lane.smoothed += (makeUp * s - lane.smoothed) * smoothing;
            const float wet = lane.smoothed * modulation;
            const float out = x + (wet - x) * m;
            if (!std::isfinite(out) || std::fabs(out) > 8.0f) {
                frame[c] = x;
                ++rejectedSamples;
            } else {
                frame[c] = out;
            }
        }
    }
}
