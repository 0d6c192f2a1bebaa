/*
 * Opens capture sources for the input channels and tracks which stream record each channel has.
 * open picks a path by request kind: bus source, loopback or ordinary endpoint, the last of which
 * may turn out to be an ASIO route. Each path fills a StreamState and ends in hostStream, which
 * passes it to the host or, without one, leaves it owned through streams. takeDown is the way
 * back, ending in release. Low-latency losses noted on the way down change how the same endpoint
 * is opened next time.
 */
#include "engine/devices/capture_slot_streams.h"

#include <algorithm>
#include <memory>

#include "engine/devices/loopback_capture_open.h"
#include "engine/devices/ring_plan.h"

CaptureSlotStreams::CaptureSlotStreams(int channels, uint32_t pass,
                                       std::function<void(HRESULT, const std::string&)> inUse, CaptureStreamHost* h)
    : passFrames(pass), onDeviceInUse(std::move(inUse)), host(h), streams(static_cast<size_t>(channels), nullptr) {
    initEventLog(openLog);
}

// With a host the records belong to it, so releasing them here would free them twice.
CaptureSlotStreams::~CaptureSlotStreams() {
    if (!host) releaseAll();
}

bool CaptureSlotStreams::lost(int index) {
    const StreamState* s = streams[index];
    return s && s->isLost();
}

// Tells a stream given up by the loss window from one lost otherwise; a stream without a drain
// thread has no such verdict.
bool CaptureSlotStreams::lostToLossRule(int index) {
    const StreamState* s = streams[index];
    const CaptureDrain* drain = s ? s->device.drain.get() : nullptr;
    return drain && drain->recordLoss.load();
}

void CaptureSlotStreams::takeDown(int index) {
    StreamState* s = streams[index];
    if (!s) return;
    if (host) {
        host->retire(index);
    } else {
        // The verdict is read first, because release frees the drain that holds it.
        noteLowLatencyLoss(*s);
        release(s);
    }
    // Cleared in both cases, since the record has been freed by now.
    streams[index] = nullptr;
}

void CaptureSlotStreams::noteLowLatencyLoss(const StreamState& s) {
    const CaptureDrain* drain = s.device.drain.get();
    if (!drain || !drain->recordLoss.load()) return;
    // Keyed by device name, which openStream sets to the endpoint id, so its lookup by id finds
    // this entry.
    lowLatencyLosses[s.device.name] = {drain->lossWindow.badWindowDiscontinuities, drain->lossWindow.badWindowPackets};
}

// Order matters here: the drain thread is joined, then the client is stopped, and only then is the
// record that owns both deleted. A null stream is ignored and not counted.
void CaptureSlotStreams::release(StreamState* s) {
    if (!s) return;
    CaptureDeviceRecord& device = s->device;
    if (device.drain) device.drain->stop();  // before the capture client it reads goes away
    if (device.capture && device.capture->client) device.capture->client->Stop();
    delete s;
    ++releases;
}

void CaptureSlotStreams::releaseAll() {
    for (size_t i = 0; i < streams.size(); ++i) takeDown(static_cast<int>(i));
}

// Only drops the pointers: nothing is freed or counted, so the host must have released the records
// already.
void CaptureSlotStreams::forgetAll() {
    for (StreamState*& s : streams) s = nullptr;
}

bool CaptureSlotStreams::open(int index, DeviceSlot& slot) {
    // Counted before anything can fail, whereas opens rises only on success.
    ++attempts;
    openLog.count = openLog.dropped = 0;
    // The destructor hands the log over on every way out of open, including an exception thrown by
    // beforeOpen.
    struct Publish {
        CaptureSlotStreams& streams;
        int index;
        ~Publish() {
            if (streams.host) streams.host->publishOpenLog(index, streams.openLog);
        }
    } publish{*this, index};
    if (slot.request.kind == kRequestBusSource) return openBusSource(index, slot);
    if (slot.request.kind == kRequestLoopback) return openLoopback(index, slot);
    return openStream(index, slot);
}

// The new record opens no endpoint of its own: it copies channel count and input kind from the
// owner's stream and links to it. Fails when the owner has nothing open, and does not raise opens.
bool CaptureSlotStreams::installSecondary(int index, int owner, DeviceSlot& slot, uint32_t pullCapacity) {
    const StreamState* source = streams[size_t(owner)];
    if (!source) return false;
    auto s = std::make_unique<StreamState>();
    CaptureDeviceRecord& device = s->device;
    device.name = slot.request.endpointId;
    device.side = slot.request.side;
    device.channels = source->device.channels;
    device.inputKind = source->device.inputKind;
    s->link.secondary = true;
    s->link.ownerChannel = owner;
    s->mix.openPending(uint32_t(device.channels), pullCapacity);
    hostStream(index, slot, std::move(s), std::string(), StreamPlan{}, pullCapacity);
    return true;
}

// Final step shared by the open paths. The device fields must be complete by now, since the slot's
// ASIO fields and the input pacing are derived from them.
void CaptureSlotStreams::hostStream(int index, DeviceSlot& slot, std::unique_ptr<StreamState> s,
                                    const std::string& openName, const StreamPlan& plan, uint32_t pullCapacity) {
    slot.openName = openName;
    slot.openExclusive = false;
    slot.plan = plan;
    slot.pullCapacity = pullCapacity;
    slot.asio = s->device.asio;
    slot.asioPair = uint32_t(s->device.asioPair);
    s->mix.pacing = InputPacing::of(s->device);
    // Stored before release() gives up the pointer; with a host this entry is a plain reference,
    // without one it is what takeDown later frees.
    streams[size_t(index)] = s.get();
    // Without a host nothing takes the record over; it stays reachable through streams.
    if (host) host->install(index, s.release(), pullCapacity);
    else s.release();
}

bool CaptureSlotStreams::openLoopback(int index, DeviceSlot& slot) {
    if (beforeOpen) beforeOpen(index);
    const std::string& id = slot.request.endpointId;
    LoopbackCaptureOpen opened = openLoopbackCapture(id, passFrames, openLog);
    if (!opened.client.ok) {
        if (onDeviceInUse) onDeviceInUse(opened.client.failure, id);
        return false;
    }
    auto s = std::make_unique<StreamState>();
    CaptureDeviceRecord& device = s->device;
    CaptureMixRecord& mix = s->mix;
    device.name = id;
    device.channels = 2;
    device.loopback = true;
    device.setpointPeriodFrames = opened.client.periodFrames;
    device.inputKind = kInputLoopback;
    // The render endpoint's clock is not the mix clock: what one pass takes
    // is staged and drift-resampled like a drained capture's ring.
    device.driftActive = true;
    const uint32_t pullCapacity = loopbackPullCapacity(opened.client.bufferFrames);
    mix.openPending(2, pullCapacity);
    mix.drift.open(2, loopbackStagingFrames(opened.client.bufferFrames), opened.client.periodFrames, &mix.pending);
    mix.inlinePull.captureClient = opened.client.captureClient.get();
    mix.inlinePull.channels = 2;
    mix.inlinePull.loopback = true;
    // Points into the heap record itself, so it stays valid when ownership of the record moves on.
    mix.inlinePull.lost = &s->lost;
    mix.inlinePull.counters = &mix.inlineCounters;
    // Moved only now, because the lines above still read the client's fields; the plan is a
    // separate member and remains usable below.
    device.capture = std::make_unique<CaptureClientOpen>(std::move(opened.client));
    hostStream(index, slot, std::move(s), id, opened.plan, pullCapacity);
    ++opens;
    return true;
}

bool CaptureSlotStreams::openBusSource(int index, DeviceSlot& slot) {
    if (beforeOpen) beforeOpen(index);
    const DeviceRequest& r = slot.request;
    auto s = std::make_unique<StreamState>();
    CaptureDeviceRecord& device = s->device;
    device.name = "vocari-source-" + std::to_string(r.sourceIndex);
    device.channels = 2;
    device.busSource = true;
    device.sourceIndex = r.sourceIndex;
    device.inputKind = kInputBusSource;
    device.driftActive = true;
    device.setpointPeriodFrames = kBusSourceSetpointFrames;
    BusSourceLane& lane = s->mix.lane;
    lane.sourceIndex = uint32_t(r.sourceIndex);
    lane.ringRate = r.rate;
    lane.resampler = r.resampler;
    lane.firstDelivery = true;
    lane.lanePassFrames = kBusSourceSetpointFrames;
    const uint32_t rate = laneRingRate(r.rate);
    // Converts 2400 frames at 48000 Hz to the lane's rate, rounding up: 44100 gives exactly 2205,
    // while 11025 gives 551.25 and so 552.
    lane.laneChunkFrames = uint32_t((2400ull * rate + 47999) / 48000);
    const uint32_t pullCapacity = busSourcePullCapacity(lane.laneChunkFrames, rate);
    s->mix.openPending(2, pullCapacity);
    // Without the driver the lane reads deliver nothing; the open event says so.
    const bool noControl = !controlDeviceOpen.load();
    pushEngineEvent(openLog, kEventBusSourceOpened,
                    {uint64_t(r.sourceIndex), uint64_t(r.rate > 0 ? r.rate : 0), 2, kBusSourceSetpointFrames,
                     noControl ? 1u : 0u});
    hostStream(index, slot, std::move(s), device.name, StreamPlan{}, pullCapacity);
    ++opens;
    return true;
}

// Reached only from openStream once the router has claimed the endpoint. There is no capture
// client or drain thread here, so the record carries just the pair, the block size and the pending
// buffer.
bool CaptureSlotStreams::openAsioInput(int index, DeviceSlot& slot, const AsioRoute& route) {
    const std::string& id = slot.request.endpointId;
    auto s = std::make_unique<StreamState>();
    CaptureDeviceRecord& device = s->device;
    device.name = id;
    device.side = slot.request.side;
    device.channels = int32_t(endpointMixChannels(id));
    device.asio = true;
    device.asioPair = route.pair;
    device.inputKind = kInputAsio;
    // Raised to at least 1 before the conversion, so a zero or negative block size cannot become a
    // zero or huge period.
    device.setpointPeriodFrames = uint32_t(std::max(route.blockFrames, 1));
    // The master's ring holds at most this much of one channel, so one pull never takes more.
    const uint32_t pullCapacity = std::max<uint32_t>(route.ringCapacity, 1);
    s->mix.openPending(uint32_t(device.channels), pullCapacity);
    recordAsioInstalled(openLog, route, uint32_t(device.channels));
    hostStream(index, slot, std::move(s), id, StreamPlan{}, pullCapacity);
    ++opens;
    return true;
}

// Tries the ASIO router first, then opens a WASAPI client. A client with a buffer event gets a
// drain thread and a ring; one without, or whose thread fails to start, is pulled inline. Failures
// to open or start the client are reported through onDeviceInUse and leave the slot without a new
// stream.
bool CaptureSlotStreams::openStream(int index, DeviceSlot& slot) {
    if (beforeOpen) beforeOpen(index);
    const std::string& id = slot.request.endpointId;
    if (asioRouter) {
        const AsioRoute route = asioRouter(id, openLog);
        if (route.routed) return openAsioInput(index, slot, route);
    }
    // An endpoint with a noted loss is opened without low latency until forgetLowLatencyLoss
    // removes the entry.
    const auto loss = lowLatencyLosses.find(id);
    const bool lowLatencyAllowed = loss == lowLatencyLosses.end();
    auto opened = std::make_unique<CaptureClientOpen>(openCaptureClient(id, passFrames, lowLatencyAllowed, false));
    LowLatencyLossRecord lossRecord;
    // The iterator may be dereferenced only in this case; otherwise it is the map's end.
    if (!lowLatencyAllowed) lossRecord = {loss->second.first, loss->second.second};
    recordCaptureOpen(openLog, *opened, lowLatencyAllowed ? nullptr : &lossRecord);
    if (!opened->ok) {
        if (onDeviceInUse) onDeviceInUse(opened->failure, id);
        return false;
    }
    auto s = std::make_unique<StreamState>();
    const CaptureClientOpen& c = *opened;
    const uint32_t channels = c.channels == 1 ? 1 : 2;
    CaptureDeviceRecord& device = s->device;
    CaptureMixRecord& mix = s->mix;
    device.name = id;
    device.side = slot.request.side;
    device.channels = static_cast<int32_t>(channels);
    device.lowLatency = c.lowLatency;
    device.setpointPeriodFrames = c.periodFrames;
    // Starts out as the inline plan and is replaced only if a drain thread comes up.
    StreamPlan plan{kPlanInlineCapture, c.periodFrames, c.firstBufferFrames, c.passFrames};
    uint32_t pullCapacity = c.bufferFrames;  // an inline pull takes at most what the client buffers
    if (c.bufferEvent) {
        const RingPlan ring = planRing(kPlanDrainedCapture, c.periodFrames, 0, c.passFrames);
        auto drain = std::make_unique<CaptureDrain>(c.captureClient.get(), c.bufferEvent, channels, c.bufferFrames,
                                                    ring.ringFrames, c.lowLatency);
        const DrainStart start = drain->start();
        const bool started = start == DrainStart::started;
        recordDrainStart(openLog, start, ring.ringFrames, c.periodFrames, c.bufferFrames);
        // If the start failed, the drain is destroyed at the end of this block and device.drain
        // stays null, which selects the inline pull below.
        if (started) {
            // The ring counts samples, so dividing by the channels gives frames. The size comes
            // from the ring itself, so the drift stage and pull capacity match what it really
            // holds.
            const uint32_t ringFrames = static_cast<uint32_t>(drain->ring.capacity() / channels);
            pullCapacity = maxResampledFrames(ringFrames);
            mix.openPending(channels, pullCapacity);
            mix.drift.open(channels, ringFrames, c.periodFrames, &mix.pending);
            device.driftActive = true;
            device.inputKind = kInputDrainedCapture;
            device.drain = std::move(drain);
            plan = StreamPlan{kPlanDrainedCapture, c.periodFrames, 0, c.passFrames};
        }
    }
    // The client starts once its drain thread waits for the first packet: a
    // low-latency buffer holds a few periods, and a thread still coming up
    // would lose the stream's first ones.
    if (!startCaptureClient(*opened)) {
        // On this return s is destroyed before opened, being declared later, so the drain thread
        // is joined while its capture client still exists. Keep the two declarations in that
        // order.
        recordCaptureStartFailure(openLog, *opened);
        if (onDeviceInUse) onDeviceInUse(opened->failure, id);
        return false;
    }
    // Covers both a client without an event and a drain that did not start.
    if (!device.drain) {
        mix.openPending(channels, pullCapacity);
        device.inputKind = kInputInlineCapture;
        mix.inlinePull.captureClient = c.captureClient.get();
        mix.inlinePull.channels = channels;
        mix.inlinePull.lost = &s->lost;
        mix.inlinePull.counters = &mix.inlineCounters;
    }
    // Only the pointer moves, not the object, so the capture client handed to the drain or the
    // inline pull stays valid; the record now keeps it alive.
    device.capture = std::move(opened);
    hostStream(index, slot, std::move(s), id, plan, pullCapacity);
    ++opens;
    return true;
}
