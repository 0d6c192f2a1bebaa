// --install: stage the driver package, create or keep the one device that
// carries the driver's hardware id, bind the package to it, clear out
// devices of the earlier packaging and register the bridge. An upgrade keeps
// the device, so the endpoints Windows made for it keep their ids.
#include <cstdio>
#include <ctime>

#include "driver_setup/bridge_registration.h"
#include "driver_setup/device_lookup.h"
#include "driver_setup/devnode_creation.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/legacy_devices.h"
#include "driver_setup/setup_log.h"
#include "driver_setup/setup_text.h"

namespace {

// Whether the device's node says the machine must restart before its new driver runs.
bool deviceNeedsRestart() {
    // Looks the device up afresh, so it sees the state after whatever the install has just done. A
    // device that is absent or cannot be queried counts as needing no restart.
    FoundDevice device;
    if (!findDevice(kVirtualHardwareId, device)) return false;
    ULONG status = 0, problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, device.element.DevInst, 0) == CR_SUCCESS &&
           (status & DN_NEED_RESTART);
}

}  // namespace

// True only when the device is started without a problem code and its bound version equals the
// INF's as text. Whatever cannot be read gives false, which sends install through the full path.
bool DriverSetup::isHealthyAndCurrent(const std::string& infPath) {
    std::string payloadVersion = readInfDriverVer(infPath);
    if (payloadVersion.empty()) return false;
    FoundDevice device;
    if (!findDevice(kVirtualHardwareId, device)) return false;
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, device.element.DevInst, 0) != CR_SUCCESS) return false;
    if (problem != 0 || !(status & DN_STARTED)) {
        logMessage("device present but not healthy (status=0x%lX problem=%lu); re-installing", (unsigned long)status,
                   (unsigned long)problem);
        return false;
    }
    // A pending restart does not make the result false: installing again would not end it. install
    // asks deviceNeedsRestart itself and reports it through the exit code.
    if (status & DN_NEED_RESTART)
        logMessage("DEVICE NEEDS A RESTART. The bound DriverVersion below is already the NEW one, but the PREVIOUS "
                   "driver image is still executing and will be until this machine reboots. Do not trust a version "
                   "check, run a measurement, or diagnose driver behavior until after a restart.");
    std::string bound = readBoundDriverVersion(device.list, device.element);
    if (bound.empty()) return false;
    if (bound != payloadVersion) {
        logMessage("bound driver %s != payload %s; upgrading", bound.c_str(), payloadVersion.c_str());
        return false;
    }
    return true;
}

bool DriverSetup::writeRestartMarker() {
    std::string path = payloadPath(kRestartMarkerName);
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        logMessage("restart needed; the marker could not be written (%s)", path.c_str());
        return false;
    }
    // The marker holds the time of writing as seconds since the epoch, in text.
    std::fprintf(f, "%lld\n", (long long)std::time(nullptr));
    std::fclose(f);
    logMessage("restart needed: the previous driver image runs until Windows restarts (marker written)");
    return true;
}

// Returns a Windows error code: 0 when done, kExitRestartRequired when the new driver waits for a
// restart, else the error of the step that failed. The order matters: the package is staged, a
// device is made sure of, and only then is the driver bound. A failing step returns at once and
// earlier steps are not undone.
int DriverSetup::install(bool force) {
    const std::string inf = payloadPath(kInfFileName);
    if (!isPlainFile(inf)) {
        logMessage("INF not found at %s", inf.c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string payloadVersion = readInfDriverVer(inf);
    const std::string bridge = payloadPath(kBridgeFileName);
    if (!force && isHealthyAndCurrent(inf)) {
        logMessage("driver %s already bound and healthy; nothing to do (use --force to re-install)",
                   payloadVersion.c_str());
        // The bridge's result does not change the exit code; registerAsioBridge logs its own
        // failures.
        registerAsioBridge(bridge, false);
        // Nothing is staged, but a device still waiting for its restart is
        // not done: the caller must hear so.
        if (deviceNeedsRestart()) {
            writeRestartMarker();
            return kExitRestartRequired;
        }
        return ERROR_SUCCESS;
    }

    // Both are recorded before anything changes, since binding replaces the version in the driver
    // key. existed is kept apart because an empty boundBefore can mean no device or an unreadable
    // version.
    bool existed = false;
    std::string boundBefore;
    {
        FoundDevice device;
        if (findDevice(kVirtualHardwareId, device)) {
            existed = true;
            boundBefore = readBoundDriverVersion(device.list, device.element);
        }
    }
    // Three steps can each ask for a restart; their flags are kept apart and joined at the end.
    bool reboot = false;
    removeLegacyDevices(reboot);

    logMessage("staging driver package: %s", inf.c_str());
    BOOL stagingReboot = FALSE;
    if (!DiInstallDriverW(nullptr, widen(inf).c_str(), DIIRFLAG_FORCE_INF, &stagingReboot)) {
        DWORD error = GetLastError();
        logFailure("DiInstallDriver", error);
        return int(error);
    }
    logMessage("driver package staged%s", stagingReboot ? " (reboot flagged)" : "");

    {
        // Searched again rather than relying on existed, as the removal and staging above have run
        // since.
        FoundDevice device;
        if (findDevice(kVirtualHardwareId, device)) {
            logMessage("device already present (bound %s before), upgrading in place (endpoint IDs preserved)",
                       boundBefore.empty() ? "unknown" : boundBefore.c_str());
        } else {
            logMessage("no device found, creating it");
            // createDevnode leaves the failed step's error as the last error. It is read here,
            // before device's destructor destroys its list.
            if (!createDevnode(inf, kVirtualHardwareId)) return int(GetLastError());
        }
    }

    logMessage("binding driver to %s", kVirtualHardwareId);
    BOOL bindingReboot = FALSE;
    // This call updates devices that exist and fails when none carries the id, so the device must
    // have been created by now. INSTALLFLAG_FORCE binds this INF even if Windows ranks the current
    // driver higher.
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, widen(kVirtualHardwareId).c_str(), widen(inf).c_str(),
                                            INSTALLFLAG_FORCE, &bindingReboot)) {
        DWORD error = GetLastError();
        logFailure("UpdateDriverForPlugAndPlayDevices", error);
        return int(error);
    }
    logMessage("driver bound%s", bindingReboot ? " (reboot flagged)" : "");

    registerAsioBridge(bridge, false);

    bool restart = reboot || stagingReboot || bindingReboot ||
                   (existed && (boundBefore.empty() || boundBefore != payloadVersion)) || deviceNeedsRestart();
    if (!restart) return ERROR_SUCCESS;
    // A marker that cannot be written is logged, and the exit code still tells the caller to
    // restart.
    writeRestartMarker();
    return kExitRestartRequired;
}
