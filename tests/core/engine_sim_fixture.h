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
    static bool waitFor(const std::function<bool()>& done, int seconds = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

protected:
    TempDir root;
};
