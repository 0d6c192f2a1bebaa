#include "engine/dsp/colour/breath_air_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/colour/noise_shaping.h"
#include "engine/dsp/primitives/xorshift32.h"

using namespace colour;

BreathAirNode::BreathAirNode(uint32_t id)
    : DspNode(id),
      generatorA(nonZeroSeed(nodeSeed(id) ^ 0x9E3779B9u, 0x1234567u)),
      generatorB(nonZeroSeed(nodeSeed(id) ^ 0x5C85D78Cu, 0x2545F491u)) {}

void BreathAirNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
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
    const float r = std::pow(31.818182f, 1.0f / 11.0f);
    const float q = 1.4f * std::sqrt(r) / (r - 1.0f);
    for (int i = 0; i < kBands; ++i) {
        const float f = std::clamp(220.0f * std::pow(r, float(i)), 20.0f, top);
        designPeakBandPass(bands[i].coeffs, f, q, rate);
        bands[i].weight = std::sqrt(f / 220.0f);
    }
    designButterworthHighPass(airHighPass, std::min(top, 900.0f + 3600.0f * air), rate);
    outputCoeff = 1.0f - std::exp(-56548.668f / rate);  // 9000 Hz
    setSmootherTime(amount, 15.0f, rate);
    setSmootherTime(width, 20.0f, rate);
    designedAttack = -1.0f;
}

void BreathAirNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate || air != designedAir) design(sr);
    const float rate = float(sr);
    if (attackMs != designedAttack || releaseMs != designedRelease) {
        designedAttack = attackMs, designedRelease = releaseMs;
        detectorRise = timeCoefficient(std::max(attackMs, 0.1f) * 0.001f, rate);
        detectorFall = timeCoefficient(std::max(releaseMs, 0.1f) * 0.001f, rate);
        bandRise = timeCoefficient(0.004f, rate);
        bandFall = timeCoefficient(0.030f, rate);
    }
    const float T = std::pow(10.0f, thresholdDb / 20.0f);
    const float bodyMix = body;
    const bool stereo = channels >= 2;
    for (int i = 0; i < frames; ++i) {
        const float a = amount.next(), wd = width.next();
        if (a == 0.0f) continue;
        float* frame = buf + size_t(i) * size_t(channels);
        const float x0 = frame[0], x1 = stereo ? frame[1] : 0.0f;
        const float key = stereo ? (x0 + x1) * 0.5f : x0;
        const float e = followEnvelope(detector, std::fabs(key), detectorRise, detectorFall);
        const float k = e / (e + T + 1e-20f);
        const float nA = xorshiftNoise(generatorA), nB = xorshiftNoise(generatorB);
        float sumA = 0.0f, sumB = 0.0f;
        for (Band& band : bands) {
            const float env = followEnvelope(band.envelope, std::fabs(runBiquad(band.coeffs, band.analysis, key)),
                                             bandRise, bandFall);
            sumA += runBiquad(band.coeffs, band.noiseA, nA) * band.weight * env;
            sumB += runBiquad(band.coeffs, band.noiseB, nB) * band.weight * env;
        }
        sumA *= 0.6f, sumB *= 0.6f;
        const float hA = runBiquad(airHighPass, airA, sumA), hB = runBiquad(airHighPass, airB, sumB);
        const float A = hA + (sumA - hA) * bodyMix, B = hB + (sumB - hB) * bodyMix;
        const float mid = (A + B) * 0.5f;
        const float left = mid + (A - mid) * wd, right = mid + (B - mid) * wd;
        outputState[0] += (left - outputState[0]) * outputCoeff + 1e-20f;
        outputState[1] += (right - outputState[1]) * outputCoeff + 1e-20f;
        // A smoothstep of the key, at most 0.32.
        const float g = (3.0f - 2.0f * k) * k * k * 0.32f;
        keyGain = g;
        const float out[2] = {x0 + g * outputState[0] * a, x1 + g * outputState[1] * a};
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            if (!std::isfinite(out[c]) || std::fabs(out[c]) > 8.0f) ++rejectedSamples;
            else frame[c] = out[c];
        }
    }
}

bool BreathAirNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.breathAirInputDb = std::clamp(20.0f * std::log10(std::max(detector, 1e-9f)), -200.0f, 60.0f);
    out.breathAirKeyGain = keyGain > 0.0f ? std::min(keyGain, 0.32f) : 0.0f;
    return true;
}
