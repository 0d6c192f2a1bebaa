#pragma once
// A published copy of an event log, and the engine's store of them: the
// device thread's open, close and heal logs per capture channel and render
// strip, the mix thread's set-up log and the ASIO host's driver-load log.
#include "engine/base/asio_host_log.h"
#include "engine/base/engine_event.h"
#include "engine/base/engine_shape.h"
#include "engine/base/versioned_snapshot.h"

template <uint32_t N>
using EventSnapshot = VersionedSnapshot<EngineEventLog<N>>;

template <uint32_t N>
void publishEventSnapshot(EventSnapshot<N>& snapshot, const EngineEventLog<N>& log) noexcept {
    publishSnapshot(snapshot, log);
}

// One heap object of the engine; every snapshot starts zeroed (version 0, no records).
struct EngineEventStore {
    static constexpr int kCaptureChannels = int(kEngineChannels);
    static constexpr int kRenderStrips = int(kEngineOutputs);

    EventSnapshot<24> captureOpen[kCaptureChannels];
    EventSnapshot<24> renderOpen[kRenderStrips];
    EventSnapshot<4> captureClose[kCaptureChannels];
    EventSnapshot<4> renderClose[kRenderStrips];
    EventSnapshot<2> captureHeal[kCaptureChannels];
    EventSnapshot<2> renderHeal[kRenderStrips];
    EventSnapshot<3> mixThread;
    VersionedSnapshot<AsioHostLog> asioLog;
};
