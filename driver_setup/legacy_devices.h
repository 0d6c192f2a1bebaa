#pragma once
// Devices an earlier packaging of the driver left under the ROOT enumerator:
// listing them with whose they are (their driver key's ProviderName, read
// strictly), and removing those that are Vocari's own.
#include <memory>
#include <string>
#include <vector>

#include "platform/win/registry.h"
#include "platform/win/setupapi.h"

struct LegacyDeviceRecord {
    SP_DEVINFO_DATA element{};  // in the list it was read from
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::string className;  // empty when it has none
    bool providerRead = false;
    std::string provider;
    std::string reason;  // why the provider could not be read
};

// The ROOT devices and the device list their elements belong to.
struct RootDeviceList {
    HDEVINFO list = INVALID_DEVINFO_HANDLE;
    std::vector<LegacyDeviceRecord> devices;
    RootDeviceList() = default;
    RootDeviceList(const RootDeviceList&) = delete;
    RootDeviceList& operator=(const RootDeviceList&) = delete;
    ~RootDeviceList();
};

// False when the ROOT devices cannot be listed (logged).
bool listRootDevices(RootDeviceList& out);
// Fills providerRead and provider, or reason.
void readProviderNameStrict(HKEY driverKey, LegacyDeviceRecord& record);
// "<instance id>, class <name>, provider \"<provider>\"" or the reason in place of the provider.
std::string describeDevice(const LegacyDeviceRecord& record);
// Whether the record carries the legacy hardware id (ignoring case).
bool carriesLegacyId(const LegacyDeviceRecord& record);
// Removes the legacy devices whose provider is "Vocari"; sets needReboot when
// Windows asks for a restart. True when at least one was removed.
bool removeLegacyDevices(bool& needReboot);
