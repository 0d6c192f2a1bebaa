// The control side's device choices: a channel's input claim and the device
// requests that the device thread applies to its slots.
#include <cstdio>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/devices/driver_source_endpoint.h"
#include "engine/devices/source_mix_rate.h"

namespace {

bool monoCaptureEndpoint(const std::vector<DeviceInfo>& endpoints, const std::string& id) {
    for (const DeviceInfo& d : endpoints)
        if (d.id == id) return d.channels == 1;
    return false;
}

}  // namespace

int32_t AudioEngine::claimInput(uint32_t ch, uint8_t kind, const std::string& deviceId, int32_t side) {
    if (ch >= kChannels) return 1;
    // A mono device has no halves.
    if (side != 0 && monoCaptureEndpoint(control.captureEndpoints, deviceId)) return 1;
    const bool claimed = kind == kRequestEndpoint && !deviceId.empty();
    std::lock_guard<std::mutex> lock(control.inputClaimsMutex);
    if (side < 0 || side > 2) return 1;
    if (side != 0 && !claimed) return 1;
    if (claimed) {
        for (uint32_t other = 0; other < kChannels; ++other) {
            if (other == ch) continue;
            const InputClaim& c = control.inputClaims[other];
            if (!c.claimed || c.deviceId != deviceId) continue;
            // Two channels may share a whole device, or split its halves.
            if ((side == 0 && c.side != 0) || (side != 0 && (c.side == 0 || c.side == side))) return 2;
        }
    }
    control.inputClaims[ch] = InputClaim{deviceId, claimed, side};
    return 0;
}

int32_t AudioEngine::bindBusSource(uint32_t ch, const std::string& deviceId, bool loopback, int32_t sourceIndex,
                                   int32_t side) {
    if (ch >= kChannels) return 0;
    if (sourceIndex >= int32_t(kBuses)) {
        std::printf("[AudioEngine] REFUSING vocari source id %d on ch%u: out of range (valid 0..5). Leaving the strip"
                    " unbound rather than sending the driver an id it will reject on every tick.\n",
                    int(sourceIndex), unsigned(ch));
        std::fflush(stdout);
        return 1;
    }
    // A driver source is a render endpoint: opened as a capture stream it
    // would fail on every pass. Named without its source id, it is bound as
    // the source it is.
    if (sourceIndex < 0 && !loopback)
        if (const int source = driverSourceOfEndpoint(deviceId); source > 0) sourceIndex = source - 1;
    uint8_t kind = kRequestNothing;
    if (sourceIndex >= 0)
        kind = kRequestBusSource;
    else if (!deviceId.empty())
        kind = loopback ? kRequestLoopback : kRequestEndpoint;
    if (const int32_t refused = claimInput(ch, kind, deviceId, kind != kRequestNothing ? side : 0)) return refused;
    DeviceRequest r;
    r.kind = kind;
    r.endpointId = deviceId;
    r.sourceIndex = sourceIndex;
    r.rate = 48000.0;
    if (kind == kRequestBusSource) {
        r.rate = sourceMixRate(deviceId);
        r.resampler = std::make_shared<PolyphaseSrc>(r.rate);
        std::printf("[AudioEngine] vocari source ch%u ring %u Hz -> 48000 (drift-locked resample)\n", unsigned(ch),
                    unsigned(r.rate));
        std::fflush(stdout);
    }
    r.side = kind != kRequestNothing ? uint32_t(side) : 0;
    queueDeviceRequest(true, ch, std::move(r));
    return 0;
}

void AudioEngine::setOutputDevice(uint32_t out, const std::string& deviceId) {
    if (out >= kOutputs) return;
    DeviceRequest r;
    r.kind = deviceId.empty() ? kRequestNothing : kRequestEndpoint;
    r.endpointId = deviceId;
    r.sourceIndex = -1;
    r.rate = 0.0;
    queueDeviceRequest(false, out, std::move(r));
}

void AudioEngine::queueDeviceRequest(bool input, uint32_t index, DeviceRequest request) {
    deviceSide->queue(input, index, std::move(request));
}
