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
#include "engine/core/asio/asio_master_state.h"
#include "engine/core/mix/asio_clock.h"
#include "engine/core/mix/asio_stall_meters.h"
#include "engine/devices/stream_state.h"
#include "engine/devices/clock_master.h"
#include "engine/core/channels/channel_gates.h"
#include "engine/core/channels/channel_input_step.h"
#include "engine/core/channels/input_resync.h"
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
#include "engine/core/routes/route_replan.h"
#include "engine/core/mix/stream_adoption.h"
#include "platform/win/clock.h"
#include "platform/win/sync.h"
#include "platform/win/timer.h"

namespace {

constexpr int32_t kTimerBlock = 480;
constexpr int32_t kTimerCeiling = 1440;
constexpr DWORD kTimerWaitMs = 100;

// Arms the pacing timer (first due 1 ms out, then every 10 ms) when it is not armed.
void armTimer(MixThreadContext& context) noexcept {
    if (!context.timer || context.timerArmed) return;
    LARGE_INTEGER due{};
    due.QuadPart = -10000;  // 1 ms, relative
    if (SetWaitableTimer(context.timer, &due, 10, nullptr, nullptr, FALSE)) context.timerArmed = true;
}

// What paced the pass and how many frames its tick stands for.
struct PassTick {
    bool asio = false;
    bool timedOut = false;
    int32_t frames = kTimerBlock;
    TickWake wake;
};

int32_t clampReadBlock(int32_t block) noexcept {
    if (block > 8192) return 8192;
    if (block < 1) return kTimerBlock;
    return block;
}

uint64_t asioNowMs(const MixRecords& records) noexcept { return records.asio ? records.asio->nowMs() : 0; }

// Waits for the pass's tick: the master's buffer switch while its clock is
// active; otherwise the timer (or a 10 ms sleep without one), and while the
// master is held back also its buffer event, whose first switch past the hold
// makes this an ASIO pass again.
PassTick waitForTick(const MixRecords& records, MixThreadContext& context, ClockMasterView& cm, bool paced) noexcept {
    PassTick tick;
    if (cm.eventActive) {
        if (context.timer && context.timerArmed) {
            CancelWaitableTimer(context.timer);
            context.timerArmed = false;
        }
        tick.asio = true;
        tick.frames = clampReadBlock(cm.blockFrames);
        tick.timedOut = waitAsioTick(records, cm, tick.wake, tick.frames, paced);
        return tick;
    }
    armTimer(context);
    if (paced && cm.heldEvent && context.timer) {
        const HANDLE handles[2] = {context.timer, cm.heldEvent};
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, kTimerWaitMs);
        if (r == WAIT_OBJECT_0 + 1 && resumeOnHeldEvent(records, cm, tick.wake, asioNowMs(records))) {
            tick.asio = true;
            tick.frames = clampReadBlock(cm.blockFrames);
            return tick;
        }
    } else if (paced && context.timer) {
        WaitForSingleObject(context.timer, kTimerWaitMs);
    } else if (paced) {
        Sleep(10);
    }
    accountAsioTick(records, cm, false, TickWake{}, 0, nullptr);
    return tick;
}

// Two ASIO waits in a row that timed out hand the pacing to the timer: the
// routes restart from a reset switch and what the render outputs carried is dropped.
void noteAsioWait(const MixRecords& records, const PassTick& tick) noexcept {
    AsioClockState& clock = records.mix.mixClock.asio;
    const uint64_t now = asioNowMs(records);
    if (!tick.timedOut) {
        clock.timeoutRun = 0;
        clock.lastWakeMs = now;
        return;
    }
    clock.timeoutRun += 1;
    if (clock.timeoutRun < 2 || clock.withholding || !records.asio) return;
    withholdAsioClock(records, records.asio->host.callbacksEntered.load(std::memory_order_acquire),
                      clock.lastWakeMs ? clock.lastWakeMs : now);
    MixThreadState& mix = records.mix;
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c)
        for (uint32_t o = 0; o < MixThreadState::kOutputs; ++o) {
            if (!mix.routeState.at(c, o).live) continue;
            RouteSwitchState& sw = mix.routeSwitch.at(c, o);
            sw.command = 2;
            sw.audible = sw.quiet < 240;
        }
    for (uint32_t o = 0; o < MixThreadState::kOutputs; ++o) {
        RenderStreamState* r = mix.outputStreams[o];
        if (!r || r->output.queuedFrames == 0) continue;
        records.published.health.outputs[o].add(kOutClampDrops, r->output.queuedFrames);
        r->output.queuedFrames = 0;
    }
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
    for (CaptureHealth& capture : h.capture) {
        capture.ringFillMax.roll(fresh);
        capture.asioPairOffsetMax.roll(fresh);
    }
    if (fresh) {
        for (RouteCounterBlock& route : h.routes) route.restartWindow();
        for (OutputCounterBlock& output : h.outputs) output.restartWindow();
        for (CaptureCounterBlock& intake : h.captureIntake) intake.restartWindow();
    }
    for (BusHealth& bus : h.bus) {
        bus.writeMaxUs.roll(fresh);
        bus.wakeToWriteMaxUs.roll(fresh);
        bus.chunkAgeMaxUs.roll(fresh);
    }
}

// The device block that sizes capture cushions: the master's block on an ASIO
// pass; otherwise the timer's, except that a pass without the master's record,
// or one whose master is held back before its join latched, keeps the last.
int32_t chooseDeviceBlock(int32_t previous, bool asioPaced, int32_t block, bool lockHeld, bool holdPrevious) noexcept {
    if (asioPaced) return std::max(block, 1);
    if (previous < 1) return kTimerBlock;
    if (!lockHeld || holdPrevious) return previous;
    return kTimerBlock;
}

// The master's own counters, as the health report prints them.
void mirrorAsioHost(const MixRecords& records) noexcept {
    const AsioEngine& host = records.asio->host;
    AsioHealth& h = records.published.health.asio;
    h.bufferSwitches.set(host.callbacksEntered.load(std::memory_order_relaxed));
    h.oversizePeriodSwitches.set(host.badSizeSwitches.load(std::memory_order_relaxed));
    h.resetRequests.set(host.resetRequests.load(std::memory_order_relaxed));
    h.rateChanges.set(host.rateChanges.load(std::memory_order_relaxed));
    h.resyncRequests.set(host.resyncRequests.load(std::memory_order_relaxed));
    h.latencyChanges.set(host.latencyChanges.load(std::memory_order_relaxed));
    h.undecodedOutputFrames.set(host.undecodedOutputFrames.load(std::memory_order_relaxed));
}

// Pacing steps after the wait: the pass's frames (the block, or a fold of
// blocks, on an ASIO pass; the elapsed time on a timer pass), its stamp and
// the clock counters.
PassClock clockPass(const MixRecords& records, MixThreadContext& context, const PassTick& tick,
                    const ClockMasterView& cm, uint64_t wakeQpc) noexcept {
    MixClockState& clock = records.mix.mixClock;
    PassClock pass;
    pass.wakeQpc = wakeQpc;
    const bool isAsio = tick.asio;
    const int32_t block = isAsio ? clampReadBlock(cm.blockFrames) : kTimerBlock;
    const double expected = double(block) / 48000.0;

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

    PassFrames pf;
    int32_t frames = tick.frames;
    if (!isAsio) {
        pf = framesForTimerPass(pass.elapsedSeconds, clock.carriedFrames, kTimerBlock, kTimerCeiling, elapsedKnown);
        clock.carriedFrames += double(extra);
        frames = int32_t(pf.frames);
    }
    HealthCounters& h = records.published.health;
    if (clampPassFrames(frames, isAsio)) h.clock.tickCeilingHits.add(1);

    pass.stamped = stampPass(context.timeline, isAsio, elapsedKnown, uint64_t(now), frequency, frames,
                             pf.droppedFrames, 48000, pass.stampQpc);
    clock.lastTickQpc = now;
    pass.nowQpc = uint64_t(now);
    pass.frames = uint32_t(frames);
    pass.asioPaced = isAsio;
    pass.masterName = isAsio ? cm.masterName : nullptr;
    pass.droppedFrames = uint32_t(std::min<uint64_t>(pf.droppedFrames, UINT32_MAX));
    pass.passBlock = block;
    if (isAsio)
        pass.headroomFrames = frames + block;
    else
        pass.headroomFrames = (switchedFromAsio && context.clockKey > kTimerCeiling) ? context.clockKey : kTimerCeiling;
    const bool holdPrevious = cm.withheld && !(records.asio && records.asio->joinLatched.load());
    const int32_t previousDeviceBlock = context.deviceBlock;
    context.deviceBlock = chooseDeviceBlock(context.deviceBlock, isAsio, block, cm.lockHeld, holdPrevious);
    const bool blockChanged = isAsio && block != context.clockKey;
    if (context.clockKey != 0 && (blockChanged || context.deviceBlock != previousDeviceBlock))
        replanRoutesOnBlockChange(records.mix, uint32_t(std::max(previousDeviceBlock, 0)),
                                  uint32_t(context.deviceBlock), blockChanged, uint32_t(block));
    context.clockKey = isAsio ? block : -kTimerBlock;
    clock.passBlock = uint32_t(std::max(block, 1));
    clock.deviceBlock = uint32_t(context.deviceBlock);
    clock.passNumber += 1;
    clock.lastPassFrames.store(pass.frames, std::memory_order_relaxed);
    clock.clockSource.store(isAsio ? MixClockSource::asio : (context.timer ? MixClockSource::timer : MixClockSource::none));

    h.clock.ticks.add(1);
    h.mix.ticks.add(1);
    if (isAsio) h.clock.asioTicks.add(1);
    if (cm.lockHeld && records.asio) mirrorAsioHost(records);
    rollMixWindows(h, context);
    if (pass.elapsedSeconds > expected) {
        const uint32_t lateUs = ceilMicros((pass.elapsedSeconds - expected) * 1000000.0);
        h.clock.wakeLateMaxUs.updateMax(lateUs);
        // Only the timer's frames follow the time: an ASIO pass's lateness
        // (a timed-out wait above all) was absorbed by nothing.
        if (!isAsio && pf.droppedFrames == 0) h.clock.wakeAbsorbedMaxUs.updateMax(lateUs);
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

// The master's block as this pass reads it; a pass without the master's
// record keeps what the last one read.
void noteMasterBlock(MixClockState& clock, const ClockMasterView& cm) noexcept {
    if (!cm.lockHeld) return;
    clock.masterBlock = cm.masterPresent ? uint32_t(std::max(cm.blockFrames, 0)) : 0;
}

// A pass whose ASIO wait timed out mixes nothing: the time it lost reaches
// the meters as silence.
void runTimedOutPass(const MixRecords& records, const PassClock& pass) noexcept {
    MixThreadState& mix = records.mix;
    records.published.health.mix.asioClockTimeouts.add(1);
    noteStalledAsioInputs(records);
    settleTimedOutPass(mix, pass.passBlock, pass.elapsedSeconds);
    publishMeters(mix, records.published);
}

// A timer pass that could not mix all the time that went by: the inputs are
// cut back before the streams handed over meanwhile join, which start fresh.
void resyncAfterTimerSkip(const MixRecords& records, const MixThreadContext& context, const PassClock& pass) noexcept {
    if (pass.droppedFrames == 0 || pass.asioPaced) return;
    resyncInputsAfterSkip(records, pass.frames, uint32_t(std::max(pass.passBlock, 1)),
                          uint32_t(std::max(context.deviceBlock, 1)), uint32_t(std::max(pass.headroomFrames, 1)),
                          pass.droppedFrames);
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
    ClockMasterView& cm = clockMaster.view;
    readClockMaster(records, cm, asioNowMs(records));
    noteMasterBlock(mix.mixClock, cm);
    PassTick tick = waitForTick(records, context, cm, paced);
    const uint64_t wakeQpc = uint64_t(qpcNow());
    if (tick.asio) noteAsioWait(records, tick);
    PassClock pass = clockPass(records, context, tick, cm, wakeQpc);
    if (tick.asio) pass.asioBlock = uint32_t(pass.passBlock);
    resyncAfterTimerSkip(records, context, pass);
    adoptStreams(records, cm.lockHeld);

    // Also on a pass that mixes nothing: a setter never waits for a stalled driver.
    takeCommands(records, context, pass);
    applyLoudnessResets(mix, records.settings);
    if (tick.asio && tick.timedOut) {
        // Nothing to mix: the master did not switch. Its rings are left as they are.
        runTimedOutPass(records, pass);
        endPass(records.published.health.mix, context, pass);
        return;
    }

    settleAfterStall(mix, pass.asioPaced, pass.passBlock, pass.elapsedSeconds);
    settlePassMeters(mix, pass.frames);

    // The channel loop: each channel's new frames are pulled and processed in
    // place before any route reads them.
    runChannelInputs(records, context, pass);
    // After the intake: switches the driver entered while the channels were
    // read count as in flight for this pass's routes.
    if (tick.asio) {
        int64_t gate = 0;
        accountAsioTick(records, cm, true, tick.wake, tick.frames, &gate);
        pass.gateFrames = int32_t(std::min<int64_t>(gate, INT32_MAX));
    }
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
