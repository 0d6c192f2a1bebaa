/*
 * Renders generated and file-backed audio sources at chosen frame positions and judges them by
 * level, pitch or exact samples, then checks the WAV reader and the frame converter on their own.
 * Each rendering goes through a helper that builds a new source, so two calls share no source
 * object and equal samples must follow from the position asked for. The WAV tests write their
 * input into a temporary folder first, while the converter works on plain arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/sim/audio_source.h"
#include "platform/sim/frame_converter.h"
#include "platform/sim/wav_file.h"
#include "tests/support/temp_dir.h"

namespace audio_source_test {

namespace {

// The result is interleaved, frames times channels floats. It starts zeroed, so a source that
// could not be made gives silence and a failed expectation instead of a null call.
std::vector<float> render(const SourceSpec& description, const FormatSpec& f, uint64_t position, uint32_t frames) {
    std::string error;
    auto src = makeAudioSource(description, f, error);
    EXPECT_TRUE(src) << error;
    std::vector<float> out(size_t(frames) * f.channels);
    if (src) src->fill(position, out.data(), frames);
    return out;
}

// An empty vector would give 0 / 0, which is NaN, so callers pass at least one sample.
double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return std::sqrt(s / v.size());
}

// Fundamental by autocorrelation over 60..400 Hz, mono at 48 kHz.
double pitchOf(const std::vector<float>& v) {
    int best = 0;
    double bestScore = -1;
    // The lags are the periods of the range's ends: 48000 / 400 = 120 samples and 48000 / 60 =
    // 800.
    for (int lag = 120; lag <= 800; ++lag) {
        double s = 0;
        // The sum is not normalised, so longer lags add fewer products: of 2400 samples, lag 120
        // uses 2280 and lag 800 uses 1600. That favours one period over two, which would otherwise
        // score about as well.
        for (size_t i = 0; i + lag < v.size(); ++i) s += v[i] * v[i + lag];
        if (s > bestScore) {
            bestScore = s;
            best = lag;
        }
    }
    return 48000.0 / best;
}

TEST(AudioSource, GeneratorsAreFunctionsOfPosition) {
    const FormatSpec mono{48000, 1, 32, 0, true, true};
    struct Case {
        SourceSpec description;
        double rmsLow, rmsHigh;
    } cases[] = {
        {{"sine", 1000, 0.5, ""}, 0.35, 0.36},       // 0.5 / sqrt(2)
        {{"noise", 0, 0.5, ""}, 0.27, 0.31},         // uniform: 0.5 / sqrt(3)
        {{"voiced", 0, 0.3, ""}, 0.02, 0.3},
        {{"silence", 0, 0, ""}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        // 4800 frames hold 100 whole periods of the 1000 Hz sine, so its level does not depend on
        // the phase at the starting position.
        auto a = render(c.description, mono, 123456, 4800);
        EXPECT_GE(rms(a), c.rmsLow) << c.description.type;
        EXPECT_LE(rms(a), c.rmsHigh) << c.description.type;
        // The same position gives the same samples, in one call or split in two.
        auto b1 = render(c.description, mono, 123456, 2000);
        auto b2 = render(c.description, mono, 123456 + 2000, 2800);
        b1.insert(b1.end(), b2.begin(), b2.end());
        EXPECT_EQ(a, b1) << c.description.type;
    }
}

TEST(AudioSource, VoicedSignalMovesItsPitch) {
    const FormatSpec mono{48000, 1, 32, 0, true, true};
    // The pitch glides between roughly 95 and 175 Hz; samples a few tenths of a second apart differ.
    std::vector<double> pitches;
    // Each window of 2400 frames lasts 50 ms: long enough for several periods, short enough that
    // the glide moves little within it.
    for (double t : {0.0, 0.35, 0.7, 1.05}) pitches.push_back(pitchOf(render({"voiced", 0, 0.3, ""}, mono, uint64_t(t * 48000), 2400)));
    double lo = *std::min_element(pitches.begin(), pitches.end());
    double hi = *std::max_element(pitches.begin(), pitches.end());
    EXPECT_GT(lo, 80.0);
    EXPECT_LT(hi, 200.0);
    EXPECT_GT(hi - lo, 20.0);
}

TEST(AudioSource, WavFileLoopsAtTheEndpointFormat) {
    TempDir dir;
    std::vector<float> mono = {0.1f, 0.2f, 0.3f, 0.4f};
    {
        WavWriter w;
        ASSERT_TRUE(w.open(dir.file("four.wav"), 48000, 1));
        w.write(mono.data(), mono.size());
    }
    const FormatSpec stereo{48000, 2, 32, 0, true, true};
    // Starting at frame 2 of a four-frame file, six frames read 2, 3, 0, 1, 2, 3, and each mono
    // sample fills both channels.
    auto out = render({"wav", 0, 0, dir.file("four.wav")}, stereo, 2, 6);
    EXPECT_EQ(out, (std::vector<float>{0.3f, 0.3f, 0.4f, 0.4f, 0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f}));
    std::string error;
    EXPECT_FALSE(makeAudioSource({"wav", 0, 0, dir.file("missing.wav")}, stereo, error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

TEST(AudioSource, WavReaderDecodesPcmWidths) {
    TempDir dir;
    // A 16-bit stereo file written byte by byte: two frames.
    const unsigned char bytes[] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                   1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a',
                                   8, 0, 0, 0, 0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0x00, 0x80};
    std::string path = dir.file("pcm16.wav");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    WavData wav;
    std::string error;
    ASSERT_TRUE(readWav(path, wav, error)) << error;
    EXPECT_EQ(wav.rate, 44100u);
    EXPECT_EQ(wav.channels, 2);
    // Scaling by 32768 puts the lowest 16-bit value at exactly -1 and the highest just under 1, so
    // exact comparison works.
    EXPECT_EQ(wav.samples, (std::vector<float>{0.5f, -0.5f, 32767 / 32768.0f, -1.0f}));
}

TEST(FrameConverter, MapsChannelsAndConvertsRates) {
    float in[] = {0.2f, 0.6f};
    float out[2];
    // Two channels into one are averaged: (0.2 + 0.6) / 2 = 0.4.
    FrameConverter::mapChannels(in, 2, out, 1);
    EXPECT_FLOAT_EQ(out[0], 0.4f);
    FrameConverter::mapChannels(in, 1, out, 2);
    EXPECT_EQ(out[0], 0.2f);
    EXPECT_EQ(out[1], 0.2f);

    // 44.1 kHz to 48 kHz: a ramp stays a ramp with the slope scaled by the rate ratio.
    FrameConverter up(1, 44100, 1, 48000);
    std::vector<float> ramp(4410), result(5000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = i / 44100.0f;
    uint32_t n = up.push(ramp.data(), 4410, result.data(), 5000);
    // 4410 input frames last 0.1 s, which is 4800 frames at 48 kHz; the tolerance covers frames
    // lost or gained at the edges.
    EXPECT_NEAR(n, 4800.0, 2.0);
    for (uint32_t i = 1; i < n; ++i) EXPECT_NEAR(result[i] - result[i - 1], 1.0 / 48000.0, 1e-6);
}

}  // namespace

}  // namespace audio_source_test
