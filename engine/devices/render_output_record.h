#pragma once
// A hardware output's render bookkeeping, part of its stream record: the
// device thread sizes every buffer at open so that the mix thread, which
// alone uses it afterwards, never allocates (the pass is in render_output).
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/devices/drift_interpolator.h"
#include "engine/dsp/primitives/stereo_drift_resampler.h"
#include "platform/win/audio_client.h"

struct RenderOutputRecord {
    IAudioClient* client = nullptr;  // not owned
    IAudioRenderClient* renderClient = nullptr;
    uint32_t bufferFrames = 0;  // B
    uint32_t periodFrames = 0;  // the device period: a dry spell this long was heard as a gap
    uint8_t int16Samples = 0;
    std::atomic<bool> deviceInvalidated{false};  // read by the device thread

    double ratio = 1.0;
    double auxRatio = 1.0;  // the resampler step of the last drift pass
    double targetFill = 0.0;
    double smoothedPadding = 0.0;
    bool paddingSeeded = false;
    bool wrote = false;
    int64_t lastWriteQpc = 0;      // when the last frames went to the device
    uint32_t queuedAfterLastWrite = 0;  // the frames it left queued: those standing before it and its own
    uint64_t passes = 0;
    uint64_t auxCount = 0;  // frames dropped past the carry's capacity
    uint32_t queuedFrames = 0;  // frames carried in scratch
    uint32_t carryMax = 0;
    uint32_t passCapacity = 0;  // the longest pass the buffers were sized for

    std::vector<float> scratch;  // the carry, 2 x max(B, passFrames, 1440) samples
    std::vector<float> work;     // carry + this pass's converted frames
    DriftInterpolator interpolator;

    // Sizes every buffer for passes of up to maxPassFrames frames.
    void prepare(uint32_t bufferFrames, uint32_t maxPassFrames, uint8_t int16Samples);
};
