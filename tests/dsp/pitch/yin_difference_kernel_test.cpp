// The wide difference kernels against the baseline one: every lag, odd window
// lengths and lag counts that leave tails on both loops; the AVX-512 form
// gives the AVX2 form's sums bit for bit.
#include "engine/dsp/pitch/yin_difference_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace yin_difference_kernel_test {

TEST(YinDifferenceKernel, WideAndBaselineAgreeToRounding) {
    std::vector<float> x(2000);
    uint32_t s = 99;
    for (size_t i = 0; i < x.size(); ++i) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        x[i] = 0.6f * std::sin(0.031f * float(i)) + 0.2f * (float(s) / 4294967296.0f - 0.5f);
    }
    const struct {
        int window, maxLag;
    } cases[] = {{800, 800}, {803, 797}, {800, 790}, {15, 6}, {16, 3}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " lags " << c.maxLag);
        std::vector<float> base(size_t(c.maxLag)), wide(size_t(c.maxLag));
        const float* newest = x.data() + c.maxLag;
        yinDifferenceBaseline(newest, c.window, c.maxLag, base.data());
        // Where the processor lacks AVX2 with FMA the baseline stands in.
        (yinWideKernelAvailable() ? yinDifferenceWide : yinDifferenceBaseline)(newest, c.window, c.maxLag,
                                                                                wide.data());
        if (yinWide512KernelAvailable()) {
            std::vector<float> wider(size_t(c.maxLag));
            yinDifferenceWide512(newest, c.window, c.maxLag, wider.data());
            for (int t = 0; t < c.maxLag; ++t)
                ASSERT_EQ(std::bit_cast<uint32_t>(wider[size_t(t)]), std::bit_cast<uint32_t>(wide[size_t(t)]))
                    << "lag " << t + 1;
        }
        for (int t = 0; t < c.maxLag; ++t) {
            double exact = 0.0;
            for (int j = 0; j < c.window; ++j) {
                const double d = double(newest[j]) - double(newest[j - t - 1]);
                exact += d * d;
            }
            ASSERT_NEAR(base[size_t(t)], exact, 1e-5 * exact + 1e-6) << "lag " << t + 1;
            ASSERT_NEAR(wide[size_t(t)], exact, 1e-5 * exact + 1e-6) << "lag " << t + 1;
        }
    }
}

}  // namespace yin_difference_kernel_test
