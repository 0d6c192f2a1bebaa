// The mix thread as a whole: its set-up log against what the platform granted,
// an idle engine's pace, the command take, and a steady pass that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <thread>

#include "engine/base/alloc_audit.h"
#include "engine/core/mix/mix_thread.h"
#include "platform/win/clock.h"
#include "platform/win/mmcss.h"
#include "platform/win/timer.h"
#include "tests/core/engine_sim_fixture.h"

namespace {

class MixThreadTest : public EngineSimTest {};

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
        injectMmcssFailure(c.mmcssError);
        injectHighResolutionTimerFailure(c.highResError);
        injectStandardTimerFailure(c.standardError);
        auto e = newEngine();
        e->start(false);
        ASSERT_TRUE(waitFor([&] { return e->published.health.clock.ticks.read() >= 3; }));
        EXPECT_EQ(e->mix.mixClock.clockSource.load(), c.clock);

        EngineEventLog<3> log;
        uint64_t lastAccepted = 0;
        ASSERT_TRUE(readSnapshot(e->published.health.events->mixThread, log, lastAccepted));
        ASSERT_EQ(log.count, c.codes.size());
        for (size_t i = 0; i < c.codes.size(); ++i) {
            EXPECT_EQ(log.records[i].code, c.codes[i]);
            EXPECT_EQ(log.records[i].args[0], c.firstArgs[i]);
        }
        if (c.clock == MixClockSource::none) {
            // Ten-millisecond sleeps still pace the passes; frames follow elapsed time.
            const uint64_t ticks = e->published.health.clock.ticks.read();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_GT(e->published.health.clock.ticks.read() - ticks, 10u);
        }
        e->joinWorkers();
        EXPECT_TRUE(e->handOver.mixExited.load());
    }
}

TEST(MixThreadPlatform, SchedulerClassFallbackRaisesThePriority) {
    injectMmcssFailure(ERROR_ACCESS_DENIED);
    auto e = EngineSimTest::newEngine();
    e->prepare(false);
    std::thread t([&] {
        MixThreadContext context;
        setUpMixThread(e->mixRecords(), context);
        EXPECT_EQ(context.avrtHandle, nullptr);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
        tearDownMixThread(e->mixRecords(), context);
    });
    t.join();
    injectMmcssFailure(0);
    std::thread granted([&] {
        MixThreadContext context;
        setUpMixThread(e->mixRecords(), context);
        EXPECT_EQ(currentMmcssTask(), u"Pro Audio");
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        tearDownMixThread(e->mixRecords(), context);
        EXPECT_EQ(currentMmcssTask(), u"") << "reverted when the thread ends";
    });
    granted.join();
}

TEST(MixThreadPlatform, PeriodicTimerSignalsEveryPeriodAndCancelStopsIt) {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "not signalled before it is set";
    LARGE_INTEGER due{};
    due.QuadPart = -10000;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    const int64_t start = qpcNow();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(WaitForSingleObject(timer, 100), WAIT_OBJECT_0);
    const double ms = double(qpcNow() - start) / 10000.0;
    EXPECT_GT(ms, 180.0);
    EXPECT_LT(ms, 400.0);
    ASSERT_TRUE(CancelWaitableTimer(timer));
    WaitForSingleObject(timer, 0);  // a tick that landed with the cancel
    EXPECT_EQ(WaitForSingleObject(timer, 50), WAIT_TIMEOUT);

    injectSetTimerFailures(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE)) << "the next try succeeds";
    EXPECT_EQ(WaitForSingleObject(timer, 100), WAIT_OBJECT_0);
    CloseHandle(timer);
}

// An idle engine on a loaded machine: the pass count follows wall time at
// 100 a second and no pass skips. Measured over 3 s, from the engine's counters.
// A machine busy with other tests can wake the thread late enough to merge
// passes; such a measurement is taken again, up to three times in all.
TEST_F(MixThreadTest, IdleEngineMakesAHundredPassesASecondWithoutSkips) {
    for (int attempt = 1;; ++attempt) {
        auto e = newEngine();
        e->start(false);
        ASSERT_TRUE(waitFor([&] { return e->published.health.clock.ticks.read() >= 5; }));
        const uint64_t ticks0 = e->published.health.clock.ticks.read();
        const int64_t t0 = qpcNow();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const uint64_t ticks1 = e->published.health.clock.ticks.read();
        const int64_t t1 = qpcNow();
        e->joinWorkers();

        const double expected = double(t1 - t0) / double(kQpcFrequency) * 100.0;
        const double passes = double(ticks1 - ticks0);
        const bool onTime = std::abs(passes - expected) <= expected * 0.02 && e->published.health.clock.skips.read() == 0;
        if (!onTime && attempt < 3) continue;
        EXPECT_NEAR(passes, expected, expected * 0.02);
        EXPECT_EQ(e->published.health.clock.skips.read(), 0u);
        EXPECT_EQ(e->published.health.clock.skippedFrames.read(), 0u);
        EXPECT_EQ(e->published.health.clock.clockGlitches.read(), 0u);
        EXPECT_EQ(e->published.health.mix.ticks.read(), e->published.health.clock.ticks.read());
        EXPECT_EQ(e->handOver.mixPassCount.load(), e->published.health.clock.ticks.read());
        EXPECT_GE(e->published.health.mix.bodyMaxUs.current + e->published.health.mix.bodyMaxUs.previous, 1u);
        return;
    }
}

TEST_F(MixThreadTest, BusyEngineMutexCountsALockMissAndAppliesNextPass) {
    auto e = newEngine();
    e->prepare(false);
    MixThreadContext context;
    setUpMixThread(e->mixRecords(), context);
    e->setMute(1, true);
    e->setMute(1, false);
    {
        std::lock_guard<std::mutex> hold(e->control.engineMutex);
        runMixPass(e->mixRecords(), context, false);
    }
    EXPECT_EQ(e->published.health.mix.commandLockMisses.read(), 1u);
    EXPECT_EQ(e->control.appliedGeneration.load(), 0u);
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
    for (uint32_t bus = 0; bus < 6; ++bus) {
        e->setRoute(bus, 6 + bus, true);
        e->setTestOutputPattern(6 + bus, true);
    }
    for (int i = 0; i < 5; ++i) runMixPass(e->mixRecords(), context, false);  // commands applied, staging warm

    AllocAuditTarget audit;
    e->mix.passAudit = &audit;
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 0) e->setRouteGain(0, 6, 0.5f);  // commands keep arriving
        runMixPass(e->mixRecords(), context, false);
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // passes of varied sizes
    }
    e->mix.passAudit = nullptr;
    EXPECT_EQ(audit.scopes.load(), 1000u);
    EXPECT_EQ(audit.events.load(), 0u);
    for (uint32_t bus = 0; bus < 6; ++bus) {
        EXPECT_GE(e->published.health.bus[bus].v2Attempts.read(), 1000u) << bus;
        EXPECT_EQ(e->published.health.bus[bus].writeFails.read(), 0u) << bus;
    }
    tearDownMixThread(e->mixRecords(), context);
}

}  // namespace
