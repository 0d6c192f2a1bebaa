#include "engine/persona/persona_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace persona_resampler_test {

namespace {
constexpr double kPi = 3.14159265358979323846;

// Runs a whole signal through one resampler as the conversion worker does:
// as many outputs as the available input allows.
std::vector<float> resampleAll(PersonaResampler& r, double step, const std::vector<float>& in) {
    std::vector<float> out(size_t(double(in.size()) / step) + 1);
    int64_t consumed = 0;
    const int count = int(double(in.size()) / step);
    r.run(step, out.data(), count, in.data(), consumed);
    EXPECT_LE(consumed, int64_t(in.size()));
    out.resize(size_t(count));
    return out;
}

double rms(const std::vector<float>& v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(to - from));
}

// Where an impulse comes out, counted in the resampler's input samples.
double impulseDelayInInputSamples(double step) {
    PersonaResampler r;
    std::vector<float> in(3000, 0.0f);
    in[1000] = 1.0f;
    const std::vector<float> out = resampleAll(r, step, in);
    size_t peak = 0;
    for (size_t i = 1; i < out.size(); ++i)
        if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
    return double(peak) * step - 1000.0;
}
}  // namespace

TEST(PersonaResampler, AfterAResetTheFirstOutputConsumesOneInputSample) {
    PersonaResampler r;
    const float in[4] = {0.5f, 0.25f, 0.125f, 0.0f};
    float out[2] = {};
    int64_t consumed = 0;
    r.run(3.0, out, 1, in, consumed);
    EXPECT_EQ(consumed, 1);
    r.run(3.0, out, 0, in, consumed);  // no outputs asked: nothing moves
    EXPECT_EQ(consumed, 1);
    r.reset();
    consumed = 0;
    r.run(0.8333333333, out, 1, in, consumed);
    EXPECT_EQ(consumed, 1);
}

TEST(PersonaResampler, EachDirectionDelaysByAboutOneHundredInputSamples) {
    EXPECT_NEAR(impulseDelayInInputSamples(3.0), 100.0, 3.0);
    EXPECT_NEAR(impulseDelayInInputSamples(40000.0 / 48000.0), 100.0, 3.0);
}

TEST(PersonaResampler, ASineKeepsItsLevelThroughTheModelRateAndBack) {
    std::vector<float> in(48000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(0.5 * std::sin(2 * kPi * 1000.0 * double(i) / 48000.0));
    PersonaResampler down, up;
    const std::vector<float> at16k = resampleAll(down, 3.0, in);
    const std::vector<float> back = resampleAll(up, 1.0 / 3.0, at16k);
    ASSERT_GT(back.size(), 40000u);
    // Measured away from the start, where the history still held zeros.
    const double gainDb = 20.0 * std::log10(rms(back, 4800, 40000) / rms(in, 4800, 40000));
    EXPECT_NEAR(gainDb, 0.0, 0.5);
    // The kernel tables the Hann-windowed sinc: a sum of 201 taps at whole
    // steps of an on-sample position is the sample itself.
    EXPECT_FLOAT_EQ(personaSincTable()[0], 1.0f);
    EXPECT_NEAR(personaSincTable()[99], 0.0f, 1e-6);
    EXPECT_EQ(personaSincTable()[9900], 0.0f);
}

}  // namespace persona_resampler_test
