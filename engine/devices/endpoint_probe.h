#pragma once
// The first steps every stream opener shares: find the endpoint by its id and
// read its device periods through a probe client.
#include <string>
#include <utility>

#include "engine/devices/com_ref.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"

struct EndpointProbe {
    ComRef<IMMDevice> device;
    ComRef<IAudioClient> client;  // the probe client, left open for the opener
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    const char* failedStep = nullptr;  // the call that failed, when the result is false
    HRESULT failure = S_OK;
};

// A device that will not tell its periods is taken as 10 ms.
bool probeEndpoint(const std::string& endpointId, EndpointProbe& probe);

// Hands the probed endpoint and its periods to an opener's result.
template <typename Opened>
void takeProbedEndpoint(Opened& open, EndpointProbe& probe) {
    open.device = std::move(probe.device);
    open.defaultPeriod = probe.defaultPeriod;
    open.minimumPeriod = probe.minimumPeriod;
}
