#pragma once
// Routes whose target backlog moved with the mix's block or the device block
// re-plan against the new target on their next pass. Mix thread only; no
// allocation.
#include <cstdint>

struct MixThreadState;

// For every channel whose stream's pulls have started and whose cushion
// moved (or whose period is shorter than a changed pass block): every primed
// route of it to an output that plays goes into re-plan mode.
void replanRoutesOnBlockChange(MixThreadState& mix, uint32_t oldDeviceBlock, uint32_t newDeviceBlock,
                               bool blockChanged, uint32_t passBlock) noexcept;
