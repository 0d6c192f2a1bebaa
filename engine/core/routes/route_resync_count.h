#pragma once
// Counts a route's pass spent waiting for a short source, and sorts it by
// what the channel's source did in that pass, so a report tells a source
// that stalls from passes that outgrew the source's block.
#include <cstdint>

struct HealthCounters;

// available: the route's unread frames; frames: the pass frames; block: the
// source's block; pending / atPassStart: the stream's frames now and when
// the pass began (no stream: pass equal values).
void countRouteResync(HealthCounters& health, uint32_t channel, uint32_t output, uint32_t available,
                      uint32_t frames, uint32_t block, uint32_t pending, uint32_t atPassStart) noexcept;
