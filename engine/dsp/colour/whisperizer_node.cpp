/*
 * Resynthesises a signal from noise: band-pass filters measure the level of each input band, and
 * those levels scale the same bands cut from a noise source. setParameter() only stores values;
 * process() picks them up at the start of a block and calls configure() first when the rate or
 * band choice has changed. Both channels share one noise signal but keep their own envelopes and
 * filter histories. Samples are replaced in place, and channels past the second are left as they
 * came.
 */
#include "engine/dsp/colour/whisperizer_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/xorshift32.h"

namespace {
constexpr int kBandCounts[5] = {8, 12, 16, 24, 32};
constexpr float kTwoPi = 6.2831855f;

// Band-pass with unity gain at its centre; alphaDivisor is twice the Q, so a larger value gives a
// narrower band. The centre must stay below half the sample rate, which is why callers cap it at
// 0.45 of the rate.
void designBand(BiquadCoeffs& c, float hz, float alphaDivisor, float sampleRate) {
    const float w = kTwoPi * hz / sampleRate;
    const float alpha = std::sin(w) / alphaDivisor, a0 = 1.0f + alpha;
    c.b0 = alpha / a0;
    c.b1 = 0.0f;
    c.b2 = -alpha / a0;
    c.a1 = -2.0f * std::cos(w) / a0;
    c.a2 = (1.0f - alpha) / a0;
}

// Linear up to 0.7, then bends so the magnitude approaches 1.0: an input of 1.0 comes out near
// 0.93. The slope is 1 on both sides of the joint, so there is no corner.
float softLimit(float w) {
    const float magnitude = std::fabs(w);
    if (magnitude <= 0.7f) return w;
    return std::copysign(0.7f + 0.3f * std::tanh((magnitude - 0.7f) / 0.3f), w);
}

void snap(OnePoleSmoother& s, float timeMs, float sampleRate, float value) {
    setSmootherTime(s, timeMs, sampleRate);
    s.current = s.target = std::clamp(value, 0.0f, 1.0f);
}
}  // namespace

WhisperizerNode::WhisperizerNode(uint32_t id) : DspNode(id) {}

void WhisperizerNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kMix: mix = percentToUnit(v); break;
        case kBreath: breath = percentToUnit(v); break;
        case kBands: bandIndex = choiceValue(v); break;
        case kAttack: attackMs = v; break;
        case kRelease: releaseMs = v; break;
        case kSibilance: sibilance = percentToUnit(v); break;
        default: break;
    }
}

void WhisperizerNode::configure(int k, int sr) {
    configuredIndex = k;
    bandCount = kBandCounts[k];
    const float rate = float(sr), top = 0.45f * rate;
    // The ratio spaces the centres evenly in pitch from 150 Hz to 7500 Hz. Eight bands give about
    // 1.75 and a Q near 2.6; sixteen give about 1.30 and a Q near 5.7, so closer bands are also
    // narrower.
    const float r = std::pow(50.0f, 1.0f / float(bandCount - 1));
    const float q = r > 1.0001f ? 1.5f * std::sqrt(r) / (r - 1.0f) : 6.0f;
    for (int i = 0; i < bandCount; ++i) {
        const float f = std::clamp(150.0f * std::pow(r, float(i)), 20.0f, top);
        designBand(bands[i].coeffs, f, 2.0f * q, rate);
        bands[i].weight = std::pow(f / 150.0f, 0.25f);
    }
    const float highPassHz = std::min(top, 4500.0f);
    const float w = kTwoPi * highPassHz / rate;
    const float cw = std::cos(w), a0 = 1.0f + std::sin(w) / std::sqrt(2.0f);
    sibilanceHighPass.b0 = sibilanceHighPass.b2 = (1.0f + cw) / 2.0f / a0;
    sibilanceHighPass.b1 = -(1.0f + cw) / a0;
    sibilanceHighPass.a1 = -2.0f * cw / a0;
    sibilanceHighPass.a2 = (1.0f - std::sin(w) / std::sqrt(2.0f)) / a0;
    designBand(breathBandPass, std::min(top, 1600.0f), 2.4f, rate);
    // Narrower bands each pass less noise, so the sum is raised with the root of the count: 8
    // bands give about 1.27, 32 give about 2.55.
    noiseGain = 0.45f * std::sqrt(float(bandCount));
    for (Band& b : bands) {
        // Histories built with the old coefficients do not fit the new ones, so every slot is
        // cleared, even those past bandCount.
        b.analysis[0] = b.analysis[1] = b.noise = BiquadState{};
        b.envelope[0] = b.envelope[1] = 0.0f;
    }
    sibilanceStates[0] = sibilanceStates[1] = breathState = BiquadState{};
    snap(mixSmoother, 15.0f, rate, mix);
    snap(breathSmoother, 20.0f, rate, breath);
    snap(sibilanceSmoother, 20.0f, rate, sibilance);
    configuredRate = sr;
}

void WhisperizerNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    const int k = std::clamp(bandIndex, 0, 4);
    if (sr != configuredRate || k != configuredIndex) configure(k, sr);
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    breathSmoother.target = std::clamp(breath, 0.0f, 1.0f);
    sibilanceSmoother.target = std::clamp(sibilance, 0.0f, 1.0f);
    const float rate = float(sr);
    // Fraction of the remaining distance covered per sample; 3 ms at 48000 Hz gives about 0.007.
    // The 0.1 ms floor keeps the division away from zero.
    const float rise = 1.0f - std::exp(-1.0f / (std::max(attackMs, 0.1f) * 0.001f * rate));
    const float fall = 1.0f - std::exp(-1.0f / (std::max(releaseMs, 0.1f) * 0.001f * rate));
    const bool stereo = channels >= 2;
    const int n = bandCount;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float xL = frame[0], xR = stereo ? frame[1] : 0.0f;
        const float v = xorshiftNoise(noiseState);
        const float m = mixSmoother.next(), s = sibilanceSmoother.next(), b = breathSmoother.next();
        const float p = runBiquad(breathBandPass, breathState, v);
        // White noise at Breath 0, 2.4 times the 1600 Hz band at Breath 100.
        const float e = v + (2.4f * p - v) * b;
        float sumL = 0.0f, sumR = 0.0f;
        for (int j = 0; j < n; ++j) {
            Band& band = bands[j];
            const float y = runBiquad(band.coeffs, band.noise, e) * band.weight;
            const float uL = std::fabs(runBiquad(band.coeffs, band.analysis[0], xL));
            // The tiny constant keeps a decaying envelope out of the denormal range, where
            // arithmetic can become slow.
            band.envelope[0] += (uL - band.envelope[0]) * (uL > band.envelope[0] ? rise : fall) + 1e-20f;
            sumL += y * band.envelope[0];
            if (stereo) {
                const float uR = std::fabs(runBiquad(band.coeffs, band.analysis[1], xR));
                band.envelope[1] += (uR - band.envelope[1]) * (uR > band.envelope[1] ? rise : fall) + 1e-20f;
                sumR += y * band.envelope[1];
            }
        }
        const float wetL = softLimit(noiseGain * sumL + s * runBiquad(sibilanceHighPass, sibilanceStates[0], xL));
        frame[0] = xL + (wetL - xL) * m;
        if (stereo) {
            const float wetR = softLimit(noiseGain * sumR + s * runBiquad(sibilanceHighPass, sibilanceStates[1], xR));
            frame[1] = xR + (wetR - xR) * m;
        }
    }
}
