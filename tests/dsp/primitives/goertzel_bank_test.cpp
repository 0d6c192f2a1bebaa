#include "engine/dsp/primitives/goertzel_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace goertzel_bank_test {

namespace {
// One frequency after another, in the plain recurrence's order.
GoertzelSums scalarGoertzel(const std::vector<float>& ring, int oldest, float c) {
    const int n = int(ring.size());
    float s1 = 0.0f, s2 = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float s = ring[size_t((oldest + j) % n)] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return {s1, s2};
}
}  // namespace

// Bank sizes that fill a pass, leave lanes idle, and take more than one pass;
// rings read from their start and from inside.
TEST(GoertzelBank, EveryFrequencyGetsThePlainRecurrencesSumsBitForBit) {
    const int length = 1024;
    std::vector<float> ring(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) ring[size_t(i)] = float(std::sin(0.37 * i) + 0.25 * std::sin(2.9 * i));
    struct Case {
        int count, oldest;
    };
    for (const Case& k : {Case{1, 0}, Case{5, 300}, Case{16, 1023}, Case{17, 0}, Case{32, 511}, Case{40, 7}}) {
        std::vector<float> coefficients(size_t(k.count));
        for (int b = 0; b < k.count; ++b) coefficients[size_t(b)] = float(2.0 * std::cos(0.05 + 0.07 * b));
        std::vector<GoertzelSums> sums(size_t(k.count));
        runGoertzelBank(ring.data(), length, k.oldest, coefficients.data(), k.count, sums.data());
        for (int b = 0; b < k.count; ++b) {
            const GoertzelSums want = scalarGoertzel(ring, k.oldest, coefficients[size_t(b)]);
            EXPECT_EQ(sums[size_t(b)].s1, want.s1) << "count " << k.count << " oldest " << k.oldest << " band " << b;
            EXPECT_EQ(sums[size_t(b)].s2, want.s2) << "count " << k.count << " oldest " << k.oldest << " band " << b;
        }
    }
}

}  // namespace goertzel_bank_test
