#pragma once
// WASAPI capture streams behind the input slots: opens a slot's endpoint into
// a stream record (with its drain thread when the stream is event-driven),
// hands it to the host that feeds the mixer, reports losses, and releases
// every stream exactly once. The device thread's view of its captures.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/devices/asio_route.h"
#include "engine/devices/pass_size.h"
#include "engine/devices/slot_reconciler.h"
#include "engine/devices/stream_open_events.h"
#include "engine/devices/stream_state.h"

// Where opened streams go: the engine's hand-over to the mix thread. Without
// a host a stream is live as soon as it opens and is released directly.
class CaptureStreamHost {
public:
    virtual ~CaptureStreamHost() = default;
    virtual bool offered(int channel) = 0;  // handed over, not adopted yet
    virtual bool active(int channel) = 0;   // adopted by the mix thread
    virtual void install(int channel, StreamState* stream, uint32_t pullCapacity) = 0;
    // Takes the channel's stream back from the mix thread and releases it
    // (through CaptureSlotStreams::release) before returning.
    virtual void retire(int channel) = 0;
    // Every open, whatever its outcome, ends by handing its log over for publication.
    virtual void publishOpenLog(int /*channel*/, const StreamOpenLog& /*log*/) {}
};

class CaptureSlotStreams : public SlotStreams {
public:
    // onDeviceInUse: told about a refused initialisation (the reconciler's noteDeviceInUse).
    CaptureSlotStreams(int channels, uint32_t passFrames, std::function<void(HRESULT, const std::string&)> onDeviceInUse,
                       CaptureStreamHost* host = nullptr);
    ~CaptureSlotStreams() override;

    bool offered(int index) override { return host && host->offered(index); }
    bool active(int index) override { return host ? host->active(index) : streams[index] != nullptr; }
    bool lost(int index) override;
    bool lostToLossRule(int index) override;
    void takeDown(int index) override;
    bool open(int index, DeviceSlot& slot) override;
    void forgetLowLatencyLoss(const std::string& endpointId) override { lowLatencyLosses.erase(endpointId); }
    bool planOutdated(const DeviceSlot& slot) override {
        return passSettled && ringPlanOutdated(slot.plan, passFrames);
    }
    // The engine's pass size changed: streams whose plan it changes are reopened.
    void setPassFrames(uint32_t frames) { setPassSize(PassSize{frames, true}); }
    void setPassSize(PassSize size) {
        passFrames = size.frames;
        passSettled = size.settled;
    }

    // Installs for the channel a secondary record that owner's stream of the
    // same endpoint fills, so the endpoint stays open once.
    bool installSecondary(int index, int owner, DeviceSlot& slot, uint32_t pullCapacity);
    // The mix thread has exchanged the two channels' records.
    void swapStreams(int a, int b) { std::swap(streams[size_t(a)], streams[size_t(b)]); }

    // Stops the drain thread and the client and frees the record; counts it.
    void release(StreamState* stream);
    // Notes the loss verdict of a stream about to be released.
    void noteLowLatencyLoss(const StreamState& stream);
    // Shut-down without a host: releases every open stream.
    void releaseAll();
    // The host released everything itself: forget what was installed.
    void forgetAll();

    StreamState* stream(int index) { return streams[index]; }
    std::atomic<uint64_t> opens{0};
    std::atomic<uint64_t> releases{0};
    std::atomic<uint64_t> attempts{0};

    // The last open's events; cleared at the start of each open.
    StreamOpenLog openLog;

    // Asked before WASAPI for every endpoint open; empty: no ASIO route.
    AsioInputRouter asioRouter;

    // Test hook: runs before every open and may throw.
    std::function<void(int)> beforeOpen;

    // Whether the engine holds the virtual driver's control device; a bus
    // source opened without it reads nothing and its open log says so.
    std::atomic<bool> controlDeviceOpen{false};

private:
    bool openStream(int index, DeviceSlot& slot);
    bool openBusSource(int index, DeviceSlot& slot);
    bool openLoopback(int index, DeviceSlot& slot);
    bool openAsioInput(int index, DeviceSlot& slot, const AsioRoute& route);
    // Records what the slot now has open and hands the stream to the mix.
    void hostStream(int index, DeviceSlot& slot, std::unique_ptr<StreamState> s, const std::string& openName,
                    const StreamPlan& plan, uint32_t pullCapacity);

    uint32_t passFrames;
    bool passSettled = true;
    std::function<void(HRESULT, const std::string&)> onDeviceInUse;
    CaptureStreamHost* host;
    std::vector<StreamState*> streams;  // what each channel has open, as the device thread knows it
    std::map<std::string, std::pair<uint64_t, uint64_t>> lowLatencyLosses;  // discontinuities, packets
};
