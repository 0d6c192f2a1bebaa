#pragma once
// The mix pass size the device thread plans streams for: the running ASIO
// master's block, else the timer's 480 frames. While a recorded master is
// restarting the size is in flux, and nothing is re-planned against it.
#include <cstdint>

struct PassSize {
    uint32_t frames = 480;
    bool settled = true;
};

// A master's block as a pass size: above 8192 frames counts as 8192, none as 480.
inline uint32_t passFramesForBlock(int64_t block) noexcept {
    if (block <= 0) return 480;
    return block > 8192 ? 8192u : uint32_t(block);
}
