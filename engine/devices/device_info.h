#pragma once
// Plain records of the machine's audio endpoints, as one enumeration found them.
#include <cstdint>
#include <string>
#include <vector>

struct DeviceInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
    int32_t formFactor = 10;  // UnknownFormFactor
    int32_t channels = 0;
    std::string enumerator;
    int32_t sampleRate = 0;
    int32_t bitsPerSample = 0;
    int32_t validBitsPerSample = 0;
    bool isFloat = false;
    std::string containerId;
};

struct DeviceList {
    std::vector<DeviceInfo> inputs;   // active capture endpoints, collection order
    std::vector<DeviceInfo> outputs;  // active render endpoints, collection order
    std::string error;                // empty on success; both lists empty when set
};
