#pragma once
// A private simulated machine, log folder and payload folder per test, and
// the setup tool's command line run in-process with its console captured.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_setup/driver_setup.h"
#include "driver_setup/option_dispatch.h"
#include "driver_setup/setup_text.h"
#include "platform/sim/device_database.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/output_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

struct ToolResult {
    int code = -1;
    std::string out;
};

inline const std::string kBridgeLibrary = std::string(VOCARI_LIB_DIR) + "/libVocariAsioBridge.so";
inline const std::string kMediaClass = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";

// A device record of the machine description's "devices" list.
inline nlohmann::json deviceRecord(const std::string& instanceId, const std::string& hardwareId,
                                   nlohmann::json driver = nullptr) {
    nlohmann::json d = {{"instanceId", instanceId}, {"hardwareIds", nlohmann::json::array({hardwareId})}, {"className", "MEDIA"},
                        {"classGuid", kMediaClass}, {"present", true},         {"started", true},
                        {"problem", 0}};
    if (!driver.is_null()) d["driver"] = driver;
    return d;
}

// The driver's device bound to a version, started and healthy.
inline nlohmann::json boundVirtualDevice(const std::string& version) {
    return deviceRecord("ROOT\\MEDIA\\0000", "Root\\vocari_audio",
                        {{"DriverVersion", version}, {"DriverDate", "6-1-2024"}, {"ProviderName", "Vocari"}});
}

class DriverSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", simRoot.path().c_str(), 1);
        setenv("TEMP", logDir.path().c_str(), 1);
    }
    void TearDown() override {
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
        unsetenv("TEMP");
    }

    // Forgets the machine so that a table's next row starts from a new one.
    void freshMachine() {
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
        for (auto& entry : std::filesystem::directory_iterator(simRoot.path())) std::filesystem::remove_all(entry.path());
    }

    // The machine: no endpoints of its own, the devices given, and the
    // virtual driver's endpoints only when it is installed.
    void machine(const std::vector<nlohmann::json>& devices, bool driverInstalled = false) {
        nlohmann::json doc = {{"endpoints", nlohmann::json::array()},
                              {"driver", {{"installed", driverInstalled}}},
                              {"devices", nlohmann::json(devices)}};
        std::ofstream(simRoot.file("machine.json")) << doc.dump(1);
    }

    void writeInf(const std::string& driverVer) {
        std::ofstream(payload.file(kInfFileName)) << "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=MEDIA\r\n"
                                                  << "ClassGuid=" << kMediaClass << "\r\nProvider=\"Vocari\"\r\n"
                                                  << "DriverVer = " << driverVer << "\r\n";
    }
    void placeBridge() { std::filesystem::create_symlink(kBridgeLibrary, payload.file(kBridgeFileName)); }

    ToolResult run(const std::vector<std::string>& options) {
        std::vector<WideString> args{u"vocari-driversetup"};
        for (const std::string& o : options) args.push_back(widen(o));
        DriverSetup setup(widen(payload.path()));
        ToolResult result;
        OutputCapture capture;
        result.code = runDriverSetup(args, setup);
        result.out = capture.out();
        return result;
    }

    std::string logFile() const { return readFile(logDir.file("vocari-driversetup.log")); }

    // The machine's devices now.
    static nlohmann::json devices() {
        nlohmann::json list;
        withDeviceDatabase(false, [&](nlohmann::json& db) { list = db["devices"]; });
        return list;
    }

    TempDir simRoot, logDir, payload;
};

// Whether `text` holds every one of `lines` (each a whole line), in this order.
inline ::testing::AssertionResult holdsLinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = text.find(line + "\n", at);
        while (found != std::string::npos && found > 0 && text[found - 1] != '\n') found = text.find(line + "\n", found + 1);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order) line: " << line << "\n--- output:\n" << text;
        at = found + line.size() + 1;
    }
    return ::testing::AssertionSuccess();
}
