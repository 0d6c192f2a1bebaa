// The STFT's sizes, its Kaiser window and perfect reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/dsp/spectral/stft.h"
#include "engine/dsp/spectral/stft_window.h"

namespace stft_test {

TEST(Stft, FftSizeRoundsAQuarterBlockUpToASmallFactorTimesAPowerOfTwo) {
    const struct {
        int block, fft;
    } cases[] = {{256, 256}, {918, 1024}, {1000, 1024}, {2000, 2048}, {3000, 3072}, {4000, 4096}, {8000, 8192}};
    for (const auto& c : cases) {
        EXPECT_EQ(Stft::fftSizeFor(c.block), c.fft) << c.block;
        Stft stft;
        stft.configure(1, 1, c.block, 0, 0, 0);
        EXPECT_EQ(stft.bands(), c.fft / 2);
    }
}

TEST(Stft, KaiserWindowIsNormalisedForItsHop) {
    const struct {
        int block, interval, peak;
    } cases[] = {{2000, 500, 1000}, {918, 229, 460}, {1000, 250, 500}, {3000, 750, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        Stft stft;
        stft.configure(1, 1, c.block, c.interval + 1, 0, 0);
        stft.setInterval(c.interval, StftWindow::Kaiser, 0);
        EXPECT_EQ(stft.analysisOffset(), c.peak);
        EXPECT_EQ(stft.synthesisOffset(), c.peak);
        const std::vector<float>& w = stft.synthesisWindow();
        for (int i = 0; i < c.interval; i += 37) {
            double s = 0;
            for (int j = i; j < c.block; j += c.interval) s += double(w[size_t(j)]) * w[size_t(j)];
            EXPECT_NEAR(s, 1.0, 1e-5);
        }
    }
}

TEST(Stft, BesselI0MatchesKnownValues) {
    EXPECT_NEAR(besselI0(0.0), 1.0, 1e-12);
    EXPECT_NEAR(besselI0(1.0), 1.2660658777520082, 1e-4);
    EXPECT_NEAR(besselI0(3.0), 4.880792585865024, 1e-3);
}

// Analysing every frame and synthesising it unchanged, one frame per hop,
// returns the input once the fade-in after reset is over; an analysis that
// looks further into the past returns it with the same delay.
TEST(Stft, AnalyseThenSynthesiseReproducesTheInput) {
    const struct {
        int block, analysis;
    } cases[] = {{256, 0}, {918, 0}, {2000, 0}, {3000, 0}, {1000, 2500}, {2000, 3000}};
    for (const auto& [block, analysis] : cases) {
        SCOPED_TRACE(testing::Message() << block << " analysed over " << analysis);
        const int interval = block / 4;
        Stft stft;
        stft.configure(1, 1, block, interval + 1, 0, 0, analysis);
        stft.setInterval(interval, StftWindow::Kaiser, 0);
        stft.reset(0.1f);
        EXPECT_EQ(stft.analysisSamples() - stft.analysisOffset(), block - stft.synthesisOffset());
        std::mt19937 gen(static_cast<unsigned>(block + analysis));
        std::normal_distribution<float> noise(0.0f, 0.3f);
        const int total = interval * 60;
        std::vector<float> in(static_cast<size_t>(total)), out(static_cast<size_t>(total));
        for (float& x : in) x = noise(gen);
        for (int t = 0; t < total; t += interval) {
            stft.writeInput(0, 0, interval, in.data() + t);
            stft.advanceInput(interval);
            stft.analyse(0, 0);
            stft.synthesise(0);
            stft.readOutput(0, 0, interval, out.data() + t);
            stft.moveOutput(interval);
        }
        // Each frame ends at the newest input and is read from its first sample.
        const int delay = block - interval;
        double err = 0, norm = 0;
        for (int t = 3 * std::max(block, analysis); t < total; ++t) {
            err += std::pow(out[size_t(t)] - in[size_t(t - delay)], 2);
            norm += std::pow(in[size_t(t - delay)], 2);
        }
        EXPECT_LT(std::sqrt(err / norm), 1e-4);
        // The first output is attenuated by the pre-loaded product sum, not amplified.
        double early = 0, earlyIn = 0;
        for (int t = delay; t < delay + interval; ++t) {
            early += std::pow(out[size_t(t)], 2);
            earlyIn += std::pow(in[size_t(t - delay)], 2);
        }
        EXPECT_LT(early, earlyIn);
    }
}

TEST(Stft, ReadingWhereNoFrameLandedGivesZero) {
    Stft stft;
    stft.configure(1, 1, 256, 65, 0, 0);
    stft.setInterval(64, StftWindow::Kaiser, 0);
    stft.reset(0.0f);  // no pre-loaded weight: only frames count
    std::vector<float> frame(256, 1.0f), out(64, 5.0f);
    stft.writeInput(0, 0, 256, frame.data());
    stft.advanceInput(256);
    stft.analyse(0, 0);
    stft.readOutput(0, 0, 64, out.data());  // nothing synthesised yet
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace stft_test
