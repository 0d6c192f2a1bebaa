/*
 * Adds noise to up to two channels in place, its loudness steered by envelopes of the input.
 * process redesigns filters and time constants when their settings or the rate change, asks
 * noiseOf for one sample per channel, spreads the pair by Width and adds it to the dry signal.
 * noiseOf advances the channel's followers, filters and generators, and leaves behind the fast,
 * hold and presence values that snapshotTelemetry reports.
 */
#include "engine/dsp/colour/env_keyed_noise_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/colour/noise_shaping.h"
#include "engine/dsp/primitives/xorshift32.h"

using namespace colour;

EnvKeyedNoiseNode::EnvKeyedNoiseNode(uint32_t id) : DspNode(id) {
    const uint32_t s = nodeSeed(id);
    // The two lanes take different constants so that left and right noise differ; without that
    // Width would have nothing to widen. A xorshift generator started at zero stays at zero, hence
    // the fallback seeds.
    lanes[0].generator1 = nonZeroSeed(s ^ 0x9E3779B9u, 0x1234567u);
    lanes[1].generator1 = nonZeroSeed(s ^ 0x1BDCB3D2u, 0x1234567u);
    for (Channel& lane : lanes) lane.generator2 = nonZeroSeed(lane.generator1 ^ 0xC2B2AE35u, 0x2545F491u);
}

void EnvKeyedNoiseNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kLevel:
            // Exactly 0 is a hard off: not a sample of noise from the next one on.
            if (v == 0.0f) level.current = level.target = 0.0f;
            else level.target = percentToUnit(v);
            break;
        case kMode: mode.target = percentToUnit(v); break;
        case kTone: tone = v; break;
        case kThreshold: thresholdDb = v; break;
        case kAttack: attackMs = v; break;
        case kRelease: releaseMs = v; break;
        case kCharacter:
            // Setting current as well as the target makes noiseOf skip the six-band branch from
            // the next sample instead of after a glide.
            if (v == 0.0f) character.current = character.target = 0.0f;
            else character.target = percentToUnit(v);
            break;
        case kWidth:
            // Landing on exactly 1 at once lets process skip the width step.
            if (v == 100.0f) width.current = width.target = 1.0f;
            else width.target = percentToUnit(v);
            break;
        default: break;
    }
}

void EnvKeyedNoiseNode::design(int sr) {
    designedRate = sr, designedTone = tone;
    const float rate = float(sr), top = 0.45f * rate;
    designBandPassBiquad(toneBandPass, std::max(std::min(tone, top), 100.0f), 1.0f, rate);
    slowRise = onePoleCoefficient(0.030f, rate);
    slowFall = onePoleCoefficient(0.200f, rate);
    holdDecay = onePoleCoefficient(1.5f, rate);
    setSmootherTime(level, 15.0f, rate);
    setSmootherTime(mode, 15.0f, rate);
    character.coeff = width.coeff = onePoleCoefficient(0.015f, rate);
    // The fifth root of 17.33 is about 1.769, so six bands spaced by it run from 300 Hz through
    // 531, 939, 1661 and 2939 to 5200 Hz. At low rates the upper ones are pulled down to top.
    const float r = std::pow(17.333334f, 0.2f);
    const float q = 0.9f * std::sqrt(r) / (r - 1.0f);
    for (int j = 0; j < kBands; ++j) {
        const float f = std::clamp(300.0f * std::pow(r, float(j)), 20.0f, top);
        designPeakBandPass(analysisBands[j], f, q, rate);
        // The lower Q makes the noise bands wider than the analysis bands at the same centres.
        designPeakBandPass(noiseBands[j], f, 0.55f * q, rate);
        bandWeight[j] = std::pow(f / 300.0f, 0.12f);
    }
    normaliser = 1.3f;
    transientFastCoeff = onePoleCoefficient(0.0012f, rate);
    transientSlowCoeff = onePoleCoefficient(0.022f, rate);
    randomCoeff = onePoleCoefficient(0.040f, rate);
    bandRise = onePoleCoefficient(0.006f, rate);
    bandFall = onePoleCoefficient(0.028f, rate);
    // The attack and release coefficients depend on the rate too. A value no attack can have makes
    // process work them out again right after this call, so design must run before that test.
    designedAttack = -1.0f;
}

float EnvKeyedNoiseNode::noiseOf(int c, float x, float T, float md, float ch, float lv) {
    Channel& lane = lanes[c];
    const float magnitude = std::fabs(x);
    const float ef = followEnvelope(lane.fast, magnitude, fastRise, fastFall);
    const float es = followEnvelope(lane.slow, magnitude, slowRise, slowFall);
    // A soft gate: 0.5 when the fast envelope equals the threshold, 0.8 at four times it.
    const float k = ef / (ef + T + 1e-20f);
    // Full while the voice is above the threshold, then fading over 1.5 s.
    if (es > T) lane.hold = 1.0f;
    else lane.hold -= lane.hold * holdDecay;
    const float following = k * k * ef;
    // Grows as the fast envelope sinks below the threshold and wherever the two envelopes part, as
    // at onsets and endings. Hold starts at zero, so no gap noise is heard until the slow envelope
    // has first passed the threshold.
    const float gaps = (1.0f - k + 1.2f * std::fabs(ef - es)) * lane.hold;
    const float p = following + (gaps - following) * md;
    lane.presence = std::clamp(p, 0.0f, 1.5f);

    const float w = xorshiftNoise(lane.generator1);
    const float t = runBiquad(toneBandPass, lane.tone, w);
    float noise = t;
    if (ch > 0.0f) {
        lane.transientFast += (magnitude - lane.transientFast) * transientFastCoeff + 1e-20f;
        lane.transientSlow += (magnitude - lane.transientSlow) * transientSlowCoeff + 1e-20f;
        // Near 1 for a steady sound and higher on an attack. The gain on the next lines is then 1,
        // rises to 1.7 at the clamp and falls to 0.3 when the ratio nears zero, before the slow
        // random wobble.
        const float rho = lane.transientFast / (lane.transientSlow + 0.0001f);
        lane.random += (xorshiftNoise(lane.generator2) - lane.random) * randomCoeff;
        const float u = (0.7f * std::clamp(rho, 0.0f, 2.0f) + 0.3f) * w * (1.0f + 0.15f * lane.random);
        float shaped = 0.0f, envelopes = 0.0f;
        for (int j = 0; j < kBands; ++j) {
            const float y = runBiquad(noiseBands[j], lane.noise[j], u);
            const float e = followEnvelope(lane.bandEnvelope[j], std::fabs(runBiquad(analysisBands[j], lane.analysis[j], x)),
                                           bandRise, bandFall);
            shaped += y * bandWeight[j] * e;
            envelopes += e;
        }
        // Dividing by the summed envelopes keeps only the spectral balance of the voice; its
        // loudness comes in through the presence factor below, and would otherwise count twice.
        const float formant = normaliser * shaped / (1e-20f + envelopes);
        noise = t + (formant - t) * ch;
    }
    // Level is squared, so 50 % gives a quarter of the full gain.
    return noise * std::clamp(p, 0.0f, 1.5f) * 1.6f * lv * lv;
}

void EnvKeyedNoiseNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    const int n = std::min(channels, 2);
    lastChannels = n;
    if (sr != designedRate || tone != designedTone) design(sr);
    if (attackMs != designedAttack || releaseMs != designedRelease) {
        designedAttack = attackMs, designedRelease = releaseMs;
        fastRise = onePoleCoefficient(std::max(attackMs, 0.1f) * 0.001f, float(sr));
        fastFall = onePoleCoefficient(std::max(releaseMs, 0.1f) * 0.001f, float(sr));
    }
    // The default -38 dB becomes about 0.0126 in linear amplitude, the scale of the envelopes.
    const float T = std::pow(10.0f, thresholdDb / 20.0f);
    for (int i = 0; i < frames; ++i) {
        const float md = mode.next(), ch = character.next(), lv = level.next(), wd = width.next();
        float* frame = buf + size_t(i) * size_t(channels);
        float noise[2] = {};
        for (int c = 0; c < n; ++c) noise[c] = noiseOf(c, frame[c], T, md, ch, lv);
        if (n == 2 && wd != 1.0f) {
            // Scales each side's distance from their mean: 0 gives both channels the same noise, 2
            // doubles the difference. Both samples must be ready first, hence the separate loops.
            const float mid = (noise[0] + noise[1]) * 0.5f;
            noise[0] = mid + (noise[0] - mid) * wd;
            noise[1] = mid + (noise[1] - mid) * wd;
        }
        for (int c = 0; c < n; ++c) {
            const float out = frame[c] + noise[c];
            // A rejected sum drops only the noise; the dry sample stays in the buffer.
            if (!std::isfinite(out) || std::fabs(out) > 8.0f) ++rejectedSamples;
            else frame[c] = out;
        }
    }
}

bool EnvKeyedNoiseNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    // Reports the lane with the higher fast envelope. The channel count guards against reading a
    // second lane left over from an earlier stereo block.
    const Channel& lane = lastChannels == 2 && lanes[1].fast > lanes[0].fast ? lanes[1] : lanes[0];
    // The 1e-9 floor makes silence read -180 dB instead of minus infinity.
    out.envKeyedNoiseDetectionDb = std::clamp(20.0f * std::log10(std::max(lane.fast, 1e-9f)), -200.0f, 60.0f);
    out.envKeyedNoiseKey = std::clamp(lane.presence, 0.0f, 1.5f);
    out.envKeyedNoisePresence = lane.hold > 0.0f ? std::min(lane.hold, 1.0f) : 0.0f;
    return true;
}
