#pragma once
// An engine on a private simulated machine with an ASIO interface: the
// "Acme USB ASIO" driver on a stepped clock (its buffer switches come only
// when the test steps it), the interface's microphone and speakers as WASAPI
// endpoints beside a webcam microphone and plain speakers. The device thread
// runs; the test thread runs the mix passes, so it can step the driver
// between them. Exclusive output is permitted, as ASIO outputs require.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/clock_master.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/call_log.h"
#include "platform/sim/sim_asio_drivers.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/com.h"
#include "tests/core/driven_engine.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

inline const char* const kAcmeDriver = "Acme USB ASIO";
inline const std::string kAcmeMic = "{0.0.1.00000000}.{acme-mic}";
inline const std::string kWebcamMic = "{0.0.1.00000000}.{webcam-mic}";
inline const std::string kAcmeSpeakers = "{0.0.0.00000000}.{acme-speakers}";
inline const std::string kPlainSpeakers = "{0.0.0.00000000}.{plain-speakers}";

class AsioEngineTest : public ::testing::Test {
protected:
    static DeviceInfo endpoint(const std::string& id, const std::string& name) {
        DeviceInfo device;
        device.id = id;
        device.name = name;
        return device;
    }
    static std::string renderJson(const std::string& id, const std::string& name) {
        return "{\"id\": \"" + id + "\", \"flow\": \"render\", \"state\": \"active\", \"friendlyName\": \"" + name +
               "\", \"mixFormat\": {\"rate\": 48000, \"channels\": 2, \"bits\": 32, \"float\": true, \"extensible\": "
               "true}, \"period\": {\"default\": 100000, \"minimum\": 30000}}";
    }

    void SetUp() override {
        const std::string machine = root.path() + "/machine-template.json";
        std::ofstream(machine) << "{\"endpoints\": [" << micJson(kAcmeMic, 48000, 2, 32, true, false) << ", "
                               << micJson(kWebcamMic, 48000, 2, 32, true, false) << ", "
                               << renderJson(kAcmeSpeakers, "Speakers (Acme USB Audio)") << ", "
                               << renderJson(kPlainSpeakers, "Speakers") << "]}";
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        setenv("VOCARI_EXCLUSIVE_OUT", "", 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        SimAsioDriverSetup setup;
        setup.name = kAcmeDriver;
        setup.inputs = {{"In 1", ASIOSTInt32LSB}, {"In 2", ASIOSTInt32LSB}};
        setup.outputs = {{"Out 1", ASIOSTInt32LSB}, {"Out 2", ASIOSTInt32LSB}};
        setup.preferredSize = block;
        setup.manualClock = true;
        ASSERT_EQ(addSimAsioDriver(setup), "");
        engine = std::make_unique<AudioEngine>(
            std::vector<AsioDriverInfo>{{kAcmeDriver, simAsioClsidFor(kAcmeDriver)}},
            std::vector<DeviceInfo>{endpoint(kAcmeMic, "Microphone (Acme USB Audio)"),
                                    endpoint(kWebcamMic, "Microphone (Webcam)")},
            std::vector<DeviceInfo>{endpoint(kAcmeSpeakers, "Speakers (Acme USB Audio)"),
                                    endpoint(kPlainSpeakers, "Speakers")});
    }
    void TearDown() override {
        stopDrivenEngine();
        engine.reset();
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
        CoUninitialize();
        unsetenv("VOCARI_EXCLUSIVE_OUT");
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }

    void startDrivenEngine(bool openDriver = false) {
        startEngineDrivenByTest(*engine, context, openDriver);
        driven = true;
    }
    void stopDrivenEngine() {
        if (!driven) return;
        driven = false;
        stopEngineDrivenByTest(*engine, context);
    }
    // The driver offers 32 to 4096 frames and prefers `frames`, the block the engine opens it at.
    void useBlock(long frames) {
        block = frames;
        changeSimAsioDriver(kAcmeDriver, [&](SimAsioDriverSetup& s) {
            s.minSize = 32;
            s.maxSize = 4096;
            s.preferredSize = frames;
        });
    }
    void runPass() { runMixPass(engine->mixRecords(), context, true); }
    // One buffer switch of the driver, then the pass it paces.
    void switchAndPass() {
        ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 1), 1);
        runPass();
    }
    bool passUntil(const std::function<bool()>& done, double seconds = 10.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            runPass();
        }
        return true;
    }

    void bindMic(uint32_t channel, const std::string& id) {
        ASSERT_EQ(engine->bindBusSource(channel, id, false, -1, 0), 0);
    }
    uint8_t inputKind(uint32_t channel) const { return engine->handOver.streams.inputKind[channel].load(); }
    uint8_t outputKind(uint32_t output) const { return engine->mix.mixSide.kindMirror[output].load(); }
    MixClockSource clockSource() const { return engine->mix.mixClock.clockSource.load(); }
    // The device thread names the master under the device-state lock: read
    // the way a mix pass reads it.
    std::string masterName() const {
        for (;;) {
            ClockMasterGuard guard(engine->handOver.stateLock);
            if (guard.view.lockHeld) return engine->asio.asioMasterName;
            std::this_thread::yield();
        }
    }

    // What the host asked of the driver, in order, without the driver's name.
    static std::vector<std::string> driverCalls() {
        std::vector<std::string> calls;
        const std::string tag = std::string(" asio ") + kAcmeDriver + ": ";
        for (const auto& line : readSimCallLog()) {
            const size_t at = line.find(tag);
            if (at != std::string::npos) calls.push_back(line.substr(at + tag.size()));
        }
        return calls;
    }
    static bool hasCallsInOrder(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
        size_t next = 0;
        for (const std::string& call : calls)
            if (next < wanted.size() && call.rfind(wanted[next], 0) == 0) ++next;
        return next == wanted.size();
    }

    long block = 128;
    TempDir root;
    std::unique_ptr<AudioEngine> engine;
    MixThreadContext context;
    bool driven = false;
};
