#pragma once
// The "devices" message that tells clients which endpoints exist: complete JSON
// text, keys sorted, indented by two spaces, built the same way every time.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/devices/device_info.h"

nlohmann::json devicesToJson(const std::vector<DeviceInfo>& devices);
std::string buildDevicesMessage(const DeviceList& list);
