#pragma once
// What the engine answers a stream opener that asks whether an endpoint is
// served by the running ASIO master: the channel pair and the master's
// figures the stream record and its open log need.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/devices/stream_open_events.h"

struct AsioRoute {
    bool routed = false;
    int32_t pair = 0;
    uint32_t ringCapacity = 0;  // samples of one input channel's ring
    double rate = 48000.0;
    int32_t blockFrames = 0;
    std::string master;
};

// Input side: the endpoint id and the open log. Output side: also the slot.
using AsioInputRouter = std::function<AsioRoute(const std::string& endpointId, StreamOpenLog& log)>;
using AsioOutputRouter = std::function<AsioRoute(int output, const std::string& endpointId, StreamOpenLog& log)>;

// Event 17: the stream now runs on the master's pair.
void recordAsioInstalled(StreamOpenLog& log, const AsioRoute& route, uint32_t channels) noexcept;

// The channels an ASIO-routed capture carries: 1 for a mono endpoint, else 2
// (also when the endpoint's shared format cannot be read).
uint32_t endpointMixChannels(const std::string& endpointId);
