/*
 * Checks the arithmetic behind the health report's windows: percent texts, deltas of running
 * counters and parts capped by their totals. The delta and cap helpers keep their state in a
 * variable passed by reference, so the calls inside a test build on one another and their order
 * matters.
 */
#include "engine/diagnostics/health_window.h"

#include <gtest/gtest.h>

namespace health_window_test {

TEST(HealthWindow, PercentTextShowsWhatTheWindowMeasured) {
    struct Case {
        uint64_t part, total;
        const char* text;
    };
    // Tiny shares are raised and near-full ones held back: 10 of 2880000 is about 0.00035 percent
    // but shows 0.01, and 999999 of 1000000 shows 99.99 instead of rounding to 100.00.
    const Case cases[] = {
        {0, 0, "-"},          {0, 5, "0.00"},          {1, 1000000, "0.01"}, {10, 2880000, "0.01"},
        {96, 96000, "0.10"},  {999999, 1000000, "99.99"}, {5, 5, "100.00"}, {6, 5, "120.00"},
        {1, 3, "33.33"},
    };
    for (const Case& c : cases) EXPECT_EQ(percentText(c.part, c.total), c.text) << c.part << " of " << c.total;
}

TEST(HealthWindow, ACounterThatWentBackCountsFromZero) {
    uint64_t previous = 0;
    EXPECT_EQ(windowDelta(500, previous), 500u);
    EXPECT_EQ(windowDelta(20, previous), 20u);
    EXPECT_EQ(previous, 20u);
    EXPECT_EQ(windowDelta(20, previous), 0u);
}

TEST(HealthWindow, AThirtyTwoBitCounterWrapsIntoItsTrueDelta) {
    uint32_t previous = 4294967295u;
    // One step takes 4294967295 to 0 and three more reach 3, hence 4.
    EXPECT_EQ(windowDelta32(3, previous), 4u);
    EXPECT_EQ(windowDelta32(3, previous), 0u);
}

TEST(HealthWindow, APartAheadOfItsTotalIsCarriedIntoTheNextWindow) {
    uint64_t carry = 0;
    EXPECT_EQ(cappedPart(30, 20, carry), 20u);
    EXPECT_EQ(carry, 10u);
    EXPECT_EQ(cappedPart(0, 20, carry), 10u);
    EXPECT_EQ(carry, 0u);
    EXPECT_EQ(cappedPart(5, 0, carry), 0u) << "nothing to count against";
    EXPECT_EQ(carry, 5u);
}

TEST(HealthWindow, CountersAndMaximaPrintDashWhenNotMeasured) {
    EXPECT_EQ(u64Text(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(healthCounterText(7, false), "7");
    EXPECT_EQ(healthCounterText(7, true), "-");
}

}  // namespace health_window_test
