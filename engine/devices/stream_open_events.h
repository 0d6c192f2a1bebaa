#pragma once
// The open log of the device thread: what each stream open tried, chose and
// where it failed, as event records that diagnostics read from the channel's
// or output's published snapshot. Built from what the openers report.
#include <cstdint>
#include <cstring>

#include "engine/base/engine_event.h"
#include "engine/devices/capture_client_open.h"
#include "engine/devices/capture_drain.h"
#include "engine/devices/wasapi_render.h"

using StreamOpenLog = EngineEventLog<24>;

enum StreamOpenEvent : uint16_t {
    kEventNoEnumerator = 1,
    kEventOpenStepFailed = 2,
    kEventLoopbackPlanned = 3,
    kEventBusSourceOpened = 4,
    kEventAsioRouteConsidered = 6,
    kEventAsio4AllRoutes = 7,
    kEventAsio4AllNoChannels = 8,
    kEventAsioMasterRoutes = 9,
    kEventAsioMasterCannotRoute = 10,
    kEventAsioPairTaken = 11,
    kEventAsioSkippedFailed = 12,
    kEventAsioTrying = 13,
    kEventAsioOpenFailed = 14,
    kEventAsioNoChannelOnSide = 15,
    kEventAsioStartFailed = 16,
    kEventAsioInstalled = 17,
    kEventDevicePeriods = 18,
    kEventExclusiveTrying = 19,
    kEventExclusiveInitFailed = 20,
    kEventLowLatencyStream = 21,
    kEventSharedChosen = 22,
    kEventLowLatencySkipped = 23,
    kEventCaptureOpened = 24,
    kEventDrainStarted = 25,
    kEventDriftSetpoint = 26,
    kEventNoStopEvent = 27,
    kEventDrainNotStarted = 28,
    kEventRenderShared = 30,
    kEventExclusiveUnavailable = 31,
    kEventRenderOpened = 32,
    kEventStreamInstalled = 33,
    kEventPassSizedBuffer = 34,
};

// Which kind of open an event 1 or 2 belongs to.
enum StreamOpenSide : uint64_t { kOpenSideLoopback = 0, kOpenSideCapture = 1, kOpenSideRender = 2 };

// An endpoint's low-latency stream lost data earlier in the run.
struct LowLatencyLossRecord {
    uint64_t discontinuities = 0;
    uint64_t packets = 0;
};

// Every event of a capture open up to the stream's open event (24), or up
// to the step that failed. loss: the endpoint's record when low latency was
// skipped for it, else null.
void recordCaptureOpen(StreamOpenLog& log, const CaptureClientOpen& open, const LowLatencyLossRecord* loss) noexcept;
// The drain thread's start (25 and 26) or its failure (28).
// A capture client started after its drain thread that failed to start.
void recordCaptureStartFailure(StreamOpenLog& log, const CaptureClientOpen& open) noexcept;
void recordDrainStart(StreamOpenLog& log, DrainStart start, uint32_t ringFrames, uint32_t periodFrames,
                      uint32_t bufferFrames) noexcept;
// Every event of a render open up to the stream's open event (32), or up to
// the step that failed; the caller adds 33 once the stream is installed.
void recordRenderOpen(StreamOpenLog& log, const RenderClientOpen& open, bool exclusivePermitted,
                      bool ownEndpoint) noexcept;

// A pass-sized client the endpoint refused (event 2 with the step); nothing
// when none was refused.
void recordPassSizedRefusal(StreamOpenLog& log, const PassSizedRefusal& refusal, uint64_t side) noexcept;

// Milliseconds as the bits of a 64-bit float, the form extra0 carries them in.
inline uint64_t millisecondsBits(double ms) noexcept {
    uint64_t bits = 0;
    std::memcpy(&bits, &ms, sizeof bits);
    return bits;
}
