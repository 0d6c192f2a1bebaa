/*
 * Reads and edits the session object of the machine description. The readers fetch it anew on each
 * call and use a default when a value is missing or of the wrong type.
 */
#include "platform/sim/session_state.h"

#include "platform/sim/driver_config.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"

namespace {

nlohmann::json sessionSection() {
    nlohmann::json s = machineDescriptionSection("session");
    return s.is_object() ? s : nlohmann::json::object();
}

// Anything but an object is replaced first, since indexing an array or a string by key would
// throw.
void editSession(const char* key, nlohmann::json value) {
    updateMachineJson([&](nlohmann::json& doc) {
        if (!doc["session"].is_object()) doc["session"] = nlohmann::json::object();
        doc["session"][key] = value;
    });
}

}  // namespace

bool sessionElevated() {
    nlohmann::json s = sessionSection();
    return !s.contains("elevated") || !s["elevated"].is_boolean() || s["elevated"].get<bool>();
}

// A negative, fractional or text value counts as no error.
uint32_t sessionTokenError() {
    nlohmann::json s = sessionSection();
    return s.contains("tokenError") && s["tokenError"].is_number_unsigned() ? s["tokenError"].get<uint32_t>() : 0;
}

void setSessionElevated(bool elevated) { editSession("elevated", elevated); }
void setSessionTokenError(uint32_t error) { editSession("tokenError", error); }
