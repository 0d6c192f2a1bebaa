#pragma once
// How many frames a route takes from its channel's backlog in a pass: the
// pass length once it runs, but a new route waits for its first fill, a
// starved one waits up to 80 ms before it drains what there is, and a route
// with a target backlog pads with silence or skips ahead to reach it. Also
// the trim of a backlog that stands beyond what an ASIO driver keeps in flight.
#include <cstdint>

struct RoutePullState {
    uint32_t waitFrames = 0;  // pass frames waited so far in the current wait
    uint32_t seenAvail = 0;   // frames available when the current wait began
    bool primed = false;      // the route has started pulling
    uint8_t mode = 0;         // 0 normal, 1 re-plan against the target, 2 filling up to it
};

struct PullPlan {
    uint32_t take = 0;  // frames taken this pass
    uint32_t hold = 0;  // frames left in place while the route gives up its wait
    bool starvedWait = false;
    bool primeWait = false;
    uint32_t nextWaitFrames = 0;
    uint32_t nextSeenAvail = 0;
    bool nextPrimed = false;
    uint8_t nextMode = 0;
    uint32_t skip = 0;  // frames skipped ahead before taking
    bool padded = false;
    uint32_t padFrames = 0;  // silence before the taken frames
};

// The longest a primed route waits for a short source: 80 ms.
constexpr uint32_t kStarvedWaitLimitFrames = 3840;

// The cushion a route holds behind the newest frame: two setpoint periods or
// one and a half device blocks for a stream whose pulls have started, else
// one pass block.
uint32_t pullCushionFrames(uint32_t passBlock, uint32_t setpoint, bool started, uint32_t deviceBlock) noexcept;
// Backlog a new route needs before it starts (1200 with the defaults).
uint32_t pullKeepFrames(uint32_t passFrames, uint32_t passBlock, uint32_t setpoint, bool started,
                        uint32_t deviceBlock) noexcept;
// The backlog a route aims for: base plus the cushion.
uint32_t pullTargetFrames(uint32_t passBlock, uint32_t setpoint, bool started, int64_t base,
                          uint32_t deviceBlock) noexcept;
PullPlan planRoutePull(const RoutePullState& state, uint32_t available, uint32_t passFrames, bool started,
                       uint32_t keep, uint32_t target, uint32_t tolerance, uint32_t limit) noexcept;

enum StandTrimReason : uint8_t { kNoTrim = 0, kTrimDwell = 1, kTrimCap = 2 };
struct StandTrim {
    uint32_t frames = 0;
    StandTrimReason reason = kNoTrim;
};
// dwell: the route's frames of standing backlog so far (updated). A backlog
// beyond threshold that stood a second, or that is two blocks deep, is trimmed.
StandTrim standTrimDecision(uint32_t& dwell, uint32_t threshold, bool eligible, uint32_t fill, uint32_t older,
                            uint32_t frames, uint32_t block) noexcept;
