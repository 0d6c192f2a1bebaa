#pragma once
// What the mix thread counts of each channel's node chain after the chain ran
// (the nodes' own counts and their plugin hosts'), declared once for the rack
// lines of the minute report and the drop watch's plugin dropouts. The first
// rows follow the HostCounters fields, so a pass's record adds row by row.
#include <array>

#include "engine/base/drop_site_kind.h"
#include "engine/base/shared_counter.h"
#include "engine/dsp/host_counters.h"

enum RackCounter : size_t {
    kRackPluginBlocks,         // blocks handed to plugin hosts or passed on without one
    kRackUnprocessed,          // of those, blocks no host processed
    kRackLate,                 // blocks answered late
    kRackParked,               // blocks handed while the plugin was parked
    kRackStaleSamples,         // samples reused from an earlier block
    kRackRefused,              // blocks a host refused
    kRackLayoutRefused,        // blocks refused for the channel layout
    kRackNotRunning,           // blocks met while no plugin process ran
    kRackRingDroppedSamples,   // samples dropped from a host's shared ring
    kRackDelayLineNodes,       // nodes with a latency delay line, summed per pass
    kRackBypassClamps,         // bypass crossfades that had to be clamped
    kRackExits,                // plugin processes that exited
    kRackShortRun,             // processed blocks of a hosted run whose frame count differed from the node's
    kRackSanitizedSamples,     // output samples the scrubs replaced
    kRackPasses,               // passes that ran the chain
    kRackBypassTransitions,    // node passes that took up a changed bypass switch
    kRackCounterCount
};
static_assert(kRackPasses == size_t(HostCounters::kFields), "the host rows come first, in field order");

inline constexpr std::array<CounterSpec, kRackCounterCount> kRackCounterSpecs = [] {
    using namespace counter_rows;
    constexpr int8_t kDropout = int8_t(kDropPluginDropout);
    return std::array<CounterSpec, kRackCounterCount>{{
        {"plugin_blocks", M, T},
        {"plugin_unprocessed_blocks", M, T, 0, true, nullptr, kDropout},
        {"plugin_late_blocks", M, T, 0, true, nullptr, kDropout},
        {"plugin_parked_blocks", M, T},
        {"plugin_stale_samples", M, T},
        {"plugin_refused_blocks", M, T},
        {"plugin_layout_refused_blocks", M, T},
        {"plugin_not_running_blocks", M, T},
        {"plugin_ring_dropped_samples", M, T, 0, true, nullptr, kDropout},
        {nullptr, M, T},
        {"bypass_clamps", M, T},
        {"plugin_exits", M, T},
        {"plugin_short_run_blocks", M, T},
        {"sanitized_samples", M, T},
        {nullptr, M, T},
        {nullptr, M, T},
    }};
}();

using RackCounterBlock = CounterBlock<kRackCounterSpecs>;
using RackCounterValues = CounterValues<kRackCounterCount>;
