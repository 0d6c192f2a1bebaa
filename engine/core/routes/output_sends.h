#pragma once
// Every live route of one output sent into the output's mix for a pass: each
// reads its channel's processed backlog from its own read position,
// through its switch stage, times its ramped gain product.
#include <cstdint>

#include "engine/core/outputs/output_stage.h"

struct MixThreadState;
struct MixRecords;

struct SendPass {
    uint32_t frames = 0;
    PassRamp ramp;
    int32_t headroomFrames = 1440;
    // Frames an ASIO driver has in flight plus the pass, and its block; a
    // timer pass knows neither (-1), so no standing backlog is trimmed.
    int32_t gateFrames = -1;
    uint32_t asioBlock = 0;
};

// Zeroes `mix` (frames stereo frames) and adds the sends of the output's live
// routes, advancing their read positions and gains. Hardware outputs read a
// channel's signal before its post-voice node when the stream keeps one and
// run their backlog watch themselves (watchOutputBacklogs) before the device
// is asked; buses watch here. Returns the number of live routes. Mix thread
// only; no allocation.
uint32_t sendRoutesInto(const MixRecords& records, uint32_t output, const SendPass& pass, float* mix,
                        bool hardware) noexcept;
// The backlog watch of every live route of the output whose channel has audio.
void watchOutputBacklogs(const MixRecords& records, uint32_t output, const SendPass& pass) noexcept;
// The largest unread backlog (frames) among the output's live routes.
uint32_t largestRouteBacklog(const MixThreadState& mix, uint32_t output) noexcept;
// The same with the capture side of each route's channel added: frames from
// the device's capture to the route's next read.
double largestInputPathFrames(const MixThreadState& mix, uint32_t output) noexcept;
// True when any route to the output is live.
bool outputHasLiveRoute(const MixThreadState& mix, uint32_t output) noexcept;
