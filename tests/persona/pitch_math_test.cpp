// The pitch arithmetic: coarse bins, stretching, salience decoding, the mel
// front end and the transform under it, and the backends on real model runs.
#include "engine/persona/pitch_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "engine/persona/rvc_session.h"
#include "tests/persona/ai_test_runtime.h"

namespace pitch_math_test {

TEST(PitchMath, CoarsePitchBins) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> f0 = {0, 50, 100, 200, 440, 1100, 5000, nan, inf, -30};
    // The bins fit the mel scale 1127 ln(1 + f/700), stretched so that 50 Hz is 1 and 1100 Hz is
    // 255: 100 Hz gives 19.7, rounded to 20. Higher pitches stay at 255, but infinity counts as
    // unvoiced and gets 1, like NaN, zero and negatives.
    EXPECT_EQ(coarsePitch(f0.data(), int(f0.size())), (std::vector<int64_t>{1, 1, 20, 54, 122, 255, 255, 1, 1, 1}));
}

TEST(PitchMath, StretchingNeverBlendsVoicedWithUnvoiced) {
    // Output i reads the track at i x 3 / 5, that is 0, 0.6, 1.2, 1.8 and 2.4. Where one neighbour
    // is unvoiced the voiced one is taken whole, and only the last position has no voiced
    // neighbour.
    EXPECT_EQ(stretchPitchTrack({0, 100, 0}, 5), (std::vector<float>{100, 100, 100, 100, 0}));
    // Between two voiced frames the values are blended: position 0.5 gives 150. Position 1.5 has
    // nothing after it and holds 200.
    EXPECT_EQ(stretchPitchTrack({100, 200}, 4), (std::vector<float>{100, 150, 200, 200}));
    EXPECT_EQ(stretchPitchTrack({}, 3), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(stretchPitchTrack({std::numeric_limits<float>::quiet_NaN(), 120}, 2), (std::vector<float>{120, 120}));
}

TEST(PitchMath, SalienceAtTheThresholdIsUnvoiced) {
    // Three frames of 360 bins, each with a single nonzero bin, so averaging around the peak gives
    // the peak bin itself. Bins are 20 cents apart: bin 100 lies 2000 cents above bin 0, at about
    // 100.6 Hz against 31.7 Hz.
    std::vector<float> rows(3 * 360, 0.0f);
    rows[100] = 0.03f;        // exactly the threshold
    rows[360 + 100] = 0.031f;  // just above
    rows[720 + 0] = 1.0f;
    const std::vector<float> f0 = decodeRmvpeSalience(rows.data(), 3, 0.03f);
    EXPECT_EQ(f0[0], 0.0f);
    EXPECT_NEAR(f0[1], 10.0 * std::pow(2.0, (2000 + 1997.379408437619) / 1200), 0.01);
    EXPECT_NEAR(f0[2], 10.0 * std::pow(2.0, 1997.379408437619 / 1200), 0.01);
}

TEST(PitchMath, FftMatchesTheDefinition) {
    std::vector<float> re(16), im(16, 0.0f);
    for (int i = 0; i < 16; ++i) re[size_t(i)] = float(std::sin(i * 0.7) + 0.1 * i);
    // The transform works in place, so the input is copied for the direct sum, which is done in
    // double precision as the reference.
    const std::vector<float> input = re;
    fftRadix2(re, im);
    for (int k = 0; k < 16; ++k) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 16; ++n) sum += double(input[size_t(n)]) * std::polar(1.0, -2 * M_PI * k * n / 16);
        EXPECT_NEAR(re[size_t(k)], sum.real(), 1e-4);
        EXPECT_NEAR(im[size_t(k)], sum.imag(), 1e-4);
    }
}

TEST(PitchMath, MelFramesOfAWindowAndTheirBand) {
    std::vector<float> basis(128 * 513, 0.0f);
    // Bins are 16000 / 1024 = 15.625 Hz apart, so the 500 Hz sine falls exactly on bin 32.
    basis[size_t(5) * 513 + 32] = 1.0f;  // band 5 listens to bin 32 only (500 Hz)
    std::vector<float> x(24960);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(2 * M_PI * 500.0 * double(i) / 16000.0));
    std::vector<float> mel;
    int frames = 0;
    computeMelSpectrogram(x.data(), int(x.size()), basis, mel, frames);
    // One frame for every 160 samples plus one: 24960 / 160 + 1 = 157. By the same count a single
    // sample still gives one frame.
    EXPECT_EQ(frames, 157);
    EXPECT_EQ((frames + 31) / 32 * 32, 160);
    // Bands are stored one after another, each 157 frames long. Frame 80 is in the middle, clear
    // of the edges, and 1024 / 4 gives the 256.
    EXPECT_NEAR(mel[size_t(5) * 157 + 80], std::log(256.0f), 0.05f);  // a Hann-windowed unit sine peaks at N/4
    // Band 6 has no weights, so its sum is zero and the log is taken of the floor 1e-5.
    EXPECT_NEAR(mel[size_t(6) * 157 + 80], std::log(1e-5f), 1e-6f);
    std::vector<float> one = {0.5f};
    computeMelSpectrogram(one.data(), 1, basis, mel, frames);
    EXPECT_EQ(frames, 1);
}

TEST(PitchBackends, EachBackendAnswersOnTheFrameGrid) {
    TestRuntimeFolder runtime;
    RvcStreamConfig config;
    config.contentOnnx = testModel("content.onnx");
    config.genOnnx = testModel("gen.onnx");
    config.melBasisBin = testModel("mel_basis.bin");
    config.rmvpeOnnx = testModel("rmvpe.onnx");
    config.fcpeOnnx = testModel("fcpe.onnx");
    std::vector<float> window(24960);
    for (size_t i = 0; i < window.size(); ++i) window[i] = 0.3f * float(std::sin(2 * M_PI * 200.0 * double(i) / 16000.0));
    std::vector<float> f0;

    RvcSession rmvpe(config, nullptr);  // its model finds bin 100 everywhere
    // 24960 samples at 16 kHz are 156 frames of 10 ms. The 12 is a shift in semitones, one octave
    // up, hence twice bin 100 below.
    rmvpe.estimatePitch(window.data(), 24960, 156, 12, f0);
    ASSERT_EQ(f0.size(), 156u);
    const float bin100 = float(10.0 * std::pow(2.0, (2000 + 1997.379408437619) / 1200));
    for (float v : f0) EXPECT_NEAR(v, 2 * bin100, 0.05f);

    config.pitchBackend = 1;
    RvcSession fcpe(config, nullptr);  // its model answers 150 Hz
    // An octave down halves 150 Hz to 75.
    fcpe.estimatePitch(window.data(), 24960, 156, -12, f0);
    for (float v : f0) EXPECT_NEAR(v, 75.0f, 1e-3f);

    config.pitchBackend = 2;
    RvcSession reaper(config, nullptr);
    // Only the last 11200 samples are tracked. They begin at sample 13760, which is frame 86, so
    // the frames before it have no pitch.
    reaper.setReaperWindow(11200);
    std::vector<float> raw;
    reaper.estimatePitch(window.data(), 24960, 157, 0, raw);  // 157 frames: stretching only borrows
    // Frames 0..85 and 156 hold no tracker value; the stretch lends frame 85 its voiced neighbour.
    for (int i = 0; i <= 84; ++i) EXPECT_EQ(raw[size_t(i)], 0.0f) << i;
    EXPECT_EQ(raw[156], 0.0f);
    // Frames 85, 86 and 155, at the edges of the voiced stretch, are left unchecked.
    for (int i = 87; i <= 154; ++i) EXPECT_NEAR(raw[size_t(i)], 200.0f, 4.0f) << i;
}

}  // namespace pitch_math_test
