/*
 * Registers a new root-enumerated device that carries the given hardware id, so that a driver
 * package can be bound to it afterwards. The INF supplies the device class, an element is created
 * in a fresh list, the id is written to it, and the class installer then registers it. Each
 * failure path logs, frees the list and restores the error code, because the caller reads
 * GetLastError after a false return.
 */
#include "driver_setup/devnode_creation.h"

#include <vector>

#include "driver_setup/setup_log.h"
#include "driver_setup/setup_text.h"
#include "platform/win/setupapi.h"

namespace {

constexpr DWORD kInfClassNameLimit = 32;

bool failedAt(const char* step, HDEVINFO list) {
    // Taken before anything else, since logging and destroying the list may change the thread's
    // last error.
    DWORD error = GetLastError();
    logFailure(step, error);
    if (list != INVALID_DEVINFO_HANDLE) SetupDiDestroyDeviceInfoList(list);
    SetLastError(error);
    return false;
}

// The id followed by two terminating nulls: a multi-string of one entry.
std::vector<BYTE> oneEntryMultiString(const char* id) {
    WideString wide = widen(id);
    wide.push_back(0);
    wide.push_back(0);
    // The size counts both added nulls: "AB" becomes 4 units, so 8 bytes.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(wide.data());
    return std::vector<BYTE>(bytes, bytes + wide.size() * sizeof(WCHAR));
}

}  // namespace

bool createDevnode(const std::string& infPath, const char* hardwareId) {
    GUID classGuid{};
    WCHAR className[kInfClassNameLimit] = {};
    if (!SetupDiGetINFClassW(widen(infPath).c_str(), &classGuid, className, kInfClassNameLimit, nullptr))
        return failedAt("SetupDiGetINFClass", INVALID_DEVINFO_HANDLE);
    logMessage("INF class: %s", narrow(className).c_str());

    HDEVINFO list = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (list == INVALID_DEVINFO_HANDLE) return failedAt("SetupDiCreateDeviceInfoList", list);
    SP_DEVINFO_DATA element{};
    element.cbSize = sizeof element;
    // DICD_GENERATE_ID makes Windows choose an unused instance id, with the class name as the
    // device's name under ROOT.
    if (!SetupDiCreateDeviceInfoW(list, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &element))
        return failedAt("SetupDiCreateDeviceInfo", list);
    std::vector<BYTE> ids = oneEntryMultiString(hardwareId);
    // Written before registration, so the device already carries the id by which findDevice and
    // the driver binding look for it.
    if (!SetupDiSetDeviceRegistryPropertyW(list, &element, SPDRP_HARDWAREID, ids.data(), DWORD(ids.size())))
        return failedAt("SetupDiSetDeviceRegistryProperty(HARDWAREID)", list);
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list, &element)) {
        DWORD error = GetLastError();
        logFailure("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)", error);
        // A half-registered element would stay behind as a phantom device.
        SetupDiCallClassInstaller(DIF_REMOVE, list, &element);
        SetupDiDestroyDeviceInfoList(list);
        // The removal and the list's destruction may have changed the last error, so the
        // registration's own error is put back.
        SetLastError(error);
        return false;
    }
    logMessage("devnode created for %s", hardwareId);
    SetupDiDestroyDeviceInfoList(list);
    return true;
}
