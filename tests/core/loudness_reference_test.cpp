// Our loudness measures beside the reference library's on the same signals:
// momentary, short-term, integrated (and the rolling gate, which computes the
// same quantity without the histogram's 0.1 LU bins) must agree within 0.1 LU.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/meters/loudness_meters.h"
#include "tests/support/voiced_signal.h"

namespace loudness_reference_test {

namespace {
// Our feed functions are given no sample rate while the reference library is told this one, so the
// signals must be made at the rate our meters assume for the two to be comparable.
constexpr int kRate = 48000;

// Shapes white noise into pink by summing six one-pole filters with different decay times. The
// generator is seeded with a constant, so repeated runs measure the same samples.
std::vector<float> pinkNoise(int frames, float level) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::vector<float> out(static_cast<size_t>(frames));
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (float& s : out) {
        const float w = white(rng);
        b0 = 0.99886f * b0 + w * 0.0555179f;
        b1 = 0.99332f * b1 + w * 0.0750759f;
        b2 = 0.96900f * b2 + w * 0.1538520f;
        b3 = 0.86650f * b3 + w * 0.3104856f;
        b4 = 0.55000f * b4 + w * 0.5329522f;
        b5 = -0.7616f * b5 - w * 0.0168980f;
        s = level * 0.11f * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f);
        // Set after the sum has used it, so this term enters one sample late; moving it up would
        // change the spectrum.
        b6 = w * 0.115926f;
    }
    return out;
}

// A logarithmic sweep from 20 Hz to 20 kHz whose level also steps down by
// 20 dB halfway, so the relative gate has something to drop.
std::vector<float> sineSweep(int frames) {
    std::vector<float> out(static_cast<size_t>(frames));
    double phase = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / frames;
        const double f = 20.0 * std::pow(1000.0, t);
        // The phase is summed step by step because the frequency changes with every sample; sin(2
        // pi f t) with a moving f would sweep at the wrong rate.
        phase += 2.0 * M_PI * f / kRate;
        out[size_t(i)] = float((i < frames / 2 ? 0.5 : 0.05) * std::sin(phase));
    }
    return out;
}

// The pitch swings between 70 and 150 Hz once a second, so the level and spectrum are never quite
// steady.
std::vector<float> voiced(int frames) {
    return voicedSignal(kRate, frames, [](int i) { return 110.0 + 40.0 * std::sin(i * 2.0 * M_PI / kRate); },
                        vowelA(), 0.3f);
}

struct Measured {
    double momentary, shortTerm, integrated, rolling;
};

std::vector<float> stereo(const std::vector<float>& mono) {
    std::vector<float> out(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
    return out;
}

Measured ours(const std::vector<float>& interleaved) {
    auto state = std::make_unique<OutputLoudness>();
    // Counted in floats, not frames: 960 is 480 stereo frames, or 10 ms. The 12 s signals make
    // 1200 chunks, and the min in the call trims a last partial one.
    const size_t chunk = 960;  // fed the way passes do, a chunk at a time
    for (size_t at = 0; at < interleaved.size(); at += chunk)
        feedOutputLoudness(*state, interleaved.data() + at, uint32_t(std::min(chunk, interleaved.size() - at)), 2,
                           1.0f);
    const OutputLoudnessReading r = readOutputLoudness(*state);
    return {readMomentaryLoudness(*state), r.shortTermLufs, r.integratedLufs, r.rollingLufs};
}

Measured reference(const std::vector<float>& interleaved) {
    ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
    // The library counts frames, hence the halving; our own feed above counts single samples.
    ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / 2);
    Measured m{};
    ebur128_loudness_momentary(st, &m.momentary);
    ebur128_loudness_shortterm(st, &m.shortTerm);
    ebur128_loudness_global(st, &m.integrated);
    // No separate rolling figure is asked of the library, so its integrated value is what our
    // rolling gate is held to.
    m.rolling = m.integrated;
    ebur128_destroy(&st);
    return m;
}

// Holds a function rather than samples, so each signal is built only when its turn in the loop
// comes.
struct Signal {
    const char* name;
    std::vector<float> (*make)();
};

std::vector<float> pink() { return pinkNoise(12 * kRate, 1.0f); }
std::vector<float> sweep() { return sineSweep(12 * kRate); }
std::vector<float> voice() { return voiced(12 * kRate); }
}  // namespace

// Each meter is read once, after the last sample: momentary and short-term therefore compare only
// the end of a signal (for the sweep, its quiet high part), while integrated covers all 12 s.
TEST(LoudnessReference, AgreesWithTheReferenceLibraryWithinATenthOfALoudnessUnit) {
    const Signal signals[] = {{"pink noise", pink}, {"sine sweep", sweep}, {"voiced signal", voice}};
    for (const Signal& signal : signals) {
        const std::vector<float> samples = stereo(signal.make());
        const Measured a = ours(samples);
        const Measured b = reference(samples);
        std::printf("%-14s momentary %+.3f short-term %+.3f integrated %+.3f rolling %+.3f LU (ours - reference)\n",
                    signal.name, a.momentary - b.momentary, a.shortTerm - b.shortTerm, a.integrated - b.integrated,
                    a.rolling - b.rolling);
        EXPECT_NEAR(a.momentary, b.momentary, 0.1) << signal.name;
        EXPECT_NEAR(a.shortTerm, b.shortTerm, 0.1) << signal.name;
        EXPECT_NEAR(a.integrated, b.integrated, 0.1) << signal.name;
        EXPECT_NEAR(a.rolling, b.rolling, 0.1) << signal.name;
        // -70 LUFS is the absolute gate; a signal below it would make the comparisons above
        // meaningless.
        EXPECT_GT(b.integrated, -70.0) << signal.name << " must be loud enough to say something";
    }
}

}  // namespace loudness_reference_test
