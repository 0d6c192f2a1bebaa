#pragma once
// What a client asked one input channel or output to use, and when two
// requests name the same device.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/dsp/primitives/polyphase_src.h"

enum DeviceRequestKind : uint8_t {
    kRequestNothing = 0,
    kRequestEndpoint = 1,
    kRequestLoopback = 2,
    kRequestBusSource = 3,
    kRequestAsioEndpoint = 4,  // an endpoint, once opened through the ASIO master
};

struct DeviceRequest {
    uint8_t kind = kRequestNothing;
    std::string endpointId;
    int32_t sourceIndex = -1;
    double rate = 0.0;
    uint64_t sequence = 0;
    uint32_t side = 0;
    // A bus source's resampler, built when the channel is bound so the device
    // and mix threads never design filters; the stream takes it over.
    std::shared_ptr<PolyphaseSrc> resampler;
};

// side and sequence never count; kinds 1 and 4 are the same device.
bool sameDevice(const DeviceRequest& a, const DeviceRequest& b);
