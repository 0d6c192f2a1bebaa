#pragma once
// A route that starts on a channel whose other routes already play joins
// them at their read position, so every output of a channel hears it with
// the same delay and the input's drift servo, which holds the furthest
// route at its target, leaves none of them lagging behind.
#include <cstdint>

struct MixThreadState;

// Once per pass, before any output's sends: returns how many routes joined.
uint32_t joinRunningRoutes(MixThreadState& mix) noexcept;
