/*
 * Opens and takes down the streams of the hardware output slots. An open asks the ASIO router
 * first when exclusive use is permitted; without a route it opens a WASAPI client, builds a record
 * around it, notes the plan in the slot and hands the record to the host. The streams array only
 * borrows: once installed, a record belongs to the host until retire brings it back to release.
 */
#include "engine/devices/render_slot_streams.h"

#include <algorithm>
#include <memory>


RenderSlotStreams::RenderSlotStreams(int outputs, std::function<void(HRESULT, const std::string&)> inUse,
                                     RenderStreamHost& h)
    : onDeviceInUse(std::move(inUse)), host(h), streams(static_cast<size_t>(outputs), nullptr) {
    initEventLog(openLog);
}

bool RenderSlotStreams::lost(int index) {
    const RenderStreamState* r = streams[index];
    return r && r->output.deviceInvalidated.load();
}

void RenderSlotStreams::takeDown(int index) {
    if (!streams[index]) return;
    host.retire(index);
    // Cleared only after retire, which releases the record; a pointer left here would make lost
    // read freed memory.
    streams[index] = nullptr;
}

void RenderSlotStreams::release(RenderStreamState* r) {
    if (!r) return;
    // An ASIO record is built without an audio client and goes straight to deletion.
    if (r->device.audioClient) r->device.audioClient->Stop();
    delete r;
    ++releases;
}

void RenderSlotStreams::forgetAll() {
    // Only the pointers go: nothing is stopped, deleted or counted, so the records must be
    // released elsewhere.
    for (RenderStreamState*& r : streams) r = nullptr;
}

bool RenderSlotStreams::open(int index, DeviceSlot& slot) {
    if (index >= kHardwareOutputs) return false;  // the buses have no device
    openLog.count = openLog.dropped = 0;
    // Publishing from a destructor hands the log over on each way out of openStream, including an
    // exception unwinding from beforeOpen.
    struct Publish {
        RenderSlotStreams& streams;
        int index;
        ~Publish() { streams.host.publishOpenLog(index, streams.openLog); }
    } publish{*this, index};
    return openStream(index, slot);
}

bool RenderSlotStreams::openStream(int index, DeviceSlot& slot) {
    if (beforeOpen) beforeOpen(index);
    const std::string& id = slot.request.endpointId;
    const bool own = host.ownEndpoint(id);
    // Barring the program's own endpoints from exclusive use also keeps them from the ASIO router.
    const bool exclusivePermitted = exclusiveOutputEnvironment() && !own;
    if (exclusivePermitted && asioRouter) {
        const AsioRoute route = asioRouter(index, id, openLog);
        if (route.routed) return openAsioOutput(index, slot, route);
    }
    RenderClientOpen opened = openRenderClient(id, exclusivePermitted, passSize.frames);
    recordRenderOpen(openLog, opened, exclusivePermitted, own);
    if (!opened.ok) {
        if (onDeviceInUse) onDeviceInUse(opened.failure, id);
        return false;
    }
    // A pass longer than the timer's ceiling (a large ASIO block) is carried whole.
    const StreamPlan plan = renderStreamPlan(opened);
    // The plan had to be taken first, because opened is moved from here. A planned pass of 480
    // frames gets room for 1440, one of 4096 gets 4096.
    std::unique_ptr<RenderStreamState> r =
        makeRenderStream(id, std::move(opened), std::max(plan.passFrames, kMaxPassFrames));
    slot.openName = id;
    slot.openExclusive = r->device.exclusive;
    slot.plan = plan;
    slot.asio = false;
    streams[index] = r.get();
    host.install(index, r.release());
    pushEngineEvent(openLog, kEventStreamInstalled);
    ++opens;
    return true;
}

bool RenderSlotStreams::openAsioOutput(int index, DeviceSlot& slot, const AsioRoute& route) {
    auto r = std::make_unique<RenderStreamState>();
    r->device.name = slot.request.endpointId;
    r->device.asio = true;
    r->device.asioPair = route.pair;
    // No device buffer: the work buffer holds one pass's block on its way to the rings.
    r->output.prepare(0, kMaxAsioPassFrames, 0);
    slot.openName = r->device.name;
    slot.openExclusive = false;
    // An empty plan has mode kPlanNone, which ringPlanOutdated never reports as outdated.
    slot.plan = StreamPlan{};
    slot.asio = true;
    slot.asioPair = uint32_t(route.pair);
    streams[index] = r.get();
    host.install(index, r.release());
    recordAsioInstalled(openLog, route, 2);
    ++opens;
    return true;
}

// An exclusive buffer is what the device gives and never needs to grow, but
// the stream's pass capacity follows the pass: planned with a buffer no pass
// outgrows, it is reopened when the pass crosses the timer's ceiling.
StreamPlan renderStreamPlan(const RenderClientOpen& opened) {
    // The period is in 100 ns units: 100000 becomes 480 frames.
    const uint32_t T = uint32_t(std::max<int64_t>(opened.defaultPeriod * 48000 / 10000000, 1));
    // With the largest value as buffer size, a pass change shows only in fillFrames: going from
    // 1440 to 2048 frames changes it, going from 480 to 960 does not.
    const uint32_t B = opened.exclusive ? 0xFFFFFFFFu : opened.firstBufferFrames;
    return StreamPlan{kPlanSharedRender, T, B, opened.passFrames};
}

std::unique_ptr<RenderStreamState> makeRenderStream(const std::string& endpointId, RenderClientOpen&& opened,
                                                    uint32_t maxPassFrames) {
    auto s = std::make_unique<RenderStreamState>();
    RenderDeviceRecord& device = s->device;
    device.name = endpointId;
    device.endpoint = std::move(opened.device);
    device.audioClient = std::move(opened.client);
    device.renderClient = std::move(opened.renderClient);
    device.bufferFrames = opened.bufferFrames;
    device.exclusive = opened.exclusive;
    device.int16Samples = opened.int16Samples;
    device.periodFrames = opened.periodFrames;
    // Taken after the moves above, because output only borrows the pointers that device now owns.
    s->output.client = device.audioClient.get();
    s->output.renderClient = device.renderClient.get();
    s->output.periodFrames = device.periodFrames;
    s->output.prepare(device.bufferFrames, maxPassFrames, uint8_t(device.int16Samples));
    return s;
}
