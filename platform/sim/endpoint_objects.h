#pragma once
// The endpoint API's objects on the simulated machine: the device enumerator
// (the built-in class behind CLSID_MMDeviceEnumerator), endpoint collections,
// endpoints and their property stores, and the audio clients they activate.
#include <memory>

#include "platform/win/mmdevice.h"

class SimEndpoint;

// Factory of the built-in enumerator class (registered with registerBuiltinClass).
HRESULT createSimDeviceEnumerator(REFIID iid, void** out);
// An audio client (IAudioClient / IAudioClient3) on an endpoint.
HRESULT createSimAudioClient(const std::shared_ptr<SimEndpoint>& endpoint, REFIID iid, void** out);
