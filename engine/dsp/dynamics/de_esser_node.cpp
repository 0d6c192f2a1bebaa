#include "engine/dsp/dynamics/de_esser_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/dynamics/level_math.h"
#include "engine/dsp/primitives/goertzel_bank.h"

using namespace dynamics;

namespace {
// Frequency and bandwidth changes glide so the filters never jump audibly.
constexpr float kEdgeGlideSeconds = 0.025f;
// Edges closer than this to their targets no longer need per-block designs.
constexpr float kEdgeSettledHz = 0.5f;
// The band never reaches below audio, never closes to nothing and never
// widens past a Q of 0.1, so every design stays a usable filter.
constexpr float kLowestEdgeHz = 20.0f;
constexpr float kNarrowestBandHz = 1.0f;
constexpr float kWidestQ = 0.1f;
// A detection below the threshold's amplitude times this factor (0.01 dB
// lower, far beyond the rounding of the dB conversions) is below it in dB too.
constexpr float kThresholdMargin = 0.999f;
// Likewise in dB: a reduction this far past the range cannot round back to
// a gain above the range's floor.
constexpr float kRangeMarginDb = 0.01f;
// What the spectrum reads before its first update: the telemetry floor.
constexpr float kFloorDb = -90.0f;
// The spectrum: 16 log-spaced bands from 2 to 15 kHz, each new reading
// weighted 0.35 against the last so the display does not flicker.
constexpr double kSpectrumLowHz = 2000.0, kSpectrumHighHz = 15000.0;
constexpr float kSpectrumNewWeight = 0.35f;
// A full-scale sine on a band's frequency reads 0 dB: the Goertzel magnitude
// over 1024 samples is 512 times its amplitude.
constexpr float kGoertzelScale = DeEsserNode::kAnalysisLength / 2.0f;
}  // namespace

DeEsserNode::DeEsserNode(uint32_t id) : DspNode(id) {
    for (int i = 0; i < kParamCount; ++i) params[i] = kParams[i].defaultValue;
    spectrumDb.fill(kFloorDb);
}

void DeEsserNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    params[index] = v;
    if (index == kFrequency || index == kBandwidth) designsValid = false;
}

void DeEsserNode::setMonitorMode(int mode) {
    if (mode == kMonitorOff || mode == kMonitorBand || mode == kMonitorRemoved) monitorMode = mode;
}

// The edges glide to their targets with a 25 ms time constant whatever the
// block length; a new rate snaps them.
void DeEsserNode::glideEdges(int frames, int rate) {
    const float r = std::sqrt(std::max(params[kBandwidth], 1.0f));
    const float lowTarget = params[kFrequency] / r, highTarget = params[kFrequency] * r;
    if (!edgesReady || rate != designedRate) {
        lowerEdge = lowTarget;
        upperEdge = highTarget;
        edgesReady = true;
        designsValid = false;
    }
    const float k = 1.0f - std::exp(-float(frames) / (kEdgeGlideSeconds * float(rate)));
    lowerEdge += (lowTarget - lowerEdge) * k;
    upperEdge += (highTarget - upperEdge) * k;
    const bool moving =
        std::fabs(lowerEdge - lowTarget) > kEdgeSettledHz || std::fabs(upperEdge - highTarget) > kEdgeSettledHz;
    if (!designsValid || moving || rate != designedRate) designFilters(rate);
}

void DeEsserNode::designFilters(int rate) {
    const float limit = kHighestCutoffShare * float(rate);
    const float lo = std::min(std::max(lowerEdge, kLowestEdgeHz), limit);
    const float hi = std::min(std::max(upperEdge, lo + kNarrowestBandHz), limit);
    const float centre = std::sqrt(lo * hi);
    const float q = std::max(centre / std::max(hi - lo, kNarrowestBandHz), kWidestQ);
    designBandPassBiquad(bandPass, centre, q, float(rate));
    designLowPassBiquad(splitLowPass, lo, kButterworthQ, float(rate));
    designedRate = rate;
    designsValid = true;
}

// Below the threshold the reduction is 0 dB, a gain of exactly 1, so a
// detection clearly under it skips both logarithm and power; a reduction
// clearly past the range is the range's floor, without the power.
inline float DeEsserNode::nextGain(float detection, float slope, float floorGain, float attack, float release) {
    float target = std::max(floorGain, 1.0f);
    if (slope != 0.0f && detection >= surelyBelowThreshold) {
        const float level = amplitudeToDb(detection, kDetectorFloor);
        const float threshold = params[kThreshold];
        if (level > threshold) {
            const float reductionDb = (level - threshold) * slope;
            target = reductionDb < surelyPastRangeDb ? floorGain : std::max(floorGain, dbToAmplitude(reductionDb));
        }
    }
    gain = target + (gain - target) * (gain > target ? attack : release);
    return gain;
}

// The split filter runs on the audio itself, so a bad sample is replaced
// before it can stay in the filter's state and silence the node for good.
inline float DeEsserNode::trusted(float x) {
    if (std::isfinite(x)) return x;
    ++rejectedSamples;
    return 0.0f;
}

inline float DeEsserNode::processSample(int c, float x, float band, float g, bool split) {
    float y = x * g;
    if (split) {
        const float low = runBiquad(splitLowPass, splitState[c], x);
        y = (x - low) * g + low;
    }
    if (monitorMode == kMonitorBand) return band;
    if (monitorMode == kMonitorRemoved) return x - y;
    return y;
}

void DeEsserNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    glideEdges(frames, rate);
    const float attack = glideFactor(params[kAttack], rate);
    const float release = glideFactor(params[kRelease], rate);
    const float fall = peakReleaseFactor(rate);
    const float slope = compressionSlope(params[kRatio]);
    const float floorGain = dbToAmplitude(-params[kRange]);
    const bool split = params[kMode] >= kSwitchOn;
    surelyBelowThreshold = dbToAmplitude(params[kThreshold]) * kThresholdMargin;
    surelyPastRangeDb = -params[kRange] - kRangeMarginDb;
    const bool stereo = channels >= 2;
    framesSinceSpectrum += frames;

    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float x0 = trusted(frame[0]);
        const float x1 = stereo ? trusted(frame[1]) : 0.0f;
        const float p0 = runBiquad(bandPass, bandState[0], x0);
        const float p1 = stereo ? runBiquad(bandPass, bandState[1], x1) : p0;
        followPeak(rawEnvelope[0], std::fabs(x0), fall);
        followPeak(rawEnvelope[1], std::fabs(stereo ? x1 : x0), fall);
        followPeak(detectionEnvelope, std::max(std::fabs(p0), std::fabs(p1)), fall);
        const float g = nextGain(detectionEnvelope, slope, floorGain, attack, release);
        frame[0] = processSample(0, x0, p0, g, split);
        if (stereo) frame[1] = processSample(1, x1, p1, g, split);
        analysis[size_t(analysisPos)] = stereo ? (x0 + x1) / 2.0f : x0;
        analysisPos = (analysisPos + 1) % kAnalysisLength;
    }
    if (framesSinceSpectrum >= kAnalysisLength) {
        framesSinceSpectrum = 0;
        updateSpectrum(rate);
    }
}

void DeEsserNode::designSpectrum(int rate) {
    const double lowLog = std::log10(kSpectrumLowHz), highLog = std::log10(kSpectrumHighHz);
    for (int k = 0; k < kSpectrumBands; ++k) {
        const double hz = std::pow(10.0, lowLog + double(k) / (kSpectrumBands - 1) * (highLog - lowLog));
        spectrumCoefficients[size_t(k)] = float(2.0 * std::cos(2.0 * M_PI * hz / rate));
    }
    spectrumRate = rate;
}

void DeEsserNode::updateSpectrum(int rate) {
    if (rate != spectrumRate) designSpectrum(rate);
    GoertzelSums sums[kSpectrumBands];
    runGoertzelBank(analysis.data(), kAnalysisLength, analysisPos, spectrumCoefficients.data(), kSpectrumBands, sums);
    for (int k = 0; k < kSpectrumBands; ++k) {
        const float c = spectrumCoefficients[size_t(k)], s1 = sums[k].s1, s2 = sums[k].s2;
        const float magnitude = std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0f)) / kGoertzelScale;
        const float level = telemetryDb(magnitude);
        spectrumDb[size_t(k)] = kSpectrumNewWeight * level + (1.0f - kSpectrumNewWeight) * spectrumDb[size_t(k)];
    }
}

bool DeEsserNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.deEsserInputLevelDbL = telemetryDb(rawEnvelope[0]);
    out.deEsserInputLevelDbR = telemetryDb(rawEnvelope[1]);
    out.deEsserDetectionDb = telemetryDb(detectionEnvelope);
    out.deEsserGainReductionDb = telemetryDb(gain);
    out.deEsserMonitorMode = monitorMode;
    std::copy(spectrumDb.begin(), spectrumDb.end(), out.deEsserBandSpectrumDb);
    return true;
}
