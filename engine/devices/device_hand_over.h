#pragma once
// Everything the device thread and the mix thread share: the streams passing
// between them, the spin word over the clock-master and device records, and
// the mix thread's progress, which the device thread waits on before it
// destroys what the mix thread let go of. The engine owns one.
#include <atomic>
#include <cstdint>

#include "engine/devices/device_state_lock.h"
#include "engine/devices/stream_hand_over.h"

struct DeviceHandOver {
    StreamHandOver streams;
    DeviceStateLock stateLock;
    std::atomic<uint8_t> mixRunning{0};     // the mix thread should run (the engine sets and clears it)
    std::atomic<uint64_t> mixPassCount{0};  // passes the mix thread has finished
    std::atomic<bool> mixExited{false};     // the mix thread has left its loop
    // Set by the hot-plug callback; the device thread retries and rechecks on them.
    std::atomic<uint64_t> hotplugGeneration{0};
    std::atomic<bool> devicesChanged{false};
};

// What the device thread asks of the mix side's stream bindings once the mix
// thread has ended (or never ran): the resets the mix thread would have run
// at its next pass, and the streams it was still using, to release them.
class MixSideStreams {
public:
    virtual ~MixSideStreams() = default;
    virtual void resetInput(uint32_t channel) = 0;
    virtual void resetOutput(uint32_t output) = 0;
    // The stream the mix side reads for the channel (renders to the output), or null.
    virtual StreamState* boundInput(uint32_t channel) = 0;
    virtual RenderStreamState* boundOutput(uint32_t output) = 0;
    // Unbinds it without touching the record, which the caller releases.
    virtual void unbindInput(uint32_t channel) = 0;
    virtual void unbindOutput(uint32_t output) = 0;
};
