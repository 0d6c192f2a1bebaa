/*
 * Keeps the policy settings in the "policyConfig" section of the machine file: availability, write
 * refusals by endpoint id, and formats of endpoints the file does not list. Writes go through
 * updateMachineJson, so each change is made to the current document under the machine lock. What
 * storeEndpointFormats puts under "deviceFormats", applyStoredPolicyFormats later lays over the
 * endpoint with that id.
 */
#include "platform/sim/policy_config_state.h"

#include "platform/sim/driver_config.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_refusal.h"

namespace {

nlohmann::json policySection() {
    nlohmann::json s = machineDescriptionSection("policyConfig");
    return s.is_object() ? s : nlohmann::json::object();
}

nlohmann::json& policySectionOf(nlohmann::json& doc) {
    // Indexing adds a null entry for an absent key, so a missing section and one of the wrong type
    // both become an empty object.
    if (!doc["policyConfig"].is_object()) doc["policyConfig"] = nlohmann::json::object();
    return doc["policyConfig"];
}

nlohmann::json formatJson(const FormatSpec& f) {
    return {{"rate", f.rate}, {"channels", f.channels}, {"bits", f.bits}, {"float", f.isFloat}, {"extensible", f.extensible}};
}

// Lays the fields of j over f: {"rate": 48000} over 44100 Hz stereo gives 48000 Hz stereo.
// validBits, which formatJson does not write, goes back to 0.
FormatSpec formatOf(const nlohmann::json& j, FormatSpec f) {
    if (!j.is_object()) return f;
    f.rate = j.value("rate", f.rate);
    f.channels = j.value("channels", f.channels);
    f.bits = j.value("bits", f.bits);
    f.validBits = 0;
    f.isFloat = j.value("float", f.isFloat);
    f.extensible = j.value("extensible", f.extensible);
    return f;
}

}  // namespace

bool policyConfigAvailable() {
    nlohmann::json s = policySection();
    // Only an explicit false makes it unavailable; a missing or non-boolean entry counts as
    // available.
    return !s.contains("available") || !s["available"].is_boolean() || s["available"].get<bool>();
}

void setPolicyConfigAvailable(bool available) {
    updateMachineJson([&](nlohmann::json& doc) { policySectionOf(doc)["available"] = available; });
}

std::optional<HRESULT> policyWriteRefusal(const std::string& endpointId) {
    nlohmann::json s = policySection();
    if (!s.contains("refuse") || !s["refuse"].is_object() || !s["refuse"].contains(endpointId)) return std::nullopt;
    const nlohmann::json& hr = s["refuse"][endpointId];
    // The code is stored unsigned, E_ACCESSDENIED as 2147942405, so it is read through 64 bits
    // before being cut to 32. An entry that is not an integer refuses nothing.
    return hr.is_number_integer() ? std::optional<HRESULT>(hresultOf(uint32_t(hr.get<int64_t>()))) : std::nullopt;
}

void setPolicyWriteRefusal(const std::string& endpointId, std::optional<HRESULT> hr) {
    updateMachineJson([&](nlohmann::json& doc) {
        nlohmann::json& refuse = policySectionOf(doc)["refuse"];
        if (!refuse.is_object()) refuse = nlohmann::json::object();
        if (hr) refuse[endpointId] = uint32_t(*hr);
        else refuse.erase(endpointId);
    });
}

std::string storeEndpointFormats(const std::string& endpointId, const FormatSpec& device, const FormatSpec& mix) {
    if (!SimMachine::current()->find(endpointId)) return "no endpoint " + endpointId;
    try {
        updateMachineJson([&](nlohmann::json& doc) {
            MachineDescription m = parseMachine(doc);
            if (EndpointSpec* e = m.find(endpointId)) {
                e->deviceFormat = device;
                e->mixFormat = mix;
                storeMachine(m, doc);
                return;
            }
            // The running machine knows this endpoint but the file's endpoint list does not, so
            // its formats are kept here by id.
            nlohmann::json& formats = policySectionOf(doc)["deviceFormats"];
            if (!formats.is_object()) formats = nlohmann::json::object();
            formats[endpointId] = {{"device", formatJson(device)}, {"mix", formatJson(mix)}};
        });
    } catch (const SimRefusal&) {
        // Passed on instead of becoming text, so that SetDeviceFormat can answer E_ACCESSDENIED
        // for it and E_FAIL for other errors.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
    SimMachine::syncCurrent();
    return "";
}

void applyStoredPolicyFormats(const nlohmann::json& machine, EndpointSpec& endpoint) {
    if (!machine.contains("policyConfig") || !machine["policyConfig"].is_object()) return;
    const nlohmann::json& formats = machine["policyConfig"].value("deviceFormats", nlohmann::json::object());
    if (!formats.is_object() || !formats.contains(endpoint.id)) return;
    const nlohmann::json& stored = formats[endpoint.id];
    // An absent "device" or "mix" becomes null here, for which formatOf returns the endpoint's
    // present format unchanged.
    endpoint.deviceFormat = formatOf(stored.value("device", nlohmann::json()), endpoint.deviceFormat);
    endpoint.mixFormat = formatOf(stored.value("mix", nlohmann::json()), endpoint.mixFormat);
}
