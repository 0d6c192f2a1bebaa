// --uninstall: unregister the bridge and remove the driver's device. The
// package stays in the driver store and devices of the earlier packaging
// are left alone.
#include "driver_setup/bridge_registration.h"
#include "driver_setup/device_lookup.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/setup_log.h"

int DriverSetup::uninstall() {
    registerAsioBridge(payloadPath(kBridgeFileName), true);
    FoundDevice device;
    if (!findDevice(kVirtualHardwareId, device)) {
        logMessage("no device present, nothing to remove");
        return ERROR_SUCCESS;
    }
    BOOL reboot = FALSE;
    if (!DiUninstallDevice(nullptr, device.list, &device.element, 0, &reboot)) {
        DWORD error = GetLastError();
        logFailure("DiUninstallDevice", error);
        return int(error);
    }
    logMessage("device removed%s", reboot ? " (reboot required)" : "");
    return reboot ? kExitRestartRequired : ERROR_SUCCESS;
}
