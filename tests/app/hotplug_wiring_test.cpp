#include "tests/support/wait_for.h"
#include "engine/app/hotplug_wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_change_monitor.h"
#include "engine/devices/device_enumerator.h"
#include "engine/devices/devices_message.h"
#include "engine/server/engine_server.h"
#include "engine/server/ws_frames.h"
#include "platform/sim/machine_control.h"
#include "tests/devices/device_machine.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/output_capture.h"
#include "tests/support/ws_test_client.h"
#include "tests/support/read_file.h"

namespace hotplug_wiring_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


std::string devicesText(EngineServer& server) {
    std::lock_guard<std::mutex> lock(server.clientsMutex);
    return server.devicesText;
}

FailureSpec failure(const std::string& call) {
    FailureSpec f;
    f.call = call;
    f.hr = E_FAIL;
    return f;
}

const std::string kHotplugMicId = "{0.0.1.00000000}.{hotplug-mic}";

class HotPlugCallback : public DeviceMachine {};

TEST_F(HotPlugCallback, RaisesTheEngineFlagsAndBroadcastsTheNewList) {
    AudioEngine engine{{}, {}, {}};  // never started: only its hot-plug members are used
    EngineServer server(9001, "before", "", nullptr);
    std::string out, err;
    {
        OutputCapture capture;
        onDeviceHotPlug(server, engine);
        out = capture.out();
        err = capture.err();
    }
    EXPECT_EQ(engine.handOver.hotplugGeneration, 1u);
    EXPECT_TRUE(engine.handOver.devicesChanged);
    EXPECT_EQ(devicesText(server), buildDevicesMessage(enumerateDevices()));
    EXPECT_EQ(countOf(out, "[vocari-engine] device hot-plug \u2192 3 input(s), 2 output(s)\n"), 1u) << out;
    EXPECT_EQ(err, "");
}

TEST_F(HotPlugCallback, FailedEnumerationKeepsTheListButStillRaisesTheFlags) {
    AudioEngine engine{{}, {}, {}};
    EngineServer server(9001, "before", "", nullptr);
    ASSERT_EQ(injectFailure(failure("CoCreateInstance(MMDeviceEnumerator)")), "");
    std::string out, err;
    {
        OutputCapture capture;
        onDeviceHotPlug(server, engine);
        onDeviceHotPlug(server, engine);
        out = capture.out();
        err = capture.err();
    }
    EXPECT_EQ(engine.handOver.hotplugGeneration, 2u);
    EXPECT_TRUE(engine.handOver.devicesChanged);
    EXPECT_EQ(devicesText(server), "before");
    EXPECT_EQ(out, "");
    EXPECT_EQ(countOf(err, "[vocari-engine] hot-plug re-enumerate error: CoCreateInstance(MMDeviceEnumerator) "
                           "failed (hr=0x80004005)\n"),
              2u)
        << err;
}

TEST_F(HotPlugCallback, HooksFollowTheMonitor) {
    std::atomic<int> calls{0};
    DeviceChangeMonitor none;
    EXPECT_EQ(hotplugStateHook(none, false)(), "unavailable");
    rescanHook(none)();

    DeviceChangeMonitor notStarted;
    DeviceChangeMonitor::create(notStarted, [&] { ++calls; });
    EXPECT_EQ(hotplugStateHook(notStarted, false)(), "unavailable");
    EXPECT_EQ(hotplugStateHook(notStarted, true)(), "unknown") << "not yet registered";
    rescanHook(notStarted)();

    std::string activeState, refusedState;
    bool rescanned = false;
    {
        OutputCapture capture;
        DeviceChangeMonitor active;
        DeviceChangeMonitor::create(active, [&] { ++calls; });
        const bool started = DeviceChangeMonitor::start(active);
        waitFor([&] { return DeviceChangeMonitor::hotplugState(active) != 0; });
        activeState = hotplugStateHook(active, started)();
        rescanHook(active)();
        rescanned = waitFor([&] { return calls == 1; });
        DeviceChangeMonitor::destroy(active);

        ASSERT_EQ(injectFailure(failure("IMMDeviceEnumerator::RegisterEndpointNotificationCallback")), "");
        DeviceChangeMonitor refused;
        DeviceChangeMonitor::create(refused, nullptr);
        const bool refusedStarted = DeviceChangeMonitor::start(refused);
        waitFor([&] { return DeviceChangeMonitor::hotplugState(refused) != 0; });
        refusedState = hotplugStateHook(refused, refusedStarted)();
    }
    EXPECT_EQ(activeState, "active");
    EXPECT_TRUE(rescanned);
    EXPECT_EQ(calls, 1) << "the monitors that never started called nothing";
    EXPECT_EQ(refusedState, "unavailable");
}

// The hot-plug path as main wires it: a server on port 9001 with the start-up
// device list, a monitor whose callback re-enumerates and broadcasts, and a
// client connected to the server. Console lines are captured while it runs.
class HotPlugPath : public DeviceMachine {
protected:
    void SetUp() override {
        DeviceMachine::SetUp();
        server = std::make_unique<EngineServer>(9001, buildDevicesMessage(enumerateDevices()), "", nullptr);
        ASSERT_TRUE(server->start()) << "port 9001 is taken: run the tests in their own network namespace";
        capture = std::make_unique<OutputCapture>();
        DeviceChangeMonitor::create(monitor, [this] { onDeviceHotPlug(*server, engine); });
        monitorStarted = DeviceChangeMonitor::start(monitor);
        server->rescanHook = rescanHook(monitor);
        server->hotplugStateHook = hotplugStateHook(monitor, monitorStarted);
        waitFor([&] { return DeviceChangeMonitor::hotplugState(monitor) != 0; });
        connected = client.open(9001);
        firstMessage = client.readText();
    }
    // The shut-down order of main: monitor stopped, server stopped, monitor destroyed.
    void finish() {
        if (!capture || !server) return;
        client.close();
        DeviceChangeMonitor::stop(monitor);
        server->stop();
        DeviceChangeMonitor::destroy(monitor);
        server.reset();
        out = capture->out();
        err = capture->err();
        capture.reset();
    }
    void TearDown() override {
        finish();
        DeviceMachine::TearDown();
    }
    // Device lists that arrive within the time.
    std::vector<std::string> messagesWithin(milliseconds time) {
        std::vector<std::string> texts;
        const auto deadline = Clock::now() + time;
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count()) + 1;
            std::string text = client.readText(left);
            if (text.find("\"type\": \"devices\"") != std::string::npos) texts.push_back(std::move(text));
        }
        return texts;
    }
    // The device lists of one change: the first (waited for patiently, a loaded
    // machine may be slow) and any that follow within well over a quiet period.
    std::vector<std::string> broadcastsOfOneChange() {
        std::vector<std::string> texts = messagesUntilFirst(milliseconds(5000));
        if (texts.empty()) return texts;
        for (std::string& more : messagesWithin(milliseconds(700))) texts.push_back(std::move(more));
        return texts;
    }
    std::vector<std::string> messagesUntilFirst(milliseconds time) {
        const auto deadline = Clock::now() + time;
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count()) + 1;
            std::string text = client.readText(left);
            if (text.find("\"type\": \"devices\"") != std::string::npos) return {std::move(text)};
        }
        return {};
    }

    // The next message whose text holds `marker`, passing over the others; empty on time-out.
    std::string nextMessageWith(const std::string& marker, int timeoutMs = 2000) {
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            std::string text = client.readText(timeoutMs);
            if (text.find(marker) != std::string::npos) return text;
        }
        return {};
    }

    AudioEngine engine{{}, {}, {}};
    std::unique_ptr<OutputCapture> capture;
    std::unique_ptr<EngineServer> server;
    DeviceChangeMonitor monitor;
    WsTestClient client;
    bool monitorStarted = false, connected = false;
    std::string firstMessage, out, err;
};

TEST_F(HotPlugPath, ConnectingClientGetsTheDeviceListByteForByte) {
    finish();
    ASSERT_TRUE(connected);
    EXPECT_EQ(firstMessage, readFile(deviceTestData("sim-devices.json")));
}

TEST_F(HotPlugPath, MicrophoneAddedWithTheToolIsAnnouncedOnce) {
    ChildProcess tool({builtProgram("vocari-sim"), "add", "capture", kHotplugMicId, "--name", "Hotplug Mic"}, childEnv());
    const bool toolDone = tool.wait();
    const auto messages = broadcastsOfOneChange();
    const std::string expected = buildDevicesMessage(enumerateDevices());
    finish();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(toolDone);
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    ASSERT_EQ(messages.size(), 1u) << out << err;
    EXPECT_EQ(messages[0], expected);
    EXPECT_NE(messages[0].find(kHotplugMicId), std::string::npos);
    EXPECT_EQ(engine.handOver.hotplugGeneration, 1u);
    EXPECT_EQ(countOf(out, "[DeviceChangeMonitor] added: [in]  Hotplug Mic\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "[vocari-engine] device hot-plug \u2192 4 input(s), 2 output(s)\n"), 1u) << out;
    EXPECT_LT(out.find("added: [in]  Hotplug Mic"), out.find("device hot-plug"));
}

constexpr int64_t kQuiet = 300 * kTicksPerMs;  // the monitor's debounce

// The first base of a fixture whose clock must be installed before the
// fixture's members start threads (the engine starts its own) and removed
// after they have ended.
struct ManualClockFirst {
    ManualClock clock;
};

// The hot-plug path on the manual clock: a quiet period ends only when the
// test moves the clock, however slow the machine runs.
class HeldClockHotPlugPath : private ManualClockFirst, public HotPlugPath {
protected:
    // Every notice of a change made at `changedAt` has reached the monitor,
    // whose worker now waits out a quiet period that this change began.
    static bool quietPeriodStartsAt(int64_t changedAt) {
        SimMachine::current()->notifications().waitDelivered();
        return waitsUntil(changedAt + kQuiet);
    }
    // The device lists the server has queued for the client so far, none when
    // no answer comes: the pong to a ping sent now joins the client's one
    // outbox behind them, so they all arrive before it.
    std::optional<std::vector<std::string>> deviceListsQueuedSoFar() {
        const std::string mark = "fence " + std::to_string(++fences);
        if (!client.sendFrame(kOpPing, mark)) return std::nullopt;
        std::vector<std::string> texts;
        WsFrame frame;
        // Patient reads: their time only bounds a wait for the server's threads.
        while (client.readFrame(frame, 10000)) {
            if (frame.opcode == kOpPong && frame.payload == mark) return texts;
            if (frame.opcode == kOpText && frame.payload.find("\"type\": \"devices\"") != std::string::npos)
                texts.push_back(std::move(frame.payload));
        }
        return std::nullopt;
    }

    int fences = 0;
};

TEST_F(HeldClockHotPlugPath, ChangesWithinTheQuietPeriodJoinIntoOneBroadcastOfTheLastState) {
    // Each change comes 100 ms into the quiet period the one before began, and
    // begins it anew; the five span 400 ms, longer than one quiet period.
    for (int i = 0; i < 5; ++i) {
        if (i) TestClock::advanceMs(100);
        const int64_t changed = qpcNow();
        ASSERT_EQ(setEndpointState(kStudioId, i % 2 ? DEVICE_STATE_ACTIVE : DEVICE_STATE_DISABLED), "");
        ASSERT_TRUE(quietPeriodStartsAt(changed)) << "change " << i << ": no quiet period due " << kQuiet
                                                  << " ticks after it (next due " << TestClock::nextDue().value_or(-1)
                                                  << ", changed at " << changed << ")";
        EXPECT_EQ(engine.handOver.hotplugGeneration, 0u) << "change " << i;
    }
    TestClock::advance(kQuiet - 1);
    const uint64_t callsATickBefore = engine.handOver.hotplugGeneration;
    const auto listsATickBefore = deviceListsQueuedSoFar();
    TestClock::advance(1);
    const uint64_t callsAtTheEnd = engine.handOver.hotplugGeneration;
    TestClock::advance(kQuiet);  // time enough for a second quiet period to end, had one begun
    const auto lists = deviceListsQueuedSoFar();
    const std::string expected = buildDevicesMessage(enumerateDevices());
    finish();
    ASSERT_TRUE(connected);
    EXPECT_EQ(callsATickBefore, 0u) << "a tick before the quiet period after the last change ends";
    ASSERT_TRUE(listsATickBefore && lists) << "the server answered the pings";
    EXPECT_EQ(listsATickBefore->size(), 0u);
    EXPECT_EQ(callsAtTheEnd, 1u);
    EXPECT_EQ(engine.handOver.hotplugGeneration, 1u);
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->at(0), expected);
    EXPECT_EQ(countOf(lists->at(0), "\"id\": \"" + kStudioId), 0u) << "the studio mic ended disabled";
    EXPECT_EQ(countOf(out, "device hot-plug \u2192 2 input(s), 2 output(s)"), 1u) << out;
}

class RefusedNotifications : public HotPlugPath {
protected:
    void SetUp() override {
        DeviceMachine::SetUp();
        ASSERT_EQ(injectFailure(failure("IMMDeviceEnumerator::RegisterEndpointNotificationCallback")), "");
        HotPlugPath::SetUp();
    }
};

TEST_F(HotPlugPath, CapabilitiesReportHotPlugActive) {
    const bool sent = client.sendText(R"({"type":"capabilities"})");
    const std::string capabilities = nextMessageWith("\"type\":\"capabilities\"");
    finish();
    ASSERT_TRUE(sent);
    EXPECT_NE(capabilities.find("\"hotplug\":\"active\""), std::string::npos) << capabilities;
}

TEST_F(RefusedNotifications, RefreshStillBroadcasts) {
    ASSERT_EQ(addEndpoint(plainEndpoint(kHotplugMicId, eCapture, "Hotplug Mic")), "");
    const auto unannounced = messagesWithin(milliseconds(500));
    const bool asked = client.sendText(R"({"type":"capabilities"})");
    const std::string capabilities = nextMessageWith("\"type\":\"capabilities\"");
    const bool refreshSent = client.sendText(R"({"type":"refresh_devices"})");
    const auto refreshed = broadcastsOfOneChange();
    finish();
    EXPECT_TRUE(unannounced.empty());
    ASSERT_TRUE(asked);
    ASSERT_TRUE(refreshSent);
    EXPECT_NE(capabilities.find("\"hotplug\":\"unavailable\""), std::string::npos) << capabilities;
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_NE(refreshed[0].find(kHotplugMicId), std::string::npos);
    EXPECT_EQ(countOf(err, "[DeviceChangeMonitor] could NOT register endpoint notifications"), 1u) << err;
    EXPECT_EQ(countOf(out, "device hot-plug \u2192 4 input(s), 2 output(s)"), 1u) << out;
}

}  // namespace

}  // namespace hotplug_wiring_test
