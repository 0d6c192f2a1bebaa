/*
 * Looks up a ROOT-enumerated device by hardware id and reads version strings from the INF and from
 * the device's driver key. findDevice hands over both the list and the matching element, because
 * an element has meaning only with its list; the registry readers take the two together.
 * FoundDevice destroys the list, so it must outlive those reads. The string readers report failure
 * as an empty string.
 */
#include "driver_setup/device_lookup.h"

#include "driver_setup/setup_log.h"
#include "driver_setup/setup_text.h"
#include "platform/win/profile_strings.h"

namespace {
constexpr DWORD kInstanceIdLimit = 200;
constexpr DWORD kDriverVerLimit = 256;
}  // namespace

FoundDevice::~FoundDevice() {
    if (list != INVALID_DEVINFO_HANDLE) SetupDiDestroyDeviceInfoList(list);
}

std::vector<std::string> readHardwareIds(HDEVINFO list, SP_DEVINFO_DATA& element) {
    DWORD type = 0, needed = 0;
    // With no buffer this call is expected to fail; it is made for the size in bytes it leaves in
    // needed, which stays 0 when the device has no such property.
    SetupDiGetDeviceRegistryPropertyW(list, &element, SPDRP_HARDWAREID, &type, nullptr, 0, &needed);
    if (needed < 2) return {};
    std::vector<BYTE> bytes(needed);
    if (!SetupDiGetDeviceRegistryPropertyW(list, &element, SPDRP_HARDWAREID, &type, bytes.data(), needed, nullptr))
        return {};
    std::vector<std::string> ids;
    const WCHAR* p = reinterpret_cast<const WCHAR*>(bytes.data());
    const WCHAR* end = p + needed / 2;
    // The ids lie one after another, each ended by a null, with an empty one closing the list. The
    // units A,0,B,C,0,0 give "A" and "BC", then stop at the last null. The bound on end covers
    // data without that closing null.
    while (p < end && *p) {
        const WCHAR* start = p;
        while (p < end && *p) ++p;
        ids.push_back(narrow(WideString(start, p)));
        ++p;
    }
    return ids;
}

std::string readInstanceId(HDEVINFO list, SP_DEVINFO_DATA& element) {
    WCHAR id[kInstanceIdLimit] = {};
    if (!SetupDiGetDeviceInstanceIdW(list, &element, id, kInstanceIdLimit, nullptr)) return "";
    return narrow(id);
}

bool findDevice(const char* hardwareId, FoundDevice& found) {
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (list == INVALID_DEVINFO_HANDLE) {
        logFailure("SetupDiGetClassDevs(ROOT)", GetLastError());
        return false;
    }
    // Handed over before the search, so the list is destroyed with found even when nothing
    // matches. It overwrites the handle, so found must be a fresh one.
    found.list = list;
    SP_DEVINFO_DATA element{};
    element.cbSize = sizeof element;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(list, i, &element); ++i) {
        for (const std::string& id : readHardwareIds(list, element)) {
            if (!equalsIgnoringCase(id, hardwareId)) continue;
            found.element = element;
            return true;
        }
    }
    return false;
}

std::string readInfDriverVer(const std::string& infPath) {
    WCHAR value[kDriverVerLimit] = {};
    GetPrivateProfileStringW(u"Version", u"DriverVer", u"", value, kDriverVerLimit, widen(infPath).c_str());
    std::string text = narrow(value);
    size_t comma = text.find(',');
    if (comma == std::string::npos) return "";
    size_t start = text.find_first_not_of(" \t", comma + 1);
    return start == std::string::npos ? "" : text.substr(start);
}

std::string readBoundDriverVersion(HDEVINFO list, SP_DEVINFO_DATA& element) {
    HKEY key = SetupDiOpenDevRegKey(list, &element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (key == INVALID_HKEY_VALUE) return "";
    std::string version;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, u"DriverVersion", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size >= 2) {
        std::vector<BYTE> bytes(size);
        if (RegQueryValueExW(key, u"DriverVersion", nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            WideString text(reinterpret_cast<const WCHAR*>(bytes.data()), size / 2);
            // Registry strings may or may not be stored with their terminator. Cutting at the
            // first null handles both, since a find without a match keeps the whole text.
            version = narrow(text.substr(0, text.find(u'\0')));
        }
    }
    RegCloseKey(key);
    return version;
}
