#include "platform/sim/machine_sleep.h"

#include <gtest/gtest.h>

#include "platform/win/clock.h"
#include "tests/support/manual_clock.h"

namespace machine_sleep_test {

namespace {

TEST(MachineSleep, TheTickCountRunsOnThroughASleepAndTheUnbiasedTimeDoesNot) {
    ManualClock clock;
    ULONGLONG unbiasedBefore = 0, unbiasedAfter = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiasedBefore));
    const ULONGLONG tickBefore = GetTickCount64();
    simulateMachineSleep(1500);
    TestClock::advanceMs(20);
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiasedAfter));
    EXPECT_EQ(GetTickCount64() - tickBefore, 1520u);
    EXPECT_EQ((unbiasedAfter - unbiasedBefore) / 10000, 20u) << "100 ns units, sleep left out";
    EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
    clearMachineSleep();
    EXPECT_EQ(GetTickCount64() - tickBefore, 20u);
}

}  // namespace

}  // namespace machine_sleep_test
