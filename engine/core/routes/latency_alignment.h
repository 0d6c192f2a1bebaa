#pragma once
// Lines up the channels on each bus: a channel whose chain is faster than the
// slowest one on the bus is delayed by the difference, plus its own offset,
// by reading its backlog further back. Latencies and offsets must hold still
// for a quarter second before they move a delay, and a route changes its
// delay only while faded out. Hardware outputs are never delayed.
#include <cstdint>

#include "engine/core/channels/latency_debouncer.h"
#include "engine/core/routes/route_index.h"

struct MixThreadState;
struct MixSettings;

struct AlignSettle {
    uint32_t passes = 0;
    bool done = false;
};

struct RouteDelayStep {
    float dipStart = 0.0f;
    float dipEnd = 0.0f;
    int32_t delay = 0;
};

// Passes in 250 ms: the stability a latency or offset needs.
uint32_t alignmentPasses(uint32_t passFrames) noexcept;
// The value once it has been seen for `passes` passes in a row, else the last stable one.
int32_t debounceValue(int32_t value, LatencyDebouncer& debouncer, uint32_t passes) noexcept;
// Debounces every channel's latency into stable[] and advances the settle
// that follows switching alignment on; returns the new settle.
AlignSettle settleChainLatencies(const int32_t* latencies, bool alignOn, uint32_t passes,
                                 LatencyDebouncer* debouncers, int32_t* stable, AlignSettle settle) noexcept;
// aligned[o]: output o is a bus whose alignment runs. Every live route to an
// aligned output waits for the slowest live channel on it; others get 0.
void computeBusAlignment(const bool* aligned, uint32_t firstOutput, const int32_t* stable,
                         const RouteArray<uint8_t>& live, RouteArray<int32_t>& delays) noexcept;
// Adds each channel's offset to its live routes to the buses.
void addChannelOffsets(uint32_t firstOutput, const int32_t* offsets, const RouteArray<uint8_t>& live,
                       RouteArray<int32_t>& delays) noexcept;
// One pass of a route's delay change: fade out, jump while silent, fade in
// once the delayed history is there.
RouteDelayStep stepRouteDelay(int32_t desired, int32_t current, uint32_t readPosition, float& dip, float maxStep,
                              uint32_t historyHold) noexcept;

// The channel's chain latency as alignment counts it: a node asked to lock counts 0.
int32_t chainReportedLatency(const MixThreadState& mix, uint32_t channel) noexcept;
// The alignment step of a pass, after the channels ran and before the sends.
// Mix thread only; no allocation.
void alignRoutes(MixThreadState& mix, const MixSettings& settings, uint32_t passFrames) noexcept;
