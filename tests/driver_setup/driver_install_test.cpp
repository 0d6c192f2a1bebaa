// --install and --uninstall on the simulated device database: fresh install,
// the healthy shortcut, upgrade in place with the restart marker, failed
// driver calls, the bridge registration and removal.
#include <ctime>

#include "platform/sim/registry_store.h"
#include "platform/win/registry.h"
#include "tests/driver_setup/setup_fixture.h"
#include "tests/support/child_process.h"

namespace driver_install_test {

namespace {

class DriverInstallTest : public DriverSetupTest {
protected:
    // Returns copies of the database entries that carry the virtual device's hardware ID. A result
    // does not follow later changes, so tests call this again after another run of the tool.
    static nlohmann::json virtualDevices() {
        nlohmann::json found = nlohmann::json::array();
        for (auto& d : devices())
            if (deviceHasHardwareId(d, kVirtualDeviceHardwareId)) found.push_back(d);
        return found;
    }
    // Looks just for the driver's key under the ASIO list, not at the values in it. That a host
    // can really load the bridge is checked in the uninstall test.
    static bool bridgeRegistered() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Vocari", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    std::string marker() const { return readFile(payload.file(kRestartMarkerName)); }
};

TEST_F(DriverInstallTest, AFreshInstallCreatesBindsAndRegisters) {
    machine({});
    writeInf("06/01/2024,1.2.3.4");
    placeBridge();
    ToolResult r = run({"--install"});
    EXPECT_EQ(r.code, 0);
    std::string inf = payload.file(kInfFileName);
    // The full output fixes the order of the steps: the package is staged first, then the device
    // is created and bound, and the bridge is registered last.
    EXPECT_EQ(r.out, "[driversetup] staging driver package: " + inf +
                         "\n"
                         "[driversetup] driver package staged\n"
                         "[driversetup] no device found, creating it\n"
                         "[driversetup] INF class: MEDIA\n"
                         "[driversetup] devnode created for Root\\vocari_audio\n"
                         "[driversetup] binding driver to Root\\vocari_audio\n"
                         "[driversetup] driver bound\n"
                         "[driversetup] ASIO bridge registered\n");
    nlohmann::json bound = virtualDevices();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0]["driver"]["DriverVersion"], "1.2.3.4");
    EXPECT_TRUE(bridgeRegistered());
    // A first install replaces no running driver image, so no restart is asked for and the marker
    // stays empty.
    EXPECT_EQ(marker(), "");

    // Again: the healthy, current device is left alone and the bridge registered once more.
    ToolResult again = run({"--install"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out,
              "[driversetup] driver 1.2.3.4 already bound and healthy; nothing to do (use --force to re-install)\n"
              "[driversetup] ASIO bridge registered\n");
    EXPECT_EQ(virtualDevices().size(), 1u);
}

TEST_F(DriverInstallTest, ANewerPayloadUpgradesInPlaceAndAsksForARestart) {
    machine({boundVirtualDevice("1.2.3.4")});
    writeInf("06/02/2024, 1.2.3.5");
    // The times around the run bracket the marker's stamp. All three are whole seconds, so the
    // bounds include equality.
    std::time_t before = std::time(nullptr);
    ToolResult r = run({"--install"});
    std::time_t after = std::time(nullptr);
    // 3010 is ERROR_SUCCESS_REBOOT_REQUIRED: the upgrade worked, but the old driver image is still
    // running.
    EXPECT_EQ(r.code, 3010);
    EXPECT_TRUE(holdsLinesInOrder(
        r.out, {"[driversetup] bound driver 1.2.3.4 != payload 1.2.3.5; upgrading",
                "[driversetup] staging driver package: " + payload.file(kInfFileName),
                "[driversetup] device already present (bound 1.2.3.4 before), upgrading in place (endpoint IDs preserved)",
                "[driversetup] binding driver to Root\\vocari_audio",
                "[driversetup] ASIO bridge not present, skipping (" + payload.file(kBridgeFileName) + ")",
                "[driversetup] restart needed: the previous driver image runs until Windows restarts (marker written)"}));
    nlohmann::json bound = virtualDevices();
    ASSERT_EQ(bound.size(), 1u);
    // The same instance ID as before shows that the device was kept and given a new driver, not
    // removed and created again; the endpoint IDs depend on that.
    EXPECT_EQ(bound[0]["instanceId"], "ROOT\\MEDIA\\0000");
    EXPECT_EQ(bound[0]["driver"]["DriverVersion"], "1.2.3.5");
    long long stamp = std::stoll(marker());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // stoll stops at the first character that is no digit, so this comparison is what shows that
    // the marker holds the number and one line break and nothing more.
    EXPECT_EQ(marker(), std::to_string(stamp) + "\n");
}

// A device still waiting for its restart is not a finished install, even
// when nothing needs staging: the caller hears 3010 and the marker is written.
TEST_F(DriverInstallTest, AHealthyDeviceThatNeedsARestartReportsIt) {
    nlohmann::json device = boundVirtualDevice("1.2.3.4");
    device["needRestart"] = true;
    machine({device});
    writeInf("06/01/2024,1.2.3.4");
    ToolResult r = run({"--install"});
    EXPECT_EQ(r.code, 3010);
    EXPECT_NE(r.out.find("[driversetup] DEVICE NEEDS A RESTART. The bound DriverVersion below is already the NEW one"),
              std::string::npos);
    // Both messages appear in one run: the versions match, so nothing is staged, yet the pending
    // restart still decides the exit code.
    EXPECT_NE(r.out.find("already bound and healthy; nothing to do"), std::string::npos);
    EXPECT_EQ(r.out.find("staging"), std::string::npos) << r.out;
    EXPECT_FALSE(marker().empty());
}

TEST_F(DriverInstallTest, WhatMakesADeviceNotCurrent) {
    struct Case {
        const char* name;
        nlohmann::json device;
        std::string driverVer;
        std::string line;  // logged before the full install
    };
    nlohmann::json problem = boundVirtualDevice("1.2.3.4");
    problem["problem"] = 10;
    nlohmann::json stopped = boundVirtualDevice("1.2.3.4");
    stopped["started"] = false;
    nlohmann::json unversioned = boundVirtualDevice("1.2.3.4");
    unversioned["driver"].erase("DriverVersion");
    // A device is left alone when it is started, has no problem and both versions are known and
    // equal. The two cases without a version expect no line of their own, so for them just the
    // staging is checked.
    const std::vector<Case> cases = {
        {"problem", problem, "06/01/2024,1.2.3.4", "device present but not healthy (status=0x40A problem=10); re-installing"},
        {"stopped", stopped, "06/01/2024,1.2.3.4", "device present but not healthy (status=0x0 problem=0); re-installing"},
        {"no DriverVer version", boundVirtualDevice("1.2.3.4"), "06/01/2024", ""},
        {"no bound version", unversioned, "06/01/2024,1.2.3.4", ""},
    };
    for (const Case& c : cases) {
        // Starting afresh keeps the device and the INF of one case from deciding the next.
        freshMachine();
        machine({c.device});
        writeInf(c.driverVer);
        ToolResult r = run({"--install"});
        EXPECT_NE(r.out.find("[driversetup] staging driver package"), std::string::npos) << c.name << "\n" << r.out;
        if (!c.line.empty()) {
            EXPECT_NE(r.out.find("[driversetup] " + c.line + "\n"), std::string::npos) << c.name << "\n" << r.out;
        }
        EXPECT_EQ(r.out.find("already bound"), std::string::npos) << c.name;
    }
}

TEST_F(DriverInstallTest, AMissingInfEndsTheInstall) {
    machine({});
    ToolResult r = run({"--install"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "[driversetup] INF not found at " + payload.file(kInfFileName) + "\n");
    // A folder with the INF's name doesn't count as the INF: the result is again 2
    // (ERROR_FILE_NOT_FOUND), and no device has been created.
    std::filesystem::create_directory(payload.file(kInfFileName));
    EXPECT_EQ(run({"--install"}).code, 2);
    EXPECT_TRUE(devices().empty());
}

// A failed driver call ends the install with its error; a failed
// registration leaves no half-made device behind.
TEST_F(DriverInstallTest, AFailedDriverCallEndsWithItsError) {
    struct Case {
        const char* call;
        uint32_t error;
        std::string line;
    };
    // The cases follow the order of the install: staging, creating the device entry, registering
    // it and binding the driver.
    const std::vector<Case> cases = {
        {"DiInstallDriver", 5, "FAILED DiInstallDriver: error 5 (0x00000005) Access is denied."},
        {"SetupDiCreateDeviceInfo", 87, "FAILED SetupDiCreateDeviceInfo: error 87 (0x00000057) The parameter is incorrect."},
        {"SetupDiCallClassInstaller", 0xE0000207,
         "FAILED SetupDiCallClassInstaller(DIF_REGISTERDEVICE): error 3758096903 (0xE0000207) The device instance cannot "
         "be created because it already exists."},
        {"UpdateDriverForPlugAndPlayDevices", 0xE0000203,
         "FAILED UpdateDriverForPlugAndPlayDevices: error 3758096899 (0xE0000203) There is no driver selected for the "
         "device information set or element."},
    };
    for (const Case& c : cases) {
        freshMachine();
        machine({});
        writeInf("06/01/2024,1.2.3.4");
        injectDeviceDatabaseFailure(c.call, c.error);
        ToolResult r = run({"--install"});
        // The setup codes have their top bit set and don't fit a positive int, so the exit code is
        // compared as unsigned: 0xE0000207 is 3758096903.
        EXPECT_EQ(uint32_t(r.code), c.error) << c.call;
        EXPECT_NE(r.out.find("[driversetup] " + c.line + "\n"), std::string::npos) << c.call << "\n" << r.out;
        // Binding comes after the device is registered, so a failure there may leave a device
        // behind. The three earlier failures must leave none.
        if (std::string(c.call) != "UpdateDriverForPlugAndPlayDevices") {
            EXPECT_TRUE(virtualDevices().empty()) << c.call;
        }
    }
}

// The registry and the device database are files of the sim root; with a
// folder at either name the install once went on, lost every write and
// reported a device needing a restart. It now ends with the error of the
// first call that met it, after a line naming the file and what stands there.
TEST_F(DriverInstallTest, ARegistryOrDeviceDatabaseThatCannotBeUsedIsNamedAndEndsTheInstall) {
    const struct {
        const char* file;
        const char* kind;
    } cases[] = {{"registry.json", "registry"}, {"devices.json", "device database"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        freshMachine();
        const std::string at = simRoot.file(c.file);
        std::filesystem::create_directory(at);
        // The built program takes its payload from its own folder and not from the fixture's. An
        // INF has to lie beside it, or the run would end with 2 before it reached DiInstallDriver.
        ChildProcess setup({builtProgram("vocari-driversetup"), "--install"},
                           {{"VOCARI_SIM_ROOT", simRoot.path()}, {"TEMP", logDir.path()}});
        ASSERT_TRUE(setup.wait());
        EXPECT_EQ(setup.exitCode(), 5) << setup.out();
        EXPECT_NE(setup.out().find("[driversetup] FAILED DiInstallDriver: error 5 (0x00000005) Access is denied.\n"),
                  std::string::npos)
            << setup.out();
        // The whole error stream is compared, so the line must appear exactly once, however many
        // calls meet the folder.
        EXPECT_EQ(setup.err(), std::string("vocari-driversetup: the simulated machine's ") + c.kind + " " + at +
                                   " cannot be read (it is a folder)\n");
        // symlink_status does not follow links, so this holds only if the folder itself still
        // stands there and was not replaced by a file or a link.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(at)));
    }
}

TEST_F(DriverInstallTest, RegistrationTroubleNeverChangesTheOutcome) {
    machine({});
    writeInf("06/01/2024,1.2.3.4");
    placeBridge();
    // The system folder is made on first use; then its regsvr32 is replaced.
    ASSERT_EQ(run({"--uninstall"}).code, 0);
    std::string regsvr32 = simRoot.file("system32/regsvr32.exe");
    std::filesystem::remove(regsvr32);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(regsvr32) << "#!/bin/sh\nexit 5\n";
    std::filesystem::permissions(regsvr32, std::filesystem::perms::owner_all);
    ToolResult failing = run({"--install"});
    EXPECT_EQ(failing.code, 0);
    // The two spaces are expected: the message has a place for the switch, which is empty when
    // registering and "/u" when unregistering.
    EXPECT_NE(failing.out.find("[driversetup] regsvr32  returned 5\n"), std::string::npos) << failing.out;
    ToolResult unregistering = run({"--uninstall"});
    EXPECT_EQ(unregistering.code, 0);
    EXPECT_NE(unregistering.out.find("[driversetup] regsvr32 /u returned 5\n"), std::string::npos) << unregistering.out;

    // With the program gone the launch itself fails, which is reported as a failed call and not as
    // a returned code; the install still ends with 0.
    std::filesystem::remove(regsvr32);
    ToolResult missing = run({"--install"});
    EXPECT_EQ(missing.code, 0);
    EXPECT_NE(missing.out.find("[driversetup] FAILED launch regsvr32: error 2 (0x00000002) The system cannot find the "
                               "file specified.\n"),
              std::string::npos)
        << missing.out;
}

// The bridge is registered the way a workstation then finds it: a host
// program loads it by its driver name after the install, and cannot after
// the removal.
TEST_F(DriverInstallTest, UninstallRemovesTheDeviceAndUnregistersTheBridge) {
    machine({}, true);
    writeInf("06/01/2024,1.2.3.4");
    placeBridge();
    // The bridge file is in place but was not registered yet. Unregistering is attempted because
    // the file exists, and a missing device is no error, so uninstalling on an empty machine
    // succeeds.
    ToolResult empty = run({"--uninstall"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "[driversetup] ASIO bridge unregistered\n[driversetup] no device present, nothing to remove\n");

    ASSERT_EQ(run({"--install"}).code, 0);
    ASSERT_TRUE(bridgeRegistered());
    ChildProcess loaded({builtProgram("vocari-asio-host"), "--driver", "Vocari", "--info"});
    ASSERT_TRUE(loaded.wait());
    EXPECT_EQ(loaded.exitCode(), 0) << loaded.err();

    ToolResult removed = run({"--uninstall"});
    EXPECT_EQ(removed.code, 0);
    // The bridge is unregistered before the device is removed.
    EXPECT_EQ(removed.out, "[driversetup] ASIO bridge unregistered\n[driversetup] device removed\n");
    EXPECT_TRUE(virtualDevices().empty());
    EXPECT_FALSE(bridgeRegistered());
    // The bridge file still lies in the payload folder unless the removal deleted it, so the
    // host's failure is checked by asking for the driver name and not by looking for the file.
    ChildProcess gone({builtProgram("vocari-asio-host"), "--driver", "Vocari", "--info"});
    ASSERT_TRUE(gone.wait());
    EXPECT_NE(gone.exitCode(), 0);
}

TEST_F(DriverInstallTest, UninstallReportsARestartAndAFailedRemoval) {
    nlohmann::json device = boundVirtualDevice("1.2.3.4");
    // Makes a successful removal ask for a restart. The first run fails before that matters, so
    // its exit code is the injected 5 and not 3010.
    device["removalNeedsReboot"] = true;
    machine({device});
    injectDeviceDatabaseFailure("DiUninstallDevice", 5);
    ToolResult failed = run({"--uninstall"});
    EXPECT_EQ(failed.code, 5);
    EXPECT_NE(failed.out.find("[driversetup] FAILED DiUninstallDevice: error 5 (0x00000005) Access is denied.\n"),
              std::string::npos);
    // An error of 0 takes the injected failure back. The second run then finds the device still
    // present, since the failed removal left it there, and can remove it.
    injectDeviceDatabaseFailure("DiUninstallDevice", 0);
    ToolResult removed = run({"--uninstall"});
    EXPECT_EQ(removed.code, 3010);
    EXPECT_NE(removed.out.find("[driversetup] device removed (reboot required)\n"), std::string::npos);
}

}  // namespace

}  // namespace driver_install_test
