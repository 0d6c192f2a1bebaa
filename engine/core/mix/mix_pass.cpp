// One pass of the mix thread: pacing and clock counters, the command take,
// then the steps of the pass in order: channel processing, gates, the buses'
// and the hardware outputs' sends and stages, status and meter publication,
// the consume of what every route has read, and the route loop.
#include <algorithm>
#include <cmath>

#include "engine/base/alloc_audit.h"
#include "engine/core/control/control_state.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/devices/clock_master.h"
#include "engine/core/channels/channel_gates.h"
#include "engine/core/channels/channel_input_step.h"
#include "engine/core/outputs/hardware_outputs.h"
#include "engine/core/outputs/mute_cue.h"
#include "engine/core/meters/mix_status_build.h"
#include "engine/core/meters/node_telemetry_publication.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/core/channels/process_channel.h"
#include "engine/core/routes/latency_alignment.h"
#include "engine/core/routes/route_join.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/core/mix/stream_adoption.h"
#include "platform/win/clock.h"
#include "platform/win/sync.h"
#include "platform/win/timer.h"

namespace {

constexpr int32_t kTimerBlock = 480;
constexpr int32_t kTimerCeiling = 1440;
constexpr DWORD kTimerWaitMs = 100;

// Waits for the pass's tick: the timer, or a 10 ms sleep without one.
void waitForTimerTick(MixThreadContext& context, bool paced) noexcept {
    if (context.timer && !context.timerArmed) {
        LARGE_INTEGER due{};
        due.QuadPart = -10000;  // 1 ms, relative
        if (SetWaitableTimer(context.timer, &due, 10, nullptr, nullptr, FALSE)) context.timerArmed = true;
    }
    if (!paced) return;
    if (context.timer)
        WaitForSingleObject(context.timer, kTimerWaitMs);
    else
        Sleep(10);
}

void rollMixWindows(HealthCounters& h, MixThreadContext& context) noexcept {
    const uint32_t generation = h.windowGeneration.load(std::memory_order_relaxed);
    const bool fresh = generation != context.windowGenerationSeen;
    context.windowGenerationSeen = generation;
    h.clock.wakeLateMaxUs.roll(fresh);
    h.clock.wakeAbsorbedMaxUs.roll(fresh);
    h.mix.bodyMaxUs.roll(fresh);
    h.mix.cmdDrainMaxUs.roll(fresh);
    h.mix.healMaxUs.roll(fresh);
    for (CaptureHealth& capture : h.capture) capture.ringFillMax.roll(fresh);
    for (BusHealth& bus : h.bus) {
        bus.writeMaxUs.roll(fresh);
        bus.wakeToWriteMaxUs.roll(fresh);
        bus.chunkAgeMaxUs.roll(fresh);
    }
}

// Pacing steps after the wait, for a timer pass (this engine has no ASIO master).
PassClock clockTimerPass(const MixRecords& records, MixThreadContext& context, uint64_t wakeQpc) noexcept {
    MixClockState& clock = records.mix.mixClock;
    PassClock pass;
    pass.wakeQpc = wakeQpc;
    const bool isAsio = false;
    const double expected = double(kTimerBlock) / 48000.0;

    if (clock.qpcFrequency == 0) {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        clock.qpcFrequency = f.QuadPart;
    }
    const int64_t frequency = clock.qpcFrequency;
    const bool switchedFromAsio = !isAsio && clock.lastClockWasAsio;
    if (isAsio != clock.lastClockWasAsio) {
        clock.carriedFrames = 0.0;
        if (isAsio) clock.lastTickQpc = 0;
    }
    clock.lastClockWasAsio = isAsio;

    const int64_t now = qpcNow();
    const uint64_t extra = switchedFromAsio ? gapFramesSinceTick(clock.lastTickQpc, now, frequency) : 0;
    pass.passStartQpc = qpcNow();
    const bool elapsedKnown = clock.lastTickQpc != 0 && frequency != 0;
    if (elapsedKnown) pass.elapsedSeconds = double(now - clock.lastTickQpc) / double(frequency);

    const PassFrames pf =
        framesForTimerPass(pass.elapsedSeconds, clock.carriedFrames, kTimerBlock, kTimerCeiling, elapsedKnown);
    clock.carriedFrames += double(extra);
    int32_t frames = int32_t(pf.frames);
    HealthCounters& h = records.published.health;
    if (clampPassFrames(frames, isAsio)) h.clock.tickCeilingHits.add(1);

    pass.stamped = stampPass(context.timeline, isAsio, elapsedKnown, uint64_t(now), frequency, frames,
                             pf.droppedFrames, 48000, pass.stampQpc);
    clock.lastTickQpc = now;
    pass.nowQpc = uint64_t(now);
    pass.frames = uint32_t(frames);
    pass.droppedFrames = uint32_t(std::min<uint64_t>(pf.droppedFrames, UINT32_MAX));
    pass.passBlock = kTimerBlock;
    pass.headroomFrames = (switchedFromAsio && context.clockKey > kTimerCeiling) ? context.clockKey : kTimerCeiling;
    if (context.deviceBlock < 1) context.deviceBlock = kTimerBlock;
    context.clockKey = -kTimerBlock;
    clock.passNumber += 1;
    clock.lastPassFrames.store(pass.frames, std::memory_order_relaxed);

    h.clock.ticks.add(1);
    h.mix.ticks.add(1);
    rollMixWindows(h, context);
    if (pass.elapsedSeconds > expected) {
        const uint32_t lateUs = ceilMicros((pass.elapsedSeconds - expected) * 1000000.0);
        h.clock.wakeLateMaxUs.updateMax(lateUs);
        if (pf.droppedFrames == 0) h.clock.wakeAbsorbedMaxUs.updateMax(lateUs);
    }
    if (pf.droppedFrames > 0) {
        h.clock.skips.add(1);
        h.clock.skippedFrames.add(pf.droppedFrames);
    }
    if (pf.fallback) h.clock.clockGlitches.add(1);
    return pass;
}

void takeCommands(const MixRecords& records, MixThreadContext& context, const PassClock& pass) noexcept {
    const int64_t start = qpcNow();
    runCommandStep(records, context.commands, nullptr, pass.frames);
    MixHealth& health = records.published.health.mix;
    if (context.commands.lockMissed) health.commandLockMisses.add(1);
    health.cmdDrainMaxUs.updateMax(ceilMicros(double(qpcNow() - start) * context.usPerTick));
}

void endPass(MixHealth& health, MixThreadContext& context, const PassClock& pass) noexcept {
    const double bodyUs = double(qpcNow() - pass.passStartQpc) * context.usPerTick;
    health.bodyMaxUs.updateMax(ceilMicros(bodyUs));
    if (bodyUs > 10000.0) health.bodyOver10ms.add(1);
}

}  // namespace

void runMixPass(const MixRecords& records, MixThreadContext& context, bool paced) noexcept {
    MixThreadState& mix = records.mix;
    AllocAuditScope passAudit(mix.passAudit);
    records.handOver.mixPassCount.fetch_add(1, std::memory_order_release);
    records.published.passCounter.fetch_add(1, std::memory_order_relaxed);

    ClockMasterGuard clockMaster(records.handOver.stateLock);
    waitForTimerTick(context, paced);
    const uint64_t wakeQpc = uint64_t(qpcNow());
    const PassClock pass = clockTimerPass(records, context, wakeQpc);
    applyDropInjection(mix.dropInjection, records.published.health);
    adoptStreams(records, clockMaster.view.lockHeld);

    takeCommands(records, context, pass);
    applyLoudnessResets(mix, records.settings);

    settlePassMeters(mix, pass.frames);

    // The channel loop: each channel's new frames are pulled and processed in
    // place before any route reads them.
    runChannelInputs(records, context, pass);
    advanceMuteCue(mix.muteCue, pass.frames, 48000.0);
    settleChannelMeters(mix, pass.frames);
    settleChannelSidechains(mix, pass.frames);
    alignRoutes(mix, records.settings, pass.frames);
    joinRunningRoutes(mix);

    // Mute and solo move every pass, whether or not a channel has audio yet.
    mix.mixSide.gateStart = advanceChannelGates(mix.channels, passRamp(pass.frames));
    writeBusOutputs(records, context, pass);
    writeHardwareOutputs(records, pass);

    publishMixStatus(records, pass, paced);
    publishNodeTelemetry(records, context.commands.gathering, context.commands.spare);
    publishMeters(mix, records.published);
    consumeChannelInputs(mix, context);
    endRouteLoop(mix, pass.frames);
    settleRouteMeters(mix, pass.frames);

    endPass(records.published.health.mix, context, pass);
}
