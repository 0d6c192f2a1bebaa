#include "engine/dsp/colour/saturator_node.h"
// A settled block is worked in planar stretches, sample lanes side by side;
// vectorise them whatever the build type's level.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/dsp/colour/saturator_curve.h"
#include "engine/dsp/colour/saturator_mix.h"
#include "engine/dsp/primitives/goertzel_bank.h"
#include "engine/dsp/primitives/peak_follower_run.h"
#include "engine/dsp/primitives/stereo_peak_meter.h"

namespace {
enum Smoothed { kDriveGain = 0, kOutputGain, kDryGain, kWetGain, kBiasValue };
constexpr float kSmootherMs = 8.0f;
constexpr float kFloorDb = -90.0f;
// A full-scale sine on a bin of 1024 samples reads about 0 dB.
const float kBinScaleDb = float(20.0 * std::log10(512.0));

float levelDb(const GoertzelSums& s, float c) {
    const float power = s.s1 * s.s1 + s.s2 * s.s2 - c * s.s1 * s.s2;
    return std::max(kFloorDb, 10.0f * std::log10(power + 1e-10f) - kBinScaleDb);
}

void followPeak(float& envelope, float magnitude, float release) {
    envelope = magnitude > envelope ? magnitude : magnitude + (envelope - magnitude) * release;
}

float envelopeDb(float envelope) { return 20.0f * std::log10(std::max(envelope, 1e-9f)); }
}  // namespace

SaturatorNode::SaturatorNode(uint32_t id) : DspNode(id) {}

void SaturatorNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kDrive: driveDb = v, profileStale = true; break;
        case kCurveType: curveType = choiceValue(v), profileStale = true; break;
        case kMix: mix = percentToUnit(v); break;
        case kOutput: outputDb = v; break;
        case kBias: bias = v, profileStale = true; break;
        case kOversampling: oversampling = v > 0.5f; break;
        default: break;
    }
}

void SaturatorNode::reset() {
    for (int c = 0; c < 2; ++c) {
        inputEnvelope[c] = outputEnvelope[c] = 0.0f;
        std::fill(std::begin(dryRings[c]), std::end(dryRings[c]), 0.0f);
        resetOversamplerState(oversamplers[c]);
    }
    dryPos = 0;
    std::fill(std::begin(inputRing), std::end(inputRing), 0.0f);
    std::fill(std::begin(outputRing), std::end(outputRing), 0.0f);
    analysisPos = 0;
    spectraPending = false;
    smoothersReady = false;  // the next block starts its glides at their targets
}

int SaturatorNode::latencySamples(int) const { return oversampling ? kDryDelay : 0; }

void SaturatorNode::makeSpectrumCoefficients(int sr) {
    const double ratio = std::pow(1000.0, 1.0 / 31.0);
    for (int k = 0; k < kSpectrumBands; ++k) {
        const double f = 20.0 * std::pow(ratio, k);
        spectrumCoefficients[k] = float(2.0 * std::cos(2.0 * M_PI * f / sr));
    }
    spectrumRate = float(sr);
}

void SaturatorNode::makeHarmonicCoefficients(int sr) {
    // Harmonic h of a tone of five cycles per 1024 samples.
    const double fundamental = 5.0 * sr / double(kAnalysisLength);
    for (int h = 1; h <= kHarmonics; ++h)
        harmonicCoefficients[h - 1] = float(2.0 * std::cos(2.0 * M_PI * h * fundamental / sr));
    harmonicRate = float(sr);
    profileDriveDb = driveDb, profileCurve = curveType, profileBias = bias;
    profilePending = true;
    profileStale = false;
}

void SaturatorNode::computeProfile() {
    // From the stored parameters, not the glides: the profile shows where the
    // controls are going.
    const float gain = std::pow(10.0f, profileDriveDb / 20.0f);
    for (int n = 0; n < kAnalysisLength; ++n)
        profileScratch[n] =
            saturatorCurve(0.5f * std::sin(float(n) * 0.030679617f), profileCurve, gain, profileBias);
    GoertzelSums sums[kHarmonics];
    runGoertzelBank(profileScratch, kAnalysisLength, 0, harmonicCoefficients, kHarmonics, sums);
    float largest = 1e-12f;
    for (int h = 0; h < kHarmonics; ++h) {
        const float c = harmonicCoefficients[h];
        harmonics[h] =
            std::sqrt(std::max(0.0f, sums[h].s1 * sums[h].s1 + sums[h].s2 * sums[h].s2 - c * sums[h].s1 * sums[h].s2));
        largest = std::max(largest, harmonics[h]);
    }
    for (float& m : harmonics) m /= largest;
}

void SaturatorNode::analyseSpectra() {
    GoertzelSums sums[kSpectrumBands];
    const float* in = inputRingAtAnalysis;
    const float* out = outputRingAtAnalysis;
    runGoertzelBank(in, kAnalysisLength, analysisPosAtAnalysis, spectrumCoefficients, kSpectrumBands, sums);
    for (int k = 0; k < kSpectrumBands; ++k) inputSpectrumDb[k] = levelDb(sums[k], spectrumCoefficients[k]);
    runGoertzelBank(out, kAnalysisLength, analysisPosAtAnalysis, spectrumCoefficients, kSpectrumBands, sums);
    for (int k = 0; k < kSpectrumBands; ++k) outputSpectrumDb[k] = levelDb(sums[k], spectrumCoefficients[k]);
    double energyIn = 0.0, energyOut = 0.0;
    for (int i = 0; i < kAnalysisLength; ++i) {
        energyIn += double(in[i]) * in[i];
        energyOut += double(out[i]) * out[i];
    }
    // Level-matched, so the output spectrum shows only a change of shape.
    if (energyIn > 1e-12 && energyOut > 1e-12) {
        const float shift = float(10.0 * std::log10(energyOut / energyIn));
        for (float& level : outputSpectrumDb) level = std::max(kFloorDb, level - shift);
    }
}

// The analysis the blocks have asked for since telemetry last read it: the
// results are what analysing at those blocks would have given.
void SaturatorNode::catchUpAnalysis() {
    if (spectraPending) {
        analyseSpectra();
        spectraPending = false;
    }
    if (profilePending) {
        computeProfile();
        profilePending = false;
    }
}

void SaturatorNode::startSmoothers(int sr, const float targets[5]) {
    for (int s = 0; s < 5; ++s) {
        setSmootherTime(smoothers[s], kSmootherMs, float(sr));
        smoothers[s].current = smoothers[s].target = targets[s];
    }
    smoothersReady = true;
    smootherRate = sr;
}

bool SaturatorNode::smoothersSettled() const {
    for (const OnePoleSmoother& s : smoothers)
        if (s.current != s.target) return false;
    return true;
}

// The input envelopes and the dry ring are already fed; the mix, the output
// envelopes and the analysis rings follow.
void SaturatorNode::storeFrame(float* frame, bool stereo, const float dry[2], const float wet[2], float dryGain,
                               float wetGain, float outputGain, float release) {
    const float mixed[2] = {dryGain * dry[0] + wetGain * wet[0], dryGain * dry[1] + wetGain * wet[1]};
    frame[0] = outputGain * mixed[0];
    if (stereo) frame[1] = outputGain * mixed[1];
    followPeak(outputEnvelope[0], std::fabs(frame[0]), release);
    followPeak(outputEnvelope[1], std::fabs(stereo ? frame[1] : frame[0]), release);

    // Both rings take the delayed dry when oversampling, so they stay aligned.
    inputRing[analysisPos] = (dry[0] + dry[1]) * 0.5f;
    outputRing[analysisPos] = (mixed[0] + mixed[1]) * 0.5f;
    analysisPos = analysisPos + 1 == kAnalysisLength ? 0 : analysisPos + 1;
}

// The curve's settings once its glides rest, with the bias offset brought up to date.
SaturatorCurveParams SaturatorNode::settledCurve() {
    const int curve = curveType;
    const SaturatorCurveParams p{curve, smoothers[kDriveGain].current, smoothers[kBiasValue].current};
    if (p.bias != offsetBias || curve != offsetCurve) {
        offset = saturatorShape(p.bias, curve);
        offsetBias = p.bias, offsetCurve = curve;
    }
    return p;
}

namespace {

// A stretch of interleaved frames as two planar channels; mono feeds both.
void splitStretch(const float* buf, int count, int channels, float* left, float* right) {
    const bool stereo = channels >= 2;
    for (int i = 0; i < count; ++i) {
        const float* frame = buf + size_t(i) * size_t(channels);
        left[i] = frame[0];
        right[i] = stereo ? frame[1] : frame[0];
    }
}

}  // namespace

// A settled stretch's mix, output, meters and analysis rings from its
// planar inputs, dry samples and curve outputs. The meters take the whole
// stretch at once, unless the caller meters the whole block (`meter` false).
void SaturatorNode::storeStretch(float* buf, int count, int channels, const SteadyStretch& s, float release,
                                 bool meter) {
    const bool stereo = channels >= 2;
    const float dryGain = smoothers[kDryGain].current, wetGain = smoothers[kWetGain].current;
    const float outputGain = smoothers[kOutputGain].current;
    float mixed[2][kSteadyStretch], out[2][kSteadyStretch], magnitudes[4][kSteadyStretch];
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < count; ++i) {
            mixed[c][i] = dryGain * s.dry[c][i] + wetGain * s.wet[c][i];
            out[c][i] = outputGain * mixed[c][i];
        }
    if (stereo && channels == 2) {
        for (int i = 0; i < count; ++i) buf[2 * i] = out[0][i], buf[2 * i + 1] = out[1][i];
    } else {
        for (int i = 0; i < count; ++i) {
            buf[size_t(i) * size_t(channels)] = out[0][i];
            if (stereo) buf[size_t(i) * size_t(channels) + 1] = out[1][i];
        }
    }
    // Both rings take the delayed dry when oversampling, so they stay aligned.
    for (int i = 0; i < count;) {
        const int run = std::min(count - i, kAnalysisLength - analysisPos);
        for (int k = 0; k < run; ++k, ++i) {
            inputRing[analysisPos + k] = (s.dry[0][i] + s.dry[1][i]) * 0.5f;
            outputRing[analysisPos + k] = (mixed[0][i] + mixed[1][i]) * 0.5f;
        }
        analysisPos = analysisPos + run == kAnalysisLength ? 0 : analysisPos + run;
    }
    if (!meter) return;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < count; ++i) {
            magnitudes[c][i] = std::fabs(s.in[c][i]);
            magnitudes[2 + c][i] = std::fabs(out[stereo ? c : 0][i]);
        }
    float envelopes[4] = {inputEnvelope[0], inputEnvelope[1], outputEnvelope[0], outputEnvelope[1]};
    const float* const runs[4] = {magnitudes[0], magnitudes[1], magnitudes[2], magnitudes[3]};
    followPeakRuns(envelopes, runs, count, release);
    inputEnvelope[0] = envelopes[0], inputEnvelope[1] = envelopes[1];
    outputEnvelope[0] = envelopes[2], outputEnvelope[1] = envelopes[3];
}

// The dry rings take the stretch's inputs; with `delayed`, each slot's old
// sample (twelve frames back) is handed out as the dry sample first.
void SaturatorNode::cycleDryRings(SteadyStretch& s, int count, bool delayed) {
    if (!delayed) {
        // Undelayed, only the stretch's last twelve inputs stay in the rings.
        for (int c = 0; c < 2; ++c) std::copy(s.in[c], s.in[c] + count, s.dry[c]);
        const int kept = std::min(count, kDryDelay);
        dryPos = (dryPos + count - kept) % kDryDelay;
        for (int i = count - kept; i < count; ++i) {
            dryRings[0][dryPos] = s.in[0][i];
            dryRings[1][dryPos] = s.in[1][i];
            dryPos = dryPos + 1 == kDryDelay ? 0 : dryPos + 1;
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < 2; ++c) {
            s.dry[c][i] = delayed ? dryRings[c][dryPos] : s.in[c][i];
            dryRings[c][dryPos] = s.in[c][i];
        }
        dryPos = dryPos + 1 == kDryDelay ? 0 : dryPos + 1;
    }
}

// Once every glide has come to rest its values are constants (a settled
// smoother's step adds exactly 0), so the curve runs over a stretch of
// samples at a time instead of frame by frame.
void SaturatorNode::processSteady(float* buf, int frames, int channels, float release) {
    const SaturatorCurveParams p = settledCurve();
    const bool stereo = channels >= 2;
    // A plain stereo block is metered whole, before and after.
    const bool blockMeters = channels == 2;
    if (blockMeters) followStereoPeaks(buf, frames, inputEnvelope, release);
    SteadyStretch s;
    for (int start = 0; start < frames; start += kSteadyStretch) {
        const int count = std::min(kSteadyStretch, frames - start);
        float* chunk = buf + size_t(start) * size_t(channels);
        splitStretch(chunk, count, channels, s.in[0], s.in[1]);
        saturatorCurveRun(s.in[0], s.wet[0], count, p, offset);
        if (stereo)
            saturatorCurveRun(s.in[1], s.wet[1], count, p, offset);
        else
            std::copy(s.wet[0], s.wet[0] + count, s.wet[1]);
        cycleDryRings(s, count, false);
        storeStretch(chunk, count, channels, s, release, !blockMeters);
    }
    if (blockMeters) followStereoPeaks(buf, frames, outputEnvelope, release);
}

// Undelayed, the dry rings only ever hand on the block's last twelve inputs.
void SaturatorNode::keepLastInputs(const float* buf, int frames) {
    const int kept = std::min(frames, kDryDelay);
    dryPos = (dryPos + frames - kept) % kDryDelay;
    for (int i = frames - kept; i < frames; ++i) {
        dryRings[0][dryPos] = buf[2 * i];
        dryRings[1][dryPos] = buf[2 * i + 1];
        dryPos = dryPos + 1 == kDryDelay ? 0 : dryPos + 1;
    }
}

// A plain stereo block needs no planar copy: both channels take the same
// curve and mix, so those run on the samples as they lie.
void SaturatorNode::processSteadyStereo(float* buf, int frames, float release) {
    const SaturatorCurveParams p = settledCurve();
    const SaturatorMix mix{smoothers[kDryGain].current, smoothers[kWetGain].current, smoothers[kOutputGain].current};
    followStereoPeaks(buf, frames, inputEnvelope, release);
    keepLastInputs(buf, frames);
    float wet[2 * kSteadyStretch];
    for (int start = 0; start < frames; start += kSteadyStretch) {
        const int count = std::min(kSteadyStretch, frames - start);
        float* chunk = buf + size_t(start) * 2;
        saturatorCurveRun(chunk, wet, 2 * count, p, offset);
        for (int i = 0; i < count;) {
            const int run = std::min(count - i, kAnalysisLength - analysisPos);
            mixStereoRun(chunk + 2 * i, wet + 2 * i, run, mix, inputRing + analysisPos, outputRing + analysisPos);
            i += run;
            analysisPos = analysisPos + run == kAnalysisLength ? 0 : analysisPos + run;
        }
    }
    followStereoPeaks(buf, frames, outputEnvelope, release);
}

// The same with the oversampler: each channel's stretch goes through it as one
// run, the stage inputs shaped together, and the dry path delayed to match.
void SaturatorNode::processSteadyOversampled(float* buf, int frames, int channels, float release) {
    const SaturatorCurveParams p = settledCurve();
    const bool stereo = channels >= 2;
    static_assert(kOversampleRunFrames <= kSteadyStretch, "an oversampled run fits a stretch");
    const bool blockMeters = channels == 2;
    if (blockMeters) followStereoPeaks(buf, frames, inputEnvelope, release);
    SteadyStretch s;
    float stageIn[4 * kOversampleRunFrames], shaped[4 * kOversampleRunFrames];
    for (int start = 0; start < frames; start += kOversampleRunFrames) {
        const int count = std::min(kOversampleRunFrames, frames - start);
        float* chunk = buf + size_t(start) * size_t(channels);
        splitStretch(chunk, count, channels, s.in[0], s.in[1]);
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            oversampleInterpolate(oversamplers[c], s.in[c], count, stageIn);
            saturatorCurveRun(stageIn, shaped, 4 * count, p, offset);
            oversampleDecimate(oversamplers[c], s.in[c], shaped, count, s.wet[c]);
        }
        if (!stereo) std::copy(s.wet[0], s.wet[0] + count, s.wet[1]);
        cycleDryRings(s, count, true);
        storeStretch(chunk, count, channels, s, release, !blockMeters);
    }
    if (blockMeters) followStereoPeaks(buf, frames, outputEnvelope, release);
}

void SaturatorNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (spectrumRate != float(sr) || harmonicRate != float(sr)) catchUpAnalysis();  // with the old coefficients
    if (spectrumRate != float(sr)) makeSpectrumCoefficients(sr);
    if (harmonicRate != float(sr)) makeHarmonicCoefficients(sr);
    const float angle = mix * float(M_PI) / 2.0f;
    const float targets[5] = {std::pow(10.0f, driveDb / 20.0f), std::pow(10.0f, outputDb / 20.0f), std::cos(angle),
                              std::sin(angle), bias};
    const int curve = curveType;
    if (oversampling != oversamplingSeen) {
        resetOversamplerState(oversamplers[0]);
        resetOversamplerState(oversamplers[1]);
        oversamplingSeen = oversampling;
    }
    const float release = std::exp(-1.0f / (0.01f * float(sr)));
    if (!smoothersReady || smootherRate != sr) startSmoothers(sr, targets);
    for (int s = 0; s < 5; ++s) smoothers[s].target = targets[s];

    const bool stereo = channels >= 2;
    if (smoothersSettled()) {
        if (oversampling)
            processSteadyOversampled(buf, frames, channels, release);
        else if (channels == 2)
            processSteadyStereo(buf, frames, release);
        else
            processSteady(buf, frames, channels, release);
    } else {
        for (int i = 0; i < frames; ++i) {
            float* frame = buf + size_t(i) * size_t(channels);
            SaturatorCurveParams p{curve, smoothers[kDriveGain].next(), 0.0f};
            const float outputGain = smoothers[kOutputGain].next();
            const float dryGain = smoothers[kDryGain].next();
            const float wetGain = smoothers[kWetGain].next();
            p.bias = smoothers[kBiasValue].next();

            const float x[2] = {frame[0], stereo ? frame[1] : frame[0]};
            followPeak(inputEnvelope[0], std::fabs(x[0]), release);
            followPeak(inputEnvelope[1], std::fabs(x[1]), release);
            const float delayed[2] = {dryRings[0][dryPos], dryRings[1][dryPos]};
            dryRings[0][dryPos] = x[0];
            dryRings[1][dryPos] = x[1];
            dryPos = dryPos + 1 == kDryDelay ? 0 : dryPos + 1;

            // The curve's value at the bias costs as much as the curve itself;
            // it changes only while the bias glides.
            if (p.bias != offsetBias || curve != offsetCurve) {
                offset = saturatorShape(p.bias, curve);
                offsetBias = p.bias, offsetCurve = curve;
            }
            float wet[2], dry[2];
            if (oversampling) {
                wet[0] = saturateOversampled(oversamplers[0], x[0], p, offset);
                wet[1] = stereo ? saturateOversampled(oversamplers[1], x[1], p, offset) : wet[0];
                dry[0] = delayed[0], dry[1] = delayed[1];
            } else {
                wet[0] = saturatorCurve(x[0], p, offset);
                wet[1] = stereo ? saturatorCurve(x[1], p, offset) : wet[0];
                dry[0] = x[0], dry[1] = x[1];
            }
            storeFrame(frame, stereo, dry, wet, dryGain, wetGain, outputGain, release);
        }
    }
    if (++spectrumBlocks == 3) {
        spectrumBlocks = 0;
        std::copy(inputRing, inputRing + kAnalysisLength, inputRingAtAnalysis);
        std::copy(outputRing, outputRing + kAnalysisLength, outputRingAtAnalysis);
        analysisPosAtAnalysis = analysisPos;
        spectraPending = true;
    }
    if (++profileBlocks == 4) {
        profileBlocks = 0;
        if (profileStale) {
            profileDriveDb = driveDb, profileCurve = curveType, profileBias = bias;
            profilePending = true;
            profileStale = false;
        }
    }
}

bool SaturatorNode::snapshotTelemetry(NodeTelemetry& out) {
    catchUpAnalysis();
    out.nodeId = nodeId;
    out.type = kType;
    out.saturatorInputLevelDbL = envelopeDb(inputEnvelope[0]);
    out.saturatorInputLevelDbR = envelopeDb(inputEnvelope[1]);
    out.saturatorOutputLevelDbL = envelopeDb(outputEnvelope[0]);
    out.saturatorOutputLevelDbR = envelopeDb(outputEnvelope[1]);
    out.saturatorDriveAmount = driveDb;
    out.saturatorOversample = oversampling ? 1 : 0;
    out.saturatorLatencyMs = oversampling && spectrumRate > 0.0f ? 12000.0f / spectrumRate : 0.0f;
    float rise = 0.0f;
    for (int k = 0; k < kSpectrumBands; ++k) {
        out.saturatorDrySpectrumDb[k] = inputSpectrumDb[k];
        out.saturatorOutputSpectrumDb[k] = outputSpectrumDb[k];
        rise += std::max(0.0f, outputSpectrumDb[k] - inputSpectrumDb[k]);
    }
    for (int h = 0; h < kHarmonics; ++h) out.saturatorToneHarmonics[h] = harmonics[h];
    // A mean rise of 12 dB per band reads 1.
    out.saturatorLiveEnergy = std::clamp(rise / float(kSpectrumBands) / 12.0f, 0.0f, 1.0f);
    return true;
}
