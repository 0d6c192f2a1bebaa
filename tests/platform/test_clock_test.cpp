// The manual performance counter: what reads it, how timed waits, timers and
// endpoint clocks follow it, and that removing it gives real time back.
#include "platform/sim/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/sim/machine_control.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "platform/win/sync.h"
#include "platform/win/timer.h"
#include "tests/platform/sim_fixture.h"
#include "tests/support/manual_clock.h"

namespace test_clock_test {

namespace {

class TestClockTest : public ::testing::Test {
protected:
    ManualClock clock;
};

TEST_F(TestClockTest, CountersStandStillUntilAdvancedAndRunAgainOnceRemoved) {
    const int64_t start = qpcNow();
    LARGE_INTEGER counter{};
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    EXPECT_EQ(counter.QuadPart, start);
    EXPECT_EQ(GetTickCount64(), ULONGLONG(start / kTicksPerMs));

    TestClock::advance(1234);
    EXPECT_EQ(qpcNow(), start + 1234);
    TestClock::advanceMs(250);
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    EXPECT_EQ(counter.QuadPart, start + 1234 + 250 * kTicksPerMs);
    EXPECT_EQ(GetTickCount64(), ULONGLONG((start + 1234) / kTicksPerMs + 250));
    EXPECT_EQ(TestClock::nextDue(), std::nullopt) << "nothing waits";

    TestClock::uninstall();
    const int64_t real = monotonicQpcNow();
    EXPECT_GE(qpcNow(), real);
    EXPECT_LT(qpcNow(), real + kQpcFrequency);
}

struct TimedWaitCase {
    const char* name;
    // Starts a wait of `ms` and returns what it returned (0 for Sleep).
    std::function<DWORD(DWORD ms)> wait;
};

TEST_F(TestClockTest, TimedWaitsEndExactlyAtTheirDueTimeNotBefore) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const TimedWaitCase cases[] = {
        {"Sleep", [](DWORD ms) { Sleep(ms); return DWORD(0); }},
        {"WaitForSingleObject", [&](DWORD ms) { return WaitForSingleObject(never, ms); }},
        {"WaitForMultipleObjects", [&](DWORD ms) {
             HANDLE both[2] = {never, never};
             return WaitForMultipleObjects(2, both, FALSE, ms);
         }},
        {"WaitForMultipleObjects, all", [&](DWORD ms) {
             HANDLE both[2] = {never, never};
             return WaitForMultipleObjects(2, both, TRUE, ms);
         }},
    };
    for (const TimedWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t start = qpcNow();
        std::atomic<bool> done{false};
        DWORD result = 0;
        int64_t endedAt = 0;
        std::thread waiter([&] {
            result = c.wait(50);
            endedAt = qpcNow();
            done = true;
        });
        ASSERT_TRUE(waitsUntil(start + 50 * kTicksPerMs));
        TestClock::advanceMs(49);
        EXPECT_FALSE(done) << "a millisecond early";
        EXPECT_EQ(TestClock::nextDue(), start + 50 * kTicksPerMs);
        TestClock::advanceMs(1);
        waiter.join();
        EXPECT_EQ(result, c.name == std::string("Sleep") ? 0u : WAIT_TIMEOUT);
        EXPECT_EQ(endedAt, start + 50 * kTicksPerMs);
        EXPECT_EQ(TestClock::nextDue(), std::nullopt);
    }
    CloseHandle(never);
}

TEST_F(TestClockTest, OneAdvanceEndsEveryWaitDueByThenAndNoLaterOne) {
    const int64_t start = qpcNow();
    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (DWORD ms : {30u, 10u, 40u, 20u})
        waiters.emplace_back([&, ms] {
            Sleep(ms);
            ++ended;
        });
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() == 4; }));
    EXPECT_EQ(TestClock::nextDue(), start + 10 * kTicksPerMs);
    TestClock::advanceMs(30);
    EXPECT_EQ(ended, 3) << "the woken sleepers have run on before advance returns";
    EXPECT_EQ(TestClock::timedWaits(), 1u);
    EXPECT_EQ(TestClock::nextDue(), start + 40 * kTicksPerMs) << "the 40 ms sleep still waits";
    TestClock::advanceMs(10);
    EXPECT_EQ(ended, 4);
    for (std::thread& t : waiters) t.join();
}

// Each step of one advance lets its woken threads finish before the next due
// time comes: a thread that sleeps again from where it woke sees every step.
TEST_F(TestClockTest, EachStepSettlesBeforeTheNextDueTime) {
    const int64_t start = qpcNow();
    std::vector<int64_t> wakes;
    std::thread sleeper([&] {
        for (int i = 0; i < 5; ++i) {
            Sleep(10);
            wakes.push_back(qpcNow() - start);
        }
    });
    ASSERT_TRUE(waitsUntil(start + 10 * kTicksPerMs));
    TestClock::advanceMs(100);
    sleeper.join();
    EXPECT_EQ(wakes, (std::vector<int64_t>{10 * kTicksPerMs, 20 * kTicksPerMs, 30 * kTicksPerMs, 40 * kTicksPerMs,
                                          50 * kTicksPerMs}));
    EXPECT_EQ(qpcNow() - start, 100 * kTicksPerMs);
}

// A chain of wakes settles within the step: a timer fires, its waiter wakes on
// the signal and signals a third thread, which has answered by the time
// advance returns.
TEST_F(TestClockTest, WorkSetOffByAStepHasSettledWhenAdvanceReturns) {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    HANDLE relay = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> ticks{0}, relayed{0};
    std::atomic<bool> quit{false};
    std::thread first([&] {
        while (!quit) {
            if (WaitForSingleObject(timer, 1000) != WAIT_OBJECT_0) continue;
            ++ticks;
            SetEvent(relay);
        }
    });
    std::thread second([&] {
        while (!quit)
            if (WaitForSingleObject(relay, 1000) == WAIT_OBJECT_0) ++relayed;
    });
    LARGE_INTEGER due{};
    due.QuadPart = -10 * kTicksPerMs;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() == 3; }));  // the timer's clock and both threads
    for (int period = 1; period <= 10; ++period) {
        TestClock::advanceMs(10);
        ASSERT_EQ(ticks, period);
        ASSERT_EQ(relayed, period);
    }
    quit = true;
    SetEvent(relay);
    CancelWaitableTimer(timer);
    TestClock::advanceMs(1000);  // the first thread's time-out, and the second's should it miss the signal
    first.join();
    second.join();
    CloseHandle(timer);
    CloseHandle(relay);
}

TEST_F(TestClockTest, SignalDuringATimedWaitEndsItWithoutTime) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const int64_t start = qpcNow();
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(event, 1000); });
    ASSERT_TRUE(waitsUntil(start + 1000 * kTicksPerMs));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(qpcNow(), start);
    CloseHandle(event);
}

// Which thread waits: a test that steps the counter for one thread's sake
// asks for that thread, not for any timed wait.
TEST_F(TestClockTest, OnlyTheThreadInATimedWaitIsSaidToBeInOne) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> go{false};
    std::thread waiter([&] {
        while (!go.load()) std::this_thread::yield();
        WaitForSingleObject(event, 1000);
    });
    EXPECT_FALSE(TestClock::inTimedWait(waiter.get_id())) << "running, not waiting";
    go = true;
    ASSERT_TRUE(waitFor([&] { return TestClock::inTimedWait(waiter.get_id()); }));
    EXPECT_FALSE(TestClock::inTimedWait(std::this_thread::get_id()));
    const std::thread::id id = waiter.get_id();
    SetEvent(event);
    waiter.join();
    EXPECT_FALSE(TestClock::inTimedWait(id)) << "its wait ended with it";
    CloseHandle(event);
}

TEST_F(TestClockTest, PeriodicTimerSignalsOncePerPeriodOfTheManualCounter) {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(timer, nullptr);
    const int64_t start = qpcNow();
    LARGE_INTEGER due{};
    due.QuadPart = -kTicksPerMs;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    ASSERT_TRUE(waitsUntil(start + kTicksPerMs));
    TestClock::advance(kTicksPerMs - 1);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "not before its due time";
    TestClock::advance(1);
    for (int period = 1; period <= 20; ++period) {
        SCOPED_TRACE(period);
        EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "one signal per period";
        EXPECT_EQ(TestClock::nextDue(), start + (1 + 10 * period) * kTicksPerMs);
        TestClock::advanceMs(10);
    }
    // Three periods at once: missed periods are not queued.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    TestClock::advanceMs(30);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    EXPECT_EQ(TestClock::nextDue(), start + 241 * kTicksPerMs);

    ASSERT_TRUE(CancelWaitableTimer(timer));
    TestClock::advanceMs(100);
    EXPECT_EQ(TestClock::nextDue(), std::nullopt);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    CloseHandle(timer);
}

class TestClockEndpoint : public SimFixture {
protected:
    ManualClock clock;  // installed before the machine starts
};

// A capture endpoint 300 ppm fast delivers one 10 ms period per 10 ms of the
// manual counter, stamped on its own sample clock.
TEST_F(TestClockEndpoint, CaptureEndpointDeliversPeriodsOnTheManualCounter) {
    ASSERT_EQ(setEndpointClockError(kUsbMic, 300), "");
    Ref<IAudioClient3> client;
    activate(kUsbMic, client);
    auto fmt = float48kStereo();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88040000, 30000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(client->Start(), S_OK);

    std::vector<TakenPacket> packets;
    ASSERT_TRUE(waitFor([] { return TestClock::nextDue().has_value(); }));  // the device thread runs
    // Taking packets wakes the device thread outside any step; each step
    // starts once it waits on the clock again, or its period would land after
    // the step had returned.
    const size_t waiters = TestClock::timedWaits();
    for (int step = 0; step < 200; ++step) {
        ASSERT_TRUE(waitFor([&] { return TestClock::timedWaits() == waiters; }));
        TestClock::advanceMs(10);
        ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "signalled within the step";
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
        ASSERT_EQ(packets.size(), size_t(step + 1)) << "one period per step";
    }
    EXPECT_EQ(client->Stop(), S_OK);
    CloseHandle(event);

    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].frames, 480u) << i;
        EXPECT_EQ(packets[i].flags, 0u) << i;
        EXPECT_EQ(packets[i].position, packets[i - 1].position + 480) << i;
    }
    const auto& a = packets.front();
    const auto& b = packets.back();
    const double seconds = double(b.qpc - a.qpc) / 1e7;
    const double ppm = (double(b.position - a.position) / seconds / 48000.0 - 1.0) * 1e6;
    EXPECT_NEAR(ppm, 300.0, 1.0);
    EXPECT_LE(b.qpc, uint64_t(qpcNow())) << "stamped when its last frame was due";
}

// The virtual driver's clock runs on the shared counter, so it stands still and
// moves with the manual one.
TEST_F(TestClockEndpoint, VirtualDriverClockFollowsTheManualCounter) {
    installDriver();
    const uint64_t start = driverLanePositionAt(qpcNow());
    EXPECT_EQ(driverLanePositionAt(qpcNow()), start);
    TestClock::advanceMs(1000);
    const double frames = double(driverLanePositionAt(qpcNow()) - start) / kLaneFrameBytes;
    EXPECT_NEAR(frames, 48000.0, 1.0) << "a second of lane frames, give or take the one in progress";
    releaseDriverSharedMemory();
}

}  // namespace

}  // namespace test_clock_test
