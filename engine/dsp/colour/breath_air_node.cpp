/*
 * Adds noise that follows the voice's spectrum to the buffer in place. process() redesigns the
 * filters when the rate or Air has changed, copies the band states into BandLanes, runs the block
 * there and copies them back, so leaving between the two copies would lose the block's filter
 * history. For each sample the key drives the level detector and the band envelopes, the envelopes
 * weight two noises, and the high-pass, width, output low-pass and key gain follow. setParameter
 * only stores values and smoother targets, which process() picks up later.
 */
#include "engine/dsp/colour/breath_air_node.h"
// The twelve bands run side by side, lane by lane; vectorise them whatever
// the build type's level.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>

#include "engine/dsp/colour/noise_shaping.h"
#include "engine/dsp/primitives/xorshift32.h"

using namespace colour;

namespace {

// The bands' filters and envelopes, one array per field, so that each step
// runs over all bands at once. Every lane does what runBiquad and
// followEnvelope do to one band, in the same order.
struct BandLanes {
    static constexpr int kCount = BreathAirNode::kBands;
    float b0[kCount], b1[kCount], b2[kCount], a1[kCount], a2[kCount], weight[kCount];
    float analysis1[kCount], analysis2[kCount], noiseA1[kCount], noiseA2[kCount], noiseB1[kCount], noiseB2[kCount];
    float envelope[kCount];

    // The envelopes after one sample of the key.
    void analyse(float key, float rise, float fall) {
        for (int l = 0; l < kCount; ++l) {
            const float y = b0[l] * key + analysis1[l];
            // The tiny constant keeps a state that fades in silence out of the subnormal range,
            // where arithmetic can become very slow.
            analysis1[l] = b1[l] * key - a1[l] * y + analysis2[l] + 1e-20f;
            analysis2[l] = b2[l] * key - a2[l] * y + 1e-20f;
            const float magnitude = std::fabs(y);
            // The old envelope picks the coefficient: from 0.2, a magnitude of 1.0 with rise 0.5
            // gives 0.6.
            envelope[l] = envelope[l] + (magnitude - envelope[l]) * (magnitude > envelope[l] ? rise : fall) + 1e-20f;
        }
    }

    // Each band's share of both noises, weighted by its envelope.
    void shapeNoise(float nA, float nB, float* partA, float* partB) {
        // Both noises pass the same filters but keep separate states; shared states would mix them
        // and spoil the stereo spread.
        for (int l = 0; l < kCount; ++l) {
            const float yA = b0[l] * nA + noiseA1[l];
            noiseA1[l] = b1[l] * nA - a1[l] * yA + noiseA2[l] + 1e-20f;
            noiseA2[l] = b2[l] * nA - a2[l] * yA + 1e-20f;
            const float yB = b0[l] * nB + noiseB1[l];
            noiseB1[l] = b1[l] * nB - a1[l] * yB + noiseB2[l] + 1e-20f;
            noiseB2[l] = b2[l] * nB - a2[l] * yB + 1e-20f;
            partA[l] = yA * weight[l] * envelope[l];
            partB[l] = yB * weight[l] * envelope[l];
        }
    }
};

}  // namespace

// Different constants start the two generators apart, and the node id makes the seeds repeatable.
// An xorshift generator at state 0 would stay there, hence nonZeroSeed.
BreathAirNode::BreathAirNode(uint32_t id)
    : DspNode(id),
      generatorA(nonZeroSeed(nodeSeed(id) ^ 0x9E3779B9u, 0x1234567u)),
      generatorB(nonZeroSeed(nodeSeed(id) ^ 0x5C85D78Cu, 0x2545F491u)) {}

void BreathAirNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        // Other values move only the target and so fade in, while 0 also sets the current value
        // and cuts the effect without a fade.
        case kAmount:
            // Exactly 0 is a hard off that also freezes every state.
            if (v == 0.0f) amount.current = amount.target = 0.0f;
            else amount.target = percentToUnit(v);
            break;
        case kAir: air = percentToUnit(v); break;
        case kBody: body = percentToUnit(v); break;
        case kThreshold: thresholdDb = v; break;
        case kAttack: attackMs = v; break;
        case kRelease: releaseMs = v; break;
        case kWidth: width.target = percentToUnit(v); break;
        default: break;
    }
}

void BreathAirNode::design(int sr) {
    designedRate = sr, designedAir = air;
    const float rate = float(sr), top = 0.45f * rate;
    // Eleven equal ratios of about 1.37 take the twelve centres from 220 to 7000 Hz.
    const float r = std::pow(31.818182f, 1.0f / 11.0f);
    // sqrt(r) / (r - 1) is the Q of a band as wide as the spacing; the factor 1.4 makes each band
    // narrower than that, about 4.4 in all.
    const float q = 1.4f * std::sqrt(r) / (r - 1.0f);
    for (int i = 0; i < kBands; ++i) {
        // At a low rate the upper centres gather at the limit: at 8000 Hz it is 3600 Hz, and the
        // last three bands share it.
        const float f = std::clamp(220.0f * std::pow(r, float(i)), 20.0f, top);
        designPeakBandPass(bands[i].coeffs, f, q, rate);
        // Higher bands weigh more: 1 at 220 Hz, about 5.6 at 7000 Hz.
        bands[i].weight = std::sqrt(f / 220.0f);
    }
    designButterworthHighPass(airHighPass, std::min(top, 900.0f + 3600.0f * air), rate);
    outputCoeff = 1.0f - std::exp(-56548.668f / rate);  // 9000 Hz
    setSmootherTime(amount, 15.0f, rate);
    setSmootherTime(width, 20.0f, rate);
    // No Attack value can equal -1, so process() recomputes the envelope coefficients, which also
    // depend on the rate.
    designedAttack = -1.0f;
}

void BreathAirNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate || air != designedAir) design(sr);
    const float rate = float(sr);
    if (attackMs != designedAttack || releaseMs != designedRelease) {
        designedAttack = attackMs, designedRelease = releaseMs;
        detectorRise = onePoleCoefficient(std::max(attackMs, 0.1f) * 0.001f, rate);
        detectorFall = onePoleCoefficient(std::max(releaseMs, 0.1f) * 0.001f, rate);
        // The band envelopes have fixed times, 4 ms up and 30 ms down; Attack and Release shape
        // only the detector.
        bandRise = onePoleCoefficient(0.004f, rate);
        bandFall = onePoleCoefficient(0.030f, rate);
    }
    const float T = std::pow(10.0f, thresholdDb / 20.0f);
    const float bodyMix = body;
    const bool stereo = channels >= 2;
    BandLanes lanes;
    for (int l = 0; l < kBands; ++l) {
        const Band& band = bands[l];
        lanes.b0[l] = band.coeffs.b0, lanes.b1[l] = band.coeffs.b1, lanes.b2[l] = band.coeffs.b2;
        lanes.a1[l] = band.coeffs.a1, lanes.a2[l] = band.coeffs.a2, lanes.weight[l] = band.weight;
        lanes.analysis1[l] = band.analysis.s1, lanes.analysis2[l] = band.analysis.s2;
        lanes.noiseA1[l] = band.noiseA.s1, lanes.noiseA2[l] = band.noiseA.s2;
        lanes.noiseB1[l] = band.noiseB.s1, lanes.noiseB2[l] = band.noiseB.s2;
        lanes.envelope[l] = band.envelope;
    }
    for (int i = 0; i < frames; ++i) {
        // Both smoothers step before the skip, so Width keeps moving towards its target while the
        // amount is 0.
        const float a = amount.next(), wd = width.next();
        if (a == 0.0f) continue;
        float* frame = buf + size_t(i) * size_t(channels);
        const float x0 = frame[0], x1 = stereo ? frame[1] : 0.0f;
        const float key = stereo ? (x0 + x1) * 0.5f : x0;
        const float e = followEnvelope(detector, std::fabs(key), detectorRise, detectorFall);
        // Rises smoothly with the level and stays below 1: k is 0.5 where e equals the threshold,
        // which makes the gain g below 0.16.
        const float k = e / (e + T + 1e-20f);
        const float nA = xorshiftNoise(generatorA), nB = xorshiftNoise(generatorB);
        lanes.analyse(key, bandRise, bandFall);
        float partA[kBands], partB[kBands];
        lanes.shapeNoise(nA, nB, partA, partB);
        float sumA = 0.0f, sumB = 0.0f;
        for (int l = 0; l < kBands; ++l) {
            sumA += partA[l];
            sumB += partB[l];
        }
        sumA *= 0.6f, sumB *= 0.6f;
        const float hA = runBiquad(airHighPass, airA, sumA), hB = runBiquad(airHighPass, airB, sumB);
        // Body gives back what the high-pass removed: 0 leaves only the air, 1 the full shaped
        // noise.
        const float A = hA + (sumA - hA) * bodyMix, B = hB + (sumB - hB) * bodyMix;
        const float mid = (A + B) * 0.5f;
        // Width scales each side's distance from the middle: 0 is mono, 1 leaves A and B as they
        // are, and 2 turns A = 1, B = 0 into 1.5 and -0.5.
        const float left = mid + (A - mid) * wd, right = mid + (B - mid) * wd;
        outputState[0] += (left - outputState[0]) * outputCoeff + 1e-20f;
        outputState[1] += (right - outputState[1]) * outputCoeff + 1e-20f;
        // A smoothstep of the key, at most 0.32.
        const float g = (3.0f - 2.0f * k) * k * k * 0.32f;
        keyGain = g;
        const float out[2] = {x0 + g * outputState[0] * a, x1 + g * outputState[1] * a};
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            // A sum that is not finite or exceeds 8 is counted and the dry input stays in the
            // buffer. Channels after the second are never written.
            if (!std::isfinite(out[c]) || std::fabs(out[c]) > 8.0f) ++rejectedSamples;
            else frame[c] = out[c];
        }
    }
    for (int l = 0; l < kBands; ++l) {
        Band& band = bands[l];
        band.analysis.s1 = lanes.analysis1[l], band.analysis.s2 = lanes.analysis2[l];
        band.noiseA.s1 = lanes.noiseA1[l], band.noiseA.s2 = lanes.noiseA2[l];
        band.noiseB.s1 = lanes.noiseB1[l], band.noiseB.s2 = lanes.noiseB2[l];
        band.envelope = lanes.envelope[l];
    }
}

bool BreathAirNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    // The floor of 1e-9 keeps the logarithm finite, so silence reads -180 dB.
    out.breathAirInputDb = std::clamp(20.0f * std::log10(std::max(detector, 1e-9f)), -200.0f, 60.0f);
    // The comparison also turns a NaN gain into 0.
    out.breathAirKeyGain = keyGain > 0.0f ? std::min(keyGain, 0.32f) : 0.0f;
    return true;
}
