// What the pitch shifter shows a client: 32 log-spaced band levels of its
// aligned input and of its output, the input's fundamental by decimated
// autocorrelation, the shifted fundamental and its harmonics' levels.
#include <algorithm>
#include <cmath>

#include "engine/dsp/pitch/pitch_shifter_node.h"

namespace {

constexpr float kFloorDb = -90.0f;

// Levels of `count` frequencies over a ring read oldest first; a full-scale
// sine reads about 0 dB. Each Goertzel recurrence is a serial chain, so
// bands run side by side, eight at a time, to keep the processor busy.
void goertzelLevels(const std::vector<float>& ring, int start, const float* coefficients, int count, float* levels) {
    const float dB0 = 20.0f * std::log10(1024.0f);
    constexpr int kLanes = 8;
    const int size = int(ring.size());
    for (int first = 0; first < count; first += kLanes) {
        const int lanes = std::min(kLanes, count - first);
        float c[kLanes] = {}, s1[kLanes] = {}, s2[kLanes] = {};
        for (int l = 0; l < lanes; ++l) c[l] = coefficients[first + l];
        auto run = [&](const float* x, int n) {
            for (int j = 0; j < n; ++j) {
                for (int l = 0; l < kLanes; ++l) {
                    const float v = x[j] + c[l] * s1[l] - s2[l];
                    s2[l] = s1[l];
                    s1[l] = v;
                }
            }
        };
        run(ring.data() + start, size - start);
        run(ring.data(), start);
        for (int l = 0; l < lanes; ++l) {
            const float power = s1[l] * s1[l] + s2[l] * s2[l] - c[l] * s1[l] * s2[l];
            levels[first + l] = std::max(10.0f * std::log10(power + 1e-10f) - dB0, kFloorDb);
        }
    }
}

}  // namespace

void PitchShifterNode::updateTelemetry(int sr) {
    if (sr != bandTableRate) {
        bandTableRate = sr;
        const double ratio = std::pow(114.28571, 1.0 / 31.0);
        for (int k = 0; k < kBands; ++k) {
            bandFrequencies[size_t(k)] = float(70.0 * std::pow(ratio, k));
            bandCoefficients[size_t(k)] = float(2.0 * std::cos(2.0 * M_PI * bandFrequencies[size_t(k)] / sr));
        }
    }
    float peak = 0.0f;
    for (float x : dryRing) peak = std::max(peak, std::fabs(x));
    inputPeakDb = 20.0f * std::log10(std::max(peak, 1e-9f));
    goertzelLevels(dryRing, ringPos, bandCoefficients.data(), kBands, inBandDb.data());
    goertzelLevels(outRing, ringPos, bandCoefficients.data(), kBands, outBandDb.data());

    // Fundamental of the aligned input: autocorrelation on a copy decimated to
    // about 12 kHz, lags for 70..500 Hz.
    const int d = std::max(int(std::lround(double(sr) / 12000.0)), 1);
    const int m = kRingSize / d;
    const float fd = float(sr) / float(d);
    const int minLag = std::max(int(std::floor(fd / 500.0f)), 2);
    const int maxLag = std::min(int(std::ceil(fd / 70.0f)), m / 2);
    float decimated[kRingSize];
    float e = 0.0f;
    for (int j = 0; j < m; ++j) {
        decimated[j] = dryRing[size_t((ringPos + j * d) % kRingSize)];
        e += decimated[j] * decimated[j];
    }
    bool isVoiced = false;
    if (e > 1e-6f) {
        int bestLag = -1;
        float best = 0.0f;
        for (int lag = minLag; lag <= maxLag; ++lag) {
            float r = 0.0f;
            for (int j = 0; j < m - lag; ++j) r += decimated[j] * decimated[j + lag];
            if (r > best) {
                best = r;
                bestLag = lag;
            }
        }
        if (bestLag > 0 && best / e > 0.3f) {
            isVoiced = true;
            detectedF0 = fd / float(bestLag);
        }
    }
    voiced = isVoiced ? 1.0f : 0.0f;
    shiftedF0 = float(std::pow(2.0, double(pitch) / 12.0)) * detectedF0;
    // Harmonics the output can hold: voiced, a usable fundamental, below 0.45 x rate.
    float coefficients[kHarmonics] = {};
    int measurable = 0;
    while (isVoiced && shiftedF0 >= 20.0f && measurable < kHarmonics &&
           float(measurable + 1) * shiftedF0 < 0.45f * float(sr)) {
        coefficients[measurable] = float(2.0 * std::cos(2.0 * M_PI * (measurable + 1) * double(shiftedF0) / sr));
        ++measurable;
    }
    goertzelLevels(outRing, ringPos, coefficients, measurable, harmonicDb.data());
    for (int h = measurable; h < kHarmonics; ++h) harmonicDb[size_t(h)] = kFloorDb;
}

bool PitchShifterNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    std::copy(inBandDb.begin(), inBandDb.end(), out.pitchShifterInEnvDb);
    std::copy(outBandDb.begin(), outBandDb.end(), out.pitchShifterOutEnvDb);
    std::copy(harmonicDb.begin(), harmonicDb.end(), out.pitchShifterHarmonicDb);
    out.pitchShifterF0Hz = detectedF0;
    out.pitchShifterOutF0Hz = shiftedF0;
    out.pitchShifterVoiced = voiced;
    out.pitchShifterInDb = inputPeakDb;
    out.pitchShifterLatencyMs = configuredRate >= 1 ? float(latency) * 1000.0f / float(configuredRate) : 0.0f;
    return true;
}
