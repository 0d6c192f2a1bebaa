#include "engine/devices/asio_route.h"

#include "engine/devices/endpoint_probe.h"
#include "platform/win/com.h"

void recordAsioInstalled(StreamOpenLog& log, const AsioRoute& route, uint32_t channels) noexcept {
    EngineEvent* e = pushEngineEvent(log, kEventAsioInstalled,
                                     {uint64_t(int64_t(route.rate)), channels, uint64_t(route.blockFrames),
                                      uint64_t(route.pair)},
                                     route.master.c_str());
    if (e && route.rate > 0) e->extra0 = millisecondsBits(route.blockFrames * 1000.0 / route.rate);
}

uint32_t endpointMixChannels(const std::string& endpointId) {
    EndpointProbe probe;
    if (!probeEndpoint(endpointId, probe) || !probe.client) return 2;
    WAVEFORMATEX* mix = nullptr;
    uint32_t channels = 2;
    if (SUCCEEDED(probe.client->GetMixFormat(&mix)) && mix && mix->nChannels == 1) channels = 1;
    if (mix) CoTaskMemFree(mix);
    return channels;
}
