#pragma once
// The virtual driver's twelve endpoints in the simulated machine's endpoint
// list: six bus capture endpoints reading the bus lanes and six source render
// endpoints feeding the source lanes, present while the driver is installed,
// and the device topology every endpoint answers IDeviceTopology with.
#include <string>
#include <vector>

#include "platform/sim/driver_shared_memory.h"
#include "platform/sim/endpoint_provider.h"

std::vector<ContributedEndpoint> virtualDriverEndpoints(const nlohmann::json& machine);
// The endpoint id of bus lane n (a capture endpoint) or source lane n (render).
std::string virtualDriverEndpointId(LaneKind kind, uint32_t n);
// "wavebus1".."wavecable4" for the driver's endpoints, else empty.
std::string driverEndpointReference(const std::string& endpointId);
// IDeviceTopology of an endpoint: the driver's lead to their wave filters.
HRESULT activateEndpointTopology(const EndpointSpec& endpoint, REFIID iid, void** out);
