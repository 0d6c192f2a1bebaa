#pragma once
// What the control side last asked of the mixer. Setters write it under the
// engine mutex together with posting their command; snapshots read it, so
// they describe requests, which the mix thread applies at its next pass.
#include <array>
#include <cstdint>

#include "engine/core/routes/route_index.h"

struct MixerShadow {
    struct Channel {
        float volume = 1.0f;
        uint8_t muted = 0;
        uint8_t soloed = 0;
        uint32_t offsetMs = 0;
    };
    struct Output {
        float volume = 1.0f;
        uint8_t muted = 0;
    };
    struct Route {
        uint8_t enabled = 0;
        float gain = 1.0f;
    };

    std::array<Channel, 7> channels{};
    std::array<Output, 12> outputs{};
    RouteArray<Route> routes{};
};
