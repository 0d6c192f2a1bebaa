/*
 * Writes and lists the registry record of applications with audio settings, and puts files on the
 * simulated drives. Recording translates a drive path to its device path and stores it as the
 * default value of a new numbered subkey; listing walks the subkeys of that same key and collects
 * their default values. File writing is separate and touches only the drive's folder on disk.
 */
#include "platform/sim/sim_recorded_apps.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/sim/sim_drives.h"
#include "platform/sim/sim_text.h"
#include "platform/win/registry.h"

namespace {

WideString keyPath() { return simWideOf(kRecordedAppsKey); }

}  // namespace

std::string recordAppAudioSettings(const std::string& drivePath) {
    const std::string device = simDevicePathOf(drivePath);
    if (device.empty()) return "no simulated drive holds " + drivePath;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return "the record's key cannot be created";
    DWORD count = 0;
    // Enumerates until the call fails, which leaves count at the number of subkeys. The length is
    // set anew each round because the call overwrites it.
    for (WCHAR name[256];; ++count) {
        DWORD length = 256;
        if (RegEnumKeyExW(key, count, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    }
    char subkeyName[64];
    // The number is hexadecimal and one above the count: after ten subkeys the next begins with
    // 0000000b.
    std::snprintf(subkeyName, sizeof subkeyName, "{%08x-0000-0000-0000-000000000000}", unsigned(count + 1));
    HKEY entry = nullptr;
    std::string reason;
    if (RegCreateKeyExW(key, simWideOf(subkeyName).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry, nullptr)) {
        reason = "the entry cannot be created";
    } else {
        const WideString value = simWideOf("{0.0.0.00000000}.{recorded}|" + device + "%b{00000000-0000-0000-0000-000000000000}");
        // A null name selects the key's default value, and the byte count includes the terminating
        // null.
        RegSetValueExW(entry, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(entry);
    }
    RegCloseKey(key);
    return reason;
}

std::vector<std::string> recordedAppValues() {
    std::vector<std::string> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath().c_str(), 0, KEY_READ, &key)) return values;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &entry)) continue;
        WCHAR data[2048] = {};
        // One zeroed character is held back from the size, so the text stays terminated even if
        // the stored value is not.
        DWORD bytes = sizeof data - sizeof(WCHAR);
        if (RegQueryValueExW(entry, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &bytes) == 0)
            values.push_back(simUtf8Of(data));
        RegCloseKey(entry);
    }
    RegCloseKey(key);
    return values;
}

std::string writeSimDriveFile(const std::string& drivePath, const std::string& bytes, int64_t writtenUnix) {
    std::string linuxPath;
    if (!simFilePathOfDrivePath(drivePath, linuxPath)) return "no simulated drive holds " + drivePath;
    // The error can be ignored because a missing folder makes the open below fail, which is
    // reported.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(linuxPath).parent_path(), ignored);
    {
        std::ofstream file(linuxPath, std::ios::binary | std::ios::trunc);
        if (!file) return "cannot write " + linuxPath;
        file << bytes;
    }
    // The stream's scope has closed by now, so its buffered bytes are written; a later flush would
    // overwrite the time set here.
    if (writtenUnix != 0) {
        struct utimbuf times{time_t(writtenUnix), time_t(writtenUnix)};
        utime(linuxPath.c_str(), &times);
    }
    return {};
}
