#pragma once
// Two look-ups of an endpoint by its plain id, on the routing worker's
// enumerator: whether it is an active render endpoint now, and its name.
#include <string>

#include "platform/win/mmdevice.h"

bool isActiveRenderEndpoint(IMMDeviceEnumerator* enumerator, const std::string& endpointId);
// Empty when the enumerator, the device or the name is missing.
std::string endpointFriendlyName(IMMDeviceEnumerator* enumerator, const std::string& endpointId);
