#pragma once
// Opens a loopback capture of a render endpoint: a polled shared client that
// records what the endpoint plays, converted to 48 kHz stereo float, with a
// buffer large enough for one mix pass plus one device period. Every step
// goes into the open log (side 0). Runs on the device thread.
#include <cstdint>
#include <string>

#include "engine/devices/capture_client_open.h"
#include "engine/devices/ring_plan.h"
#include "engine/devices/stream_open_events.h"

constexpr DWORD kLoopbackStreamFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_LOOPBACK;

struct LoopbackCaptureOpen {
    CaptureClientOpen client;  // device, client, capture client; ok once started
    StreamPlan plan;           // mode 3 (T, B, P)
};

// The most frames one pass stages from a loopback stream with buffer B: the
// whole buffer, and never less than 50 ms.
inline uint32_t loopbackStagingFrames(uint32_t bufferFrames) {
    return (bufferFrames > 2400 ? bufferFrames : 2400) + 8;
}

// The most frames one pass may append from a loopback stream with buffer B.
inline uint32_t loopbackPullCapacity(uint32_t bufferFrames) {
    const uint32_t m = loopbackStagingFrames(bufferFrames);
    return m + 16 + m / 16;
}

LoopbackCaptureOpen openLoopbackCapture(const std::string& renderEndpointId, uint32_t passFrames,
                                        StreamOpenLog& log);
