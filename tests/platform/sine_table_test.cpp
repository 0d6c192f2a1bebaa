#include <gtest/gtest.h>

#include <cmath>

#include "platform/sim/sine_table.h"

namespace sine_table_test {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Linear interpolation between 4096 entries is off by at most (2 pi / 4096)^2 / 8.
constexpr double kTableError = 3e-7 + 1e-7;

// Phases at the seams of the table, where the index can leave it: the ones
// just below a whole cycle round to exactly 1 on their way to float.
TEST(SineTable, EveryPhaseReadsInsideTheTable) {
    const double justBelowOne = std::nextafter(1.0, 0.0);
    const double cases[] = {0.0, 0.25, 0.5, 0.75, 1.0 - 1.0 / (2 * SineTable::kSize), justBelowOne,
                            static_cast<double>(static_cast<float>(justBelowOne)), 1.0};
    const SineTable& table = SineTable::instance();
    for (double phase : cases) {
        SineTable::Tap tap = SineTable::tapAt(phase);
        EXPECT_GE(tap.index, 0) << phase;
        EXPECT_LT(tap.index, SineTable::kSize) << phase;  // index + 1 is the table's last entry at most
        EXPECT_GE(tap.weight, 0.0f) << phase;
        EXPECT_LE(tap.weight, 1.0f) << phase;
        EXPECT_NEAR(table.atUnit(static_cast<float>(phase)), std::sin(kTwoPi * phase), kTableError) << phase;
    }
}

TEST(SineTable, AnyPhaseInCyclesWrapsToOneCycle) {
    // A tiny negative phase leaves a fraction of exactly 1 after floor().
    const double cases[] = {-1e-20, -0.25, 3.125, 1e6 + 0.75, -1e6 - 0.5};
    const SineTable& table = SineTable::instance();
    for (double cycles : cases) EXPECT_NEAR(table.at(cycles), std::sin(kTwoPi * cycles), 1e-6) << cycles;
}

}  // namespace

}  // namespace sine_table_test
