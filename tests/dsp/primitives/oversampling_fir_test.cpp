// The 4x oversampler: its shared table, the step's delay, gain and reset, and
// runs of samples giving what the steps give.
#include "engine/dsp/primitives/oversampling_fir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

namespace oversampling_fir_test {

namespace {
// Leaves the 4x samples unchanged, so the tests that use it measure the two filter passes alone.
float identity(float a, int) { return a; }

// The state is taken by reference and carries on from the caller's history, so a second call
// continues the stream unless the state is reset.
std::vector<float> stepThrough(OversamplerState& s, const std::vector<float>& input) {
    std::vector<float> out;
    for (float x : input) out.push_back(oversampleStep(s, x, identity));
    return out;
}
}  // namespace

TEST(OversamplingFir, IsASymmetricUnityGainLowPassWithAPureDelayPhase) {
    const auto& h = OversamplingFir;
    EXPECT_NEAR(h[24], 0.24988355f, 1e-7f);
    EXPECT_EQ(h[0], 0.0f);
    EXPECT_EQ(h[48], 0.0f);
    double total = 0.0;
    for (int n = 0; n < kOversamplingTaps; ++n) {
        // Mirror symmetry about tap 24 is what gives every frequency the same delay.
        EXPECT_EQ(h[size_t(n)], h[size_t(48 - n)]) << n;
        total += h[size_t(n)];
        // The phase-0 branch is a plain delay: only its centre tap is not zero.
        if (n % 4 == 0 && n != 24) {
            EXPECT_LT(std::fabs(h[size_t(n)]), 1e-9f) << n;
        }
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
    const double phaseSums[4] = {0.24988, 0.25000, 0.25011, 0.25000};
    for (int p = 0; p < 4; ++p) {
        double sum = 0.0;
        // Every fourth tap from p forms one interpolation branch. Phase 0 sums to 0.24988, nearly
        // all of it the centre tap, and the four sums together make the unity total.
        for (int n = p; n < kOversamplingTaps; n += 4) sum += h[size_t(n)];
        EXPECT_NEAR(sum, phaseSums[p], 1e-5) << "phase " << p;
    }
}

TEST(OversamplingFir, ImpulseAndStepShowTheElevenAndAQuarterSampleDelay) {
    OversamplerState s;
    std::vector<float> impulse(40, 0.0f);
    impulse[0] = 1.0f;
    const std::vector<float> y = stepThrough(s, impulse);
    EXPECT_LT(std::fabs(y[0]), 1e-6f);  // only the two outermost nonzero taps meet
    size_t peak = 0;
    for (size_t i = 0; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    // The delay of 11.25 samples falls between two outputs, nearer the eleventh, so y[11] must
    // outweigh y[12].
    EXPECT_EQ(peak, 11u);
    EXPECT_NEAR(y[11], 0.848f, 5e-4f);
    EXPECT_NEAR(y[12], 0.335f, 5e-4f);
    for (size_t i = 22; i < y.size(); ++i) EXPECT_LT(std::fabs(y[i]), 1e-5f) << i;

    OversamplerState fresh;
    const std::vector<float> step = stepThrough(fresh, std::vector<float>(60, 1.0f));
    // With an identity stage the step response is the running sum of the impulse response. Samples
    // 11 and 12 add 0.848 + 0.335 = 1.183, and the negative lobes before them bring it down to
    // 1.093, an overshoot of about 9%.
    EXPECT_NEAR(step[12], 1.093f, 1e-3f);
    for (size_t i = 21; i < step.size(); ++i) EXPECT_NEAR(step[i], 1.0f, 1e-5f) << i;
}

TEST(OversamplingFir, StageSeesFourPhasesInOrderWithTheirGains) {
    OversamplerState s;
    std::vector<int> phases;
    std::vector<float> samples;
    for (int i = 0; i < 30; ++i)
        oversampleStep(s, 1.0f, [&](float a, int p) {
            phases.push_back(p);
            samples.push_back(a);
            return a;
        });
    // Thirty steps record 120 calls, and the phase order must hold across step boundaries as well
    // as inside a step.
    for (size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(phases[i], int(i % 4));
    // Once the history is full of ones each phase carries its own gain.
    const float gains[4] = {0.9995f, 1.0000f, 1.0004f, 1.0000f};
    // Reads the last step, entries 116 to 119. Each gain is four times its branch sum: 4 x 0.24988
    // = 0.9995 and 4 x 0.25011 = 1.0004.
    for (int p = 0; p < 4; ++p) EXPECT_NEAR(samples[size_t(29 * 4 + p)], gains[p], 1e-4f) << p;
}

TEST(OversamplingFir, ResetForgetsTheHistoryAndSilenceStaysExactlySilent) {
    OversamplerState used;
    std::vector<float> noise(50);
    uint32_t seed = 3;
    for (float& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = float(seed >> 8) / float(1u << 24) - 0.5f;
    }
    // Only the history this leaves behind matters; the output is dropped.
    stepThrough(used, noise);
    resetOversamplerState(used);
    OversamplerState fresh;
    // Exact equality means a reset state must behave just like a newly constructed one, with no
    // residue in either history.
    EXPECT_EQ(stepThrough(used, noise), stepThrough(fresh, noise));

    OversamplerState quiet;
    for (float v : stepThrough(quiet, std::vector<float>(100, 0.0f))) ASSERT_EQ(v, 0.0f);
}

TEST(OversamplingFir, RunsGiveTheStepsOutputAndStateBitForBit) {
    std::vector<float> noise(700);
    uint32_t seed = 11;
    for (float& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = 1.5f * (float(seed >> 8) / float(1u << 24) - 0.5f);
    }
    // The fourth power treats the signs differently: 0.75 becomes about 0.655 and -0.75 about
    // -0.845, so a sign slip would show.
    auto shape = [](float a) { return a - a * a * a * 0.3f; };  // a nonlinear stage, as the nodes run
    OversamplerState stepped, run;
    std::vector<float> expected, got;
    for (float x : noise) expected.push_back(oversampleStep(stepped, x, [&](float a, int) { return shape(a); }));
    // Run lengths that end inside and across both histories' wraps.
    const int lengths[] = {1, 5, 64, 13, 49, 2, 64, 63, 7};
    // These buffers bound the run length: count may not exceed kOversampleRunFrames, and the
    // longest run used here is 64.
    float stageIn[4 * kOversampleRunFrames], shaped[4 * kOversampleRunFrames], out[kOversampleRunFrames];
    for (size_t at = 0, r = 0; at < noise.size(); ++r) {
        // The nine lengths add up to 268, so 700 samples take two full rounds and part of a third,
        // where the last run is cut from 64 to 30.
        const int count = std::min(lengths[r % std::size(lengths)], int(noise.size() - at));
        oversampleInterpolate(run, noise.data() + at, count, stageIn);
        for (int i = 0; i < 4 * count; ++i) shaped[i] = shape(stageIn[i]);
        // Both halves of a run need the same state, input slice and count, with the stage applied
        // to all 4 x count samples in between.
        oversampleDecimate(run, noise.data() + at, shaped, count, out);
        got.insert(got.end(), out, out + count);
        at += size_t(count);
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected[i])) << "sample " << i;
    // Matching output is not enough: the positions and histories must agree too, so that a stream
    // can change between steps and runs at any point.
    EXPECT_EQ(run.inputPos, stepped.inputPos);
    EXPECT_EQ(run.upsampledPos, stepped.upsampledPos);
    for (int k = 0; k < 13; ++k) EXPECT_EQ(run.inputHistory[k], stepped.inputHistory[k]) << k;
    for (int k = 0; k < kOversamplingTaps; ++k) EXPECT_EQ(run.upsampledHistory[k], stepped.upsampledHistory[k]) << k;
}

}  // namespace oversampling_fir_test
