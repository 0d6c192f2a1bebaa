#pragma once
// Settings control threads store without a lock and the mix thread reads at
// its next pass: each is one relaxed word, so no pass ever waits for them.
#include <array>
#include <atomic>
#include <cstdint>

#include "engine/base/engine_shape.h"

struct MixSettings {
    static constexpr uint32_t kChannels = kEngineChannels;
    static constexpr uint32_t kOutputs = kEngineOutputs;
    static constexpr uint32_t kBuses = kEngineBuses;

    MixSettings() {
        for (auto& flag : busAlignFlags) flag.store(1, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> voiceChannelMask{0};                // bit per channel
    std::atomic<uint8_t> channelAlign{0};
    std::array<std::atomic<uint8_t>, kBuses> busAlignFlags;   // default on
    std::array<std::atomic<uint8_t>, kChannels> inputMono{};
    // Requests to restart an output's loudness: a count per output; the mix
    // thread applies each new count once (EngineMeters::resetApplied).
    std::array<std::atomic<uint32_t>, kOutputs> loudnessResets{};
};
