// The mix thread as a whole: its set-up log against what the platform granted,
// an idle engine's pace on the manual clock, the command take, and a steady
// pass that allocates nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/base/alloc_audit.h"
#include "engine/core/mix/mix_thread.h"
#include "platform/win/clock.h"
#include "platform/win/mmcss.h"
#include "platform/win/timer.h"
#include "tests/core/engine_sim_fixture.h"

namespace mix_thread_test {

namespace {

class MixThreadTest : public EngineSimTest {};

// An error of 0 means the request is granted. codes lists the expected log entries in order, and
// firstArgs holds the first argument of the entry at the same position.
struct SetUpCase {
    const char* name;
    DWORD mmcssError;
    DWORD highResError;
    DWORD standardError;
    std::vector<uint16_t> codes;
    std::vector<uint64_t> firstArgs;
    MixClockSource clock;
};

TEST_F(MixThreadTest, SetUpLogMatchesWhatThePlatformGranted) {
    // A refused scheduler class replaces 41 with 42 and carries the error as its argument. Code 43
    // is expected only when the standard timer steps in for the high-resolution one; with both
    // refused there is no extra entry, and the clock source "none" tells the story.
    const SetUpCase cases[] = {
        {"everything granted", 0, 0, 0, {41}, {0}, MixClockSource::timer},
        {"high-resolution timer refused", 0, ERROR_INVALID_PARAMETER, 0, {41, 43}, {0, 0}, MixClockSource::timer},
        {"both timers refused", 0, ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY, {41}, {0}, MixClockSource::none},
        {"scheduler class refused", ERROR_INVALID_TASK_NAME, 0, 0, {42}, {ERROR_INVALID_TASK_NAME},
         MixClockSource::timer},
        {"everything refused", ERROR_ACCESS_DENIED, 87, 87, {42}, {ERROR_ACCESS_DENIED}, MixClockSource::none},
    };
    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the engine, so it is destroyed after it and the engine never outlives
        // the clock it runs on.
        ManualClock clock;
        // The failures are set before start(), because the mix thread asks for its class and
        // timers while setting up. Passing 0 also removes what the previous case injected.
        injectMmcssFailure(c.mmcssError);
        injectHighResolutionTimerFailure(c.highResError);
        injectStandardTimerFailure(c.standardError);
        auto e = newEngine();
        e->start(false);
        // Timer ticks or, without a timer, ten-millisecond sleeps pace the passes.
        ASSERT_TRUE(firstPass(*e)) << passState(*e);
        for (int pass = 2; pass <= 3; ++pass) ASSERT_TRUE(nextPass(*e)) << pass << ": " << passState(*e);
        EXPECT_EQ(e->mix.mixClock.clockSource.load(), c.clock);
        // Each pass mixes 480 frames even in the cases that have no timer.
        EXPECT_EQ(e->mix.mixClock.lastPassFrames.load(), 480u);

        EngineEventLog<3> log;
        uint64_t lastAccepted = 0;
        ASSERT_TRUE(readSnapshot(e->published.health.events->mixThread, log, lastAccepted));
        ASSERT_EQ(log.count, c.codes.size());
        for (size_t i = 0; i < c.codes.size(); ++i) {
            EXPECT_EQ(log.records[i].code, c.codes[i]);
            EXPECT_EQ(log.records[i].args[0], c.firstArgs[i]);
        }
        stopOnManualClock(*e);
        EXPECT_TRUE(e->handOver.mixExited.load());
    }
}

TEST(MixThreadPlatform, SchedulerClassFallbackRaisesThePriority) {
    injectMmcssFailure(ERROR_ACCESS_DENIED);
    auto e = EngineSimTest::newEngine();
    e->prepare(false);
    // Scheduler class and priority belong to a thread, so each half of the test sets up on a new
    // one. The second would otherwise begin with the priority raised by the first.
    std::thread t([&] {
        MixThreadContext context;
        setUpMixThread(e->mixRecords(), context);
        EXPECT_EQ(context.avrtHandle, nullptr);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
        tearDownMixThread(e->mixRecords(), context);
    });
    t.join();
    // Cleared only after the first thread has joined, so its set-up cannot miss the refusal.
    injectMmcssFailure(0);
    std::thread granted([&] {
        MixThreadContext context;
        setUpMixThread(e->mixRecords(), context);
        EXPECT_EQ(currentMmcssTask(), u"Pro Audio");
        // With the class granted the ordinary priority is left alone; raising it is only the
        // fallback.
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        tearDownMixThread(e->mixRecords(), context);
        EXPECT_EQ(currentMmcssTask(), u"") << "reverted when the thread ends";
    });
    granted.join();
}

TEST(MixThreadPlatform, PeriodicTimerSignalsEveryPeriodAndCancelStopsIt) {
    ManualClock clock;
    // Created without the manual-reset flag, so a successful wait consumes the signal and every
    // period has to produce its own.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "not signalled before it is set";
    LARGE_INTEGER due{};
    // A negative due time is relative and counts units of 100 ns, so -10000 is 1 ms from now. The
    // period passed below is in milliseconds.
    due.QuadPart = -10000;
    const int64_t start = qpcNow();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    for (int period = 0; period < 20; ++period) {
        // The first tick comes after 1 ms and the others 10 ms apart, so the twentieth falls at 1
        // + 10 * 19 = 191 ms, the total checked after the loop.
        const int64_t tick = start + (1 + 10 * period) * kTicksPerMs;
        ASSERT_TRUE(waitsUntil(tick)) << period;
        TestClock::advance(tick - qpcNow());
        ASSERT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0) << period;
    }
    EXPECT_EQ(qpcNow() - start, 191 * kTicksPerMs);
    ASSERT_TRUE(CancelWaitableTimer(timer));
    ASSERT_TRUE(waitFor([] { return !TestClock::nextDue(); }));
    // 50 ms would cover five more periods, so a timer that was still running would be signalled by
    // now.
    TestClock::advanceMs(50);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "cancelled";

    // Exactly one call is made to fail. The same handle must then accept the same settings and
    // fire 1 ms later.
    injectSetTimerFailures(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE)) << "the next try succeeds";
    ASSERT_TRUE(waitsUntil(qpcNow() + kTicksPerMs));
    TestClock::advanceMs(1);
    EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    CloseHandle(timer);
}

// An idle engine: one pass per 10 ms tick of the clock, each mixing 480
// frames, and no pass skips. Counted from the engine's own counters.
TEST_F(MixThreadTest, IdleEngineMakesAHundredPassesASecondWithoutSkips) {
    ManualClock clock;
    auto e = newEngine();
    e->start(false);
    ASSERT_TRUE(firstPass(*e));
    // Taken after the first pass, so passes 2 to 200 span 199 periods while the tick counter reads
    // 200.
    const int64_t start = qpcNow();
    for (int pass = 2; pass <= 200; ++pass) {
        ASSERT_TRUE(nextPass(*e)) << pass;
        ASSERT_EQ(e->mix.mixClock.lastPassFrames.load(), 480u) << pass;
    }
    EXPECT_EQ(qpcNow() - start, 199 * kPassTicks);
    EXPECT_EQ(e->published.health.clock.ticks.read(), 200u);
    // The thread is stopped before its counters are compared with one another, since a pass
    // running between two reads could make equal counters look different.
    stopOnManualClock(*e);
    EXPECT_EQ(e->published.health.clock.skips.read(), 0u);
    EXPECT_EQ(e->published.health.clock.skippedFrames.read(), 0u);
    EXPECT_EQ(e->published.health.clock.clockGlitches.read(), 0u);
    EXPECT_EQ(e->published.health.mix.ticks.read(), e->published.health.clock.ticks.read());
    EXPECT_EQ(e->handOver.mixPassCount.load(), e->published.health.clock.ticks.read());
}

TEST_F(MixThreadTest, BusyEngineMutexCountsALockMissAndAppliesNextPass) {
    auto e = newEngine();
    e->prepare(false);
    MixThreadContext context;
    setUpMixThread(e->mixRecords(), context);
    // The order of these two matters: applied the other way round, channel 1 would end up muted.
    e->setMute(1, true);
    e->setMute(1, false);
    {
        std::lock_guard<std::mutex> hold(e->control.engineMutex);
        runMixPass(e->mixRecords(), context, false);
    }
    // The pass goes on without the lock, counts one miss and leaves the commands queued, so the
    // applied generation is still 0.
    EXPECT_EQ(e->published.health.mix.commandLockMisses.read(), 1u);
    EXPECT_EQ(e->control.appliedGeneration.load(), 0u);
    // With the mutex free again, one pass takes both commands and the miss count does not rise.
    runMixPass(e->mixRecords(), context, false);
    EXPECT_EQ(e->published.health.mix.commandLockMisses.read(), 1u);
    EXPECT_EQ(e->control.appliedGeneration.load(), 1u);
    EXPECT_FALSE(e->mix.channels[1].muted) << "both applied in queue order in one pass";
    tearDownMixThread(e->mixRecords(), context);
}

TEST_F(MixThreadTest, ThousandPassesWritingSixBusesAllocateNothing) {
    auto e = newEngine();
    e->prepare(true);
    ASSERT_NE(e->mix.controlHandle, nullptr);
    MixThreadContext context;
    setUpMixThread(e->mixRecords(), context);
    // Channels 0 to 5 each feed one bus, outputs 6 to 11, so every pass has six buses to write.
    for (uint32_t bus = 0; bus < 6; ++bus) {
        e->setRoute(bus, 6 + bus, true);
        e->setTestOutputPattern(6 + bus, true);
    }
    for (int i = 0; i < 5; ++i) runMixPass(e->mixRecords(), context, false);  // commands applied, staging warm

    AllocAuditTarget audit;
    // Attached only after the warm-up passes. Each pass opens one audit scope, and the 1000 scopes
    // checked below prove that the zero events were really measured.
    e->mix.passAudit = &audit;
    for (int i = 0; i < 1000; ++i) {
        // The command is queued between passes, outside any scope, so only the cost of applying it
        // inside the pass is audited.
        if (i % 100 == 0) e->setRouteGain(0, 6, 0.5f);  // commands keep arriving
        runMixPass(e->mixRecords(), context, false);
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // passes of varied sizes
    }
    e->mix.passAudit = nullptr;
    EXPECT_EQ(audit.scopes.load(), 1000u);
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_GE(e->published.health.mix.bodyMaxUs.current + e->published.health.mix.bodyMaxUs.previous, 1u)
        << "the passes' body time is measured";
    for (uint32_t bus = 0; bus < 6; ++bus) {
        // At least one write attempt per audited pass on every bus; the warm-up passes may add to
        // it, so this is a lower bound.
        EXPECT_GE(e->published.health.bus[bus].v2Attempts.read(), 1000u) << bus;
        EXPECT_EQ(e->published.health.bus[bus].writeFails.read(), 0u) << bus;
    }
    tearDownMixThread(e->mixRecords(), context);
}

}  // namespace

}  // namespace mix_thread_test
