#include "engine/dsp/eq/band_spectrum.h"

#include <algorithm>
#include <cmath>

namespace {
// A full-scale sine gives a Goertzel amplitude of N/2 over the frame, or N/4
// under the Hann window (whose mean weight is one half).
const float kUnwindowedReferenceDb = 20.0f * std::log10(512.0f);
const float kWindowedReferenceDb = 20.0f * std::log10(256.0f);
constexpr float kPowerFloor = 1e-10f;  // keeps the logarithm of silence finite
}  // namespace

float bandSpectrumFrequency(int k) {
    return float(20.0 * std::pow(1000.0, double(k) / double(kSpectrumBands - 1)));
}

void makeBandSpectrumCoefficients(SpectrumLevels& coefficients, float sampleRate) {
    for (int k = 0; k < kSpectrumBands; ++k)
        coefficients[size_t(k)] = float(2.0 * std::cos(2.0 * M_PI * bandSpectrumFrequency(k) / sampleRate));
}

const SpectrumFrame& spectrumHannWindow() {
    static const SpectrumFrame window = [] {
        SpectrumFrame w{};
        for (int i = 0; i < kSpectrumLength; ++i)
            w[size_t(i)] = float((1.0 - std::cos(2.0 * M_PI * i / double(kSpectrumLength - 1))) / 2.0);
        return w;
    }();
    return window;
}

void analyseBandSpectrum(const SpectrumFrame& ring, int oldest, const SpectrumLevels& coefficients, bool windowed,
                         SpectrumFrame& frame, SpectrumLevels& levels) {
    const SpectrumFrame& window = spectrumHannWindow();
    for (int i = 0; i < kSpectrumLength; ++i) {
        const float x = ring[size_t((oldest + i) % kSpectrumLength)];
        frame[size_t(i)] = windowed ? x * window[size_t(i)] : x;
    }
    const float reference = windowed ? kWindowedReferenceDb : kUnwindowedReferenceDb;
    // Each Goertzel recurrence is one long serial chain; eight of them side
    // by side keep the processor busy. Every band still sees its own sums in
    // the same order.
    constexpr int kLanes = 8;
    static_assert(kSpectrumBands % kLanes == 0);
    for (int first = 0; first < kSpectrumBands; first += kLanes) {
        float c[kLanes], s1[kLanes] = {}, s2[kLanes] = {};
        for (int l = 0; l < kLanes; ++l) c[l] = coefficients[size_t(first + l)];
        for (float x : frame) {
            for (int l = 0; l < kLanes; ++l) {
                const float s = x + c[l] * s1[l] - s2[l];
                s2[l] = s1[l];
                s1[l] = s;
            }
        }
        for (int l = 0; l < kLanes; ++l) {
            const float power = s1[l] * s1[l] + s2[l] * s2[l] - c[l] * s1[l] * s2[l];
            levels[size_t(first + l)] = std::max(10.0f * std::log10(power + kPowerFloor) - reference, kSpectrumFloorDb);
        }
    }
}
