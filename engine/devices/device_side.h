#pragma once
// The device thread's state inside the engine: the request queue the control
// threads fill, the input and output slots with their reconcilers, the
// streams behind them, and the hand-over of streams to and from the mix
// thread (install, reset, release after two passes, release all at the end).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/base/event_snapshot.h"
#include "engine/devices/capture_slot_streams.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/device_info.h"
#include "engine/devices/device_request.h"
#include "engine/devices/pass_size.h"
#include "engine/devices/render_slot_streams.h"
#include "engine/devices/slot_reconciler.h"
#include "engine/devices/stream_close_log.h"

struct DeviceQueueEntry {
    bool input = false;
    uint32_t index = 0;
    DeviceRequest request;
};

class EngineDeviceSide final : public CaptureStreamHost {
public:
    static constexpr uint32_t kChannels = StreamHandOver::kChannels;
    static constexpr uint32_t kOutputs = StreamHandOver::kOutputs;
    static constexpr uint32_t kFirstBusOutput = kEngineFirstBusOutput;  // outputs from here on are buses: no device

    // renderEndpoints: the endpoints known at start, to tell the program's own.
    EngineDeviceSide(DeviceHandOver& handOver, MixSideStreams& mixSide, EngineEventStore& events,
                     std::vector<DeviceInfo> renderEndpoints);
    ~EngineDeviceSide() override;
    EngineDeviceSide(const EngineDeviceSide&) = delete;
    EngineDeviceSide& operator=(const EngineDeviceSide&) = delete;

    // Control threads: appends a request (stamped with the next sequence) and wakes the thread.
    void queue(bool input, uint32_t index, DeviceRequest request);

    // The device thread's body: passes until stop, then every stream released.
    void run();
    // Any thread: ends run after its current pass. Harmless twice.
    void stop();
    // Marks the thread running before it starts, so a stop that comes first holds.
    void markRunning() { running.store(true); }

    // Device thread.
    void pass();            // one contained pass: requests, then (mix thread running) reconciles
    void waitForWork();     // until a request arrives, the engine stops, or 20 ms pass
    void applyRequests();
    void releaseAllStreams();

    // Hand-over (device thread): asks the mix thread to let go of a slot's stream.
    void requestStreamReset(bool input, uint32_t index);
    void releaseRetiredInput(uint32_t channel);
    void releaseRetiredOutput(uint32_t output);

    // Two channels on the two sides of one stereo endpoint, or on one
    // endpoint the ASIO master serves: true when the channel is served
    // through its partner's stream (or waits for it) and the ordinary
    // reconcile must leave it alone.
    bool shareCaptureEndpoint(uint32_t channel);
    // Before an owner's stream is retired: its borrower takes the stream over.
    void handOverSharedStream(uint32_t channel);
    // A waiting or borrowing channel fails exactly when its owner does.
    void mirrorOpenStatus(uint32_t channel, uint32_t owner);

    SlotReconciler& inputSlots() { return inputs; }
    SlotReconciler& outputSlots() { return outputs; }
    CaptureSlotStreams& captureStreams() { return captures; }
    RenderSlotStreams& renderStreams() { return renders; }

    std::atomic<uint64_t> containedFaults{0};
    std::atomic<uint64_t> passes{0};
    // Test hooks: the reconcile clock in milliseconds (steady clock when
    // empty), and a step at the start of each reconcile that may throw.
    std::function<uint64_t()> clockMs;
    std::function<void()> duringPass;
    // The engine's steps of a pass after the reconciles (ASIO master
    // supervision), and after each stream is destroyed and every stream is
    // released at the end (the ASIO master's release once nothing uses it).
    std::function<void()> afterReconcile;
    std::function<void()> afterRelease;
    // The pass size the mix runs at now (the ASIO master's block, or the
    // timer's); streams are opened and re-planned for it. Empty: 480 frames.
    std::function<PassSize()> passSize;

    // CaptureStreamHost.
    bool offered(int channel) override;
    bool active(int channel) override;
    void install(int channel, StreamState* stream, uint32_t pullCapacity) override;
    void retire(int channel) override;
    void publishOpenLog(int channel, const StreamOpenLog& log) override;
    // A render endpoint whose friendly name holds "Vocari" is the program's own.
    bool ownEndpoint(const std::string& endpointId) const;

private:
    struct OutputHost final : RenderStreamHost {
        explicit OutputHost(EngineDeviceSide& side) : side(side) {}
        bool offered(int output) override;
        bool active(int output) override;
        void install(int output, RenderStreamState* stream) override;
        void retire(int output) override;
        bool ownEndpoint(const std::string& endpointId) override { return side.ownEndpoint(endpointId); }
        void publishOpenLog(int output, const StreamOpenLog& log) override;
        EngineDeviceSide& side;
    };

    uint64_t nowMs();
    void noteDeviceInUse(bool input, HRESULT hr, const std::string& endpointId);
    void apply(DeviceQueueEntry& entry);
    void reconcileAll();
    void refreshPassSize();
    void destroyInput(StreamState* stream, uint32_t channel);
    void destroyOutput(RenderStreamState* stream, uint32_t output);
    void waitMixPasses(uint64_t stamp);
    void publishOpenThrew(EventSnapshot<24>& snapshot, const std::string& text);

    DeviceHandOver& handOver;
    MixSideStreams& mixSide;
    EngineEventStore& events;
    const std::vector<DeviceInfo> renderEndpoints;
    std::mutex requestMutex;
    std::condition_variable wake;
    std::atomic<bool> running{false};
    std::vector<DeviceQueueEntry> requests;  // guarded by requestMutex
    uint64_t requestSequence = 1;
    StreamCloseLog closeLog{};
    StreamOpenLog threwLog{};  // the one-record open log of an open that threw
    OutputHost outputHost;
    CaptureSlotStreams captures;
    RenderSlotStreams renders;
    SlotReconciler inputs;
    SlotReconciler outputs;
};
