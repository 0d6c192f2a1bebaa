// The stretcher's sizes and latency, its block schedule, long-silence bypass,
// the level and frequency of an untransposed partial, and output that does
// not depend on how the input is cut into calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/dsp/spectral/spectral_stretcher.h"
#include "tests/support/voiced_signal.h"

namespace spectral_stretcher_test {

namespace {

// Mono process call on a slice of a signal.
void run(SpectralStretcher& s, const float* in, float* out, int frames) {
    const float* ins[1] = {in};
    float* outs[1] = {out};
    s.process(ins, frames, outs, frames);
}

}  // namespace

TEST(SpectralStretcher, SizesAndLatencyOfThePitchNodesConfigurations) {
    const struct {
        int block, interval, fft, latency;
    } cases[] = {{1000, 250, 1024, 1250}, {2000, 500, 2048, 2500}, {3000, 750, 3072, 3750},
                 {4000, 1000, 4096, 5000}, {918, 229, 1024, 1147}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        SpectralStretcher s;
        s.configure(2, c.block, c.interval, true);
        EXPECT_EQ(s.fftSize(), c.fft);
        EXPECT_EQ(s.bands(), c.fft / 2);
        EXPECT_EQ(s.inputLatency() + s.outputLatency(), c.latency);
    }
}

TEST(SpectralStretcher, TransposeAndTonalitySettings) {
    SpectralStretcher s;
    s.setTransposeSemitones(12.0f, 0.0f);
    EXPECT_FLOAT_EQ(s.transposeFactor(), 2.0f);
    EXPECT_FLOAT_EQ(s.tonalityLimit(), 1.0f);
    s.setTransposeSemitones(12.0f, 0.5f);
    EXPECT_FLOAT_EQ(s.tonalityLimit(), 0.5f / std::sqrt(2.0f));
    s.setFormantSemitones(-12.0f, true);
    EXPECT_FLOAT_EQ(s.formantFactor(), 0.5f);
}

// After reset the previous block offset is unknown, so the first block
// re-analyses the earlier frame and jitters its phases; later blocks are one
// hop apart and do neither.
TEST(SpectralStretcher, FirstBlockAfterResetReanalysesAndLaterBlocksDoNot) {
    SpectralStretcher s;
    s.configure(1, 1000, 250, true);
    s.reset();
    std::vector<float> in = sineSignal(48000, 480, 300.0), out(480);
    run(s, in.data(), out.data(), 1);
    EXPECT_TRUE(s.progress().newSpectrum);
    EXPECT_TRUE(s.progress().reanalysePrev);
    EXPECT_FLOAT_EQ(s.progress().timeFactor, 250.0f);
    run(s, in.data() + 1, out.data() + 1, 479);
    EXPECT_FALSE(s.progress().reanalysePrev);
    EXPECT_FLOAT_EQ(s.progress().timeFactor, 1.0f);
    // In split mode the first hop after reset is silent.
    for (int i = 0; i < 250; ++i) ASSERT_EQ(out[size_t(i)], 0.0f) << i;
}

TEST(SpectralStretcher, LongSilencePassesStraightThroughAndSoundRestartsABlock) {
    SpectralStretcher s;
    s.configure(1, 1000, 250, true);
    s.reset();
    std::vector<float> zeros(480, 0.0f), out(480, 1.0f);
    // Silent calls are processed until they have counted two blocks.
    for (int i = 0; i < 5; ++i) run(s, zeros.data(), out.data(), 480);
    std::vector<float> tiny(480, 0.0f);
    tiny[7] = 1e-9f;  // still silent by energy, but visible if passed through
    run(s, tiny.data(), out.data(), 480);
    EXPECT_EQ(out, tiny);
    EXPECT_EQ(s.progress().samplesSinceLast, UINT64_MAX);

    std::vector<float> loud = sineSignal(48000, 480, 200.0);
    run(s, loud.data(), out.data(), 480);
    EXPECT_TRUE(s.progress().newSpectrum);
    EXPECT_LT(s.progress().samplesSinceLast, 250u);
}

// Untransposed, a partial keeps its frequency and level once the fade-in is over.
TEST(SpectralStretcher, UntransposedSineKeepsFrequencyAndLevel) {
    SpectralStretcher s;
    s.configure(1, 2000, 500, true);
    s.reset();
    s.setTransposeSemitones(0.0f, 0.0f);
    s.setFormantBase(150.0f / 48000.0f);
    s.setFormantSemitones(0.0f, true);
    const int total = 48000;
    std::vector<float> in = sineSignal(48000, total, 330.0, 0.5f), out(static_cast<size_t>(total));
    for (int at = 0; at < total; at += 480) run(s, in.data() + at, out.data() + at, 480);
    double re = 0, im = 0, power = 0;
    for (int i = total / 2; i < total; ++i) {
        re += out[size_t(i)] * std::cos(2 * M_PI * 330.0 * i / 48000);
        im += out[size_t(i)] * std::sin(2 * M_PI * 330.0 * i / 48000);
        power += double(out[size_t(i)]) * out[size_t(i)];
    }
    const double n = total / 2;
    const double amplitude = 2.0 * std::hypot(re, im) / n;
    EXPECT_NEAR(amplitude, 0.5, 0.02);
    // Nearly all the power is that one partial.
    EXPECT_NEAR(power / n, amplitude * amplitude / 2.0, 0.01 * power / n);
}

// The wide forms of the per-band loops use vector approximations of sine and
// cosine and fused multiply-adds, so their output may differ from the plain
// forms' only by rounding: far below anything audible, mono and stereo, up
// and down, with and without the fundamental hint.
TEST(SpectralStretcher, WideKernelsMatchThePlainLoopsToRounding) {
    const std::vector<float> voice = voicedSignal(
        48000, 48000, [](int i) { return 110.0 + 60.0 * double(i) / 48000.0; }, vowelA(), 0.4f);
    const struct {
        int channels;
        float semitones, hint;
    } cases[] = {{1, 7.0f, 0.0f}, {1, -5.0f, 0.0f}, {2, 4.0f, 0.0f}, {1, 12.0f, 140.0f / 48000.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.semitones << " semitones");
        std::vector<float> results[2];
        for (int wide = 0; wide < 2; ++wide) {
            SpectralStretcher s;
            s.configure(c.channels, 1000, 250, true);
            s.useWideKernels(wide == 1);
            s.seedGenerator(7);
            s.reset();
            s.setTransposeSemitones(c.semitones, 0.0f);
            s.setFormantBase(150.0f / 48000.0f);
            s.setFormantSemitones(0.0f, true);
            s.setFundamentalHint(c.hint);
            std::vector<float> left(voice.size()), right(voice.size()), second(voice.size());
            for (size_t i = 0; i < voice.size(); ++i) second[i] = 0.7f * voice[(i + 37) % voice.size()];
            for (size_t at = 0; at + 480 <= voice.size(); at += 480) {
                const float* ins[2] = {voice.data() + at, second.data() + at};
                float* outs[2] = {left.data() + at, right.data() + at};
                s.process(ins, 480, outs, 480);
            }
            results[wide] = left;
            if (c.channels == 2) results[wide].insert(results[wide].end(), right.begin(), right.end());
        }
        double signal = 0.0, difference = 0.0;
        for (size_t i = 0; i < results[0].size(); ++i) {
            signal += double(results[0][i]) * results[0][i];
            difference += std::pow(double(results[0][i]) - results[1][i], 2);
        }
        ASSERT_GT(signal, 1.0);
        EXPECT_LT(10.0 * std::log10(difference / signal + 1e-30), -90.0);
    }
}

// Hops start at fixed stream positions and each block analyses its input as
// it stood at the start, however the calls cut the stream, so the output is
// the same bit for bit for any cut: a call ending before a block's analysis
// has run, a block reading more or less output than one hop, or an input
// write reaching the analysed frame would each show here.
TEST(SpectralStretcher, OutputIsTheSameForAnyCutOfTheInputIntoCalls) {
    const int total = 24000;
    const std::vector<float> voice = voicedSignal(
        48000, total, [](int i) { return 120.0 + 200.0 * double(i) / 24000.0; }, vowelA(), 0.4f);
    const std::vector<int> cuts[] = {{480}, {1}, {37, 250, 1, 1023, 7, 2000}, {249, 251}, {3000}};
    const struct {
        int channels, block, analysis;
        float semitones, formant;
    } cases[] = {{1, 1000, 0, 7.0f, 0.0f}, {2, 1000, 0, -5.0f, 0.0f}, {2, 3000, 3000, 0.0f, -3.3f},
                 {1, 1000, 2000, 12.0f, 2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, block " << c.block << ", " << c.semitones
                                        << " semitones");
        std::vector<float> reference;
        for (const std::vector<int>& cut : cuts) {
            SpectralStretcher s;
            s.configure(c.channels, c.block, c.block / 4, true, c.analysis);
            s.seedGenerator(3);
            s.reset();
            s.setTransposeSemitones(c.semitones, 0.0f);
            s.setFormantBase(150.0f / 48000.0f);
            s.setFormantSemitones(c.formant, true);
            std::vector<float> second(voice.size()), out(voice.size() * 2);
            for (size_t i = 0; i < voice.size(); ++i) second[i] = 0.7f * voice[(i + 37) % voice.size()];
            size_t next = 0;
            for (int at = 0; at < total;) {
                const int frames = std::min(cut[next++ % cut.size()], total - at);
                const float* ins[2] = {voice.data() + at, second.data() + at};
                float* outs[2] = {out.data() + at, out.data() + total + at};
                s.process(ins, frames, outs, frames);
                at += frames;
            }
            if (reference.empty()) {
                reference = out;
                continue;
            }
            const auto differ = std::mismatch(out.begin(), out.end(), reference.begin());
            EXPECT_TRUE(differ.first == out.end())
                << "cut starting " << cut[0] << " first differs at sample " << (differ.first - out.begin());
        }
    }
}

}  // namespace spectral_stretcher_test
