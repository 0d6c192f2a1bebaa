// What the pitch shifter shows a client: 32 log-spaced band levels of its
// aligned input and of its output, the input's fundamental by decimated
// autocorrelation, the shifted fundamental and its harmonics' levels.
#include <algorithm>
#include <cmath>

#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "engine/dsp/primitives/avx2_clones.h"

namespace {

constexpr float kFloorDb = -90.0f;

// Levels of `count` frequencies over a ring read oldest first; a full-scale
// sine reads about 0 dB. Each Goertzel recurrence is a serial chain, so every
// band runs side by side in one pass over the ring: the chains of 32 bands
// keep the processor busy where 8 at a time waited on each other.
constexpr int kLanes = 32;

// Every lane does the same multiply, add and subtract as alone, so the
// levels are the same bit for bit at any width (no fused multiply-add).
template <int Lanes>
inline __attribute__((always_inline)) void goertzelLanes(const float* x, int n, const float* c, float* s1,
                                                         float* s2) {
    float a[Lanes], b[Lanes];
    for (int l = 0; l < Lanes; ++l) a[l] = s1[l], b[l] = s2[l];
    for (int j = 0; j < n; ++j) {
        for (int l = 0; l < Lanes; ++l) {
            const float v = x[j] + c[l] * a[l] - b[l];
            b[l] = a[l];
            a[l] = v;
        }
    }
    for (int l = 0; l < Lanes; ++l) s1[l] = a[l], s2[l] = b[l];
}

VOCARI_AVX2_CLONES void goertzelRun(const float* x, int n, const float* c, float* s1,
                                                                   float* s2) {
    goertzelLanes<kLanes>(x, n, c, s1, s2);
}

// The harmonics' 16 need only half the lanes.
VOCARI_AVX2_CLONES void goertzelRunHalf(const float* x, int n, const float* c,
                                                                       float* s1, float* s2) {
    goertzelLanes<kLanes / 2>(x, n, c, s1, s2);
}

void goertzelLevels(const std::vector<float>& ring, int start, const float* coefficients, int count, float* levels) {
    const float dB0 = 20.0f * std::log10(1024.0f);
    const int size = int(ring.size());
    for (int first = 0; first < count; first += kLanes) {
        const int lanes = std::min(kLanes, count - first);
        float c[kLanes] = {}, s1[kLanes] = {}, s2[kLanes] = {};
        for (int l = 0; l < lanes; ++l) c[l] = coefficients[first + l];
        auto run = lanes <= kLanes / 2 ? goertzelRunHalf : goertzelRun;
        run(ring.data() + start, size - start, c, s1, s2);
        run(ring.data(), start, c, s1, s2);
        for (int l = 0; l < lanes; ++l) {
            const float power = s1[l] * s1[l] + s2[l] * s2[l] - c[l] * s1[l] * s2[l];
            levels[first + l] = std::max(10.0f * std::log10(power + 1e-10f) - dB0, kFloorDb);
        }
    }
}

// r[lag - minLag] = the sum over j of x[j] x[j + lag], j rising, for every lag
// in minLag..maxLag (m samples). Eight lags run side by side, each its own
// serial sum in the same order as alone.
VOCARI_AVX2_CLONES void autocorrelation(const float* x, int m, int minLag, int maxLag,
                                                                       float* r) {
    constexpr int kLags = 8;
    for (int lag = minLag; lag <= maxLag; lag += kLags) {
        const int lanes = std::min(kLags, maxLag - lag + 1);
        float sum[kLags] = {};
        const int shared = m - (lag + lanes - 1);
        int j = 0;
        if (lanes == kLags) {
            for (; j < shared; ++j)
                for (int l = 0; l < kLags; ++l) sum[l] += x[j] * x[j + lag + l];
        }
        for (int l = 0; l < lanes; ++l) {
            float s = sum[l];
            for (int i = j; i < m - (lag + l); ++i) s += x[i] * x[i + lag + l];
            r[lag - minLag + l] = s;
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
        float sums[kRingSize];
        autocorrelation(decimated, m, minLag, maxLag, sums);
        for (int lag = minLag; lag <= maxLag; ++lag) {
            const float r = sums[lag - minLag];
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
