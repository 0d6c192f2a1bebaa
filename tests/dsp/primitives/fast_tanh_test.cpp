#include "engine/dsp/primitives/fast_tanh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace fast_tanh_test {

// A dense sweep through the series, the switch at 0.5, the exponential range
// and saturation, on both signs.
TEST(FastTanh, StaysWithinOneTenthOfAMillionthOfTheExactValue) {
    double worst = 0.0, worstAt = 0.0;
    for (double v = -12.0; v <= 12.0; v += 3e-6) {
        const float x = float(v);
        const double error = std::fabs(double(fastTanh(x)) - std::tanh(double(x)));
        if (error > worst) worst = error, worstAt = x;
    }
    EXPECT_LT(worst, 1e-7) << "at " << worstAt;
}

// Quiet signals must keep their shape, not just their absolute error.
TEST(FastTanh, SmallInputsKeepTheirRelativeAccuracy) {
    for (double v = 1e-8; v < 0.6; v *= 1.001) {
        const float x = float(v);
        const double exact = std::tanh(double(x));
        EXPECT_NEAR(fastTanh(x) / exact, 1.0, 2e-7) << x;
        EXPECT_EQ(fastTanh(-x), -fastTanh(x)) << x;
    }
}

TEST(FastTanh, ZeroSaturationAndNonFiniteInputs) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, expected;
    };
    for (const Case& c : {Case{0.0f, 0.0f}, Case{9.5f, 1.0f}, Case{10.5f, 1.0f}, Case{-40.0f, -1.0f}, Case{inf, 1.0f},
                          Case{-inf, -1.0f}, Case{std::numeric_limits<float>::max(), 1.0f}}) {
        EXPECT_EQ(fastTanh(c.x), c.expected) << c.x;
    }
    EXPECT_TRUE(std::signbit(fastTanh(-0.0f)));
    EXPECT_TRUE(std::isnan(fastTanh(std::numeric_limits<float>::quiet_NaN())));
}

// Block code mixes both forms, so any difference would show as a seam.
TEST(FastTanh, FourLanesGiveTheSingleFormBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (double v = -11.0; v <= 11.0; v += 1.7e-4) {
        const FloatLanes x = {float(v), float(-v * 0.37), float(v * 1e-3), float(v * 5e-7)};
        const FloatLanes y = fastTanh(x);
        for (int l = 0; l < 4; ++l) EXPECT_EQ(y[l], fastTanh(x[l])) << x[l];
    }
    const FloatLanes odd = {nan, inf, -inf, -0.0f};
    const FloatLanes y = fastTanh(odd);
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_EQ(y[1], 1.0f);
    EXPECT_EQ(y[2], -1.0f);
    EXPECT_TRUE(y[3] == 0.0f && std::signbit(y[3]));
}

// Runs mix quiet and driven lanes in one vector, end on a part vector, and
// carry the values that take a path of their own.
TEST(FastTanh, RunsGiveTheSingleFormBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x;
    for (double v = -11.0; v <= 11.0; v += 3.1e-4) x.push_back(float(v * (x.size() % 3 == 0 ? 1e-2 : 1.0)));
    for (float odd : {nan, inf, -inf, -0.0f, 0.0f, 1e-30f, 10.0f, 10.5f}) x.push_back(odd);
    x.push_back(0.25f);  // a count that is no multiple of the vector width
    std::vector<float> y(x.size());
    fastTanhRun(x.data(), y.data(), int(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        const float want = fastTanh(x[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(y[i])) << x[i];
        } else {
            ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(want)) << x[i];
        }
    }
}

}  // namespace fast_tanh_test
