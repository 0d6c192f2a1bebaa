/*
 * Runs the device thread: each pass drains the queued requests into the slots and, while the mix
 * thread should run, reconciles the slots with their streams. A new stream reaches the mix thread
 * through `offered` plus a bit in a mask, and an old one comes back through `retired`. Ownership
 * moves by atomic exchange, and a record is freed only after the mix pass count has moved two past
 * its retirement stamp or the mix thread is told to stop. When the thread ends, whatever is still
 * offered, retired or bound is released here.
 */
#include "engine/devices/device_side.h"

#include <chrono>
#include <thread>

#include "engine/devices/device_thread_fault.h"
#include "platform/win/audio_client.h"
#include "platform/win/com.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kHandOverSleep = 250us;
constexpr auto kPassWait = 20ms;

// The reconcile's heal log as event records in the channel's or output's heal snapshot.
void publishHealLog(EventSnapshot<2>& snapshot, const HealLog& heal) {
    EngineEventLog<2> log{};
    // The snapshot has room for two records, so the loop stops there even if `count` says more.
    for (uint32_t i = 0; i < heal.count && i < 2; ++i) pushEngineEvent(log, heal.codes[i], {heal.arg0[i]});
    log.dropped = heal.overflow;
    publishEventSnapshot(snapshot, log);
}

// The steady clock keeps retry waits unaffected by changes to the system time.
uint64_t steadyMs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Members are built in declaration order: `outputHost` exists before `renders` takes it, and both
// stream sets exist before the reconcilers built on them. The callbacks capture `this` and reach
// members built later, so they must not be called during construction.
EngineDeviceSide::EngineDeviceSide(DeviceHandOver& h, MixSideStreams& m, EngineEventStore& e,
                                   std::vector<DeviceInfo> knownRenderEndpoints)
    : handOver(h),
      mixSide(m),
      events(e),
      renderEndpoints(std::move(knownRenderEndpoints)),
      outputHost(*this),
      captures(int(kChannels), 480,
               [this](HRESULT hr, const std::string& id) { noteDeviceInUse(true, hr, id); }, this),
      renders(int(kOutputs), [this](HRESULT hr, const std::string& id) { noteDeviceInUse(false, hr, id); },
              outputHost),
      inputs(captures, int(kChannels), true, [this] { return nowMs(); }),
      outputs(renders, int(kOutputs), false, [this] { return nowMs(); }) {
    inputs.onHealPublished = [this](int c, const HealLog& heal) {
        if (c >= 0 && c < EngineEventStore::kCaptureChannels) publishHealLog(events.captureHeal[c], heal);
    };
    outputs.onHealPublished = [this](int o, const HealLog& heal) {
        if (o >= 0 && o < EngineEventStore::kRenderStrips) publishHealLog(events.renderHeal[o], heal);
    };
    inputs.onOpenThrew = [this](int c, const std::string& text) {
        if (c >= 0 && c < EngineEventStore::kCaptureChannels) publishOpenThrew(events.captureOpen[c], text);
    };
    outputs.onOpenThrew = [this](int o, const std::string& text) {
        if (o >= 0 && o < EngineEventStore::kRenderStrips) publishOpenThrew(events.renderOpen[o], text);
    };
}

// An open that threw leaves no log of its own: its open log becomes this one record.
void EngineDeviceSide::publishOpenThrew(EventSnapshot<24>& snapshot, const std::string& text) {
    threwLog.count = threwLog.dropped = 0;
    pushEngineEvent(threwLog, kEventOpenThrew, {}, text.c_str());
    publishEventSnapshot(snapshot, threwLog);
}

// Covers streams that `run` has not released, for instance when it never ran. The release goes
// through `handOver` and `mixSide`, so both must outlive this object.
EngineDeviceSide::~EngineDeviceSide() { releaseAllStreams(); }

uint64_t EngineDeviceSide::nowMs() { return clockMs ? clockMs() : steadyMs(); }

// The sequence is stamped under the same lock as the append, so queue order and sequence order
// agree. The wake-up comes after the unlock, so the device thread does not wake just to block on
// the mutex.
void EngineDeviceSide::queue(bool input, uint32_t index, DeviceRequest request) {
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        request.sequence = requestSequence++;
        requests.push_back(DeviceQueueEntry{input, index, std::move(request)});
    }
    wake.notify_one();
}

// Each entry leaves the queue before it is applied, and the lock is dropped meanwhile so control
// threads can go on queuing. Requests that arrive during the loop are applied in the same call. If
// applying one throws, that request is gone and the others wait for the next pass.
void EngineDeviceSide::applyRequests() {
    std::unique_lock<std::mutex> lock(requestMutex);
    while (!requests.empty()) {
        DeviceQueueEntry entry = std::move(requests.front());
        requests.erase(requests.begin());
        lock.unlock();
        apply(entry);
        lock.lock();
    }
}

void EngineDeviceSide::apply(DeviceQueueEntry& entry) {
    if (entry.input) {
        if (entry.index < kChannels) inputs.applyRequest(int(entry.index), std::move(entry.request));
        return;
    }
    if (entry.index >= kOutputs) return;
    // A bus has no device: its slot only ever holds the empty request.
    if (entry.index >= kFirstBusOutput) entry.request = DeviceRequest{};
    outputs.applyRequest(int(entry.index), std::move(entry.request));
}

// The stop flag is tested after the pass, so requests queued before a stop are still taken up, and
// even a stop that came first gets one pass. COM is left last because releasing the streams and
// the `afterRelease` step may still need it.
void EngineDeviceSide::run() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (;;) {
        pass();
        if (!running.load()) {
            releaseAllStreams();
            if (afterRelease) afterRelease();
            CoUninitialize();
            return;
        }
        waitForWork();
    }
}

void EngineDeviceSide::stop() {
    {
        // The flag changes under the mutex: otherwise it could change between the waiter's test
        // and its sleep, and the notification would be lost until the timeout.
        std::lock_guard<std::mutex> lock(requestMutex);
        running.store(false);
    }
    wake.notify_all();
}

// Requests are applied even while the mix thread is not meant to run; only the reconciles wait for
// it. A throw skips the rest of the pass, which still counts in `passes`.
void EngineDeviceSide::pass() {
    runContainedPass(containedFaults, [this] {
        applyRequests();
        if (handOver.mixRunning.load()) reconcileAll();
    });
    passes.fetch_add(1);
}

void EngineDeviceSide::reconcileAll() {
    if (duringPass) duringPass();
    // Read once, so inputs and outputs work from the same generation; a hot-plug arriving later in
    // the pass is seen by the next one.
    const uint64_t generation = handOver.hotplugGeneration.load();
    inputs.noteHotplugRetries(generation);
    outputs.noteHotplugRetries(generation);
    for (uint32_t c = 0; c < kChannels; ++c) {
        // The mix thread has not yet taken the stream offered here, so the slot is left alone
        // until it has.
        if (offered(int(c))) continue;
        // The old stream goes before the reconcile, which may want to open the same endpoint
        // again.
        if (handOver.streams.inputs[c].retired.load()) releaseRetiredInput(c);
        if (shareCaptureEndpoint(c)) continue;
        handOverSharedStream(c);
        refreshPassSize();
        inputs.reconcile(int(c));
    }
    // Buses have no device to reconcile, so the loop ends before the first of them.
    for (uint32_t o = 0; o < kFirstBusOutput; ++o) {
        if (outputHost.offered(int(o))) continue;
        if (handOver.streams.outputs[o].retired.load()) releaseRetiredOutput(o);
        refreshPassSize();
        outputs.reconcile(int(o));
    }
    if (afterReconcile) afterReconcile();
}

// Asked before every slot: an open earlier in the pass may have started the
// master whose block the next stream must be planned for.
void EngineDeviceSide::refreshPassSize() {
    if (!passSize) return;
    const PassSize size = passSize();
    captures.setPassSize(size);
    renders.setPassSize(size);
}

// A request queued during the pass ends the wait at once, since the condition is tested before
// sleeping. A retired stream or a hot-plug does not satisfy it and is found when the 20 ms run
// out.
void EngineDeviceSide::waitForWork() {
    std::unique_lock<std::mutex> lock(requestMutex);
    const auto deadline = std::chrono::steady_clock::now() + kPassWait;
    wake.wait_until(lock, deadline, [this] { return !requests.empty() || !running.load(); });
}

void EngineDeviceSide::noteDeviceInUse(bool input, HRESULT hr, const std::string& id) {
    if (hr != AUDCLNT_E_DEVICE_IN_USE) return;
    if (inputs.holdsExclusively(id) || outputs.holdsExclusively(id)) return;  // this engine holds it
    (input ? inputs : outputs).markExclusiveElsewhere();
}

// Looks only in the list given at construction, so an endpoint that appeared later counts as
// foreign.
bool EngineDeviceSide::ownEndpoint(const std::string& id) const {
    for (const DeviceInfo& d : renderEndpoints)
        if (d.id == id) return d.name.find("Vocari") != std::string::npos;
    return false;
}

// ---- Inputs ----

bool EngineDeviceSide::offered(int c) { return handOver.streams.inputs[size_t(c)].offered.load() != nullptr; }
bool EngineDeviceSide::active(int c) { return handOver.streams.inputs[size_t(c)].active.load(); }

// The side and pull capacity are stored before the release store of the pointer, so a mix thread
// that acquires the pointer also sees them. The mask bit comes last: set earlier, it could
// announce a slot that is still empty.
void EngineDeviceSide::install(int c, StreamState* s, uint32_t pullCapacity) {
    auto& slot = handOver.streams.inputs[size_t(c)];
    handOver.streams.channelSide[size_t(c)].store(uint8_t(s->device.side));
    slot.offeredPullCapacity.store(pullCapacity);
    slot.offered.store(s, std::memory_order_release);
    handOver.streams.newInputs.fetch_or(slotBit(uint32_t(c)), std::memory_order_acq_rel);
}

void EngineDeviceSide::publishOpenLog(int c, const StreamOpenLog& log) {
    if (c >= 0 && c < EngineEventStore::kCaptureChannels)
        publishEventSnapshot(events.captureOpen[c], log);
}

// The reset returns only once it has been carried out, so a stream it moved to `retired` is there
// to be released.
void EngineDeviceSide::retire(int c) {
    requestStreamReset(true, uint32_t(c));
    releaseRetiredInput(uint32_t(c));
}

// ---- Outputs ----

bool EngineDeviceSide::OutputHost::offered(int o) {
    return side.handOver.streams.outputs[size_t(o)].offered.load() != nullptr;
}
bool EngineDeviceSide::OutputHost::active(int o) { return side.handOver.streams.outputs[size_t(o)].active.load(); }

// The pointer goes in before its bit, for the same reason as on the input side.
void EngineDeviceSide::OutputHost::install(int o, RenderStreamState* r) {
    side.handOver.streams.outputs[size_t(o)].offered.store(r, std::memory_order_release);
    side.handOver.streams.newOutputs.fetch_or(slotBit(uint32_t(o)), std::memory_order_acq_rel);
}

void EngineDeviceSide::OutputHost::publishOpenLog(int o, const StreamOpenLog& log) {
    if (o >= 0 && o < EngineEventStore::kRenderStrips)
        publishEventSnapshot(side.events.renderOpen[o], log);
}

void EngineDeviceSide::OutputHost::retire(int o) {
    side.requestStreamReset(false, uint32_t(o));
    side.releaseRetiredOutput(uint32_t(o));
}

// ---- Retirement and release ----

void EngineDeviceSide::requestStreamReset(bool input, uint32_t i) {
    StreamHandOver& h = handOver.streams;
    std::atomic<uint32_t>& generation = input ? h.inputs[i].resetGeneration : h.outputs[i].resetGeneration;
    std::atomic<uint32_t>& mask = input ? h.inputResets : h.outputResets;
    // Must be read before the bit is set. If it is 7 here and the mix thread answers at once, the
    // next load gives 8 and the call returns; read afterwards, it would already be 8 and the wait
    // would miss the answer.
    const uint32_t g = generation.load();
    mask.fetch_or(slotBit(i));
    if (generation.load() != g) return;
    while (!handOver.mixExited.load()) {
        std::this_thread::sleep_for(kHandOverSleep);
        if (generation.load() != g) return;
    }
    // The mix thread has ended: the reset is this thread's to run.
    mask.fetch_and(~slotBit(i));
    if (input)
        mixSide.resetInput(i);
    else
        mixSide.resetOutput(i);
}

// With a stamp of 41, pass 42 may already be under way and still hold the stream, so the wait
// lasts until the count is 43 and one whole pass has followed. Clearing `mixRunning` ends the wait
// early.
void EngineDeviceSide::waitMixPasses(uint64_t stamp) {
    while (handOver.mixRunning.load() && handOver.mixPassCount.load() < stamp + 2)
        std::this_thread::sleep_for(kHandOverSleep);
}

// The exchange makes this call the sole owner of the retired record. With nothing retired the flag
// is cleared here and the final wait falls through; otherwise `destroyInput` has raised it, and
// the wait lasts until it is cleared or the mix thread has exited.
void EngineDeviceSide::releaseRetiredInput(uint32_t c) {
    auto& slot = handOver.streams.inputs[c];
    if (StreamState* s = slot.retired.exchange(nullptr)) {
        captures.noteLowLatencyLoss(*s);
        destroyInput(s, c);
    } else {
        slot.releaseInUse.store(false);
    }
    while (slot.releaseInUse.load() && !handOver.mixExited.load()) std::this_thread::sleep_for(kHandOverSleep);
}

void EngineDeviceSide::releaseRetiredOutput(uint32_t o) {
    auto& slot = handOver.streams.outputs[o];
    if (RenderStreamState* r = slot.retired.exchange(nullptr)) {
        destroyOutput(r, o);
    } else {
        slot.releaseInUse.store(false);
    }
    while (slot.releaseInUse.load() && !handOver.mixExited.load()) std::this_thread::sleep_for(kHandOverSleep);
}

// The drain is stopped and the drops and counters are copied out while the record exists; `s` must
// not be used after `captures.release`. The mix thread is told of the release before the wait, so
// it has those passes to act on it.
void EngineDeviceSide::destroyInput(StreamState* s, uint32_t c) {
    auto& slot = handOver.streams.inputs[c];
    closeLog.count = closeLog.dropped = 0;
    if (s->device.drain) s->device.drain->stop();
    recordInputDrops(closeLog, *s);
    storeReleasedInputCounters(handOver.streams.releasedInputCounters[c], *s);
    slot.releaseInUse.store(true);
    handOver.streams.inputReleases.fetch_or(slotBit(c));
    waitMixPasses(slot.retiredPass.load());
    captures.release(s);
    recordStreamClosed(closeLog);
    publishEventSnapshot(events.captureClose[c], closeLog);
    DeviceSlot& d = inputs.slot(int(c));
    d.asio = false;
    d.openName.clear();
    d.openExclusive = false;
    // Runs after the slot has dropped its `asio` mark, so the step finds this slot no longer
    // counted as a user.
    if (afterRelease) afterRelease();
}

// Follows the order of `destroyInput`, with no drain to stop and no counters to save: announce,
// wait, free, then clear the slot.
void EngineDeviceSide::destroyOutput(RenderStreamState* r, uint32_t o) {
    auto& slot = handOver.streams.outputs[o];
    slot.releaseInUse.store(true);
    handOver.streams.outputReleases.fetch_or(slotBit(o));
    waitMixPasses(slot.retiredPass.load());
    renders.release(r);
    closeLog.count = closeLog.dropped = 0;
    recordStreamClosed(closeLog);
    publishEventSnapshot(events.renderClose[o], closeLog);
    DeviceSlot& d = outputs.slot(int(o));
    d.asio = false;
    d.openName.clear();
    d.openExclusive = false;
    if (afterRelease) afterRelease();
}

// A stream may be offered but not taken, retired but not collected, or bound on the mix side, so
// each slot is checked for all three. Every slot gets the current pass count as its stamp, so a
// mix thread still running is given two passes from now rather than from an older retirement.
void EngineDeviceSide::releaseAllStreams() {
    StreamHandOver& h = handOver.streams;
    const uint64_t stamp = handOver.mixPassCount.load();
    for (uint32_t c = 0; c < kChannels; ++c) {
        auto& slot = h.inputs[c];
        slot.retiredPass.store(stamp);
        if (StreamState* s = slot.offered.exchange(nullptr)) destroyInput(s, c);
        if (StreamState* s = slot.retired.exchange(nullptr)) destroyInput(s, c);
        // Only records this side opened; a stream installed by other hands stays theirs.
        if (StreamState* s = mixSide.boundInput(c); s && s == captures.stream(int(c))) {
            // Unbound before it is destroyed, so the mix side keeps no pointer to a freed record.
            mixSide.unbindInput(c);
            slot.active.store(false);
            h.inputKind[c].store(kInputNone);
            destroyInput(s, c);
        }
    }
    for (uint32_t o = 0; o < kOutputs; ++o) {
        auto& slot = h.outputs[o];
        slot.retiredPass.store(stamp);
        if (RenderStreamState* r = slot.offered.exchange(nullptr)) destroyOutput(r, o);
        if (RenderStreamState* r = slot.retired.exchange(nullptr)) destroyOutput(r, o);
        if (RenderStreamState* r = mixSide.boundOutput(o); r && r == renders.stream(int(o))) {
            mixSide.unbindOutput(o);
            slot.active.store(false);
            destroyOutput(r, o);
        }
    }
    // The offers have been withdrawn, and a bit left behind would announce an empty slot.
    h.newInputs.store(0);
    h.newOutputs.store(0);
    captures.forgetAll();
    renders.forgetAll();
}
