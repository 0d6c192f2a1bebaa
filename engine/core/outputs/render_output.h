#pragma once
// A hardware output's WASAPI stream as the mix thread feeds it: each pass it
// checks how full the device buffer is, nudges a drift ratio to hold the fill
// near its target, carries what does not fit to the next pass (dropping only
// past the carry's capacity) and writes the rest through the output stage.
#include <atomic>
#include <cstdint>

#include "engine/core/outputs/mute_cue.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/core/outputs/output_stage.h"
#include "engine/devices/render_output_record.h"

// The first step of a pass: how much the device still has queued. A failure
// counts, flags an invalidated device and means the output sits the pass out.
bool queryRenderPadding(RenderOutputRecord& record, OutputCounterBlock& counters, uint32_t& padding) noexcept;
// A dry pass's frames played without data; at least a device period of
// them counts a long dry spell.
void noteRenderDryFrames(OutputCounterBlock& counters, double dryFrames, uint32_t threshold) noexcept;
// The mute or talk cue an output adds after its soft clip, at its level.
struct RenderCue {
    MuteCueState* state = nullptr;
    uint32_t output = 0;
    float level = 0.0f;
};

// The pass once the sends filled mix: fit and carry, then gain, clip and the
// meter over the frames to write, which it leaves in the record's work
// buffer. Returns how many there are. Real-time.
uint32_t fitRenderPass(RenderOutputRecord& record, OutputCounterBlock& counters, const float* mix,
                       uint32_t passFrames, uint32_t padding, float volume, float muteStart, float muteEnd,
                       const PassRamp& ramp, OutputStageStats& stats) noexcept;
// The cue on top of the fitted frames, then the device write; padding is what
// the pass found queued. Returns the frames written. Real-time.
uint32_t submitRenderPass(RenderOutputRecord& record, OutputCounterBlock& counters, uint32_t frames,
                          uint32_t padding, const RenderCue& cue = {}) noexcept;

// One pass of the output: mix holds the sends' passFrames stereo frames. Returns
// the frames written to the device. Real-time: no allocation.
uint32_t renderOutputPass(RenderOutputRecord& record, OutputCounterBlock& counters, const float* mix,
                          uint32_t passFrames, float volume, float muteStart, float muteEnd, const PassRamp& ramp,
                          OutputStageStats& stats) noexcept;
