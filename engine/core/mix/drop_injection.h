#pragma once
// Test hook, not a feature: drops a test asks for (zero fills on a route,
// mix stalls), counted by the mix thread at its next pass as if it had made
// them, so the drop watch can be driven end to end. Set only through
// AudioEngine::injectZeroFills and AudioEngine::injectMixStalls.
#include <atomic>
#include <cstdint>

#include "engine/core/meters/health_counters.h"
#include "engine/core/routes/route_index.h"

struct DropInjection {
    RouteArray<std::atomic<uint32_t>> zeroFills{};
    std::atomic<uint32_t> mixStalls{0};
    std::atomic<bool> any{false};  // spares the mix thread the walk while nothing waits
};

// Mix thread, once a pass: counts what waits and clears it.
inline void applyDropInjection(DropInjection& injection, HealthCounters& health) noexcept {
    if (!injection.any.exchange(false, std::memory_order_acquire)) return;
    for (uint32_t c = 0; c < kEngineChannels; ++c)
        for (uint32_t o = 0; o < kEngineOutputs; ++o)
            if (const uint32_t n = injection.zeroFills.at(c, o).exchange(0, std::memory_order_relaxed))
                health.routes.at(c, o).zeroFills.add(n);
    if (const uint32_t n = injection.mixStalls.exchange(0, std::memory_order_relaxed)) health.clock.skips.add(n);
}
