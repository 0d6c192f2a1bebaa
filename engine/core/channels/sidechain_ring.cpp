/*
 * Keeps a mono ring in step with the passes: writes add their frames to a credit, and settling
 * takes the pass length off it or writes zeros for the gap.
 */
#include "engine/core/channels/sidechain_ring.h"

#include <algorithm>

void writeSidechainRing(SidechainRing& ring, const float* block, uint32_t frames, uint32_t channels) noexcept {
    if (!block || frames == 0 || channels == 0) return;
    for (uint32_t i = 0; i < frames; ++i) {
        const float* f = block + size_t(i) * channels;
        ring.samples[size_t(ring.write)] = channels == 1 ? f[0] : (f[0] + f[1]) * 0.5f;
        ring.write = (ring.write + 1) % SidechainRing::kLength;
    }
    ring.credit += frames;
}

void settleSidechainRing(SidechainRing& ring, uint32_t passFrames) noexcept {
    // Surplus carries over: 480 frames against a 256-frame pass leave 224 for the next.
    if (ring.credit >= passFrames) {
        ring.credit -= passFrames;
        return;
    }
    const uint32_t shortfall = std::min<uint32_t>(passFrames - ring.credit, SidechainRing::kLength);
    for (uint32_t i = 0; i < shortfall; ++i) {
        ring.samples[size_t(ring.write)] = 0.0f;
        ring.write = (ring.write + 1) % SidechainRing::kLength;
    }
    ring.credit = 0;
}
