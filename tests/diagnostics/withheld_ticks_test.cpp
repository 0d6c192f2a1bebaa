/*
 * Checks the line that reports withheld audio ticks by channel and reason. The state keeps the
 * counts of the previous call, so a report holds the growth since then, and the calls in a test
 * depend on their order.
 */
#include "engine/diagnostics/withheld_ticks.h"

#include <gtest/gtest.h>

namespace withheld_ticks_test {

namespace {

struct Counts {
    std::array<uint64_t, kWithheldCounts> v{};
    // Three reasons lie side by side for a channel, so channel 3, reason 2 is element 11. In the
    // lines, reasons 0, 1 and 2 read catchup, empty and short.
    uint64_t& at(int channel, int reason) { return v[size_t(channel) * 3 + size_t(reason)]; }
};

TEST(WithheldTicks, ALineNamesEachGrowthInChannelAndReasonOrder) {
    WithheldTicksState state;
    Counts counts;
    counts.at(0, 0) = 100;
    counts.at(3, 2) = 107;
    std::string line;
    ASSERT_TRUE(reportWithheldTicks(state, counts.v.data(), line));  // the first call compares with zeros

    counts.at(3, 2) += 3;
    counts.at(0, 0) += 2;
    ASSERT_TRUE(reportWithheldTicks(state, counts.v.data(), line));
    // The growth is 2 + 3 = 5 and the total is the sum of the current counts, 102 + 110 = 212.
    EXPECT_EQ(line, "audio withheld: ticks +5 (total 212), on ch0.catchup+2 ch3.short+3");

    line = "untouched";
    EXPECT_FALSE(reportWithheldTicks(state, counts.v.data(), line)) << "a second without change";
    EXPECT_EQ(line, "untouched");
}

TEST(WithheldTicks, ACountThatWentBackCountsWholly) {
    WithheldTicksState state;
    Counts counts;
    counts.at(1, 1) = 50;
    counts.at(2, 0) = 9;
    std::string line;
    reportWithheldTicks(state, counts.v.data(), line);

    counts.at(1, 1) = 4;  // reset by the engine, then 4 more
    ASSERT_TRUE(reportWithheldTicks(state, counts.v.data(), line));
    EXPECT_EQ(line, "audio withheld: ticks +4 (total 13), on ch1.empty+4");

    counts.at(2, 0) = 0;  // reset to zero: a change that adds nothing
    EXPECT_FALSE(reportWithheldTicks(state, counts.v.data(), line));
    counts.at(2, 0) = 0;
    counts.at(6, 2) = 1;
    // The silent call before took over the zero of channel 2, so that reset is not listed here;
    // the total is 4 + 1 = 5.
    ASSERT_TRUE(reportWithheldTicks(state, counts.v.data(), line));
    EXPECT_EQ(line, "audio withheld: ticks +1 (total 5), on ch6.short+1");
}

TEST(WithheldTicks, AResetToZeroRidesAlongWithAnotherGrowth) {
    WithheldTicksState state;
    Counts counts;
    counts.at(2, 0) = 9;
    std::string line;
    reportWithheldTicks(state, counts.v.data(), line);
    counts.at(2, 0) = 0;
    counts.at(4, 1) = 2;
    ASSERT_TRUE(reportWithheldTicks(state, counts.v.data(), line));
    EXPECT_EQ(line, "audio withheld: ticks +2 (total 2), on ch2.catchup+0 ch4.empty+2");
}

}  // namespace

}  // namespace withheld_ticks_test
