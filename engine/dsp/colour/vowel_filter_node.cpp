/*
 * Shapes the first two channels into vowels with three parallel band-passes per channel, placed by
 * a position from 0 to 4 along a table of five shapes. process() steps the glides, the envelope
 * and the sweep phase once per frame, and at control rate has updateControls() turn them into
 * drive, formant coefficients and gains. Each sample then goes through the drive, the band-passes,
 * a loudness match and a soft limit before the dry/wet mix. Both channels share the controls but
 * keep their own filter states. design() has to run first for a new sample rate.
 */
#include "engine/dsp/colour/vowel_filter_node.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

#include <algorithm>
#include <cmath>

namespace {
struct Formant {
    float hz, gain, bandwidth;
};
// Five vowel shapes, three formants each.
constexpr Formant kShapes[5][3] = {
    {{600, 1.0f, 60}, {1040, 0.45f, 70}, {2250, 0.35f, 110}},
    {{400, 1.0f, 40}, {1620, 0.25f, 80}, {2400, 0.35f, 100}},
    {{250, 1.0f, 60}, {1750, 0.03f, 90}, {2600, 0.16f, 100}},
    {{400, 1.0f, 40}, {750, 0.28f, 80}, {2400, 0.08f, 100}},
    {{350, 1.0f, 40}, {600, 0.1f, 80}, {2400, 0.035f, 100}},
};
constexpr float kTwoPi = 6.2831855f;


// Constant 0 dB peak band-pass, b1 always 0.
void designFormant(BiquadCoeffs& c, float hz, float q, float sampleRate) {
    const float w = kTwoPi * hz / sampleRate;
    const float alpha = std::sin(w) / (2.0f * q), a0 = 1.0f + alpha;
    c.b0 = alpha / a0;
    c.b1 = 0.0f;
    c.b2 = -alpha / a0;
    c.a1 = -2.0f * std::cos(w) / a0;
    c.a2 = (1.0f - alpha) / a0;
}

// Transposed direct form II without the denormal offset: the drive stage adds 1e-20 to the input.
float runFormant(const BiquadCoeffs& c, BiquadState& s, float x) {
    const float y = c.b0 * x + s.s1;
    // s1 takes the old s2, so it is updated first; the b1 * x term is left out because
    // designFormant() sets b1 to 0.
    s.s1 = s.s2 - c.a1 * y;
    s.s2 = c.b2 * x - c.a2 * y;
    return y;
}
}  // namespace

VowelFilterNode::VowelFilterNode(uint32_t id) : DspNode(id) {}

void VowelFilterNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kVowel: vowel = percentToUnit(v); break;
        case kMode: mode = int(v + 0.5f); break;
        case kRate: rate = v; break;
        case kDepth: depth = percentToUnit(v); break;
        case kResonance: resonance.target = percentToUnit(v); break;
        case kDrive: drive.target = percentToUnit(v); break;
        case kSize: size.target = v; break;
        case kMix:
            // Zero mix skips the glide, so the dry signal is back at once instead of fading in.
            if (v == 0.0f) mixSmoother.current = mixSmoother.target = 0.0f;
            else mixSmoother.target = percentToUnit(v);
            break;
        default: break;
    }
}

void VowelFilterNode::design(int sr) {
    designedRate = sr;
    const float r = float(sr);
    setSmootherTime(mixSmoother, 15.0f, r);
    setSmootherTime(position, 25.0f, r);
    setSmootherTime(size, 20.0f, r);
    setSmootherTime(resonance, 20.0f, r);
    setSmootherTime(drive, 20.0f, r);
    attack = onePoleCoefficient(0.005f, r);
    release = onePoleCoefficient(0.06f, r);
    powerCoeff = onePoleCoefficient(0.3f, r);
    for (auto& channel : states)
        for (BiquadState& s : channel) s = BiquadState{};
    envelope = 0.0f;
    phase = 0.0;
    inputPower = outputPower = 0.0f;
    autoGain = 1.0f;
    // About 750 updates a second, 64 samples apart at 48 kHz, but never closer than 16 samples.
    controlInterval = std::max(sr / 750, 16);
    // Zero makes the very next frame call updateControls(), so the formants are designed for this
    // rate before a sample runs through them.
    countdown = 0;
}

void VowelFilterNode::updateControls(float sr) {
    const float shift = std::exp2(size.current / 12.0f);
    // Scales the bandwidths, from 1.6 at no resonance down to 0.4 at full.
    const float k = 1.6f - 1.2f * resonance.current;
    const float d = drive.current;
    driveGain = 1.0f + 9.0f * d;
    // The make-up maps an input of 1 back to 1; zero doubles as the mark that tells process() to
    // skip the drive.
    driveMakeUp = d > 0.001f ? 1.0f / std::tanh(1.0f + 9.0f * d) : 0.0f;

    const float base = 4.0f * vowel;
    float target = base;
    // The envelope pulls the position from 4 towards the chosen vowel. With vowel 0, full depth
    // and an envelope of 0.1, the pull is 1 - exp(-1.2) = 0.70, so the target is about 1.2;
    // silence returns it to 4.
    if (mode == 1) target = 4.0f + depth * (1.0f - std::exp(-12.0f * envelope)) * (base - 4.0f);
    else if (mode == 2) target = base + 2.0f * depth * std::sin(kTwoPi * float(phase));
    position.target = std::clamp(target, 0.0f, 4.0f);
    // This is the position's step for the current frame; process() steps it itself on the other
    // frames, so the glide keeps its speed.
    const float p = position.next();

    // Capped at 3 so that i + 1 stays inside the table; position 4 becomes i = 3 with t = 1, which
    // is the last shape.
    const int i = std::min(int(p), 3);
    const float t = p - float(i);
    float gainSquares = 0.0f;
    for (int f = 0; f < kFormants; ++f) {
        const Formant& a = kShapes[i][f];
        const Formant& b = kShapes[i + 1][f];
        // Frequencies glide by ratio, not by difference: halfway from 600 to 400 Hz is 490 Hz, not
        // 500. The upper clamp keeps the centre below half the sample rate.
        const float hz = std::clamp(a.hz * std::pow(b.hz / a.hz, t) * shift, 40.0f, 0.45f * sr);
        formantGain[f] = a.gain + (b.gain - a.gain) * t;
        const float bandwidth = std::max(10.0f, (a.bandwidth + (b.bandwidth - a.bandwidth) * t) * k);
        designFormant(formants[f], hz, std::max(hz / bandwidth, 0.5f), sr);
        gainSquares += formantGain[f] * formantGain[f];
    }
    // Evens out the level between shapes and resonances: narrower bands pass less of a broad
    // signal, so a smaller k raises the gain.
    normaliser = 7.0f / (std::sqrt(gainSquares + 1e-9f) * std::sqrt(std::max(k, 0.2f)));
    // Both powers are measured ahead of this gain, so it does not feed back on itself; in silence
    // the small constants bring the ratio to 1.
    autoGain = std::clamp(std::sqrt((inputPower + 1e-9f) / (outputPower + 1e-9f)), 0.35f, 2.8f);
}

void VowelFilterNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate) design(sr);
    const int n = std::min(channels, 2);
    const double phaseStep = double(rate) / sr;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        size.next();
        resonance.next();
        drive.next();
        // The louder channel drives the one envelope, so both channels move through the vowels
        // together.
        const float level = channels >= 2 ? std::max(std::fabs(frame[0]), std::fabs(frame[1])) : std::fabs(frame[0]);
        // A non-finite sample would stick in the envelope and send the
        // formant position, and the shape it indexes, out of range.
        if (std::isfinite(level)) envelope += (level - envelope) * (level > envelope ? attack : release);
        phase += phaseStep;
        if (phase >= 1.0) phase -= 1.0;
        // The formant designs are costly: they follow the glides at control rate.
        if (--countdown < 1) {
            countdown = controlInterval;
            updateControls(float(sr));
        } else {
            position.next();
        }
        const float m = mixSmoother.next();
        for (int c = 0; c < n; ++c) {
            const float x = frame[c];
            float u = driveMakeUp > 0.0f ? std::tanh(x * driveGain) * driveMakeUp : x;
            u += 1e-20f;
            float s = 0.0f;
            for (int f = 0; f < kFormants; ++f) s += formantGain[f] * runFormant(formants[f], states[c][f], u);
            s *= normaliser;
            // A non-finite sample would stick in the averages and silence the
            // node for good through the loudness match: it is left out.
            if (c == 0 && std::isfinite(x * x + s * s)) {
                inputPower += (x * x - inputPower) * powerCoeff;
                outputPower += (s * s - outputPower) * powerCoeff;
            }
            // Close to unity gain for small signals, and bounded at plus or minus 2.
            const float wet = 2.0f * std::tanh(0.5f * autoGain * s);
            const float out = x + (wet - x) * m;
            if (!std::isfinite(out)) {
                // Clearing this channel's states keeps a bad value from circulating in its
                // filters; the other channel plays on undisturbed.
                for (BiquadState& st : states[c]) st = BiquadState{};
                ++rejectedSamples;
                frame[c] = std::isfinite(x) ? x : 0.0f;
            } else {
                frame[c] = out;
            }
        }
    }
}

bool VowelFilterNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    // Written as a greater-than test so that a NaN position also reads 0.
    out.vowelFilterPosition = position.current > 0.0f ? std::min(position.current, 4.0f) : 0.0f;
    return true;
}
