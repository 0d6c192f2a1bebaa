// Opens an audio endpoint by its device id through a fresh enumerator, for
// the places that hold only the id a request or a saved setting gave them.
#pragma once

#include <string>

#include "engine/devices/com_ref.h"
#include "platform/win/mmdevice.h"

// Empty when the enumerator cannot be made or no endpoint has this id.
ComRef<IMMDevice> openEndpointById(const std::string& deviceId);
