#pragma once
// The close log of the device thread: what a stream's release reports (frames
// its drain thread had to drop, then the close itself), published into the
// channel's or output's close snapshot.
#include <cstdint>

#include "engine/base/engine_event.h"
#include "engine/devices/stream_state.h"

using StreamCloseLog = EngineEventLog<4>;

enum StreamCloseEvent : uint16_t {
    kEventDrainOverruns = 35,
    kEventStreamClosed = 36,
};

// Once the drain thread has stopped: its ring-full drops, when there were any.
inline void recordInputDrops(StreamCloseLog& log, const StreamState& s) noexcept {
    const CaptureDeviceRecord& device = s.device;
    if (device.asio || device.busSource || !device.drain) return;
    if (const uint64_t dropped = device.drain->counters.droppedFrames.load())
        pushEngineEvent(log, kEventDrainOverruns, {dropped});
}

inline void recordStreamClosed(StreamCloseLog& log) noexcept { pushEngineEvent(log, kEventStreamClosed); }
