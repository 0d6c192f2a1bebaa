/*
 * Walks from enumerator to device to audio client, then reads the periods, stopping at the first
 * step that fails and recording its name and result.
 */
#include "engine/devices/endpoint_probe.h"

#include "engine/devices/capture_client_open.h"

namespace {

constexpr REFERENCE_TIME kFallbackPeriod = 100000;  // 10 ms when the device will not say

// Returns false so that a step can record its failure and leave in one statement. The recorded
// result can be a success code when a call succeeded but gave no object.
bool failed(EndpointProbe& probe, const char* step, HRESULT hr) {
    probe.failedStep = step;
    probe.failure = hr;
    return false;
}

}  // namespace

bool probeEndpoint(const std::string& endpointId, EndpointProbe& probe) {
    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  enumerator.putVoid());
    if (FAILED(hr) || !enumerator) return failed(probe, "MMDeviceEnumerator", hr);
    hr = enumerator->GetDevice(deviceNameToWide(endpointId).c_str(), probe.device.put());
    if (FAILED(hr) || !probe.device) return failed(probe, "GetDevice", hr);
    // The client is activated but not initialized here. If this step fails, the device found
    // before it stays in the probe.
    hr = probe.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, probe.client.putVoid());
    if (FAILED(hr) || !probe.client) return failed(probe, "probe Activate", hr);
    if (FAILED(probe.client->GetDevicePeriod(&probe.defaultPeriod, &probe.minimumPeriod)))
        probe.defaultPeriod = probe.minimumPeriod = kFallbackPeriod;
    return true;
}
