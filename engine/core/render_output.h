#pragma once
// A hardware output's WASAPI stream as the mix thread feeds it: each pass it
// checks how full the device buffer is, nudges a drift ratio to hold the fill
// near its target, carries what does not fit to the next pass (dropping only
// past the carry's capacity) and writes the rest through the output stage.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/core/output_stage.h"
#include "engine/core/stereo_drift_resampler.h"
#include "platform/win/audio_client.h"

struct RenderOutputCounters {
    uint64_t renderPasses = 0;
    uint64_t paddingFailures = 0;
    uint64_t paddingChecks = 0;
    uint64_t dryTicks = 0;
    uint64_t driftPasses = 0;
    uint64_t directPasses = 0;
    uint64_t droppedFrames = 0;
    uint64_t bufferFailures = 0;
    uint32_t carryMax = 0;
};

struct RenderOutputRecord {
    IAudioClient* client = nullptr;  // not owned
    IAudioRenderClient* renderClient = nullptr;
    uint32_t bufferFrames = 0;  // B
    uint8_t int16Samples = 0;
    std::atomic<bool> deviceInvalidated{false};  // read by the device thread

    double ratio = 1.0;
    double auxRatio = 1.0;  // the resampler step of the last drift pass
    double targetFill = 0.0;
    double smoothedPadding = 0.0;
    bool paddingSeeded = false;
    bool wrote = false;
    uint64_t passes = 0;
    uint64_t auxCount = 0;  // frames dropped past the carry's capacity
    uint32_t queuedFrames = 0;  // frames carried in scratch
    uint32_t carryMax = 0;
    uint32_t passCapacity = 0;  // the longest pass the buffers were sized for

    std::vector<float> scratch;  // the carry, 2 x max(B, passFrames, 1440) samples
    std::vector<float> work;     // carry + this pass's converted frames
    StereoDriftResampler resampler;

    // Sizes every buffer for passes of up to maxPassFrames frames.
    void prepare(uint32_t bufferFrames, uint32_t maxPassFrames, uint8_t int16Samples);
};

// The first step of a pass: how much the device still has queued. A failure
// counts, flags an invalidated device and means the output sits the pass out.
bool queryRenderPadding(RenderOutputRecord& record, RenderOutputCounters& counters, uint32_t& padding) noexcept;
// The rest of the pass once the sends filled mix: fit, carry, gain and clip,
// and the device write. Returns the frames written. Real-time.
uint32_t writeRenderPass(RenderOutputRecord& record, RenderOutputCounters& counters, const float* mix,
                         uint32_t passFrames, uint32_t padding, float volume, float muteStart, float muteEnd,
                         const PassRamp& ramp, OutputStageStats& stats) noexcept;

// One pass of the output: mix holds the sends' passFrames stereo frames. Returns
// the frames written to the device. Real-time: no allocation.
uint32_t renderOutputPass(RenderOutputRecord& record, RenderOutputCounters& counters, const float* mix,
                          uint32_t passFrames, float volume, float muteStart, float muteEnd, const PassRamp& ramp,
                          OutputStageStats& stats) noexcept;
