/*
 * Checks each filter design by its coefficients and by the magnitude response they give, so a
 * plausible number with a wrong curve still fails. The filter loop is compared with the same
 * recursion in double, the smoother with its exponential law, and the oversampler state with a
 * cleared one. Each test builds its own state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"
#include "engine/dsp/primitives/oversampler_state.h"

namespace primitives_test {

namespace {
// Magnitude of the filter's response at a frequency.
double gainAt(const BiquadCoeffs& c, double hz, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    // The constant 1 in the denominator takes coefficients already divided by a0. At 24000 Hz of
    // 48000, z1 is -1 and z2 is 1, leaving |b0 - b1 + b2| / |1 - a1 + a2|.
    return std::abs((double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2) /
                    (1.0 + double(c.a1) * z1 + double(c.a2) * z2));
}
}  // namespace

TEST(Biquad, HighPassButterworthAt100Hz) {
    BiquadCoeffs c;
    designHighPassBiquad(c, 100.0f, 0.70710677f, 48000.0f);
    EXPECT_NEAR(c.b0, 0.990787f, 2e-6f);
    EXPECT_EQ(c.b2, c.b0);
    EXPECT_NEAR(c.b1, -1.981573f, 2e-6f);
    EXPECT_NEAR(c.a1, -1.981488f, 2e-6f);
    EXPECT_NEAR(c.a2, 0.981658f, 2e-6f);
    EXPECT_NEAR(gainAt(c, 24000.0, 48000.0), 1.0, 1e-5);
    EXPECT_NEAR(gainAt(c, 0.0, 48000.0), 0.0, 1e-5);
    EXPECT_NEAR(gainAt(c, 100.0, 48000.0), M_SQRT1_2, 1e-3);
}

TEST(Biquad, BandPassAt1000Hz) {
    BiquadCoeffs c;
    designBandPassBiquad(c, 1000.0f, 1.0f, 48000.0f);
    EXPECT_NEAR(c.b0, 0.061265f, 2e-6f);
    // Opposite outer terms and a zero middle one cancel at 0 Hz and at half the rate; b0 = (1 -
    // a2) / 2 = 0.061265 makes the peak gain 1.
    EXPECT_EQ(c.b2, -c.b0);
    EXPECT_EQ(c.b1, 0.0f);
    EXPECT_NEAR(c.a1, -1.861408f, 2e-6f);
    EXPECT_NEAR(c.a2, 0.877470f, 2e-6f);
    EXPECT_NEAR(gainAt(c, 1000.0, 48000.0), 1.0, 1e-4);
}

TEST(Biquad, LowPassButterworthAt1000HzPassesDcAndStopsNyquist) {
    BiquadCoeffs c;
    designLowPassBiquad(c, 1000.0f, 0.70710677f, 48000.0f);
    EXPECT_EQ(c.b2, c.b0);
    EXPECT_NEAR(c.b1, 2.0f * c.b0, 1e-7f);
    EXPECT_NEAR(gainAt(c, 0.0, 48000.0), 1.0, 1e-5);
    EXPECT_NEAR(gainAt(c, 24000.0, 48000.0), 0.0, 1e-5);
    EXPECT_NEAR(gainAt(c, 1000.0, 48000.0), M_SQRT1_2, 1e-3);
}

TEST(Biquad, RunningTheFilterFollowsItsDifferenceEquation) {
    BiquadCoeffs c;
    designBandPassBiquad(c, 1000.0f, 1.0f, 48000.0f);
    BiquadState s;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 2000; ++n) {
        const float x = float(std::sin(2.0 * M_PI * 1000.0 * n / 48000.0));
        const double want = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        const float y = runBiquad(c, s, x);
        ASSERT_NEAR(y, want, 1e-5) << n;
        // Older samples move first, or x2 and y2 would take the new values. y1 keeps the
        // reference's own output, so a filter error can't leak into it.
        x2 = x1, x1 = x, y2 = y1, y1 = want;
    }
}

TEST(OnePoleSmoother, CoefficientFromTimeAndRate) {
    struct Case {
        float ms;
        float rate;
        float coeff;
    };
    // 15 ms is 720 samples, so 1 - exp(-1/720) = 0.001388. Both 0 and -5 ms give 1 - exp(-1/4.8),
    // the value for 0.1 ms.
    const Case cases[] = {
        {15.0f, 48000.0f, 0.001388f}, {0.0f, 48000.0f, 0.18806f}, {-5.0f, 48000.0f, 0.18806f},
        {15.0f, 0.0f, 1.0f},          {15.0f, -1.0f, 1.0f},       {15.0f, NAN, 1.0f},
    };
    for (const Case& c : cases) {
        OnePoleSmoother s{0.25f, 0.75f, 0.5f};
        setSmootherTime(s, c.ms, c.rate);
        EXPECT_NEAR(s.coeff, c.coeff, 1e-5f) << c.ms << " ms at " << c.rate;
        EXPECT_EQ(s.current, 0.25f);
        EXPECT_EQ(s.target, 0.75f);
    }
    OnePoleSmoother s{0.0f, 1.0f, 0.0f};
    setSmootherTime(s, 15.0f, 48000.0f);
    // 720 steps leave exp(-1) of the distance, so current ends near 0.632.
    for (int i = 0; i < 720; ++i) s.next();  // 15 ms
    EXPECT_NEAR(s.current, 1.0f - std::exp(-1.0f), 1e-3f);
}

TEST(OversamplerState, ResetClearsEverything) {
    OversamplerState s;
    // Nonzero values first, so a field the reset skipped would show.
    s.inputHistory[12] = 1.0f;
    s.inputPos = 5;
    s.upsampledHistory[48] = 2.0f;
    s.upsampledPos = 7;
    resetOversamplerState(s);
    EXPECT_EQ(s.inputHistory[12], 0.0f);
    EXPECT_EQ(s.inputPos, 0);
    EXPECT_EQ(s.upsampledHistory[48], 0.0f);
    EXPECT_EQ(s.upsampledPos, 0);
}

}  // namespace primitives_test
