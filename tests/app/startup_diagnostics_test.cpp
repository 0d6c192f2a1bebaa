/*
 * Checks the exact text the startup diagnostics print about the Windows version and the audio
 * driver, and how registry strings are read for them. Each test writes a machine.json derived from
 * the default machine into a temporary folder, points VOCARI_SIM_ROOT at that folder and only then
 * calls the code under test with stdout captured. The variable is shared by the whole process, so
 * a test that needs several machines sets it again before each one.
 */
#include "engine/app/startup_diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.h"
#include "tests/support/temp_dir.h"

namespace startup_diagnostics_test {

namespace {

// Builds one entry for the machine's device list. The driver details are the same for every
// device, so the expected lines differ only in the state passed in. The hardware id is in capitals
// here, while the "not found" message spells it Root\vocari_audio.
nlohmann::json virtualDevice(const std::string& instance, bool present, bool started, bool restart, int problem) {
    return {{"instanceId", instance},
            {"hardwareIds", {"ROOT\\VOCARI_AUDIO"}},
            {"className", "MEDIA"},
            {"classGuid", "{4D36E96C-E325-11CE-BFC1-08002BE10318}"},
            {"present", present},
            {"started", started},
            {"needRestart", restart},
            {"problem", problem},
            {"driver",
             {{"DriverVersion", "2.1.0.0"}, {"DriverDate", "6-1-2026"}, {"InfPath", "oem7.inf"}, {"ProviderName", "Vocari"}}}};
}

// A simulated machine of its own, described from the default one with changes.
class StartupDiagnostics : public testing::Test {
protected:
    void SetUp() override { setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("VOCARI_SIM_ROOT"); }

    // Hands the parsed default machine to `change` for editing in place, then saves it. The output
    // stream is a temporary, so the file is flushed and closed before describe returns.
    void describe(const std::function<void(nlohmann::json&)>& change) {
        std::ifstream in(defaultMachinePath());
        nlohmann::json machine = nlohmann::json::parse(in);
        change(machine);
        std::ofstream(root.file("machine.json")) << machine.dump(2);
    }

    template <typename F>
    std::string printed(F f) {
        // GoogleTest allows one stdout capture at a time, so each call ends its own capture before
        // returning.
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    TempDir root;
};

}  // namespace

TEST_F(StartupDiagnostics, WindowsVersionLineWithAndWithoutItsOptionalParts) {
    describe([](nlohmann::json&) {});
    EXPECT_EQ(printed(printWindowsVersion), "[vocari-engine] windows: 10.0 build 22631.4037 (23H2)\n");

    // Without UBR the revision prints as 0, and without DisplayVersion the bracketed part
    // disappears, hence "19045.0" with nothing after it.
    TempDir bare;
    setenv("VOCARI_SIM_ROOT", bare.path().c_str(), 1);
    {
        std::ifstream in(defaultMachinePath());
        nlohmann::json machine = nlohmann::json::parse(in);
        auto& current = machine["registry"]["HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"];
        current.erase("UBR");
        current.erase("DisplayVersion");
        // Replaces the whole os object, so no field of the default one remains.
        machine["os"] = {{"major", 10}, {"minor", 0}, {"build", 19045}};
        std::ofstream(bare.file("machine.json")) << machine.dump(2);
    }
    EXPECT_EQ(printed(printWindowsVersion), "[vocari-engine] windows: 10.0 build 19045.0\n");

    TempDir broken;
    setenv("VOCARI_SIM_ROOT", broken.path().c_str(), 1);
    {
        std::ifstream in(defaultMachinePath());
        nlohmann::json machine = nlohmann::json::parse(in);
        // The registry values stay complete here, which shows that they do not stand in for a
        // version that cannot be read.
        machine["os"] = {{"versionUnavailable", true}};
        std::ofstream(broken.file("machine.json")) << machine.dump(2);
    }
    EXPECT_EQ(printed(printWindowsVersion), "[vocari-engine] windows: version unavailable (RtlGetVersion failed)\n");
}

TEST_F(StartupDiagnostics, DriverIdentityForEachStateOfTheDeviceDatabase) {
    struct Case {
        std::vector<nlohmann::json> devices;
        std::string expected;
    };
    // The part shared by every found device; each case adds the state and the instance numbers.
    const std::string line = "[vocari-engine] driver: vocari audio DriverVersion=2.1.0.0 DriverDate=6-1-2026 "
                             "InfPath=oem7.inf Provider=Vocari ";
    // The instance count covers present devices only: one present and one absent give instance=1/1
    // with not_present=1, while two present give one line each, 1/2 and 2/2. The not_present part
    // is left out when it would be 0.
    const std::vector<Case> cases = {
        {{}, "[vocari-engine] driver: no vocari audio device found (hardware id Root\\vocari_audio)\n"},
        {{virtualDevice("ROOT\\MEDIA\\0000", true, true, false, 0)},
         line + "started=1 problem=0 restart_pending=0 instance=1/1\n"},
        // A device left behind by an old installation adds the not-present count.
        {{virtualDevice("ROOT\\MEDIA\\0000", true, true, false, 0), virtualDevice("ROOT\\MEDIA\\0001", false, false, false, 0)},
         line + "started=1 problem=0 restart_pending=0 instance=1/1 not_present=1\n"},
        {{virtualDevice("ROOT\\MEDIA\\0001", false, false, false, 0)},
         "[vocari-engine] driver: no vocari audio device found (hardware id Root\\vocari_audio) not_present=1\n"},
        {{virtualDevice("ROOT\\MEDIA\\0000", true, true, false, 0), virtualDevice("ROOT\\MEDIA\\0001", true, false, true, 28)},
         line + "started=1 problem=0 restart_pending=0 instance=1/2\n" + line +
             "started=0 problem=28 restart_pending=1 instance=2/2\n"},
    };
    for (const Case& c : cases) {
        TempDir machine;
        setenv("VOCARI_SIM_ROOT", machine.path().c_str(), 1);
        std::ifstream in(defaultMachinePath());
        nlohmann::json description = nlohmann::json::parse(in);
        // Overwrites the default list, so a case sees exactly its own devices, and the first case
        // sees none.
        description["devices"] = c.devices;
        std::ofstream(machine.file("machine.json")) << description.dump(2);
        EXPECT_EQ(printed(printDriverIdentity), c.expected);
    }
}

TEST_F(StartupDiagnostics, ProviderStoredAsAnExpandableStringReadsUnknown) {
    // An unchanged machine is enough; the test adds its own key to that machine's registry.
    describe([](nlohmann::json&) {});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string provider = u"Vocari";
    // Both values hold the same 14 bytes, (6 + 1) * 2 with the terminator, so the value type alone
    // decides between "unknown" and "Vocari".
    RegSetValueExW(key, u"ProviderName", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(provider.c_str()),
                   DWORD((provider.size() + 1) * 2));
    RegSetValueExW(key, u"InfPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(provider.c_str()),
                   DWORD((provider.size() + 1) * 2));
    EXPECT_EQ(readRegString(key, u"ProviderName"), "unknown");
    EXPECT_EQ(readRegString(key, u"InfPath"), "Vocari");
    EXPECT_EQ(readRegString(key, u"Missing"), "unknown");
    // 601 characters with the terminator take 1202 bytes. The expected result is "unknown", not
    // the part of the string that would fit.
    const std::u16string huge(600, u'x');  // more than the 1022 bytes offered
    RegSetValueExW(key, u"Huge", 0, REG_SZ, reinterpret_cast<const BYTE*>(huge.c_str()), DWORD((huge.size() + 1) * 2));
    EXPECT_EQ(readRegString(key, u"Huge"), "unknown");
    RegCloseKey(key);
}

}  // namespace startup_diagnostics_test
