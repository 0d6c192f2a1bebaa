#pragma once
// The channel loop's input side on the mix thread: each pass every channel's
// stream appends what its source delivered to its backlog, the new frames go
// through channel processing, and at the end of the pass the frames no route
// needs any more leave the front. After a clock skip the inputs recover as
// input_resync.h says.
// Real-time: no allocation, no lock.
#include <cstdint>

#include "engine/core/channels/input_resync.h"
#include "engine/devices/pending_buffer.h"

struct MixThreadState;
struct MixRecords;
struct CaptureMixRecord;
struct MixThreadContext;
struct PassClock;

// Kept for a channel no route reads: a route that starts then reads from
// kReadCushionFrames (960) behind the newest frame, so it finds them there.
constexpr uint32_t kIdleKeepFrames = 1024;

// The input half of the channel loop: pull, process, trim, for channels 0..6.
void runChannelInputs(const MixRecords& records, MixThreadContext& context, const PassClock& pass) noexcept;
// Appends this pass's frames of the channel to its backlog and records them
// in channelInputs[channel].appendedFrames; returns them.
uint32_t pullChannelInput(const MixRecords& records, uint32_t channel, uint32_t passFrames, uint32_t deviceBlock,
                          uint32_t passBlock = 480) noexcept;
// Channel processing runs here, in place, on the frames just appended.
void processChannelInput(const MixRecords& records, uint32_t channel, float* samples, uint32_t frames) noexcept;

// True when a live route to a present output reads the channel; maxRead: the
// furthest read position among them.
bool furthestRouteRead(MixThreadState& mix, uint32_t channel, uint32_t& maxRead) noexcept;
// Drops frames from the front of the backlog and moves every route's read
// position back by as much; rearm: routes that lost unread audio crossfade.
void consumeCaptureFrames(MixThreadState& mix, uint32_t channel, CaptureMixRecord& input, uint32_t frames,
                          bool rearm) noexcept;
// Drops the oldest frames beyond kMaxBacklogFrames; returns them.
uint32_t trimCaptureBacklog(const MixRecords& records, uint32_t channel) noexcept;
// End of pass: drop what every live route has read (or all but a cushion).
void consumeChannelInputs(MixThreadState& mix, const MixThreadContext& context) noexcept;

// A pass whose ASIO wait timed out read nothing: each channel an ASIO pair
// feeds appended no frames, and each owner that reads both sides of its pair
// records an empty read.
void noteStalledAsioInputs(const MixRecords& records) noexcept;
