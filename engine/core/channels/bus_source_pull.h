#pragma once
// A bus-source channel's input on the mix thread: once per pass one READ_LANE
// of the driver's source lane (anchored behind the newest audio on first use
// and after the driver skips the reader ahead), resampled into the channel's
// backlog at a ratio steered to hold that backlog at a cushion.
// Real-time: no allocation, no lock, no print.
#include <cstdint>

#include "engine/devices/bus_source_lane.h"
#include "platform/win/handles.h"

struct MixRecords;
struct StreamState;

// Largest payload one lane read asks for (two seconds of lane audio).
constexpr uint32_t kLaneReadMaxBytes = 768000;
// A lane that delivers nothing for longer than this (240 ms) restarts its drift smoothing.
constexpr uint32_t kLaneStarveFrames = 11520;

// The cushion a bus source's backlog is steered to.
double busCushionFrames(uint32_t deviceBlock, uint32_t setpointPeriod);
// One-pole smoothing factor of a 100 ms time constant for `frames` at `rate`.
double smoothingAlpha(double frames, double rate);
// Moves drift.ratio toward 1 + the fill error (as a share of span, scaled by
// gain, within limit), by alpha; returns it, held within 1 +- limit.
double laneDriftRatio(BusDrift& drift, double fill, double span, double alpha, double gain, double limit);
// Re-plans the chunk for a pass block and device block when either changed;
// returns true with the new pull capacity in pullCapacity when it did.
bool planLaneChunk(BusSourceLane& lane, uint32_t setpointPeriod, uint32_t passBlock, uint32_t deviceBlock,
                   uint32_t& pullCapacity);
// Frames (at 48000) the first read starts behind the lane's newest audio.
uint32_t laneAnchorCushionFrames(const BusSourceLane& lane, uint32_t setpointPeriod, uint32_t passBlock,
                                 uint32_t deviceBlock);

// What one pass's lane read needs besides the stream.
struct LaneReadContext {
    HANDLE control = nullptr;
    uint8_t* buffer = nullptr;  // 32-byte request header + kLaneReadMaxBytes
    float* scratch = nullptr;
    uint32_t scratchFrames = 0;
    uint32_t passFrames = 0;
    uint32_t passBlock = 480;
    uint32_t deviceBlock = 480;
    bool routed = false;           // an enabled route reads the channel
    bool gap = false;              // the stream's gap flag
    uint32_t furthestRead = 0;     // furthest read position among active routes
    BusSourceCounters* counters = nullptr;
    std::atomic<float>* driftPpm = nullptr;
};

// One pass of lane reads for the stream; appends to its backlog and returns the frames appended.
uint32_t readBusSourceLane(StreamState& stream, const LaneReadContext& context) noexcept;

// The mix pass's entry: builds the context from the engine's records.
uint32_t pullBusSource(const MixRecords& records, uint32_t channel, StreamState& stream, uint32_t passFrames,
                       uint32_t passBlock, uint32_t deviceBlock) noexcept;
