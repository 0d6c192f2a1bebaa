#pragma once
// The mix thread's per-route state beside the route matrix: whether the route
// takes part in the mix and where it reads its channel's backlog.
#include <cstdint>

#include "engine/core/routes/route_pull_plan.h"

struct RouteState {
    uint8_t live = 0;              // mixing; stays set after a disable until faded out
    uint8_t producedThisPass = 0;
    uint8_t audibleAtEnd = 0;      // the last source sample of the previous pass was audible
    uint32_t retireTimer = 0;      // frames since the route was disabled
    uint32_t readPosition = 0;     // frames of the channel's backlog this route has taken
    // Alignment: the route reads readPosition - delay. A change of delay closes
    // the route (dip 1), jumps while it is silent and reopens once the backlog
    // holds the delayed history, which is valid from historyHold on.
    int32_t desiredDelay = 0;
    int32_t delay = 0;
    float dip = 0.0f;
    float dipStart = 0.0f;
    float dipEnd = 0.0f;
    uint32_t historyHold = 0;
    RoutePullState pull;
    uint32_t standDwell = 0;  // frames a backlog has stood beyond what the driver keeps in flight
};
