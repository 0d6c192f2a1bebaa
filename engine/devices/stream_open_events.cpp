/*
 * Turns the result of a stream open into event records that follow the order of the open's steps.
 * The capture and render recorders first let recordEarlyFailure end the log, then write the device
 * periods, the choice of mode, a refused or granted larger buffer, and the opened event. A failure
 * at GetService or Start is written after the opened event, a failure at another step in place of
 * it. No state is kept between calls.
 */
#include "engine/devices/stream_open_events.h"

#include <initializer_list>
#include <string>

namespace {

// Going through uint32_t stops sign extension: 0x80004005 stays that value instead of becoming
// 0xFFFFFFFF80004005.
uint64_t hrArg(HRESULT hr) { return uint64_t(uint32_t(hr)); }

// A REFERENCE_TIME counts 100 ns units, so 10000 make one millisecond. The division drops the
// rest: 26667 is logged as 2.
uint64_t periodMs(REFERENCE_TIME period) { return period > 0 ? uint64_t(period / 10000) : 0; }

// A failure at one of these steps ends the log before anything else is known.
bool failedBeforePeriods(const std::string& step) { return step == "GetDevice" || step == "probe Activate"; }

// Returns true when the log is complete and the caller must stop. A later failure returns false,
// so that the periods already known are logged before it.
template <typename Open>
bool recordEarlyFailure(StreamOpenLog& log, const Open& open, uint64_t side) {
    if (open.ok) return false;
    if (open.failedStep == "MMDeviceEnumerator") {
        pushEngineEvent(log, kEventNoEnumerator, {hrArg(open.failure), side});
        return true;
    }
    if (failedBeforePeriods(open.failedStep)) {
        pushEngineEvent(log, kEventOpenStepFailed, {hrArg(open.failure), side}, open.failedStep.c_str());
        return true;
    }
    return false;
}

template <typename Open>
void recordStepFailure(StreamOpenLog& log, const Open& open, uint64_t side) {
    pushEngineEvent(log, kEventOpenStepFailed, {hrArg(open.failure), side}, open.failedStep.c_str());
}

template <typename Open>
bool failedAt(const Open& open, std::initializer_list<const char*> steps) {
    if (open.ok) return false;
    for (const char* s : steps)
        if (open.failedStep == s) return true;
    return false;
}

}  // namespace

void recordCaptureOpen(StreamOpenLog& log, const CaptureClientOpen& open, const LowLatencyLossRecord* loss) noexcept {
    const uint64_t side = kOpenSideCapture;
    if (recordEarlyFailure(log, open, side)) return;
    pushEngineEvent(log, kEventDevicePeriods, {periodMs(open.defaultPeriod), periodMs(open.minimumPeriod)});
    if (loss) pushEngineEvent(log, kEventLowLatencySkipped, {loss->discontinuities, loss->packets});
    if (open.lowLatency) {
        // When the push returns no event, extra0 is skipped. 480 frames at 48 kHz give 10.0 ms.
        if (EngineEvent* e = pushEngineEvent(log, kEventLowLatencyStream, {open.periodFrames, open.channels}))
            e->extra0 = millisecondsBits(open.periodFrames * 1000.0 / 48000.0);
    } else {
        pushEngineEvent(log, kEventSharedChosen);
    }
    // Only the service and start steps come after the stream's open event.
    if (!open.ok && !failedAt(open, {"GetService", "Start"})) {
        recordStepFailure(log, open, side);
        return;
    }
    recordPassSizedRefusal(log, open.resizeRefusal, side);
    if (open.resized) {
        // A period of 0 counts as one frame: a pass of 480 asks for 960 with a period of 480, and
        // for 481 with none.
        const uint32_t asked = open.passFrames + (open.periodFrames > 0 ? open.periodFrames : 1);
        pushEngineEvent(log, kEventPassSizedBuffer, {open.passFrames, open.firstBufferFrames, asked, open.bufferFrames});
    }
    // Only this exact text marks a polled stream; any other mode is logged as event driven.
    const bool eventDriven = open.mode != "autoconvertpcm-polled";
    // A shared stream reports the device period as the device states it, before any bounds.
    const uint64_t period = open.lowLatency ? open.periodFrames : uint64_t(open.defaultPeriod * 48000 / 10000000);
    // The period field is in frames. For a shared stream the product comes before the division,
    // 100000 * 48000 / 10000000 = 480; dividing first would give 0.
    if (EngineEvent* e = pushEngineEvent(log, kEventCaptureOpened,
                                         {0, eventDriven ? 1u : 0u, 1, open.bufferFrames, 48000, open.channels, period,
                                          open.mixRate, open.mixBits, open.mixChannels},
                                         open.mode.c_str()))
        e->extra0 = millisecondsBits(open.bufferFrames * 1000.0 / 48000.0);
    if (!open.ok) recordStepFailure(log, open, side);
}

// Uses the same event as a failed step, though the open itself may have gone on and succeeded, so
// this event alone does not mean the stream is missing.
void recordPassSizedRefusal(StreamOpenLog& log, const PassSizedRefusal& refusal, uint64_t side) noexcept {
    if (refusal.step) pushEngineEvent(log, kEventOpenStepFailed, {hrArg(refusal.result), side}, refusal.step);
}

// Logs without looking at open.ok, so call it only once the failure is stored in open.
void recordCaptureStartFailure(StreamOpenLog& log, const CaptureClientOpen& open) noexcept {
    recordStepFailure(log, open, kOpenSideCapture);
}

// Either failure writes a single event and returns; any other value counts as started and writes
// two.
void recordDrainStart(StreamOpenLog& log, DrainStart start, uint32_t ringFrames, uint32_t periodFrames,
                      uint32_t bufferFrames) noexcept {
    if (start == DrainStart::noStopEvent) {
        pushEngineEvent(log, kEventNoStopEvent);
        return;
    }
    if (start == DrainStart::noThread) {
        pushEngineEvent(log, kEventDrainNotStarted);
        return;
    }
    pushEngineEvent(log, kEventDrainStarted, {ringFrames, bufferFrames});
    pushEngineEvent(log, kEventDriftSetpoint, {periodFrames, bufferFrames});
}

void recordRenderOpen(StreamOpenLog& log, const RenderClientOpen& open, bool exclusivePermitted,
                      bool ownEndpoint) noexcept {
    const uint64_t side = kOpenSideRender;
    if (recordEarlyFailure(log, open, side)) return;
    pushEngineEvent(log, kEventDevicePeriods, {periodMs(open.defaultPeriod), periodMs(open.minimumPeriod)});
    // A failed float attempt followed by a working int16 one logs trying, failed, trying; success
    // has no event of its own here.
    for (const ExclusiveAttempt& attempt : open.exclusiveAttempts) {
        pushEngineEvent(log, kEventExclusiveTrying, {}, attempt.label.c_str());
        if (FAILED(attempt.result))
            pushEngineEvent(log, kEventExclusiveInitFailed, {hrArg(attempt.result)}, attempt.label.c_str());
    }
    // An exclusive stream logs nothing here, as the first value of the opened event tells it.
    // ownEndpoint is logged only when exclusive mode was not permitted.
    if (!open.exclusive && exclusivePermitted) {
        pushEngineEvent(log, kEventExclusiveUnavailable);
    } else if (!open.exclusive) {
        pushEngineEvent(log, kEventRenderShared, {ownEndpoint ? 1u : 0u});
    }
    if (!open.ok && !failedAt(open, {"GetService", "Start"})) {
        recordStepFailure(log, open, side);
        return;
    }
    recordPassSizedRefusal(log, open.resizeRefusal, side);
    if (open.resized)
        pushEngineEvent(log, kEventPassSizedBuffer,
                        {open.passFrames, open.firstBufferFrames, open.resizeFrames, open.bufferFrames});
    if (EngineEvent* e = pushEngineEvent(log, kEventRenderOpened,
                                         {open.exclusive ? 1u : 0u, open.int16Samples ? 0u : 1u, open.bufferFrames,
                                          48000, 2, open.periodFrames, open.mixRate, open.mixBits, open.mixChannels}))
        e->extra0 = millisecondsBits(open.bufferFrames * 1000.0 / 48000.0);
    if (!open.ok) recordStepFailure(log, open, side);
}
