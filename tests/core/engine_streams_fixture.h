#pragma once
// An engine on a private simulated machine with three microphones (a 48 kHz
// float stereo one with low latency, a 44.1 kHz 16-bit mono one, one whose
// SetEventHandle fails; all play a 997 Hz tone at half scale) and a speaker.
// Tests either start the engine whole, or run its device thread and drive
// the mix passes themselves so they can look at the channels' backlogs between
// passes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/core/mix/mix_thread.h"
#include "tests/core/driven_engine.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/call_log.h"
#include "platform/sim/mmcss_faults.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/timer_faults.h"
#include "platform/sim/virtual_driver.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

// Declared after the locals an engine hook reads, so the engine stops first.
struct StopsEngineFirst {
    std::unique_ptr<AudioEngine>& engine;
    ~StopsEngineFirst() { engine.reset(); }
};

inline const std::string kSpeaker = "{0.0.0.00000000}.{speaker}";

class EngineStreams : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string machine = root.path() + "/machine-template.json";
        const std::string mix = R"({"rate": 48000, "channels": 2, "bits": 32, "float": true, "extensible": true})";
        std::ofstream(machine) << "{\"endpoints\": [" << micJson(kFastMic, 48000, 2, 32, true, true) << ", "
                               << micJson(kOldMic, 44100, 1, 16, false, true) << ", "
                               << micJson(kNoEventMic, 44100, 1, 16, false, false, 30000)
                               << ", {\"id\": \"" << kSpeaker
                               << "\", \"flow\": \"render\", \"state\": \"active\", \"friendlyName\": \"Speakers\","
                                  " \"mixFormat\": "
                               << mix << ", \"period\": {\"default\": 100000, \"minimum\": 30000}}"
                               << "], \"faults\": {\"nextSerial\": 2, \"calls\": [{\"serial\": 1, \"call\": "
                                  "\"IAudioClient::SetEventHandle\", \"endpoint\": \""
                               << kNoEventMic << "\", \"hr\": \"0x80004005\", \"count\": -1}]}}";
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        clearTimerFaults();
        injectMmcssFailure(0);
        createdBefore = StreamRecordTally::created.load();
        destroyedBefore = StreamRecordTally::destroyed.load();
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
    }
    void TearDown() override {
        stopDrivenEngine();
        engine.reset();
        // Every record made was destroyed, each exactly once.
        EXPECT_EQ(StreamRecordTally::created.load() - createdBefore,
                  StreamRecordTally::destroyed.load() - destroyedBefore);
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }

    // The device thread runs; this thread is the mix thread (one pass per call of runPass).
    void startDrivenEngine() {
        startEngineDrivenByTest(*engine, context);
        driven = true;
    }
    // On the manual clock the test moves time: a tick, in which the devices
    // play and the drain threads take their periods, then the pass. The first
    // pass only arms the timer.
    void runPass() {
        if (!clock) return runMixPass(engine->mixRecords(), context, true);
        const bool armed = context.timerArmed;
        if (armed) TestClock::advance(10 * kTicksPerMs);
        runMixPass(engine->mixRecords(), context, armed);
    }
    // Runs passes until done() holds or seconds of them have gone by (on the
    // manual clock, real seconds bound the wait for the device thread).
    bool passUntil(const std::function<bool()>& done, double seconds = 5.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            runPass();
        }
        return true;
    }
    // On the manual clock the device thread still opens streams in its own
    // time: the clock stands still until it has offered every stream `offered`
    // names, and the first pass adopts them, so each run starts its audio at
    // the same moment.
    bool adoptOnStillClock(const std::function<bool()>& offered) {
        if (!waitFor(offered)) return false;
        runPass();
        return true;
    }
    bool offeredInput(uint32_t channel) const {
        return engine->handOver.streams.inputs[channel].offered.load() != nullptr;
    }
    bool offeredOutput(uint32_t output) const {
        return engine->handOver.streams.outputs[output].offered.load() != nullptr;
    }
    void stopDrivenEngine() {
        if (!driven) return;
        driven = false;
        stopEngineDrivenByTest(*engine, context);
    }

    static bool waitFor(const std::function<bool()>& done, double seconds = 5.0) {
        return ::waitFor(done, std::chrono::milliseconds(int64_t(seconds * 1000.0)));
    }
    static bool logHas(const std::string& a, const std::string& b) {
        for (const std::string& line : readSimCallLog()) {
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
        }
        return false;
    }
    void bindMic(uint32_t channel, const std::string& id) { ASSERT_EQ(engine->bindBusSource(channel, id, false, -1, 0), 0); }
    uint8_t inputKind(uint32_t channel) const { return engine->handOver.streams.inputKind[channel].load(); }
    bool inputActive(uint32_t channel) const { return engine->handOver.streams.inputs[channel].active.load(); }
    EngineDeviceSide& devices() { return *engine->deviceSide; }
    // Waits for this many further complete device passes.
    void waitDevicePasses(uint64_t n) {
        const uint64_t start = devices().passes.load();
        ASSERT_TRUE(waitFor([&] { return devices().passes.load() >= start + n; }));
    }

    TempDir root;
    // Installed by the tests that judge audio against time, before the streams start.
    std::optional<ManualClock> clock;
    std::unique_ptr<AudioEngine> engine;
    MixThreadContext context;
    bool driven = false;
    uint64_t createdBefore = 0;
    uint64_t destroyedBefore = 0;
};
