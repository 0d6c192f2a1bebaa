#pragma once
// Finding the driver's device among the ROOT-enumerated devices and reading
// what its driver key and the INF say about versions.
#include <string>
#include <vector>

#include "platform/win/setupapi.h"

// A device list with one of its elements; destroys the list when it goes.
struct FoundDevice {
    HDEVINFO list = INVALID_DEVINFO_HANDLE;
    SP_DEVINFO_DATA element{};
    FoundDevice() = default;
    FoundDevice(const FoundDevice&) = delete;
    FoundDevice& operator=(const FoundDevice&) = delete;
    ~FoundDevice();
};

// The first ROOT device (present or not) carrying the hardware id, ignoring
// case; false when there is none or the devices cannot be listed (logged).
bool findDevice(const char* hardwareId, FoundDevice& found);
// The device's hardware ids; empty when it has none.
std::vector<std::string> readHardwareIds(HDEVINFO list, SP_DEVINFO_DATA& element);
std::string readInstanceId(HDEVINFO list, SP_DEVINFO_DATA& element);
// The version part of the INF's DriverVer ("date,version"), or empty.
std::string readInfDriverVer(const std::string& infPath);
// The driver key's DriverVersion when it is a string, else empty.
std::string readBoundDriverVersion(HDEVINFO list, SP_DEVINFO_DATA& element);
