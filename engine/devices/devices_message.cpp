/*
 * Builds the device message as a JSON tree and then as text. `list.error` is not carried over, so
 * a failed enumeration reads as two empty arrays.
 */
#include "engine/devices/devices_message.h"

nlohmann::json devicesToJson(const std::vector<DeviceInfo>& devices) {
    nlohmann::json array = nlohmann::json::array();
    for (const DeviceInfo& d : devices) {
        nlohmann::json entry = {{"id", d.id},
                                {"name", d.name},
                                {"isDefault", d.isDefault},
                                {"formFactor", d.formFactor},
                                {"channels", d.channels},
                                {"enumerator", d.enumerator}};
        // The key is left out rather than sent empty, so readers must expect it to be absent.
        if (!d.containerId.empty()) entry["containerId"] = d.containerId;
        array.push_back(std::move(entry));
    }
    return array;
}

std::string buildDevicesMessage(const DeviceList& list) {
    nlohmann::json message;
    message["type"] = "devices";
    message["inputs"] = devicesToJson(list.inputs);
    message["outputs"] = devicesToJson(list.outputs);
    // `dump` throws if a string is not valid UTF-8.
    return message.dump(2);
}
