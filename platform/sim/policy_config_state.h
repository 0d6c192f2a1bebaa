#pragma once
// What the Sound control panel's policy interface stores on the simulated
// machine, in machine.json's "policyConfig" section:
//   "available": false        the interface cannot be created (REGDB_E_CLASSNOTREG)
//   "deviceFormats": {"<endpoint id>": {"device": format, "mix": format}}
//                             formats written to contributed endpoints (the
//                             virtual driver's), which have no description to edit
//   "refuse": {"<endpoint id>": hr}
//                             a write to that endpoint answers hr and stores
//                             nothing (0: it answers S_OK and stores nothing)
// A format is {"rate", "channels", "bits", "float", "extensible"}.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/machine_description.h"

bool policyConfigAvailable();
void setPolicyConfigAvailable(bool available);

std::optional<HRESULT> policyWriteRefusal(const std::string& endpointId);
// nullopt lets writes to the endpoint take again.
void setPolicyWriteRefusal(const std::string& endpointId, std::optional<HRESULT> hr);

// Stores an endpoint's device and mix format, as a write through the
// interface does: a described endpoint's description changes, a contributed
// one gets an entry in "deviceFormats". Empty on success, else the reason;
// throws SimRefusal when the machine's file or lock cannot be used.
std::string storeEndpointFormats(const std::string& endpointId, const FormatSpec& device, const FormatSpec& mix);
// Applies the stored formats to a contributed endpoint as the machine loads.
void applyStoredPolicyFormats(const nlohmann::json& machine, EndpointSpec& endpoint);
