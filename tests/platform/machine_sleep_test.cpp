/*
 * Checks what a simulated sleep does to two clocks: the tick count jumps by the time slept, while
 * the unbiased interrupt time counts only time awake. A ManualClock stands in for real time, so
 * the differences can be compared exactly. The sleep is put on the machine either from this
 * process or by the command-line tool.
 */
#include "platform/sim/machine_sleep.h"

#include <gtest/gtest.h>

#include "platform/win/clock.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"
#include "tests/support/manual_clock.h"

namespace machine_sleep_test {

namespace {

class MachineSleep : public SimFixture {
protected:
    // Clears the sleep before the base fixture goes down, so that it can't shift the tick count of
    // a later test.
    void TearDown() override {
        clearMachineSleep();
        SimFixture::TearDown();
    }
};

TEST_F(MachineSleep, TheTickCountRunsOnThroughASleepAndTheUnbiasedTimeDoesNot) {
    ManualClock clock;
    ULONGLONG unbiasedBefore = 0, unbiasedAfter = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiasedBefore));
    const ULONGLONG tickBefore = GetTickCount64();
    // With 1500 ms asleep and 20 ms awake the tick count gains 1520, while the unbiased time gains
    // 200000 units, which divided by 10000 is 20 ms.
    simulateMachineSleep(1500);
    TestClock::advanceMs(20);
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiasedAfter));
    EXPECT_EQ(GetTickCount64() - tickBefore, 1520u);
    EXPECT_EQ((unbiasedAfter - unbiasedBefore) / 10000, 20u) << "100 ns units, sleep left out";
    EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
    clearMachineSleep();
    EXPECT_EQ(GetTickCount64() - tickBefore, 20u);
}

// The sleep is the machine's: one put on it by the tool moves this process's
// tick count, and the sleeps add up.
TEST_F(MachineSleep, ASleepFromTheToolReachesEveryProcess) {
    ManualClock clock;
    const ULONGLONG tickBefore = GetTickCount64();
    const ToolRun slept = runSimTool({"sleep", "1500"});
    ASSERT_EQ(slept.exitCode, 0) << slept.errors;
    EXPECT_EQ(slept.output, "the machine slept 1500 ms and woke\n");
    ASSERT_EQ(runSimTool({"sleep", "250"}).exitCode, 0);
    EXPECT_EQ(GetTickCount64() - tickBefore, 1750u);
    // Zero, a word and a negative number are each refused with the usage text. The tick difference
    // checked after the loop is still 1500 + 250, so no refused call added a sleep.
    for (const char* refused : {"0", "soon", "-5"}) {
        const ToolRun bad = runSimTool({"sleep", refused});
        EXPECT_EQ(bad.exitCode, 2) << refused;
        EXPECT_EQ(bad.errors, "usage: vocari-sim sleep <milliseconds>\n") << refused;
    }
    EXPECT_EQ(GetTickCount64() - tickBefore, 1750u);
}

}  // namespace

}  // namespace machine_sleep_test
