/*
 * Prints what the machine reports about its Windows version and about the present devices whose
 * hardware id matches the driver's. A version extra that cannot be read is left at its default,
 * and a driver detail reads "unknown", so one failed lookup does not cost the rest of the line.
 * printDriverIdentity collects matches through hasVirtualDeviceHardwareId, then deviceLine looks
 * each one up again in the same device set, which therefore has to stay open until the last line
 * is built.
 */
#include "engine/app/startup_diagnostics.h"

#include <cstring>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/base/text_env.h"
#include "platform/win/os_version.h"
#include "platform/win/text.h"

namespace {

// Must stay lower case: equalsHardwareId folds only the entry it is given, not this side.
constexpr char16_t kHardwareId[] = u"root\\vocari_audio";

// Compares without regard to ASCII case and over the full length. "ROOT\VOCARI_AUDIO" matches;
// "root\vocari_audio2" leaves the loop with '2' unread and fails the last test.
bool equalsHardwareId(const WCHAR* entry) {
    size_t i = 0;
    for (; entry[i] && kHardwareId[i]; ++i) {
        WCHAR c = entry[i] >= u'A' && entry[i] <= u'Z' ? WCHAR(entry[i] + 32) : entry[i];
        if (c != kHardwareId[i]) return false;
    }
    return entry[i] == 0 && kHardwareId[i] == 0;
}

// UBR and DisplayVersion from the registry; both optional.
void readVersionExtras(DWORD& ubr, std::string& displayVersion) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    DWORD value = 0, type = 0, bytes = sizeof value;
    if (RegQueryValueExW(key, u"UBR", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) == ERROR_SUCCESS &&
        type == REG_DWORD)
        ubr = value;
    WCHAR text[64] = {};
    // 126 bytes are 63 of the 64 units. The registry may hold a string without its terminator, and
    // the zeroed last unit then ends it.
    bytes = 126;  // the last unit stays a terminator
    if (RegQueryValueExW(key, u"DisplayVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        std::string utf8;
        if (toUtf8(WideString(text), utf8)) displayVersion = utf8.substr(0, 127);
    }
    RegCloseKey(key);
}

// Matching devices of a set, in walk order.
std::vector<SP_DEVINFO_DATA> matchingDevices(HDEVINFO set) {
    std::vector<SP_DEVINFO_DATA> found;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device{};
        // SetupAPI rejects the structure unless its size is filled in before the call.
        device.cbSize = sizeof device;
        // The walk ends at the first index that yields no device.
        if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
        if (hasVirtualDeviceHardwareId(set, &device)) found.push_back(device);
    }
    return found;
}

// Builds one device's line; position counts from 1, so the second of three ends in "instance=2/3"
// before the suffix.
std::string deviceLine(HDEVINFO set, SP_DEVINFO_DATA& device, size_t position, size_t count,
                       const std::string& suffix) {
    std::string version = "unknown", date = "unknown", inf = "unknown", provider = "unknown";
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // A failed open is reported as the invalid handle value rather than null, so both are tested.
    // The four texts then keep "unknown".
    if (key && key != INVALID_HKEY_VALUE) {
        version = readRegString(key, u"DriverVersion");
        date = readRegString(key, u"DriverDate");
        inf = readRegString(key, u"InfPath");
        provider = readRegString(key, u"ProviderName");
        RegCloseKey(key);
    }
    ULONG status = 0, problem = 0;
    const CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0);
    std::string line = "[vocari-engine] driver: vocari audio DriverVersion=" + version + " DriverDate=" + date +
                       " InfPath=" + inf + " Provider=" + provider;
    if (cr == CR_SUCCESS) {
        line += std::string(" started=") + ((status & DN_STARTED) ? "1" : "0") + " problem=" + std::to_string(problem) +
                " restart_pending=" + ((status & DN_NEED_RESTART) ? "1" : "0");
    } else {
        line += " devnode_status=unavailable (CONFIGRET " + std::to_string(cr) + ")";
    }
    return line + " instance=" + std::to_string(position) + "/" + std::to_string(count) + suffix;
}

}  // namespace

void printWindowsVersion() {
    // ntdll is already loaded in every Windows process, and this call takes no reference, so there
    // is nothing to release.
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    // RtlGetVersion reports the real version, whereas GetVersionEx answers according to the
    // program's manifest.
    auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!rtlGetVersion || rtlGetVersion(&info) != 0) {
        printOutLine("[vocari-engine] windows: version unavailable (RtlGetVersion failed)");
        return;
    }
    // Stays 0 when the registry has no UBR, so build 19045 would print as "19045.0".
    DWORD ubr = 0;
    std::string displayVersion;
    readVersionExtras(ubr, displayVersion);
    std::string line = "[vocari-engine] windows: " + std::to_string(info.dwMajorVersion) + "." +
                       std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber) + "." +
                       std::to_string(ubr);
    if (!displayVersion.empty()) line += " (" + displayVersion + ")";
    printOutLine(line);
}

void printDriverIdentity() {
    // -1 marks a failed full walk. It can never exceed the number of matches, so the not_present
    // suffix is then left out.
    long allCount = -1;
    // Without DIGCF_PRESENT the set also holds devices that are installed but not there now. With
    // three matches here and one in the present set, the suffix reads " not_present=2".
    HDEVINFO all = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (all != INVALID_DEVINFO_HANDLE) {
        allCount = static_cast<long>(matchingDevices(all).size());
        SetupDiDestroyDeviceInfoList(all);
    }
    HDEVINFO present = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (present == INVALID_DEVINFO_HANDLE) {
        printOutLine("[vocari-engine] driver: identity unavailable (SetupDiGetClassDevs error " +
                     std::to_string(GetLastError()) + ")");
        return;
    }
    std::vector<SP_DEVINFO_DATA> matches = matchingDevices(present);
    const std::string suffix = allCount > static_cast<long>(matches.size())
                                   ? " not_present=" + std::to_string(allCount - static_cast<long>(matches.size()))
                                   : "";
    if (matches.empty()) {
        printOutLine("[vocari-engine] driver: no vocari audio device found (hardware id Root\\vocari_audio)" + suffix);
        SetupDiDestroyDeviceInfoList(present);
        return;
    }
    std::vector<std::string> lines;
    for (size_t p = 0; p < matches.size(); ++p)
        lines.push_back(deviceLine(present, matches[p], p + 1, matches.size(), suffix));
    // The lines are plain strings by now, so the set can go before they are printed.
    SetupDiDestroyDeviceInfoList(present);
    for (const std::string& line : lines) printOutLine(line);
}

std::string readRegString(HKEY key, const WCHAR* valueName) {
    WCHAR buffer[512] = {};
    // 1022 bytes are 511 of the 512 units, leaving a zero at the end. A longer value makes the
    // query fail and reads "unknown".
    DWORD type = 0, bytes = 1022;
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "unknown";
    std::string utf8;
    if (!toUtf8(WideString(buffer), utf8) || utf8.empty()) return "unknown";
    return utf8.substr(0, 1023);
}

bool hasVirtualDeviceHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device) {
    DWORD size = 0;
    // Called without a buffer just to learn the size in bytes; a device with no hardware id leaves
    // it 0.
    SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
    if (size == 0) return false;
    // The four extra zero bytes are two UTF-16 units, enough to end both the last string and the
    // list if the stored data lacks its terminators.
    std::vector<BYTE> list(size + 4, 0);
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, nullptr, list.data(), size, nullptr))
        return false;
    const auto* entry = reinterpret_cast<const WCHAR*>(list.data());
    // The property is a run of terminated strings closed by an empty one; a match on any of them
    // is enough.
    while (*entry) {
        if (equalsHardwareId(entry)) return true;
        entry += wideLength(entry) + 1;
    }
    return false;
}
