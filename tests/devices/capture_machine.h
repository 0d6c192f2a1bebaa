#pragma once
// A private simulated machine of three microphones for capture tests: a
// 48 kHz float stereo one with a low-latency engine period, an old 44.1 kHz
// 16-bit mono one, and one whose SetEventHandle always fails (with a 3 ms
// default period, so a polled stream needs more than its first buffer). All play a
// 997 Hz tone at half scale.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/sim/call_log.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/com.h"
#include "tests/support/temp_dir.h"

inline const std::string kFastMic = "{0.0.1.00000000}.{fast-mic}";
inline const std::string kOldMic = "{0.0.1.00000000}.{old-mic}";
inline const std::string kNoEventMic = "{0.0.1.00000000}.{no-event-mic}";

inline std::string micJson(const std::string& id, int rate, int channels, int bits, bool isFloat, bool lowLatency,
                               int defaultPeriod = 100000) {
    const std::string format = "{\"rate\": " + std::to_string(rate) + ", \"channels\": " + std::to_string(channels) +
                               ", \"bits\": " + std::to_string(bits) + ", \"float\": " + (isFloat ? "true" : "false") +
                               ", \"extensible\": true}";
    return "{\"id\": \"" + id + "\", \"flow\": \"capture\", \"state\": \"active\", \"friendlyName\": \"" + id +
           "\", \"mixFormat\": " + format + ", \"deviceFormat\": " + format +
           ", \"period\": {\"default\": " + std::to_string(defaultPeriod) + ", \"minimum\": 30000}" +
           (lowLatency ? ", \"lowLatency\": {\"fundamental\": 48, \"minimum\": 144, \"maximum\": 480}" : "") +
           ", \"source\": {\"type\": \"sine\", \"frequency\": 997, \"level\": 0.5}}";
}

class CaptureOpen : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string machine = root.path() + "/machine-template.json";
        std::ofstream(machine) << "{\"endpoints\": [" << micJson(kFastMic, 48000, 2, 32, true, true) << ", "
                               << micJson(kOldMic, 44100, 1, 16, false, true) << ", "
                               << micJson(kNoEventMic, 44100, 1, 16, false, false, 30000)
                               << "], \"faults\": {\"nextSerial\": 2, \"calls\": [{\"serial\": 1, \"call\": "
                                  "\"IAudioClient::SetEventHandle\", \"endpoint\": \""
                               << kNoEventMic << "\", \"hr\": \"0x80004005\", \"count\": -1}]}}";
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // the device thread's apartment
    }
    void TearDown() override {
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }

    static bool logHas(const std::string& a, const std::string& b) {
        for (const std::string& line : readSimCallLog()) {
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
        }
        return false;
    }

    TempDir root;
};

