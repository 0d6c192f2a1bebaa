#pragma once
// Was a drop heard? From when each channel and strip last rose above -60 dB,
// the routes, the hardware outputs' stream states and the listener's bus
// recording counts, the drop watch decides whether the path a drop concerns
// carried sound anyone could hear. Level thread only.
#include <array>
#include <cstdint>

#include "engine/core/meters/drop_watch_snapshot.h"
#include "engine/diagnostics/drop_watch_state.h"

// Non-zero where channel c's route to strip s carries sound (enabled, gain above 0).
using RouteMatrix = RouteArray<uint8_t>;

// Path codes: 0 live, 2 silent (or routed to nothing heard), 3 heard only on
// stalled hardware outputs or on buses nobody records.
struct DropPathState {
    uint32_t code = 2;
    // The answer 0 rests only on hardware outputs whose stream state was not reported.
    bool unreported = false;
    // The answer 0 rests only on buses whose recording the listener has not measured.
    bool unmeasured = false;
};

// Stamps the tick's time into every slot whose level is above -60 dB.
void stampChannelActivity(DropTracker& tracker, const DropWatchSnapshot& snapshot);
// Whether hardware output o (0 to 5) is playing; `unreported` when that is assumed.
bool outputStreamLive(const DropWatchSnapshot& snapshot, uint32_t output, bool& unreported);
// Whether someone records bus b (0 to 5); `unmeasured` when that is assumed.
bool busRecorded(const DropWatchSnapshot& snapshot, uint32_t bus, bool& unmeasured);
DropPathState channelStreamState(const DropTracker& tracker, const DropWatchSnapshot& snapshot, uint32_t channel,
                                 const RouteMatrix* routes);
DropPathState dropStreamState(const DropTracker& tracker, const DropWatchSnapshot& snapshot, const DropSite& site,
                              const RouteMatrix* routes);
