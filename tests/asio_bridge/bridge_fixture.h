#pragma once
// A private simulated machine with the bridge registered by the regsvr32
// stand-in, and the driver loaded the way a workstation loads it.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "platform/sim/debug_output.h"
#include "platform/win/inproc_server.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tools/asio_host/asio_host.h"

inline const std::string kBridgeLibrary = std::string(VOCARI_LIB_DIR) + "/libVocariAsioBridge.so";

inline int regsvr32(std::vector<const char*> args) {
    args.insert(args.begin(), "regsvr32");
    args.push_back(kBridgeLibrary.c_str());
    return runRegsvr32(int(args.size()), args.data());
}

class BridgeTest : public SimMachineTest {
protected:
    void SetUp() override {
        SimMachineTest::SetUp();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(regsvr32({"/s"}), 0);
    }
    void TearDown() override {
        if (driver) driver->Release();
        CoUninitialize();
        SimMachineTest::TearDown();
    }
    IASIO* load() {
        std::string error;
        driver = loadRegisteredAsioDriver("Vocari", error);
        EXPECT_NE(driver, nullptr) << error;
        return driver;
    }
    // The bridge's debugger lines that start with `prefix`.
    static std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& line : debugOutputLines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    // An export of the loaded bridge, valid while something else keeps it loaded.
    template <typename Fn>
    static Fn bridgeExport(const char* name) {
        void* lib = ::dlopen(kBridgeLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib) return nullptr;
        auto fn = reinterpret_cast<Fn>(::dlsym(lib, name));
        ::dlclose(lib);
        return fn;
    }

    IASIO* driver = nullptr;
};
