#pragma once
// WASAPI render streams behind the hardware output slots: opens a slot's
// endpoint into a render record (exclusive when the environment asks for it
// and the endpoint is not one of the program's own), hands it to the host
// that binds it to the output, reports an invalidated device as lost, and
// releases every record exactly once. Device thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/devices/asio_route.h"
#include "engine/devices/pass_size.h"
#include "engine/devices/ring_plan.h"
#include "engine/devices/slot_reconciler.h"
#include "engine/devices/stream_open_events.h"
#include "engine/devices/stream_state.h"
#include "engine/devices/wasapi_render.h"

// Off the mix thread, before the record is handed over: the record of an
// opened render client, its mix-side bookkeeping pointed at the clients and
// sized for passes of up to maxPassFrames frames.
std::unique_ptr<RenderStreamState> makeRenderStream(const std::string& endpointId, RenderClientOpen&& opened,
                                                    uint32_t maxPassFrames);

// The ring plan a WASAPI render stream is kept with in its slot: the shared
// plan, with no buffer size at all for an exclusive stream.
StreamPlan renderStreamPlan(const RenderClientOpen& opened);

class RenderStreamHost {
public:
    virtual ~RenderStreamHost() = default;
    virtual bool offered(int output) = 0;  // handed over, not adopted yet
    virtual bool active(int output) = 0;
    virtual void install(int output, RenderStreamState* stream) = 0;
    // Takes the output's record back from the mix thread and releases it
    // (through RenderSlotStreams::release) before returning.
    virtual void retire(int output) = 0;
    // Whether the endpoint is one of the program's own (never opened exclusively).
    virtual bool ownEndpoint(const std::string& endpointId) = 0;
    // Every open of a hardware output, whatever its outcome, ends by handing its log over.
    virtual void publishOpenLog(int /*output*/, const StreamOpenLog& /*log*/) {}
};

class RenderSlotStreams : public SlotStreams {
public:
    static constexpr int kHardwareOutputs = 6;
    static constexpr uint32_t kMaxPassFrames = 1440;
    static constexpr uint32_t kMaxAsioPassFrames = 8192;  // one switch of the largest block

    RenderSlotStreams(int outputs, std::function<void(HRESULT, const std::string&)> onDeviceInUse,
                      RenderStreamHost& host);

    bool offered(int index) override { return host.offered(index); }
    bool active(int index) override { return host.active(index); }
    bool lost(int index) override;
    void takeDown(int index) override;
    bool open(int index, DeviceSlot& slot) override;
    bool planOutdated(const DeviceSlot& slot) override {
        return passSize.settled && ringPlanOutdated(slot.plan, passSize.frames);
    }
    // The engine's pass size: shared streams are opened for it, and reopened
    // when a new size changes what their buffer must hold.
    void setPassSize(PassSize size) { passSize = size; }

    void release(RenderStreamState* stream);
    void forgetAll();

    RenderStreamState* stream(int index) { return streams[index]; }
    std::atomic<uint64_t> opens{0};
    std::atomic<uint64_t> releases{0};
    std::function<void(int)> beforeOpen;  // test hook; may throw
    // Asked first when exclusive output is permitted; empty: no ASIO route.
    AsioOutputRouter asioRouter;
    StreamOpenLog openLog;                // the last open's events

private:
    bool openStream(int index, DeviceSlot& slot);
    bool openAsioOutput(int index, DeviceSlot& slot, const AsioRoute& route);

    std::function<void(HRESULT, const std::string&)> onDeviceInUse;
    RenderStreamHost& host;
    PassSize passSize;
    std::vector<RenderStreamState*> streams;
};
