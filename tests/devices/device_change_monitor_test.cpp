#include "tests/support/wait_for.h"
#include "engine/devices/device_change_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/sim/machine_control.h"
#include "tests/devices/device_machine.h"
#include "tests/support/output_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


// Counts the callbacks and remembers when they came.
struct Callbacks {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    std::function<void()> fn() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(Clock::now());
            ++count;
        };
    }
    Clock::time_point first() {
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

// A monitor on the test's machine; its console lines are captured while it lives.
class DeviceChangeMonitorTest : public DeviceMachine {
protected:
    void startMonitor(std::function<void()> onChange) {
        capture = std::make_unique<OutputCapture>();
        DeviceChangeMonitor::create(monitor, std::move(onChange));
        started = DeviceChangeMonitor::start(monitor);
        registeredOrRefused = waitFor([&] { return DeviceChangeMonitor::hotplugState(monitor) != 0; });
    }
    // Stops the monitor and keeps what it printed.
    void finish() {
        DeviceChangeMonitor::destroy(monitor);
        out = capture->out();
        err = capture->err();
        capture.reset();
    }
    void TearDown() override {
        if (capture) finish();
        DeviceMachine::TearDown();
    }

    DeviceChangeMonitor monitor;
    std::unique_ptr<OutputCapture> capture;
    bool started = false;
    bool registeredOrRefused = false;
    Callbacks callbacks;
    std::string out, err;
};

TEST(DeviceChangeMonitorHandle, EmptyCreatedStoppedAndDestroyed) {
    DeviceChangeMonitor monitor;
    EXPECT_EQ(DeviceChangeMonitor::hotplugState(monitor), 2u);
    DeviceChangeMonitor::requestRescan(monitor);
    DeviceChangeMonitor::stop(monitor);
    EXPECT_FALSE(DeviceChangeMonitor::start(monitor));
    DeviceChangeMonitor::destroy(monitor);

    int calls = 0;
    DeviceChangeMonitor::create(monitor, [&] { ++calls; });
    EXPECT_EQ(DeviceChangeMonitor::hotplugState(monitor), 0u) << "not tried to register yet";
    DeviceChangeMonitor::requestRescan(monitor);  // no events yet
    DeviceChangeMonitor::stop(monitor);
    DeviceChangeMonitor::stop(monitor);
    DeviceChangeMonitor::destroy(monitor);
    DeviceChangeMonitor::destroy(monitor);
    EXPECT_EQ(monitor.state(), nullptr);
    EXPECT_EQ(calls, 0);
}

TEST_F(DeviceChangeMonitorTest, AddedEndpointIsNamedAfterTheQuietPeriodAndCallsBackOnce) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(started);
    ASSERT_TRUE(registeredOrRefused);
    EXPECT_EQ(DeviceChangeMonitor::hotplugState(monitor), 1u);
    const auto changed = Clock::now();
    ASSERT_EQ(addEndpoint(plainEndpoint(kHotplugMicId, eCapture, "Hotplug Mic")), "");
    const bool called = waitFor([&] { return callbacks.count == 1; });
    std::this_thread::sleep_for(milliseconds(400));
    finish();
    ASSERT_TRUE(called);
    EXPECT_GE(callbacks.first() - changed, milliseconds(300));
    EXPECT_EQ(callbacks.count, 1);
    EXPECT_EQ(out,
              "[DeviceChangeMonitor] endpoint notifications registered (hot-plug active)\n"
              "[DeviceChangeMonitor] added: [in]  Hotplug Mic\n");
    EXPECT_EQ(err, "");
}

TEST_F(DeviceChangeMonitorTest, ChangesLessThanTheQuietPeriodApartGiveOneCallback) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    Clock::time_point last;
    for (int i = 0; i < 5; ++i) {
        if (i) std::this_thread::sleep_for(milliseconds(100));
        last = Clock::now();  // the notice may be delivered before the call returns
        ASSERT_EQ(setEndpointState(kHeadphonesId, i % 2 ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED), "");
    }
    const bool called = waitFor([&] { return callbacks.count == 1; });
    std::this_thread::sleep_for(milliseconds(400));
    finish();
    ASSERT_TRUE(called);
    EXPECT_GE(callbacks.first() - last, milliseconds(300));
    EXPECT_EQ(callbacks.count, 1);
    EXPECT_EQ(countOf(out, "state changed: [out] Headphones (USB Headset) -> unplugged\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "state changed: [out] Headphones (USB Headset) -> active\n"), 1u) << out;
}

TEST_F(DeviceChangeMonitorTest, StopDuringTheQuietPeriodDropsThePendingChanges) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    ASSERT_EQ(addEndpoint(plainEndpoint(kHotplugMicId, eCapture, "Hotplug Mic")), "");
    std::this_thread::sleep_for(milliseconds(100));
    finish();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(callbacks.count, 0);
    EXPECT_EQ(countOf(out, "added"), 0u) << out;
}

TEST_F(DeviceChangeMonitorTest, DefaultChangeForTwoRolesIsOneLine) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    ASSERT_EQ(setDefaultEndpoint(kHeadphonesId, eConsole), "");
    ASSERT_EQ(setDefaultEndpoint(kHeadphonesId, eMultimedia), "");
    const bool called = waitFor([&] { return callbacks.count == 1; });
    finish();
    ASSERT_TRUE(called);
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
    const std::string line = "[DeviceChangeMonitor] format changed: [out] Speakers (High Definition Audio Device)  (id=" +
                             kSpeakersId + ", native 44100 Hz 16-bit pcm, 2 ch)\n";
    ASSERT_EQ(setEndpointFormat(kSpeakersId, mix, device), "");
    const bool printed = waitFor([&] { return countOf(capture->out(), line) == 1; });
    ASSERT_EQ(setEndpointFormat(kSpeakersId, mix, device), "");
    std::this_thread::sleep_for(milliseconds(400));
    finish();
    EXPECT_TRUE(printed);
    EXPECT_EQ(countOf(out, line), 1u) << out;
    EXPECT_EQ(callbacks.count, 0);
}

TEST_F(DeviceChangeMonitorTest, SeventyChangesBeforeADrainReportTheOverflow) {
    startMonitor(callbacks.fn());
    ASSERT_TRUE(registeredOrRefused);
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(setEndpointState(kHeadphonesId, i % 2 ? DEVICE_STATE_ACTIVE : DEVICE_STATE_DISABLED), "");
    const bool called = waitFor([&] { return callbacks.count == 1; }, milliseconds(5000));
    finish();
    ASSERT_TRUE(called);
    EXPECT_EQ(countOf(out, "[DeviceChangeMonitor] 6 more device changes than the queue holds; not named\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "state changed"), 2u) << out;
}

TEST_F(DeviceChangeMonitorTest, RefusedRegistrationStillServesRescans) {
    for (const char* refused : {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
                                "CoCreateInstance(MMDeviceEnumerator)"}) {
        SCOPED_TRACE(refused);
        ASSERT_EQ(clearFailures(), "");
        ASSERT_EQ(injectFailure(failure(refused)), "");
        callbacks.count = 0;
        startMonitor(callbacks.fn());
        const uint32_t state = DeviceChangeMonitor::hotplugState(monitor);
        ASSERT_EQ(setEndpointState(kHeadphonesId, DEVICE_STATE_DISABLED), "");
        std::this_thread::sleep_for(milliseconds(400));
        const int beforeRescan = callbacks.count;
        DeviceChangeMonitor::requestRescan(monitor);
        const bool called = waitFor([&] { return callbacks.count == 1; });
        finish();
        ASSERT_EQ(setEndpointState(kHeadphonesId, DEVICE_STATE_ACTIVE), "");
        EXPECT_TRUE(started);
        EXPECT_EQ(state, 2u);
        EXPECT_EQ(beforeRescan, 0);
        EXPECT_TRUE(called);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err,
                  "[DeviceChangeMonitor] could NOT register endpoint notifications \u2014 automatic hot-plug is "
                  "unavailable; the device list will only change when something asks for a re-scan\n");
    }
}

TEST_F(DeviceChangeMonitorTest, CallbackExceptionsArePrintedAndTheWorkerGoesOn) {
    std::atomic<int> calls{0};
    startMonitor([&] {
        if (++calls == 1) throw std::runtime_error("boom");
    });
    ASSERT_TRUE(registeredOrRefused);
    DeviceChangeMonitor::requestRescan(monitor);
    const bool first = waitFor([&] { return calls == 1; });
    DeviceChangeMonitor::requestRescan(monitor);
    const bool second = waitFor([&] { return calls == 2; });
    finish();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(err, "[DeviceChangeMonitor] onChange threw: boom\n");
}

}  // namespace
