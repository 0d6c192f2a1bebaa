#pragma once
// WASAPI capture streams behind the input slots: opens a slot's endpoint with
// its drain thread, reports losses, and releases every stream exactly once
// (on take-down or at shut-down). The device thread's view of its captures.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/devices/capture_client_open.h"
#include "engine/devices/capture_drain.h"
#include "engine/devices/slot_reconciler.h"

struct CaptureSlotStream {
    explicit CaptureSlotStream(CaptureClientOpen&& opened) : client(std::move(opened)) {}
    CaptureClientOpen client;
    std::unique_ptr<CaptureDrain> drain;  // null: drained inline
    uint32_t pullCapacity = 0;
};

class CaptureSlotStreams : public SlotStreams {
public:
    // onDeviceInUse: told about a refused initialisation (the reconciler's noteDeviceInUse).
    CaptureSlotStreams(int channels, uint32_t passFrames, std::function<void(HRESULT, const std::string&)> onDeviceInUse);
    ~CaptureSlotStreams() override;

    bool pending(int) override { return false; }
    bool active(int index) override { return streams[index] != nullptr; }
    bool lost(int index) override;
    void takeDown(int index) override;
    bool open(int index, DeviceSlot& slot) override;

    // Shut-down: stops and releases every open stream.
    void releaseAll();

    CaptureSlotStream* stream(int index) { return streams[index].get(); }
    uint64_t opens = 0;
    uint64_t releases = 0;

private:
    uint32_t passFrames;
    std::function<void(HRESULT, const std::string&)> onDeviceInUse;
    std::vector<std::unique_ptr<CaptureSlotStream>> streams;
};
