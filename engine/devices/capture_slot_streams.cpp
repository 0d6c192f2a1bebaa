#include "engine/devices/capture_slot_streams.h"

#include "engine/devices/ring_plan.h"

CaptureSlotStreams::CaptureSlotStreams(int channels, uint32_t pass,
                                       std::function<void(HRESULT, const std::string&)> inUse)
    : passFrames(pass), onDeviceInUse(std::move(inUse)), streams(static_cast<size_t>(channels)) {}

CaptureSlotStreams::~CaptureSlotStreams() { releaseAll(); }

bool CaptureSlotStreams::lost(int index) {
    const CaptureSlotStream* s = streams[index].get();
    return s && s->drain && s->drain->lost.load();
}

void CaptureSlotStreams::takeDown(int index) {
    std::unique_ptr<CaptureSlotStream> s = std::move(streams[index]);
    if (!s) return;
    if (s->drain) s->drain->stop();  // before the capture client it reads goes away
    s->drain.reset();
    if (s->client.client) s->client.client->Stop();
    ++releases;
}

void CaptureSlotStreams::releaseAll() {
    for (size_t i = 0; i < streams.size(); ++i) takeDown(static_cast<int>(i));
}

bool CaptureSlotStreams::open(int index, DeviceSlot& slot) {
    auto s = std::make_unique<CaptureSlotStream>(openCaptureClient(slot.request.endpointId, passFrames, true));
    if (!s->client.ok) {
        if (onDeviceInUse) onDeviceInUse(s->client.failure, slot.request.endpointId);
        return false;
    }
    const CaptureClientOpen& c = s->client;
    StreamPlan plan{kPlanInlineCapture, c.periodFrames, c.firstBufferFrames, c.passFrames};
    s->pullCapacity = c.bufferFrames;
    if (c.bufferEvent) {
        const RingPlan ring = planRing(kPlanDrainedCapture, c.periodFrames, 0, c.passFrames);
        s->drain = std::make_unique<CaptureDrain>(c.captureClient.get(), c.bufferEvent, c.channels, c.bufferFrames,
                                                  ring.ringFrames, c.lowLatency);
        if (s->drain->start()) {
            const uint32_t n = static_cast<uint32_t>(s->drain->ring.capacity() / c.channels);
            s->pullCapacity = n + n / 16 + 16;
            plan = StreamPlan{kPlanDrainedCapture, c.periodFrames, 0, c.passFrames};
        } else {
            s->drain.reset();
        }
    }
    slot.openName = slot.request.endpointId;
    slot.plan = plan;
    slot.pullCapacity = s->pullCapacity;
    slot.asio = false;
    streams[index] = std::move(s);
    ++opens;
    return true;
}
