#include "engine/dsp/primitives/lag_autocorrelation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace lag_autocorrelation_test {

// Lag ranges that fit one narrow group, fill a wide one, take several groups
// and run lags out of samples (lags near n, and past it): each sum is the
// plain loop's bit for bit, and a lag with no products reads exactly 0.
TEST(LagAutocorrelation, EveryLagGetsThePlainSumBitForBit) {
    const int n = 512;
    std::vector<float> x(size_t(n + kAutocorrelationPadding), 0.0f);
    for (int k = 0; k < n; ++k) x[size_t(k)] = float(std::sin(0.11 * k) + 0.3 * std::sin(1.7 * k + 0.2) - 0.05);
    struct Case {
        int first, last;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 9}, Case{24, 172}, Case{10, 73}, Case{480, 520}, Case{300, 511}}) {
        std::vector<float> sums(size_t(c.last - c.first + 1), -1.0f);
        autocorrelateLags(x.data(), n, c.first, c.last, sums.data());
        for (int lag = c.first; lag <= c.last; ++lag) {
            float want = 0.0f;
            for (int k = 0; k + lag < n; ++k) want += x[size_t(k + lag)] * x[size_t(k)];
            ASSERT_EQ(sums[size_t(lag - c.first)], want) << "lags " << c.first << ".." << c.last << " lag " << lag;
        }
    }
}

}  // namespace lag_autocorrelation_test
