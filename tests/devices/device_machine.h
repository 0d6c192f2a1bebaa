#pragma once
// A private simulated machine for device tests, started from
// tests/data/devices/machine.json: three microphones (awkward names, a short
// format blob), speakers and headphones, and no virtual driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/sim/sim_machine.h"
#include "tests/support/temp_dir.h"

inline const std::string kUsbMicId = "{0.0.1.00000000}.{usb-mic}";
inline const std::string kStudioId = "{0.0.1.00000000}.{studio}";
inline const std::string kJapaneseMicId = "{0.0.1.00000000}.{mic-jp}";
inline const std::string kSpeakersId = "{0.0.0.00000000}.{speakers}";
inline const std::string kHeadphonesId = "{0.0.0.00000000}.{headphones}";

inline std::string deviceTestData(const std::string& name) {
    return std::string(VOCARI_TEST_DATA_DIR) + "/devices/" + name;
}

class DeviceMachine : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", deviceTestData("machine.json").c_str(), 1);
    }
    void TearDown() override {
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }
    // Environment for a child process that works on the same machine.
    std::map<std::string, std::string> childEnv() const {
        return {{"VOCARI_SIM_ROOT", root.path()}, {"VOCARI_DEFAULT_MACHINE", deviceTestData("machine.json")}};
    }

    TempDir root;
};
