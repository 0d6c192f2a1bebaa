// What a support engineer reads of opens that go wrong part of the way and
// still end in a working stream: exclusive formats the device accepted but
// would not start, a loopback whose pass-sized buffer was refused, and a
// drain thread that could not have its stop signal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"
#include "engine/server/engine_server.h"
#include "platform/sim/event_faults.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace stream_open_lines_test {

namespace {

const std::string kMonitors = "{0.0.0.00000000}.{studio-monitors}";
const std::string kTelevision = "{0.0.0.00000000}.{television}";

// periodTicks: the endpoint's default period (100 ns units).
std::string renderJson(const std::string& id, const std::string& name, int periodTicks, const std::string& extra) {
    return "{\"id\": \"" + id + "\", \"flow\": \"render\", \"state\": \"active\", \"friendlyName\": \"" + name +
           "\", \"mixFormat\": {\"rate\": 48000, \"channels\": 2, \"bits\": 32, \"float\": true, \"extensible\": true}, "
           "\"period\": {\"default\": " + std::to_string(periodTicks) + ", \"minimum\": 30000}" + extra + "}";
}

// A failure of the endpoint's Initialize calls after the first `after` of them.
FailureSpec initializeFailure(const std::string& endpoint, int64_t after, int64_t count) {
    FailureSpec f;
    f.call = "IAudioClient::Initialize";
    f.endpoint = endpoint;
    f.hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
    f.after = after;
    f.count = count;
    return f;
}

class StreamOpenLines : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string exclusive =
            ", \"exclusiveFormats\": [{\"rate\": 48000, \"channels\": 2, \"bits\": 32, \"float\": true}, "
            "{\"rate\": 48000, \"channels\": 2, \"bits\": 16, \"float\": false}]";
        const std::string machine = root.path() + "/machine-template.json";
        std::ofstream(machine) << "{\"endpoints\": [" << micJson(kFastMic, 48000, 2, 32, true, true) << ", "
                               << renderJson(kMonitors, "Studio Monitors", 100000, exclusive) << ", "
                               << renderJson(kTelevision, "Television", 30000, "") << "]}";
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        setenv("VOCARI_EXCLUSIVE_OUT", "", 1);
    }
    void TearDown() override {
        stopEngine();
        clearEventFaults();
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
        unsetenv("VOCARI_EXCLUSIVE_OUT");
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }

    static DeviceInfo endpoint(const std::string& id, const std::string& name) {
        DeviceInfo device;
        device.id = id;
        device.name = name;
        return device;
    }
    void startEngine() {
        engine = std::make_unique<AudioEngine>(
            std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{endpoint(kFastMic, "Microphone")},
            std::vector<DeviceInfo>{endpoint(kMonitors, "Studio Monitors"), endpoint(kTelevision, "Television")});
        server = std::make_unique<EngineServer>(9001, "", "", engine.get());
        server->diagnosticOutput.sink = [this](bool, const std::string& line) { printed.push_back(line); };
        engine->start(false);
    }
    void stopEngine() {
        server.reset();
        engine.reset();
        printed.clear();
    }

    // Polls the published logs until every wanted text has been printed, in order.
    bool printedInOrder(const std::vector<std::string>& wanted) {
        return waitFor([&] {
            server->pollStreamEvents(true);
            size_t next = 0;
            for (const std::string& line : printed)
                if (next < wanted.size() && line.find(wanted[next]) != std::string::npos) ++next;
            return next == wanted.size();
        });
    }
    std::string allPrinted() const {
        std::string all;
        for (const std::string& line : printed) all += line + "\n";
        return all;
    }
    uint8_t inputKind(uint32_t channel) const { return engine->handOver.streams.inputKind[channel].load(); }

    TempDir root;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
    std::vector<std::string> printed;
};

TEST_F(StreamOpenLines, EachExclusiveFormatTriedIsReportedAndAFormatThatFailsTwiceSaysWhy) {
    // The float format is accepted but both of its initialisations fail; int16 works.
    ASSERT_EQ(injectFailure(initializeFailure(kMonitors, 0, 2)), "");
    startEngine();
    engine->setOutputDevice(0, kMonitors);
    ASSERT_TRUE(printedInOrder({"render strip0: exclusive float32 stereo accepted",
                                "render strip0: exclusive float32 stereo init failed (0x88890008)",
                                "render strip0: exclusive int16 stereo accepted"}))
        << allPrinted();
    EXPECT_TRUE(waitFor([&] { return engine->handOver.streams.outputs[0].active.load(); }));
    EXPECT_EQ(allPrinted().find("falling back to shared mode"), std::string::npos) << allPrinted();
}

TEST_F(StreamOpenLines, ALoopbackReportsItsPassSizedBufferAndKeepsItsFirstClientWhenTheResizeIsRefused) {
    struct Case {
        const char* name;
        bool refused;
        std::string reported;
    };
    const Case cases[] = {
        // A 3 ms period (144 frames) gives a buffer short of a pass and a period.
        {"resized", false, "cannot hold one 480-frame pass - asked for 624 fr, got"},
        // The loopback's own Initialize goes through; the pass-sized one is refused.
        {"resize refused", true, "openLoopbackCapture ch2: pass-sized Initialize 0x88890008"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(clearFailures(), "");
        if (c.refused) {
            ASSERT_EQ(injectFailure(initializeFailure(kTelevision, 1, 1)), "");
        }
        startEngine();
        ASSERT_EQ(engine->bindBusSource(2, kTelevision, true, -1, 0), 0);
        EXPECT_TRUE(printedInOrder({c.reported, "capture ch2 [WASAPI Loopback]"})) << allPrinted();
        EXPECT_TRUE(waitFor([&] { return inputKind(2) == kInputLoopback; }));
        EXPECT_EQ(engine->deviceSide->inputSlots().openFailedMask.load() & (1u << 2), 0u);
        stopEngine();
    }
}

TEST_F(StreamOpenLines, ADrainWithoutItsStopSignalIsReportedAndTheMicIsReadInline) {
    startEngine();
    injectManualResetEventFailures(1, ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(engine->bindBusSource(1, kFastMic, false, -1, 0), 0);
    EXPECT_TRUE(printedInOrder({"capture ch1: drain stop-event create failed"})) << allPrinted();
    ASSERT_TRUE(waitFor([&] { return inputKind(1) == kInputInlineCapture; }));
    // Read inline, the mic's tone still reaches the channel.
    EXPECT_TRUE(waitFor([&] { return engine->channelBlockFrames(1) > 0; }));
}

}  // namespace

}  // namespace stream_open_lines_test
