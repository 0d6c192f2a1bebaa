#pragma once
// The engine's bus writes: each staged chunk goes to the virtual driver as one
// WRITE_BUS_V2 request (or WRITE_BUS once the control handle is known not to
// take it). The bus section of the mix pass calls writeBusTimed per chunk.
#include <cstdint>
#include <span>

#include "engine/core/meters/health_counters.h"
#include "engine/core/outputs/bus_writer_state.h"
#include "platform/win/handles.h"

// One chunk of a bus as the pass hands it over.
struct BusWrite {
    uint32_t bus = 0;
    const float* samples = nullptr;  // interleaved lane-format stereo
    uint32_t payloadBytes = 0;
    uint64_t stagedSamples = 0;  // the bus's staged samples, this chunk's among them: how old the chunk is
    uint32_t frames = 0;         // the pass block the driver is told about
    bool stamped = false;
    uint64_t dueQpc = 0;  // when a stamped chunk is due at the driver
    uint64_t passNowQpc = 0;
    uint64_t passWakeQpc = 0;
};

// What the bus writes go through and keep: the control handle with the
// generation it was opened under (together the key of a learned fall-back),
// the request buffer (header in front of the payload), the writer's memory,
// every bus's health counters and the mix clock.
struct BusWriteLink {
    HANDLE control = nullptr;
    uint32_t controlGeneration = 0;
    std::span<uint8_t> requestBuffer;
    BusWriterState& writer;
    std::span<BusHealth> health;  // indexed by bus
    int64_t qpcFrequency = 0;
    uint64_t passNumber = 0;
};

// DeviceIoControl on the control handle; bytesReturned may be null.
bool busIoctl(HANDLE control, uint32_t code, void* inBuffer, uint32_t inBytes, void* outBuffer, uint32_t outBytes,
              uint32_t* bytesReturned) noexcept;

// Builds the chunk's request in the request buffer, sends it and digests the
// reply into the bus's counters and latency. requestQpc, when given, receives
// the time the request was sent, after the payload copy. Mix thread only;
// real-time: no allocation, no lock, no print.
bool writeBus(BusWriteLink& link, const BusWrite& write, uint64_t* requestQpc = nullptr) noexcept;

// writeBus with the bus's timing statistics and its written or failed counts.
bool writeBusTimed(BusWriteLink& link, const BusWrite& write) noexcept;
