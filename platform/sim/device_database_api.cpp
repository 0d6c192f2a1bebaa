// The SetupAPI and configuration-manager calls of platform/win/setupapi.h over
// the simulated device database.
#include <cstring>
#include <fstream>

#include "platform/sim/sim_text.h"
#include "platform/sim/device_database.h"
#include "platform/sim/registry_store.h"
#include "platform/sim/sim_refusal.h"
#include "platform/win/com.h"
#include "platform/win/setupapi.h"
#include "platform/win/text.h"

// A device set holds copies of database records, so later database changes do not show up in it.
// Callers refer to entries by index, which stays valid because entries are appended and never
// removed while the set lives.
struct HDEVINFO__ {
    std::vector<nlohmann::json> devices;
    std::vector<std::pair<std::string, size_t>> interfaces;  // path, device index
    bool newElementPending = false;
};

namespace {

std::string utf8Of(LPCWSTR w) { return simUtf8Of(w); }
WideString wideOf(const std::string& s) { return simWideOf(s); }

// Lets a call set the last error and return FALSE in one statement.
BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

bool validSet(HDEVINFO set) { return set && set != INVALID_DEVINFO_HANDLE; }

// Finds the record behind a caller's structure through the index that fillDevInfo stored in
// Reserved. A wrong cbSize or an index out of range gives null. The pointer leads into the set's
// vector, so it must not be used after another record is appended.
nlohmann::json* elementOf(HDEVINFO set, SP_DEVINFO_DATA* d) {
    if (!validSet(set) || !d || d->cbSize != sizeof(SP_DEVINFO_DATA) || d->Reserved >= set->devices.size()) return nullptr;
    return &set->devices[d->Reserved];
}

// Leaves cbSize alone, so the caller must have checked or set it. The GUID is cleared first, so a
// record without a class does not leave the structure's old value behind. DevInst is 0 for an
// element that has not been registered.
void fillDevInfo(HDEVINFO set, size_t index, SP_DEVINFO_DATA* out) {
    const nlohmann::json& d = set->devices[index];
    out->DevInst = d.value("devInst", 0u);
    out->ClassGuid = GUID{};
    guidFromString(d.value("classGuid", ""), out->ClassGuid);
    out->Reserved = index;
}

// Produces UTF-16 bytes with a two-byte terminator, and a second one when multi is set. "AB"
// becomes six bytes: four of text and two zeros.
std::vector<uint8_t> wideBytes(const std::string& s, bool multi) {
    WideString w = wideOf(s);
    std::vector<uint8_t> b(reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data()) + w.size() * 2);
    b.insert(b.end(), {0, 0});
    if (multi) b.insert(b.end(), {0, 0});
    return b;
}

// The [Version] values of an INF file.
std::string infValue(const std::string& infPath, const std::string& name) {
    std::ifstream in(infPath);
    std::string line, section, value;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos || line[a] == ';') continue;
        if (line[a] == '[') {
            // The length leaves out both brackets: in "[Version]" the closing one is at index 8,
            // so seven characters are taken from index 1.
            section = line.substr(a + 1, line.find(']') - a - 1);
            continue;
        }
        size_t eq = line.find('=');
        // Keys outside the Version section are skipped. The scan does not stop at a match, so when
        // a key is repeated the last value wins; a file that cannot be opened gives an empty
        // value.
        if (eq == std::string::npos || !registryNamesEqual(section, "Version")) continue;
        std::string key = line.substr(a, eq - a);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        if (!registryNamesEqual(key, name)) continue;
        value = line.substr(eq + 1);
        size_t s = value.find_first_not_of(" \t");
        value = s == std::string::npos ? "" : value.substr(s);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    return value;
}

// Runs fn on the device database: 0, or ERROR_ACCESS_DENIED after the line
// naming the database, the registry or a lock that could not be used.
DWORD onDeviceDatabase(bool write, const std::function<void(nlohmann::json&)>& fn) {
    // The exception ends here, so the calls below can report a refusal through the last error or a
    // return code, as Windows callers expect.
    try {
        withDeviceDatabase(write, fn);
        return 0;
    } catch (const SimRefusal& refused) {
        reportSimRefusal(refused.what());
        return ERROR_ACCESS_DENIED;
    }
}

bool fileExists(const std::string& path) {
    std::ifstream in(path);
    return bool(in);
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
    std::string wantEnum = utf8Of(enumerator);
    auto* set = new HDEVINFO__();
    DWORD err = 0;
    // Two kinds of error are kept apart: err carries one injected for this call, while refused
    // means that the database could not be used and takes precedence.
    if (const DWORD refused = onDeviceDatabase(false, [&](nlohmann::json& db) {
        if ((err = deviceDatabaseFailure(db, "SetupDiGetClassDevs"))) return;
        for (auto& d : db["devices"]) {
            std::string inst = d.value("instanceId", "");
            // The enumerator is the part before the first backslash, so ROOT\MEDIA\0000 belongs to
            // ROOT. An empty wanted name accepts every enumerator.
            std::string devEnum = inst.substr(0, inst.find('\\'));
            if (!wantEnum.empty() && !registryNamesEqual(devEnum, wantEnum)) continue;
            if ((flags & DIGCF_PRESENT) && !d.value("present", true)) continue;
            // The class filter applies when a GUID is given without DIGCF_ALLCLASSES. A record
            // whose class GUID cannot be parsed then fails the filter.
            if (!(flags & DIGCF_ALLCLASSES) && classGuid) {
                GUID g{};
                if (!guidFromString(d.value("classGuid", ""), g) || !(g == *classGuid)) continue;
            }
            set->devices.push_back(d);
            // The index must be taken after the push above, so that the interface points at the
            // record just added.
            if (flags & DIGCF_DEVICEINTERFACE)
                for (auto& p : deviceInterfacePaths(d)) set->interfaces.emplace_back(p, set->devices.size() - 1);
        }
    }))
        err = refused;
    if (err) {
        // The caller receives no handle on failure and so could not free the set.
        delete set;
        SetLastError(err);
        return INVALID_DEVINFO_HANDLE;
    }
    return set;
}

// Returns an empty set for SetupDiCreateDeviceInfoW or SetupDiOpenDeviceInterfaceW to fill. The
// database is opened just to look for an injected error. The caller releases the set with
// SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
    DWORD err = 0;
    const DWORD refused = onDeviceDatabase(
        false, [&](nlohmann::json& db) { err = deviceDatabaseFailure(db, "SetupDiCreateDeviceInfoList"); });
    if (refused) err = refused;
    if (err) {
        SetLastError(err);
        return INVALID_DEVINFO_HANDLE;
    }
    return new HDEVINFO__();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (!validSet(set)) return fail(ERROR_INVALID_HANDLE);
    delete set;
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
    if (!validSet(set)) return fail(ERROR_INVALID_HANDLE);
    if (!device || device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_PARAMETER);
    // This error marks the normal end of an enumeration that counts the index up from 0.
    if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    fillDevInfo(set, index, device);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* valueType,
                                       BYTE* buffer, DWORD bufferBytes, DWORD* requiredBytes) {
    nlohmann::json* d = elementOf(set, device);
    if (!d) return fail(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> bytes;
    DWORD type = REG_SZ;
    if (property == SPDRP_HARDWAREID) {
        // An element made by SetupDiCreateDeviceInfoW starts with an empty list, so it ends here
        // until its hardware ids are set.
        if (!d->contains("hardwareIds") || (*d)["hardwareIds"].empty()) return fail(ERROR_INVALID_DATA);
        type = REG_MULTI_SZ;
        for (auto& h : (*d)["hardwareIds"]) {
            auto b = wideBytes(h.get<std::string>(), false);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        // Each id already carries its own terminator; this extra one closes the list. A single
        // three-character id takes 6 + 2 + 2 = 10 bytes.
        bytes.insert(bytes.end(), {0, 0});
    } else if (property == SPDRP_CLASS && d->contains("className")) {
        bytes = wideBytes((*d)["className"].get<std::string>(), false);
    } else if (property == SPDRP_CLASSGUID && d->contains("classGuid")) {
        bytes = wideBytes((*d)["classGuid"].get<std::string>(), false);
    } else if (property == SPDRP_DRIVER && d->contains("driverKey")) {
        bytes = wideBytes((*d)["driverKey"].get<std::string>(), false);
    } else if (property == SPDRP_DEVICEDESC && d->contains("description")) {
        bytes = wideBytes((*d)["description"].get<std::string>(), false);
    } else {
        return fail(ERROR_INVALID_DATA);
    }
    if (valueType) *valueType = type;
    // Size and type are reported before the buffer is checked, so a first call without a buffer
    // learns how much to allocate and a second one fetches the data.
    if (requiredBytes) *requiredBytes = DWORD(bytes.size());
    if (!buffer || bufferBytes < bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, const BYTE* buffer,
                                       DWORD bufferBytes) {
    nlohmann::json* d = elementOf(set, device);
    if (!d || !buffer) return fail(ERROR_INVALID_PARAMETER);
    if (property != SPDRP_HARDWAREID) return fail(ERROR_INVALID_DATA);
    // Splits the list at its terminators and stops at an empty string or at the end of the buffer,
    // whichever comes first. The ids replace those of the set's copy; they reach the database when
    // DIF_REGISTERDEVICE stores that copy.
    nlohmann::json ids = nlohmann::json::array();
    const WCHAR* p = reinterpret_cast<const WCHAR*>(buffer);
    const WCHAR* end = p + bufferBytes / 2;
    while (p < end && *p) {
        WideString one;
        while (p < end && *p) one += *p++;
        ids.push_back(utf8Of(one.c_str()));
        ++p;
    }
    (*d)["hardwareIds"] = ids;
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, LPWSTR id, DWORD idChars, DWORD* requiredChars) {
    nlohmann::json* d = elementOf(set, device);
    if (!d) return fail(ERROR_INVALID_PARAMETER);
    WideString w = wideOf(d->value("instanceId", ""));
    // Counted in characters, terminator included: ROOT\MEDIA\0000 has 15, so 16 are required.
    if (requiredChars) *requiredChars = DWORD(w.size() + 1);
    if (!id || idChars < w.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(w.begin(), w.end(), id);
    id[w.size()] = 0;
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD, DWORD, DWORD keyType, REGSAM access) {
    nlohmann::json* d = elementOf(set, device);
    // Just the driver key is supported. Failure is signalled by INVALID_HKEY_VALUE, not by a null
    // key, so callers must compare with that value.
    if (!d || keyType != DIREG_DRV) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HKEY_VALUE;
    }
    // Read from the set's copy: a driver key assigned after the set was filled is not found until
    // the device is fetched again.
    std::string path = deviceDriverKeyPath(*d);
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HKEY_VALUE;
    }
    HKEY key = nullptr;
    // Registry calls return their error instead of setting the last error, so it is copied over
    // below for callers of this function.
    LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wideOf(path).c_str(), 0, access, &key);
    if (s != ERROR_SUCCESS) {
        SetLastError(DWORD(s));
        return INVALID_HKEY_VALUE;
    }
    return key;
}

// Looks the path up among the present devices, ignoring case, and appends the owning device and
// the interface to the set. Opening the same path twice appends both again.
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR path, DWORD, SP_DEVICE_INTERFACE_DATA* iface) {
    if (!validSet(set)) return fail(ERROR_INVALID_HANDLE);
    std::string want = utf8Of(path);
    bool found = false;
    if (const DWORD refused = onDeviceDatabase(false, [&](nlohmann::json& db) {
        for (auto& d : db["devices"]) {
            if (!d.value("present", true)) continue;
            for (auto& p : deviceInterfacePaths(d)) {
                if (!registryNamesEqual(p, want)) continue;
                set->devices.push_back(d);
                set->interfaces.emplace_back(p, set->devices.size() - 1);
                found = true;
                return;
            }
        }
    }))
        return fail(refused);
    if (!found) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    if (iface) {
        iface->Flags = 1;  // SPINT_ACTIVE
        guidFromString(kAudioInterfaceClass, iface->InterfaceClassGuid);
        // SetupDiGetDeviceInterfaceDetailW uses this index to find the path and its device again.
        iface->Reserved = set->interfaces.size() - 1;
    }
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                                      DWORD* requiredBytes, SP_DEVINFO_DATA* device) {
    if (!validSet(set) || !iface || iface->Reserved >= set->interfaces.size()) return fail(ERROR_INVALID_PARAMETER);
    auto& [path, index] = set->interfaces[iface->Reserved];
    WideString w = wideOf(path);
    // The offset of the path plus two bytes per character, terminator included: a path of 60
    // characters needs 122 bytes beyond the offset.
    DWORD need = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (w.size() + 1) * 2);
    if (requiredBytes) *requiredBytes = need;
    if (!detail || detailBytes < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    // cbSize must hold the size of the fixed part, not that of the buffer, which is passed
    // separately in detailBytes.
    if (detail->cbSize != kDeviceInterfaceDetailFixedSize) return fail(ERROR_INVALID_USER_BUFFER);
    std::copy(w.begin(), w.end(), detail->DevicePath);
    detail->DevicePath[w.size()] = 0;
    if (device) {
        if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_PARAMETER);
        fillDevInfo(set, index, device);
    }
    return TRUE;
}

BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR name, const GUID* classGuid, LPCWSTR description, HWND, DWORD,
                              SP_DEVINFO_DATA* device) {
    if (!validSet(set) || !name) return fail(ERROR_INVALID_PARAMETER);
    DWORD err = 0;
    std::string instance;
    if (const DWORD refused = onDeviceDatabase(false, [&](nlohmann::json& db) {
        if ((err = deviceDatabaseFailure(db, "SetupDiCreateDeviceInfo"))) return;
        std::string prefix = "ROOT\\" + utf8Of(name) + "\\";
        // Takes the lowest free number: with 0000 and 0002 in the database the new id ends in
        // 0001. The number is not reserved here, so DIF_REGISTERDEVICE checks the id again before
        // it stores the record.
        for (int n = 0; instance.empty(); ++n) {
            char id[16];
            std::snprintf(id, sizeof id, "%04d", n);
            bool used = false;
            for (auto& d : db["devices"]) used |= registryNamesEqual(d.value("instanceId", ""), prefix + id);
            if (!used) instance = prefix + id;
        }
    }))
        return fail(refused);
    if (err) return fail(err);
    // The element exists just in the set for now. "registered" set to false lets DIF_REMOVE tell
    // it from a stored device, and the explicit "started" value matters because deviceNodeStatus
    // takes a missing one as true.
    nlohmann::json d = {{"instanceId", instance}, {"hardwareIds", nlohmann::json::array()},
                        {"className", utf8Of(name)}, {"present", true}, {"started", false}, {"problem", 28},
                        {"registered", false}};
    if (classGuid) d["classGuid"] = guidToString(*classGuid);
    if (description) d["description"] = utf8Of(description);
    set->devices.push_back(d);
    if (device) {
        // Set here because fillDevInfo does not do it, and later calls reject a structure whose
        // cbSize is wrong.
        device->cbSize = sizeof(SP_DEVINFO_DATA);
        fillDevInfo(set, set->devices.size() - 1, device);
    }
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device) {
    nlohmann::json* d = elementOf(set, device);
    if (!d) return fail(ERROR_INVALID_PARAMETER);
    if (function == DIF_REMOVE) {
        BOOL reboot = FALSE;
        if (!d->value("registered", true)) return TRUE;  // a new element never added: nothing to remove
        return DiUninstallDevice(nullptr, set, device, 0, &reboot);
    }
    if (function != DIF_REGISTERDEVICE) return fail(ERROR_INVALID_PARAMETER);
    DWORD err = 0;
    // Stores the set's record in the database. The duplicate check comes before the numbering, so
    // a rejected element uses up no device number and keeps its unregistered state.
    if (const DWORD refused = onDeviceDatabase(true, [&](nlohmann::json& db) {
        if ((err = deviceDatabaseFailure(db, "SetupDiCallClassInstaller"))) return;
        for (auto& other : db["devices"])
            if (registryNamesEqual(other.value("instanceId", ""), d->value("instanceId", ""))) {
                err = ERROR_DEVINST_ALREADY_EXISTS;
                return;
            }
        int inst = db["nextDevInst"].get<int>();
        (*d)["devInst"] = inst;
        (*d)["registered"] = true;
        // The counter just goes up, also across removals, so a number held by an older set does
        // not come to mean another device.
        db["nextDevInst"] = inst + 1;
        db["devices"].push_back(*d);
    }))
        return fail(refused);
    if (err) return fail(err);
    // The caller's structure still holds the DevInst from before registration, so it is filled
    // again with the assigned number.
    fillDevInfo(set, device->Reserved, device);
    return TRUE;
}

BOOL DiUninstallDevice(HWND, HDEVINFO set, SP_DEVINFO_DATA* device, DWORD, BOOL* needReboot) {
    nlohmann::json* d = elementOf(set, device);
    if (!d) return fail(ERROR_INVALID_PARAMETER);
    if (needReboot) *needReboot = FALSE;
    // Stands unless a matching record is found, which clears it.
    DWORD err = ERROR_NO_SUCH_DEVINST;
    std::string driverKey;
    if (const DWORD refused = onDeviceDatabase(true, [&](nlohmann::json& db) {
        if (DWORD f = deviceDatabaseFailure(db, "DiUninstallDevice")) {
            err = f;
            return;
        }
        auto& list = db["devices"];
        for (size_t i = 0; i < list.size(); ++i) {
            // The two defaults differ on purpose of the comparison: a database record without a
            // number reads as 0 and an unregistered element as -1, so the two do not match each
            // other.
            if (list[i].value("devInst", 0) != d->value("devInst", -1)) continue;
            if (needReboot) *needReboot = list[i].value("removalNeedsReboot", false) ? TRUE : FALSE;
            // Must be read before the record is erased; the registry key itself is deleted below,
            // once the device lock has been released.
            driverKey = deviceDriverKeyPath(list[i]);
            list.erase(i);
            err = 0;
            return;
        }
    }))
        return fail(refused);
    if (err) return fail(err);
    if (!driverKey.empty()) RegDeleteTreeW(HKEY_LOCAL_MACHINE, wideOf(driverKey).c_str());
    return TRUE;
}

BOOL DiInstallDriverW(HWND, LPCWSTR infPath, DWORD, BOOL* needReboot) {
    // Cleared before the first early return, so a failing call does not leave an old value in the
    // caller's variable.
    if (needReboot) *needReboot = FALSE;
    std::string inf = utf8Of(infPath);
    if (!fileExists(inf)) return fail(ERROR_FILE_NOT_FOUND);
    DWORD err = 0;
    bool reboot = false;
    if (const DWORD refused = onDeviceDatabase(true, [&](nlohmann::json& db) {
        if ((err = deviceDatabaseFailure(db, "DiInstallDriver"))) return;
        // Staging records the INF path with its DriverVer value and changes no device;
        // UpdateDriverForPlugAndPlayDevicesW does the binding.
        db["staged"][inf] = infValue(inf, "DriverVer");
        reboot = db.value("stagingNeedsReboot", false);
    }))
        return fail(refused);
    if (err) return fail(err);
    if (needReboot) *needReboot = reboot ? TRUE : FALSE;
    return TRUE;
}

BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR hardwareId, LPCWSTR infPath, DWORD, BOOL* needReboot) {
    if (needReboot) *needReboot = FALSE;
    std::string inf = utf8Of(infPath), id = utf8Of(hardwareId);
    if (!fileExists(inf)) return fail(ERROR_FILE_NOT_FOUND);
    std::string driverVer = infValue(inf, "DriverVer");
    // DriverVer holds a date and a version separated by a comma. Without a comma the whole value
    // counts as the date and the version stays empty.
    std::string date = driverVer.substr(0, driverVer.find(','));
    std::string version = driverVer.find(',') == std::string::npos ? "" : driverVer.substr(driverVer.find(',') + 1);
    while (!version.empty() && version.front() == ' ') version.erase(0, 1);
    std::string provider = infValue(inf, "Provider");
    // Removes the surrounding quotes, so "Maker" with quotes, seven characters, becomes the five
    // between them.
    if (provider.size() > 1 && provider.front() == '"') provider = provider.substr(1, provider.size() - 2);
    DWORD err = ERROR_NO_SUCH_DEVINST;
    bool reboot = false;
    std::vector<nlohmann::json> bound;
    if (const DWORD refused = onDeviceDatabase(true, [&](nlohmann::json& db) {
        if (DWORD f = deviceDatabaseFailure(db, "UpdateDriverForPlugAndPlayDevices")) {
            err = f;
            return;
        }
        // Keys made here are numbered from 0100 on a new database, apart from the seeded ones,
        // which count up from 0000. The next number is stored back below, so later calls continue
        // from it.
        int nextKey = db.value("nextDriverKey", 100);
        for (auto& d : db["devices"]) {
            if (!deviceHasHardwareId(d, id)) continue;
            // One matching device is enough for success; with none, the initial
            // ERROR_NO_SUCH_DEVINST stands.
            err = 0;
            // A running device keeps its old driver image until a restart.
            if (d.value("started", false)) {
                d["needRestart"] = true;
                reboot = true;
            } else {
                d["started"] = true;
                d["problem"] = 0;
            }
            if (!d.contains("driverKey")) {
                char key[96];
                std::snprintf(key, sizeof key, "%s\\%04d", d.value("classGuid", "{4D36E96C-E325-11CE-BFC1-08002BE10318}").c_str(),
                              nextKey++);
                d["driverKey"] = key;
            }
            d["driver"] = {{"DriverVersion", version}, {"DriverDate", date}, {"InfPath", inf}, {"ProviderName", provider}};
            // A device that names no interfaces gets the keyword that deviceInterfacePaths expands
            // into the driver's full list. An existing entry is kept.
            if (!d.contains("interfaces")) d["interfaces"] = "vocari";
            // Copies are kept because the registry is written after the callback, when the
            // database lock is no longer held.
            bound.push_back(d);
        }
        db["nextDriverKey"] = nextKey;
    }))
        return fail(refused);
    if (err) return fail(err);
    try {
        // The database has already been saved at this point, so a registry refusal makes the call
        // fail without undoing the binding.
        for (auto& d : bound) {
            std::string key = deviceDriverKeyPath(d);
            for (auto& [name, v] : d["driver"].items()) registrySetString("HKLM\\" + key, name, v.get<std::string>());
        }
    } catch (const SimRefusal& refused) {
        reportSimRefusal(refused.what());
        return fail(ERROR_ACCESS_DENIED);
    }
    if (needReboot) *needReboot = reboot ? TRUE : FALSE;
    return TRUE;
}

BOOL SetupDiGetINFClassW(LPCWSTR infPath, GUID* classGuid, LPWSTR className, DWORD classNameChars, DWORD* requiredChars) {
    std::string inf = utf8Of(infPath);
    if (!fileExists(inf)) return fail(ERROR_FILE_NOT_FOUND);
    std::string cls = infValue(inf, "Class");
    if (cls.empty()) return fail(ERROR_INVALID_DATA);
    // Filled before the name buffer is checked, so a call that just asks for the required size
    // receives the GUID too.
    if (classGuid) guidFromString(infValue(inf, "ClassGuid"), *classGuid);
    WideString w = wideOf(cls);
    if (requiredChars) *requiredChars = DWORD(w.size() + 1);
    if (!className || classNameChars < w.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(w.begin(), w.end(), className);
    className[w.size()] = 0;
    return TRUE;
}

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST device, ULONG) {
    if (!status || !problem) return 0x1F;  // CR_INVALID_POINTER
    // Stands when no device has this number and also when the device is not present. The outputs
    // are written on success alone.
    CONFIGRET cr = CR_NO_SUCH_DEVNODE;
    if (const DWORD refused = onDeviceDatabase(false, [&](nlohmann::json& db) {
        for (auto& d : db["devices"]) {
            if (d.value("devInst", 0u) != device) continue;
            if (!d.value("present", true)) return;
            // A record can carry a fixed result here, which lets a test make the status query fail
            // for one device.
            if (d.contains("statusFails")) {
                cr = d["statusFails"].get<CONFIGRET>();
                return;
            }
            *status = deviceNodeStatus(d);
            *problem = d.value("problem", 0u);
            cr = CR_SUCCESS;
        }
    }))
        return CR_FAILURE;
    return cr;
}
