#pragma once
// A channel's mono key for the nodes of other channels that it drives: every
// processed frame writes one sample, and every pass the ring advances by the
// pass length on average, with zeros for a channel that delivered too little.
#include <array>
#include <cstdint>

struct SidechainRing {
    static constexpr int32_t kLength = 1024;
    std::array<float, kLength> samples{};
    int32_t write = 0;    // next write index
    uint32_t credit = 0;  // frames written and not yet matched by pass frames
};

// One sample per frame: a mono block as it is, otherwise (left + right) / 2.
void writeSidechainRing(SidechainRing& ring, const float* block, uint32_t frames, uint32_t channels) noexcept;
// Matches the frames written against the pass; a shortfall becomes zeros.
void settleSidechainRing(SidechainRing& ring, uint32_t passFrames) noexcept;
