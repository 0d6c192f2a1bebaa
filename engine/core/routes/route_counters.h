#pragma once
// What the mix thread counts for each route while it reads the route's
// channel for its strip: the one declaration the route's report line, the
// levels totals, the discontinuity line and the drop watch are read from.
#include <array>

#include "engine/base/shared_counter.h"
#include "engine/base/drop_site_kind.h"
#include "engine/core/routes/route_index.h"

enum RouteCounter : size_t {
    kRouteSnaps,                   // lag checks that moved the read point up to the newest data
    kRouteDiscardedFrames,         // frames those moves, and the pull plan's skips, passed over
    kRouteWithheldTicks,           // passes whose audio the route held back from its strip
    kRouteZeroFills,               // reads that left part of a sounding pass silent
    kRouteGapMin,                  // frames held beyond the read cushion at a lag check
    kRouteGapMax,
    kRouteClockJoins,              // reads of a joining clock that skipped or padded
    kRouteClockJoinSilenceFrames,  // frames of silence those reads put in
    kRouteAlignUnservableFrames,   // frames of the alignment offset the backlog did not hold
    kRouteLagChecks,
    kRouteReads,
    kRouteAlignReads,
    kRouteResyncs,           // passes the pull plan spent waiting for a short source
    kRouteReprimes,          // catch-ups after a skip too long to bridge
    kRouteGapFrames,         // the latest lag check's gap
    kRouteCounterCount
};

// Why a pass withheld a channel's audio from a strip, in the withheld-ticks
// line's order: a fill passing frames over to catch its target, a source with
// nothing unread, a source short of the pass.
enum WithheldReason : uint32_t { kWithheldCatchUp, kWithheldEmpty, kWithheldShort, kWithheldReasonCount };

// Which activity makes a route key a measurement rather than "-".
enum RouteMeasure : uint8_t { kRouteLagMeasure, kRouteReadMeasure, kRouteAlignMeasure };

inline constexpr std::array<CounterSpec, kRouteCounterCount> kRouteCounterSpecs = [] {
    using namespace counter_rows;
    return std::array<CounterSpec, kRouteCounterCount>{{
        {"snaps", M, CounterKind::total32, kRouteLagMeasure, true, "safety_snaps", kDropSafetySnap},
        {"discarded_frames", M, T, kRouteLagMeasure, false},
        {"withheld_ticks", M, T, kRouteReadMeasure, true, nullptr, kDropWithheldTick},
        {"zero_fills", M, T, kRouteReadMeasure, true, "input_zero_fills", kDropZeroFill},
        {"gap_min", M, CounterKind::windowMin, kRouteLagMeasure},
        {"gap_max", M, CounterKind::windowMax, kRouteLagMeasure},
        {"clock_joins", M, T, kRouteReadMeasure},
        {"clock_join_silence_frames", M, T, kRouteReadMeasure},
        {"align_unservable_frames", M, T, kRouteAlignMeasure},
        {nullptr, M, T, kRouteLagMeasure},
        {nullptr, M, T, kRouteReadMeasure},
        {nullptr, M, T, kRouteAlignMeasure},
        {nullptr, M, T, kRouteReadMeasure},
        {nullptr, M, T, kRouteReadMeasure, false},
        {nullptr, M, CounterKind::latest, kRouteLagMeasure},
    }};
}();

using RouteCounterBlock = CounterBlock<kRouteCounterSpecs>;
using RouteCounterValues = CounterValues<kRouteCounterCount>;

// The sum of one counter over every route: what a levels member shows.
inline uint64_t routeCounterTotal(const RouteArray<RouteCounterValues>& routes, RouteCounter counter) noexcept {
    uint64_t sum = 0;
    for (const RouteCounterValues& route : routes) sum += route[counter];
    return sum;
}

// The sum of one counter over a channel's routes (0 for a channel above 6).
inline uint64_t channelCounterTotal(const RouteArray<RouteCounterValues>& routes, uint32_t channel,
                                    RouteCounter counter) noexcept {
    if (channel >= kEngineChannels) return 0;
    uint64_t sum = 0;
    for (uint32_t o = 0; o < kEngineOutputs; ++o) sum += routes.at(channel, o)[counter];
    return sum;
}
