#pragma once
// The mix thread's side of the stream hand-over, run at the head of each
// pass: let go of the streams the device thread wants back (resets), note the
// releases it has finished, and adopt the streams it has opened into the
// channel inputs and the output bindings. Real-time: no allocation, no lock.
#include <cstdint>
#include <memory>

#include "engine/devices/device_hand_over.h"

struct MixThreadState;
struct MixRecords;

// clockHeld: this pass holds the clock master's record; bindings that need it
// are made now, or on the next pass that holds it.
void adoptStreams(const MixRecords& records, bool clockHeld) noexcept;

// Detach a channel's (an output's) stream into its retired slot and clear the
// mixer state that refers to it. Normally the mix thread's; the device thread
// runs them itself once the mix thread has ended.
void resetInputState(MixThreadState& mix, DeviceHandOver& handOver, uint32_t channel) noexcept;
void resetOutputState(MixThreadState& mix, DeviceHandOver& handOver, uint32_t output) noexcept;
// Every route of the channel starts reading from the front again.
void clearChannelRouteState(MixThreadState& mix, uint32_t channel) noexcept;

// The channel inputs and output bindings as the device thread reaches them
// once the mix thread has ended.
std::unique_ptr<MixSideStreams> makeMixSideStreams(MixThreadState& mix, DeviceHandOver& handOver);
