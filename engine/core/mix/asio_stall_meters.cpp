/*
 * Turns the time lost while an ASIO master does not switch into frames of silence at 48 kHz, first
 * on timed-out passes, then on the pass that mixes again, with asioStalled linking the two.
 */
#include "engine/core/mix/asio_stall_meters.h"

#include <algorithm>
#include <cmath>

#include "engine/core/meters/pass_meters.h"
#include "engine/core/mix/asio_clock.h"
#include "engine/core/mix/mix_thread_state.h"

int32_t stallFillFrames(int32_t block) noexcept { return int32_t(asioWaitTimeoutMs(block)) * 48000 / 1000; }

void settleTimedOutPass(MixThreadState& mix, int32_t block, double elapsedSeconds) noexcept {
    MixClockState& clock = mix.mixClock;
    const int64_t fill = stallFillFrames(block);
    int64_t lost = elapsedSeconds >= 0.0 ? std::llround(elapsedSeconds * 48000.0) : fill;
    // With block 480, 0.115 s is 5520 frames; less 480 pending that leaves 5040, under the cap of
    // 110 ms or 5280 frames.
    lost = std::clamp<int64_t>(lost - clock.pendingMeterFrames, 0, fill);
    if (clock.pendingMeterFrames > 0) settleOutputMeasures(mix, clock.pendingMeterFrames);
    clock.pendingMeterFrames = 0;
    advanceWithheldFrames(mix, int32_t(lost));
    clock.asioStalled = true;
}

void settleAfterStall(MixThreadState& mix, bool asioPaced, int32_t block, double elapsedSeconds) noexcept {
    MixClockState& clock = mix.mixClock;
    if (!clock.asioStalled) return;
    clock.asioStalled = false;
    // A timer pass already takes its frames from the elapsed time, so silence here would count
    // that time twice.
    if (!asioPaced || elapsedSeconds < 0.0) return;
    const int64_t lost = std::min<int64_t>(std::llround(elapsedSeconds * 48000.0), stallFillFrames(block));
    advanceWithheldFrames(mix, int32_t(lost));
}
