// The grain banks built into the program: their layout, lengths, ends and
// peaks, which the node relies on when it reads them in place.
#include "engine/dsp/synthesis/grain_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace grain_bank_test {

// Word g is the sample offset where grain g starts and the next word is where it ends, so grain 1
// holds 48049 - 25625 = 22424 samples.
TEST(GrainBank, OffsetWordsLayOutTwentyGrainsEndToEnd) {
    const GrainBank& bank0 = grainBank(0);
    const uint64_t head[] = {0, 25625, 48049, 62825};
    for (int g = 0; g < 4; ++g) EXPECT_EQ(bank0.words[g], head[g]) << g;
    EXPECT_EQ(bank0.words[19], 382330u);
    // Word 20 is the total sample count, which also closes the last grain: 404085 - 382330 = 21755
    // samples.
    EXPECT_EQ(bank0.words[20], 404085u);
    EXPECT_EQ(bank0.words[21], 0u);

    const struct {
        int bank;
        uint64_t total;
        int32_t shortest, longest;
    } cases[] = {{0, 404085, 14459, 26231}, {1, 306662, 9920, 24384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bank);
        const GrainBank& bank = grainBank(c.bank);
        EXPECT_EQ(bank.words[20], c.total);
        EXPECT_EQ(bank.samples.size(), c.total);
        int32_t shortest = INT32_MAX, longest = 0;
        for (int g = 0; g < GrainBank::kGrains; ++g) {
            // Strictly rising offsets mean no grain is empty. At g = 19 the comparison is with the
            // total.
            ASSERT_LT(bank.words[g], bank.words[g + 1]) << g;
            shortest = std::min(shortest, bank.length(g));
            longest = std::max(longest, bank.length(g));
        }
        EXPECT_EQ(shortest, c.shortest);
        EXPECT_EQ(longest, c.longest);
    }
    // Out-of-range bank numbers read bank 0 rather than past the table.
    EXPECT_EQ(&grainBank(7), &grainBank(0));
}

TEST(GrainBank, EveryGrainStartsAndEndsOnZeroAndPeaksAtTheSameLevel) {
    for (int b = 0; b < 2; ++b) {
        const GrainBank& bank = grainBank(b);
        for (int g = 0; g < GrainBank::kGrains; ++g) {
            SCOPED_TRACE(testing::Message() << "bank " << b << " grain " << g);
            const int16_t* s = bank.grain(g);
            const int32_t n = bank.length(g);
            // Zero at both ends lets a grain start or stop without a step in the output.
            EXPECT_EQ(s[0], 0);
            EXPECT_EQ(s[n - 1], 0);
            int peak = 0;
            double energy = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                peak = std::max(peak, std::abs(int(s[i])));
                // Summed in double, since a few full-level squares would already overflow 32 bits.
                energy += double(s[i]) * s[i];
            }
            // About 0.7 of the 16-bit full scale of 32767.
            EXPECT_EQ(peak, 22936);
            // A lone sample at peak level in the shortest grain, 9920 samples, would give an RMS
            // of only about 230.
            EXPECT_GT(std::sqrt(energy / n), 1500.0) << "a grain worth hearing, not one click";
        }
    }
}

}  // namespace grain_bank_test
