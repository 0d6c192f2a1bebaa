// The route counters' read side: copies of their mirrors, never the mix
// thread's own values.
#include "engine/core/audio_engine.h"

RouteArray<RouteCounterValues> AudioEngine::routeCounters() const {
    RouteArray<RouteCounterValues> out;
    for (uint32_t i = 0; i < kRouteCount; ++i) out.entries[i] = published.health.routes.entries[i].readAll();
    return out;
}
