#pragma once
// A private simulated machine per test (its own VOCARI_SIM_ROOT, the driver
// installed as on the default machine, no injected timer or scheduler faults),
// and a quiet engine for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "platform/sim/mmcss_faults.h"
#include "platform/sim/timer_faults.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

class EngineSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        clearTimerFaults();
        injectMmcssFailure(0);
    }
    void TearDown() override {
        clearTimerFaults();
        injectMmcssFailure(0);
        releaseDriverSharedMemory();
    }

public:
    static std::unique_ptr<AudioEngine> newEngine() {
        return std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                             std::vector<DeviceInfo>{});
    }
    static bool waitFor(const std::function<bool()>& done, double seconds = 5.0) {
        return ::waitFor(done, std::chrono::milliseconds(int64_t(seconds * 1000.0)));
    }

protected:
    TempDir root;
};
