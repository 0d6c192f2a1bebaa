#pragma once
// The bus writes of the mix thread's record, mix thread only. busIoctl is
// DeviceIoControl on the control handle; writeBus builds one request in
// busRequestBuffer and digests the reply; writeBusTimed adds the timing
// statistics and the success counts. The bus section of a pass calls them.
#include <cstdint>

struct MixThreadState;
struct PublishedState;
struct BusHealth;

bool busIoctl(MixThreadState& mix, uint32_t code, void* inBuffer, uint32_t inBytes, void* outBuffer,
              uint32_t outBytes, uint32_t* bytesReturned) noexcept;
bool writeBusTimed(MixThreadState& mix, PublishedState& published, int bus, const float* samples,
                   uint32_t payloadBytes, uint64_t stagedSamples, uint32_t frames, bool stamped, uint64_t dueQpc,
                   uint64_t passNowQpc, uint64_t passWakeQpc) noexcept;
bool writeBus(MixThreadState& mix, BusHealth& health, int bus, const float* samples, uint32_t payloadBytes,
              uint32_t frames, bool stamped, uint64_t dueQpc, uint64_t passNowQpc, uint64_t passWakeQpc,
              uint64_t* outRequestQpc) noexcept;
