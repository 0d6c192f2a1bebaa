/*
 * Measures the level of a block of recent samples at a fixed set of frequencies with a Goertzel
 * bank. InputSpectrum::refresh runs the analysis on its own ring when its clock ticks, rebuilding
 * the coefficients if the rate changed; analyseOther then measures a second ring with the same
 * coefficients and scratch frame, so it relies on an earlier refresh that returned true.
 */
#include "engine/dsp/eq/band_spectrum.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/goertzel_bank.h"

namespace {
// A full-scale sine gives a Goertzel amplitude of N/2 over the frame, or N/4
// under the Hann window (whose mean weight is one half).
const float kUnwindowedReferenceDb = 20.0f * std::log10(512.0f);
const float kWindowedReferenceDb = 20.0f * std::log10(256.0f);
constexpr float kPowerFloor = 1e-10f;  // keeps the logarithm of silence finite
}  // namespace

// Bands are spaced evenly in log frequency, from 20 Hz at k = 0 to 20000 Hz at the last.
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

InputSpectrum::InputSpectrum() {
    levelsDb.fill(kSpectrumFloorDb);
    // The result is not needed here; the call builds the static window now instead of during the
    // first windowed analysis.
    spectrumHannWindow();
}

bool InputSpectrum::refresh(int sampleRate, bool windowed) {
    if (!clock.tick()) return false;
    if (coefficientRate != sampleRate) {
        makeBandSpectrumCoefficients(coefficients, float(sampleRate));
        coefficientRate = sampleRate;
    }
    analyseBandSpectrum(ring.samples, ring.write, coefficients, windowed, scratch, levelsDb);
    return true;
}

void InputSpectrum::analyseOther(const SpectrumFrame& samples, int oldest, bool windowed, SpectrumLevels& out) {
    analyseBandSpectrum(samples, oldest, coefficients, windowed, scratch, out);
}

void analyseBandSpectrum(const SpectrumFrame& ring, int oldest, const SpectrumLevels& coefficients, bool windowed,
                         SpectrumFrame& frame, SpectrumLevels& levels) {
    GoertzelSums sums[kSpectrumBands];
    if (windowed) {
        const SpectrumFrame& window = spectrumHannWindow();
        // Unrolls the ring from its oldest sample, so the window's zero ends meet the oldest and
        // newest samples and the bank can start at 0.
        for (int i = 0; i < kSpectrumLength; ++i)
            frame[size_t(i)] = ring[size_t((oldest + i) % kSpectrumLength)] * window[size_t(i)];
        runGoertzelBank(frame.data(), kSpectrumLength, 0, coefficients.data(), kSpectrumBands, sums);
    } else {
        runGoertzelBank(ring.data(), kSpectrumLength, oldest, coefficients.data(), kSpectrumBands, sums);
    }
    const float reference = windowed ? kWindowedReferenceDb : kUnwindowedReferenceDb;
    for (int k = 0; k < kSpectrumBands; ++k) {
        const float c = coefficients[size_t(k)], s1 = sums[k].s1, s2 = sums[k].s2;
        // This is the squared magnitude, hence 10 log10 below. An unwindowed full-scale sine on
        // the band gives about 512 squared, or 54.2 dB, which the reference brings to 0 dB.
        const float power = s1 * s1 + s2 * s2 - c * s1 * s2;
        levels[size_t(k)] = std::max(10.0f * std::log10(power + kPowerFloor) - reference, kSpectrumFloorDb);
    }
}
