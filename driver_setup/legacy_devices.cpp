/*
 * Enumerates the devices under ROOT into records that say whose each one is, and uninstalls those
 * proven to be Vocari's. Each record is built from device properties plus the driver key, and ends
 * with either a provider or a reason why there is none. Removal needs both the legacy hardware id
 * and the exact provider, so a device of unknown origin stays. The records hold elements of the
 * device list owned by RootDeviceList, which therefore has to outlive every use of them.
 */
#include "driver_setup/legacy_devices.h"

#include <cstdio>

#include "driver_setup/device_lookup.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/setup_log.h"
#include "driver_setup/setup_text.h"

namespace {

constexpr DWORD kLegacyClassNameLimit = 64;
// Longer reasons are cut by snprintf to 159 characters and the null.
constexpr size_t kReasonLimit = 160;

template <typename... Args>
std::string reasonText(const char* format, Args... args) {
    char buffer[kReasonLimit];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

std::string readClassName(HDEVINFO list, SP_DEVINFO_DATA& element) {
    WCHAR name[kLegacyClassNameLimit] = {};
    DWORD type = 0;
    // The size passed is one WCHAR short of the zeroed buffer, 126 of 128 bytes, so the name ends
    // in a null even if the stored value does not. A missing class and one too long for the buffer
    // both give an empty name.
    if (!SetupDiGetDeviceRegistryPropertyW(list, &element, SPDRP_CLASS, &type, reinterpret_cast<BYTE*>(name),
                                           sizeof name - sizeof(WCHAR), nullptr))
        return "";
    return narrow(name);
}

LegacyDeviceRecord readRecord(HDEVINFO list, SP_DEVINFO_DATA& element) {
    LegacyDeviceRecord record;
    record.element = element;
    record.instanceId = readInstanceId(list, element);
    record.hardwareIds = readHardwareIds(list, element);
    record.className = readClassName(list, element);
    // DIREG_DRV selects the driver (software) key, where ProviderName is kept, rather than the
    // device's hardware key.
    HKEY key = SetupDiOpenDevRegKey(list, &element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (key == INVALID_HKEY_VALUE) {
        // providerRead stays false on this path, so the device is reported with this reason and
        // never removed.
        record.reason = reasonText("no readable driver key (error 0x%08lX)", (unsigned long)GetLastError());
        return record;
    }
    readProviderNameStrict(key, record);
    RegCloseKey(key);
    return record;
}

}  // namespace

RootDeviceList::~RootDeviceList() {
    // Frees the elements of all records along with the list. Copying is deleted in the header so
    // that one handle is not destroyed twice.
    if (list != INVALID_DEVINFO_HANDLE) SetupDiDestroyDeviceInfoList(list);
}

bool listRootDevices(RootDeviceList& out) {
    // DIGCF_PRESENT is not given, so devices that are registered but not currently present are
    // listed as well.
    out.list = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (out.list == INVALID_DEVINFO_HANDLE) {
        logFailure("SetupDiGetClassDevs(ROOT)", GetLastError());
        return false;
    }
    SP_DEVINFO_DATA element{};
    // SetupAPI rejects the structure unless its size is filled in first.
    element.cbSize = sizeof element;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(out.list, i, &element); ++i) out.devices.push_back(readRecord(out.list, element));
    return true;
}

// Only a string with exactly one null, at its end, counts: a provider read
// any other way could pass for "Vocari" when it is not.
void readProviderNameStrict(HKEY driverKey, LegacyDeviceRecord& record) {
    const char* const kNotOneNull = "its ProviderName is not a string with exactly one null, at its end (%lu bytes)";
    DWORD type = 0, size = 0;
    // With no buffer this call only asks for type and size, so both can be checked before anything
    // is allocated.
    LSTATUS status = RegQueryValueExW(driverKey, u"ProviderName", nullptr, &type, nullptr, &size);
    if (status == LSTATUS(ERROR_FILE_NOT_FOUND)) {
        record.reason = "its driver key has no ProviderName";
        return;
    }
    if (status != ERROR_SUCCESS) {
        record.reason = reasonText("its ProviderName could not be read (error %ld)", (long)status);
        return;
    }
    if (type != REG_SZ) {
        record.reason = reasonText("its ProviderName is not a REG_SZ string (type %lu)", (unsigned long)type);
        return;
    }
    // A UTF-16 string with its null takes at least 2 bytes and an even number of them: "Vocari" is
    // 7 units, 14 bytes. Exactly 2 bytes is a lone null and passes as an empty provider.
    if (size < 2 || size % 2) {
        record.reason = reasonText(kNotOneNull, (unsigned long)size);
        return;
    }
    std::vector<BYTE> bytes(size);
    DWORD secondType = 0, secondSize = size;
    status = RegQueryValueExW(driverKey, u"ProviderName", nullptr, &secondType, bytes.data(), &secondSize);
    // The value can change between the two calls. A longer one fails with ERROR_MORE_DATA, a
    // shorter one shows in secondSize, and either way the bytes are not used.
    if (status != ERROR_SUCCESS || secondType != REG_SZ || secondSize != size) {
        record.reason = reasonText("its ProviderName changed while it was read (error %ld, type %lu, %lu bytes then %lu)",
                                   (long)status, (unsigned long)secondType, (unsigned long)size,
                                   (unsigned long)secondSize);
        return;
    }
    // The registry returns the bytes as stored and adds no null. Building the text by length keeps
    // inner nulls visible to the check below.
    WideString text(reinterpret_cast<const WCHAR*>(bytes.data()), size / 2);
    // For "Vocari", null, "x", null the text has 9 units and ends in a null, but the first null is
    // at 6, not 8, so it is refused instead of being read as "Vocari".
    if (text.back() != 0 || text.find(u'\0') != text.size() - 1) {
        record.reason = reasonText(kNotOneNull, (unsigned long)size);
        return;
    }
    record.providerRead = true;
    record.provider = narrow(text.substr(0, text.size() - 1));
}

std::string describeDevice(const LegacyDeviceRecord& record) {
    std::string text = record.instanceId + ", class " + (record.className.empty() ? "(none)" : record.className) + ", ";
    if (record.providerRead) return text + "provider \"" + record.provider + "\"";
    return text + record.reason;
}

bool carriesLegacyId(const LegacyDeviceRecord& record) {
    for (const std::string& id : record.hardwareIds)
        if (equalsIgnoringCase(id, kLegacyHardwareId)) return true;
    return false;
}

// Marks first and uninstalls afterwards, so every decision is logged before anything changes.
// False means that nothing was removed, whether the listing failed, nothing matched or each
// uninstall failed.
bool removeLegacyDevices(bool& needReboot) {
    RootDeviceList root;
    if (!listRootDevices(root)) return false;
    std::vector<LegacyDeviceRecord*> marked;
    for (LegacyDeviceRecord& record : root.devices) {
        if (!carriesLegacyId(record)) continue;
        std::string description = describeDevice(record);
        // The provider must match exactly, including case, although the hardware id was compared
        // ignoring case.
        if (record.providerRead && record.provider == "Vocari") {
            logMessage("legacy device found (%s), removing it so there is only one Vocari device", description.c_str());
            // The pointer stays valid because root.devices is not changed after listRootDevices
            // has filled it.
            marked.push_back(&record);
        } else if (record.providerRead) {
            logMessage("a device carrying %s found (%s): not Vocari's, left in place", kLegacyHardwareId,
                       description.c_str());
        } else {
            logMessage("a device carrying %s found (%s): whose it is cannot be read, left in place", kLegacyHardwareId,
                       description.c_str());
        }
    }
    bool removed = false;
    for (LegacyDeviceRecord* record : marked) {
        BOOL reboot = FALSE;
        if (!DiUninstallDevice(nullptr, root.list, &record->element, 0, &reboot)) {
            logFailure("DiUninstallDevice(legacy)", GetLastError());
            continue;
        }
        // Only ever raised, never cleared, so a restart asked for by an earlier step of the caller
        // is kept.
        if (reboot) needReboot = true;
        removed = true;
        logMessage("legacy device removed (%s)%s", record->instanceId.c_str(), reboot ? " (reboot flagged)" : "");
    }
    return removed;
}
