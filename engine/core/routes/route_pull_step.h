#pragma once
// The pull plan applied to one live route on the mix thread: the plan for
// the pass with its wait state, counters and skip, the read advance of an
// output that takes no block this pass, and the trim of a backlog that
// stands beyond what an ASIO driver keeps in flight. Real-time: no
// allocation, no lock.
#include <cstdint>

#include "engine/core/routes/route_pull_plan.h"

struct MixRecords;
struct MixThreadState;
struct StreamState;

// The pacing a plan is made for: the pass block (the ASIO block on ASIO
// passes, 480 on timer passes) and the device block.
struct PullPacing {
    uint32_t passBlock = 480;
    uint32_t deviceBlock = 480;
};

// Whether the stream's pulls have started: its routes then keep a cushion
// behind the newest frame and re-plan when the blocks that size it change.
bool pullPlanStarted(const StreamState& stream) noexcept;

// Plans the route's pull for a pass of passFrames with `available` unread
// frames, stores the next wait state, counts corrections, resyncs and
// discarded frames, and applies the plan's skip to the read position.
PullPlan pullPlanForRoute(const MixRecords& records, uint32_t output, uint32_t channel, const StreamState& stream,
                          uint32_t available, uint32_t passFrames, const PullPacing& pacing) noexcept;

// A route that only advances its plan (its output takes no block): the
// read position moves to base + take + hold, and a take arms the switch.
void advanceRouteRead(MixThreadState& mix, uint32_t output, uint32_t channel, uint32_t base,
                      const PullPlan& plan) noexcept;

// Every live route of the output advances its plan without mixing, for an
// output whose device accepts nothing this pass.
void advanceRoutePlans(const MixRecords& records, uint32_t output, uint32_t passFrames,
                       const PullPacing& pacing) noexcept;

// For a channel fed by an ASIO input pair: a backlog beyond gateFrames (the
// frames the driver has in flight plus the pass; below 0 on passes that do
// not know it) that stood a second, or two blocks deep, is trimmed to it.
// Returns the frames trimmed.
uint32_t trimStandingBacklog(const MixRecords& records, uint32_t output, uint32_t channel, const StreamState& stream,
                             uint32_t passFrames, int32_t gateFrames, uint32_t asioBlock) noexcept;
