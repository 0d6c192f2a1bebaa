#pragma once
// Device topologies of simulated endpoints: the endpoint's connector 0 is
// connected to a filter whose connectors lead to the given device ids. The
// virtual driver's endpoints lead to their wave filter's interface path.
#include <string>
#include <vector>

#include "platform/win/device_topology.h"

HRESULT createEndpointTopology(const WideString& endpointId, const std::vector<WideString>& filterConnectorDeviceIds,
                               REFIID iid, void** out);
// The driver's endpoint whose wave filter has this reference string ("wavebus1"...).
HRESULT createVirtualDriverEndpointTopology(const WideString& endpointId, const std::string& referenceString,
                                            REFIID iid, void** out);
