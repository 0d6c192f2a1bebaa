/*
 * Builds low octaves from the pitch of the input and adds them to the first two channels. In
 * process() a low-passed copy of each sample drives a two-threshold trigger that flips the signs
 * of two square waves, while an envelope of the raw sample sets their height. Their sum passes the
 * tone filter and an optional tanh stage. design() must have run for the current rate and tone
 * before the loop, which process() checks on entry.
 */
#include "engine/dsp/colour/sub_harmonic_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/colour/sub_octave_lowpass.h"

SubHarmonicNode::SubHarmonicNode(uint32_t id) : DspNode(id) {}

void SubHarmonicNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kLevel: level = percentToUnit(v); break;
        case kOctave2: octave2 = percentToUnit(v); break;
        case kTone: tone = v; break;
        case kGrowl: growl = percentToUnit(v); break;
        default: break;
    }
}

void SubHarmonicNode::design(int sr) {
    // Only coefficients change here; filter states, envelope and square signs carry on, so a tone
    // change does not restart the sound.
    designedRate = sr, designedTone = tone;
    const float r = float(sr);
    // The divisor 1.414 is twice a Q of 0.707, which makes both low-passes Butterworth.
    designSubOctaveLowPass(detector, 250.0f, 1.414f, r);
    designSubOctaveLowPass(toneFilter, std::clamp(tone, 40.0f, 400.0f), 1.414f, r);
    attack = 1.0f - std::exp(-1.0f / (0.005f * r));
    release = 1.0f - std::exp(-1.0f / (0.08f * r));
}

void SubHarmonicNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate || tone != designedTone) design(sr);
    const float g = growl, o = octave2, lv = level;
    // At full growl the drive is 7 and the make-up 1/3, so the shaped sub stays within a third of
    // full scale.
    const float makeUp = 1.0f / (2.0f * g + 1.0f);
    const float growlGain = 6.0f * g + 1.0f;
    const int n = std::min(channels, 2);
    const BiquadCoeffs& d = detector;
    const BiquadCoeffs& t = toneFilter;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < n; ++c) {
            Channel& lane = lanes[c];
            const float x = frame[c];
            const float l = d.b0 * x + lane.detector.s1;
            lane.detector.s1 = d.b1 * x - d.a1 * l + lane.detector.s2;
            lane.detector.s2 = d.b2 * x - d.a2 * l;
            const float magnitude = std::fabs(x);
            lane.envelope += (magnitude - lane.envelope) * (magnitude > lane.envelope ? attack : release);
            // A Schmitt trigger at 4 % of the envelope, so noise around a
            // steady tone does not retrigger the squares.
            const float threshold = 0.04f * lane.envelope + 1e-6f;
            // A dip below the negative threshold must come before the next flip, so a 100 Hz tone
            // flips the first square 100 times a second, giving 50 Hz.
            if (lane.armed && l < -threshold) {
                lane.armed = 0;
            } else if (!lane.armed && l > threshold) {
                lane.first = -lane.first;
                lane.armed = 1;
                // The second square flips on every other flip of the first: 25 Hz for the same
                // tone.
                if (++lane.toggles == 2) {
                    lane.toggles = 0;
                    lane.second = -lane.second;
                }
            }
            const float sub = lane.envelope * lane.second * o + lane.envelope * lane.first;
            float y = t.b0 * sub + lane.tone.s1;
            lane.tone.s1 = t.b1 * sub - t.a1 * y + lane.tone.s2;
            lane.tone.s2 = t.b2 * sub - t.a2 * y;
            y += 1e-20f;
            if (g > 0.0f) y = std::tanh(y * growlGain) * makeUp;
            const float out = x + lv * y;
            // NaN compares false with 8, so the limit alone would let it through.
            if (!std::isfinite(out) || std::fabs(out) > 8.0f) {
                frame[c] = x;
                ++rejectedSamples;
            } else {
                frame[c] = out;
            }
        }
    }
}
