/*
 * Adds one resync to the route's own counter and to exactly one of three channel counters, tested
 * in order of precedence.
 */
#include "engine/core/routes/route_resync_count.h"

#include <algorithm>

#include "engine/core/meters/health_counters.h"

void countRouteResync(HealthCounters& health, uint32_t channel, uint32_t output, uint32_t available,
                      uint32_t frames, uint32_t block, uint32_t pending, uint32_t atPassStart) noexcept {
    health.routes.at(channel, output).add(kRouteResyncs, 1);
    ChannelHealth& counters = health.channel[channel];
    // A block of 0 counts as 1. With block 256, 300 unread and 480 pass frames, the block was
    // ready; with 256 pass frames, the appended count decides.
    const uint32_t b = std::max(block, 1u);
    const uint32_t appended = pending > atPassStart ? pending - atPassStart : 0;
    if (frames > b && available >= b)
        counters.resyncsBlockReady.add(1);
    else if (appended > 0)
        counters.resyncsSourceDelivering.add(1);
    else
        counters.resyncsSourceSilent.add(1);
}
