// The tabulated window spectrum must be what the STFT really makes of a
// partial, phase included: the stretcher subtracts it from neighbouring bands
// and lays it down as a moved partial's bands.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/spectral/partial_window.h"
#include "engine/dsp/spectral/stft.h"

namespace partial_window_test {

namespace {

std::complex<float> bandValue(const Stft& stft, int b) {
    const float* s = stft.spectrum(0);
    return {s[2 * b], s[2 * b + 1]};
}

}  // namespace

// A tone at a fractional band, analysed with a symmetric and with a long-rise
// window: every band within the table's reach holds one complex amplitude
// times the table at its distance from the tone.
TEST(PartialWindow, AnAnalysedToneIsOneAmplitudeTimesTheTable) {
    const struct {
        int block, analysis;
        float position;
    } cases[] = {{1000, 0, 40.3f}, {1000, 2000, 40.3f}, {1000, 2000, 17.77f}, {2000, 3000, 101.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.block << " over " << c.analysis << " at band " << c.position);
        const int interval = c.block / 4;
        Stft stft;
        stft.configure(1, 1, c.block, interval + 1, 0, 0, c.analysis);
        stft.setInterval(interval, StftWindow::Kaiser, 0);
        PartialWindow window;
        window.build(stft.analysisWindow(), stft.phaseReference(), stft.fftSize());
        const int length = stft.analysisSamples();
        const double freq = (double(c.position) + 0.5) / double(stft.fftSize());
        std::vector<float> tone(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) tone[size_t(i)] = float(0.4 * std::cos(2.0 * M_PI * freq * i + 0.7));
        stft.writeInput(0, 0, length, tone.data());
        stft.advanceInput(length);
        stft.analyse(0, 0);
        const int centre = int(std::lround(c.position));
        const std::complex<float> amplitude = bandValue(stft, centre) / window.at(float(centre) - c.position);
        const float peak = std::abs(bandValue(stft, centre));
        for (int b = centre - PartialWindow::kReach + 1; b < centre + PartialWindow::kReach; ++b) {
            const std::complex<float> modelled = amplitude * window.at(float(b) - c.position);
            EXPECT_LT(std::abs(bandValue(stft, b) - modelled), 2e-3f * peak) << "band " << b;
        }
        EXPECT_EQ(window.at(float(PartialWindow::kReach)), std::complex<float>());
    }
}

// Laying a partial down over a run of bands gives what the table gives band
// by band, and nothing beyond its reach or outside the run.
TEST(PartialWindow, LayingAPartialDownMatchesTheTable) {
    Stft stft;
    stft.configure(1, 1, 1000, 251, 0, 0, 2000);
    stft.setInterval(250, StftWindow::Kaiser, 0);
    PartialWindow window;
    window.build(stft.analysisWindow(), stft.phaseReference(), stft.fftSize());
    const std::complex<float> amplitude(0.3f, -1.2f);
    for (float position : {0.2f, 3.0f, 20.49f, 20.5f, 61.8f}) {
        SCOPED_TRACE(position);
        std::vector<std::complex<float>> laid(64);
        window.accumulate(amplitude, position, 2, 60, laid.data());
        for (int b = 0; b < 64; ++b) {
            const std::complex<float> want = (b >= 2 && b <= 60) ? amplitude * window.at(float(b) - position)
                                                                 : std::complex<float>();
            EXPECT_LT(std::abs(laid[size_t(b)] - want), 1e-5f * std::abs(amplitude)) << "band " << b;
        }
    }
}

}  // namespace partial_window_test
