// Writing the host's output buffers to the six buses, stamped with the time
// the driver is to play them so that the bridge's wake jitter never reaches
// the listener.
#include <cstring>

#include "asio_bridge/bridge_log.h"
#include "asio_bridge/vocari_asio_driver.h"
#include "platform/win/device_io.h"

namespace {

// A missing side is written as zeros, so a host that opened one channel of a pair still fills
// whole stereo frames: left {a, b} with no right gives a, 0, b, 0.
void interleave(uint8_t* payload, const float* left, const float* right, uint32_t frames) {
    float* out = reinterpret_cast<float*>(payload);
    for (uint32_t i = 0; i < frames; ++i) {
        out[2 * i] = left ? left[i] : 0.0f;
        out[2 * i + 1] = right ? right[i] : 0.0f;
    }
}

// The older request carries no due time and returns no reply, so success is judged by the call
// alone. The payload must already be interleaved in scratch.
bool writeBusV1(DriverState& s, uint32_t bus, uint32_t rate, uint32_t frames) {
    // The V1 header ends where the V2 header does, so the payload stays put.
    auto* request = reinterpret_cast<BusWriteRequestV1*>(s.scratch + kBusWriteV1HeaderOffset);
    request->bus = bus;
    request->rate = rate;
    request->channels = kLaneChannels;
    request->bytesPerSample = kLaneBytesPerSample;
    request->reserved = 0;
    request->payloadBytes = frames * kLaneFrameBytes;
    DWORD returned = 0;
    if (DeviceIoControl(s.device, WRITE_BUS, request, DWORD(sizeof *request) + request->payloadBytes, nullptr, 0,
                        &returned, nullptr))
        return true;
    s.recordError(GetLastError());
    return false;
}

}  // namespace

// Returns 0 when the driver took the request, 1 when it was refused (the error is recorded), and 2
// when the driver does not know the request. start() calls it with no payload, just to learn
// whether the bus accepts this connection.
int VocariAsioDriver::writeBusV2(DriverState& s, uint32_t bus, uint32_t rate, uint32_t stamped, uint32_t payloadBytes,
                                 int64_t due) {
    auto* request = reinterpret_cast<BusWriteRequest*>(s.scratch);
    request->version = kBusWriteVersion;
    request->bus = bus;
    request->rate = rate;
    request->channels = kLaneChannels;
    request->bytesPerSample = kLaneBytesPerSample;
    request->stamped = stamped;
    request->frames = s.bufferFrames.load();
    request->payloadBytes = payloadBytes;
    request->dueQpc = uint64_t(due);
    BusWriteReply reply{};
    DWORD returned = 0;
    if (DeviceIoControl(s.device, WRITE_BUS_V2, request, DWORD(sizeof *request) + payloadBytes, &reply, sizeof reply,
                        &returned, nullptr)) {
        // A call that succeeds can still carry a refusal, so the reply must be complete, of the
        // right version and with status zero.
        if (returned >= sizeof reply && reply.version == kBusWriteVersion && reply.status == 0) return 0;
        // The top bit marks a refusal taken from the reply: status 5 is recorded as 0x80000005,
        // while a failed call records its plain error code.
        s.recordError(reply.status | 0x80000000u);
        return 1;
    }
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION) {
        // Set before returning, so later buses and blocks go straight to the unstamped request.
        s.unstamped = true;
        bridgeLog("[VocariAsioBridge] the driver does not dispatch WRITE_BUS_V2 (0x808): writing WRITE_BUS (0x801), "
                  "unstamped, on this handle.\n");
        return 2;
    }
    s.recordError(error);
    return 1;
}

// Bus b takes channels 2b and 2b + 1. A refused bus makes the result false but does not keep the
// remaining buses from being written.
bool VocariAsioDriver::writeOutputs(DriverState& s, uint32_t half, uint32_t hostRate, int64_t due) {
    bool ok = true;
    uint32_t frames = s.bufferFrames.load();
    for (uint32_t bus = 0; bus < kBridgeBuses; ++bus) {
        const float* left = s.outputs[2 * bus][half];
        const float* right = s.outputs[2 * bus + 1][half];
        if (!left && !right) continue;
        if (!s.unstamped) {
            interleave(s.scratch + sizeof(BusWriteRequest), left, right, frames);
            int result = writeBusV2(s, bus, hostRate, 1, frames * kLaneFrameBytes, due);
            if (result == 0) continue;
            if (result == 1) {
                ok = false;
                continue;
            }
        }
        // Result 2 falls through to here, so the block that met the unknown request is still sent.
        interleave(s.scratch + sizeof(BusWriteRequest), left, right, frames);
        if (!writeBusV1(s, bus, hostRate, frames)) ok = false;
    }
    return ok;
}
