/*
 * Runs the monitor with its worker against a simulated machine, on a clock that moves only when a
 * test advances it. An endpoint change arrives as a notice and starts a 300 ms quiet wait, which
 * each further notice restarts; when it runs out, the worker prints the merged changes and calls
 * back once. The tests therefore make a change, wait until the worker is in its quiet wait, and
 * only then advance the clock. Format changes take another path: they are printed at once and
 * cause no callback. The complete output is available after finish(), which destroys the monitor
 * first.
 */
#include "tests/support/wait_for.h"
#include "engine/devices/device_change_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/sim/machine_control.h"
#include "tests/devices/device_machine.h"
#include "tests/support/manual_clock.h"
#include "tests/support/output_capture.h"

namespace device_change_monitor_test {

namespace {

// Counted in performance counter ticks, so it can be added directly to a qpcNow() value.
constexpr int64_t kQuiet = 300 * kTicksPerMs;

// Counts the callbacks and remembers when they came on the performance counter.
struct Callbacks {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<int64_t> times;
    // The returned function keeps a pointer to this object, so the monitor must be destroyed
    // first. The time is stored before the count goes up, so a test that sees a count of 1 also
    // finds the first time.
    std::function<void()> fn() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(qpcNow());
            ++count;
        };
    }
    // Throws if no callback has come, so check the count first. The times are not cleared when a
    // test resets the count.
    int64_t first() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.at(0);
    }
};

const std::string kHotplugMicId = "{0.0.1.00000000}.{hotplug-mic}";

FailureSpec failure(const std::string& call) {
    FailureSpec f;
    f.call = call;
    f.hr = E_FAIL;
    return f;
}

// A monitor on the test's machine, on the manual clock; its console lines are
// captured while it lives.
class DeviceChangeMonitorTest : public DeviceMachine {
protected:
    // Every notice of the test's changes has reached the monitor, which is now
    // in its quiet wait, due `kQuiet` after the last of them (at `changedAt`).
    static bool quietWaitStarted(int64_t changedAt) {
        // Delivery comes first because a notice still on its way would restart the wait and move
        // its due time.
        SimMachine::current()->notifications().waitDelivered();
        return waitsUntil(changedAt + kQuiet);
    }
    // Moves the clock through the quiet period: the worker has drained and
    // called back, and waits for the next notice, by the time advance returns.
    void quietPeriodEnds() {
        // The wait must already have begun, or there would be nothing due for this step to end.
        TestClock::advance(kQuiet);
        EXPECT_EQ(TestClock::nextDue(), std::nullopt) << "no second quiet period";
    }

    void startMonitor(std::function<void()> onChange) {
        // Capturing starts before the monitor does, so the line about registration is not missed.
        capture = std::make_unique<OutputCapture>();
        DeviceChangeMonitor::create(monitor, std::move(onChange));
        started = DeviceChangeMonitor::start(monitor);
        // The state stays 0 until registration has been tried, then becomes 1 for registered or 2
        // for refused. A test that changed an endpoint earlier could lose its notice.
        registeredOrRefused = waitFor([&] { return DeviceChangeMonitor::hotplugState(monitor) != 0; });
    }
    // Stops the monitor and keeps what it printed.
    void finish() {
        // The monitor goes first, so its last lines are in the capture when it is read.
        DeviceChangeMonitor::destroy(monitor);
        out = capture->out();
        err = capture->err();
        capture.reset();
    }
    void TearDown() override {
        // A failed ASSERT leaves the test before its own finish(). The monitor must still go
        // before the machine does, and before the callbacks member, which is destroyed ahead of
        // the monitor member.
        if (capture) finish();
        DeviceMachine::TearDown();
    }

    ManualClock clock;  // installed before the machine and the monitor start
    DeviceChangeMonitor monitor;
    std::unique_ptr<OutputCapture> capture;
    bool started = false;
    bool registeredOrRefused = false;
    Callbacks callbacks;
    std::string out, err;
};

TEST(DeviceChangeMonitorHandle, EmptyCreatedStoppedAndDestroyed) {
    DeviceChangeMonitor monitor;
    // A handle without state reports 2, the same value as a refused registration.
    EXPECT_EQ(DeviceChangeMonitor::hotplugState(monitor), 2u);
    DeviceChangeMonitor::requestRescan(monitor);
    DeviceChangeMonitor::stop(monitor);
    // There is nothing to start until create() has been called.
    EXPECT_FALSE(DeviceChangeMonitor::start(monitor));
    DeviceChangeMonitor::destroy(monitor);

    int calls = 0;
    DeviceChangeMonitor::create(monitor, [&] { ++calls; });
    EXPECT_EQ(DeviceChangeMonitor::hotplugState(monitor), 0u) << "not tried to register yet";
    DeviceChangeMonitor::requestRescan(monitor);  // no events yet
    DeviceChangeMonitor::stop(monitor);
    // Both stop() and destroy() can be repeated, and here they run on a monitor that was never
    // started.
    DeviceChangeMonitor::stop(monitor);
    DeviceChangeMonitor::destroy(monitor);
    DeviceChangeMonitor::destroy(monitor);
    EXPECT_EQ(monitor.state(), nullptr);
    // The rescan asked for before any start is dropped, not kept for later.
    EXPECT_EQ(calls, 0);
}

TEST_F(DeviceChangeMonitorTest, AddedEndpointIsNamedAfterTheQuietPeriodAndCallsBackOnce) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(started);
    ASSERT_TRUE(registeredOrRefused);
    EXPECT_EQ(DeviceChangeMonitor::hotplugState(monitor), 1u);
    // The clock stands still while the change is made, so this is also the time at which the
    // notice arrives.
    const int64_t changed = qpcNow();
    ASSERT_EQ(addEndpoint(plainEndpoint(kHotplugMicId, eCapture, "Hotplug Mic")), "");
    ASSERT_TRUE(quietWaitStarted(changed));
    // One tick short of the due time, to pin the length of the quiet period exactly.
    TestClock::advance(kQuiet - 1);
    EXPECT_EQ(callbacks.count, 0) << "a tick before the quiet period ends";
    TestClock::advance(1);
    EXPECT_EQ(callbacks.count, 1);
    EXPECT_EQ(callbacks.first(), changed + kQuiet);
    EXPECT_EQ(TestClock::nextDue(), std::nullopt) << "no second quiet period";
    finish();
    EXPECT_EQ(out,
              "[DeviceChangeMonitor] endpoint notifications registered (hot-plug active)\n"
              "[DeviceChangeMonitor] added: [in]  Hotplug Mic\n");
    EXPECT_EQ(err, "");
}

TEST_F(DeviceChangeMonitorTest, ChangesLessThanTheQuietPeriodApartGiveOneCallback) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    int64_t last = 0;
    for (int i = 0; i < 5; ++i) {
        // Steps of 100 ms stay inside the 300 ms period, so each change finds the wait still
        // running and restarts it.
        if (i) TestClock::advanceMs(100);
        last = qpcNow();
        ASSERT_EQ(setEndpointState(kHeadphonesId, i % 2 ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED), "");
        ASSERT_TRUE(quietWaitStarted(last)) << "change " << i << " starts the quiet period again";
    }
    // 400 ms have passed since the first change, longer than one quiet period, so the wait must
    // count from the latest change and not from the first.
    EXPECT_EQ(callbacks.count, 0);
    quietPeriodEnds();
    EXPECT_EQ(callbacks.count, 1);
    EXPECT_EQ(callbacks.first(), last + kQuiet);
    finish();
    // Unplugged occurs three times and active twice, but repeats merge into one line for each
    // state.
    EXPECT_EQ(countOf(out, "state changed: [out] Headphones (USB Headset) -> unplugged\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "state changed: [out] Headphones (USB Headset) -> active\n"), 1u) << out;
}

TEST_F(DeviceChangeMonitorTest, StopDuringTheQuietPeriodDropsThePendingChanges) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    const int64_t changed = qpcNow();
    ASSERT_EQ(addEndpoint(plainEndpoint(kHotplugMicId, eCapture, "Hotplug Mic")), "");
    ASSERT_TRUE(quietWaitStarted(changed));
    TestClock::advanceMs(100);
    finish();
    // This brings the clock to 400 ms after the change, past the 300 ms at which the callback was
    // due.
    TestClock::advanceMs(300);
    EXPECT_EQ(callbacks.count, 0);
    EXPECT_EQ(countOf(out, "added"), 0u) << out;
}

TEST_F(DeviceChangeMonitorTest, DefaultChangeForTwoRolesIsOneLine) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    const int64_t changed = qpcNow();
    ASSERT_EQ(setDefaultEndpoint(kHeadphonesId, eConsole), "");
    // The clock does not move between the two calls, so both notices share one due time, and one
    // drain sees both roles and joins them.
    ASSERT_EQ(setDefaultEndpoint(kHeadphonesId, eMultimedia), "");
    ASSERT_TRUE(quietWaitStarted(changed));
    quietPeriodEnds();
    EXPECT_EQ(callbacks.count, 1);
    finish();
    EXPECT_EQ(countOf(out, "[DeviceChangeMonitor] default"), 1u) << out;
    EXPECT_EQ(countOf(out, "[DeviceChangeMonitor] default output (console, multimedia) is now: "
                           "[out] Headphones (USB Headset)\n"),
              1u)
        << out;
}

TEST_F(DeviceChangeMonitorTest, FormatChangePrintsAtOnceAndNeverCallsBack) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    const FormatSpec mix{44100, 2, 32, 0, true, true};
    const FormatSpec device{44100, 2, 16, 0, false, true};
    const FormatSpec otherMix{48000, 2, 32, 0, true, true};
    const FormatSpec otherDevice{48000, 2, 16, 0, false, true};
    // The expected line follows the device format, 16-bit pcm, and not the 32-bit float mix format
    // set along with it.
    const std::string speakers = "[DeviceChangeMonitor] format changed: [out] Speakers (High Definition Audio Device)  (id=" +
                                 kSpeakersId + ", native 44100 Hz 16-bit pcm, 2 ch)\n";
    const std::string headphones = "[DeviceChangeMonitor] format changed: [out] Headphones (USB Headset)  (id=" +
                                   kHeadphonesId + ", native 48000 Hz 16-bit pcm, 2 ch)\n";
    ASSERT_EQ(setEndpointFormat(kSpeakersId, mix, device), "");
    const bool printed = waitFor([&] { return countOf(capture->out(), speakers) == 1; });
    // The same format again, then another endpoint's change: once that one is
    // printed, the repeat has been looked at too.
    ASSERT_EQ(setEndpointFormat(kSpeakersId, mix, device), "");
    // A repeat that prints nothing cannot be waited for, so a later change on another endpoint
    // marks the point at which it has been handled.
    ASSERT_EQ(setEndpointFormat(kHeadphonesId, otherMix, otherDevice), "");
    const bool printedOther = waitFor([&] { return countOf(capture->out(), headphones) == 1; });
    EXPECT_EQ(TestClock::nextDue(), std::nullopt) << "no quiet period runs";
    // Well past 300 ms, so a quiet wait started by mistake would have led to a callback by now.
    TestClock::advanceMs(1000);
    finish();
    EXPECT_TRUE(printed);
    EXPECT_TRUE(printedOther);
    EXPECT_EQ(countOf(out, speakers), 1u) << out;
    EXPECT_EQ(callbacks.count, 0);
}

TEST_F(DeviceChangeMonitorTest, SeventyChangesBeforeADrainReportTheOverflow) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    const int64_t changed = qpcNow();
    // With the clock standing still no drain can run in between, so all 70 notices meet a queue of
    // 64 and 6 are only counted.
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(setEndpointState(kHeadphonesId, i % 2 ? DEVICE_STATE_ACTIVE : DEVICE_STATE_DISABLED), "");
    ASSERT_TRUE(quietWaitStarted(changed));
    quietPeriodEnds();
    EXPECT_EQ(callbacks.count, 1);
    finish();
    EXPECT_EQ(countOf(out, "[DeviceChangeMonitor] 6 more device changes than the queue holds; not named\n"), 1u) << out;
    // The 64 queued changes alternate between two states and merge into two lines.
    EXPECT_EQ(countOf(out, "state changed"), 2u) << out;
}

TEST_F(DeviceChangeMonitorTest, RefusedRegistrationStillServesRescans) {
    // Failing to create the enumerator and failing to register with it must end the same way:
    // state 2, one error line and working rescans.
    for (const char* refused : {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
                                "CoCreateInstance(MMDeviceEnumerator)"}) {
        SCOPED_TRACE(refused);
        // Removes the failure injected by the previous round, so that each round tests one refusal
        // alone.
        ASSERT_EQ(clearFailures(), "");
        ASSERT_EQ(injectFailure(failure(refused)), "");
        callbacks.count = 0;
        startMonitor(callbacks.fn());
        const uint32_t state = DeviceChangeMonitor::hotplugState(monitor);
        ASSERT_EQ(setEndpointState(kHeadphonesId, DEVICE_STATE_DISABLED), "");
        SimMachine::current()->notifications().waitDelivered();
        EXPECT_EQ(TestClock::nextDue(), std::nullopt) << "an unheard change starts no quiet period";
        TestClock::advanceMs(1000);
        const int beforeRescan = callbacks.count;
        const int64_t asked = qpcNow();
        // A rescan needs no notifications, but it goes through the same quiet wait before the
        // callback.
        DeviceChangeMonitor::requestRescan(monitor);
        ASSERT_TRUE(waitsUntil(asked + kQuiet));
        quietPeriodEnds();
        const int afterRescan = callbacks.count;
        finish();
        // Puts the endpoint back, so that disabling it in the next round is a real change again.
        // The monitor is already destroyed and does not see this.
        ASSERT_EQ(setEndpointState(kHeadphonesId, DEVICE_STATE_ACTIVE), "");
        EXPECT_TRUE(started);
        EXPECT_EQ(state, 2u);
        EXPECT_EQ(beforeRescan, 0);
        EXPECT_EQ(afterRescan, 1);
        // The state change made earlier went unheard, so the rescan calls back without naming it.
        EXPECT_EQ(out, "");
        EXPECT_EQ(err,
                  "[DeviceChangeMonitor] could NOT register endpoint notifications \u2014 automatic hot-plug is "
                  "unavailable; the device list will only change when something asks for a re-scan\n");
    }
}

TEST_F(DeviceChangeMonitorTest, CallbackExceptionsArePrintedAndTheWorkerGoesOn) {
    std::atomic<int> calls{0};
    startMonitor([&] {
        // The count goes up before the throw, so the failed call is counted too.
        if (++calls == 1) throw std::runtime_error("boom");
    });
    ASSERT_TRUE(registeredOrRefused);
    // The second round shows that the worker survived the exception: it takes a new request, waits
    // and calls back again.
    for (int expected : {1, 2}) {
        SCOPED_TRACE(expected);
        const int64_t asked = qpcNow();
        DeviceChangeMonitor::requestRescan(monitor);
        ASSERT_TRUE(waitsUntil(asked + kQuiet));
        TestClock::advance(kQuiet);
        EXPECT_EQ(calls, expected);
    }
    finish();
    // The whole error text is compared, so the second call, which does not throw, must add
    // nothing.
    EXPECT_EQ(err, "[DeviceChangeMonitor] onChange threw: boom\n");
}

}  // namespace

}  // namespace device_change_monitor_test
