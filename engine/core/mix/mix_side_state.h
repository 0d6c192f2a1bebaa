#pragma once
// What the mix thread keeps beside its mixer arrays to carry audio
// from the channels through the routes to the outputs: the strips' meters and
// input conditioning, the mix buffers of a pass and
// each output's render counters and latency estimates.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/base/mirrored_counter.h"
#include "engine/core/channels/channel_processing.h"
#include "engine/core/channels/input_side.h"
#include "engine/core/channels/rack_edit_fade.h"
#include "engine/core/channels/sidechain_ring.h"
#include "engine/core/outputs/asio_output_ring_check.h"
#include "engine/core/outputs/render_output.h"
#include "engine/core/routes/route_index.h"

struct OutputLatency {
    float outputPathLatencyMs = 0.0f;  // EMA: device or staging queue plus the largest route backlog
    float routeBacklogMs = 0.0f;       // EMA of the largest route backlog alone
};

struct MixSideState {
    static constexpr uint32_t kChannels = kEngineChannels;
    static constexpr uint32_t kOutputs = kEngineOutputs;
    static constexpr uint32_t kMaxPassFrames = 8192;

    MixSideState() : mix(2 * size_t(kMaxPassFrames), 0.0f), tap(2 * size_t(kMaxPassFrames), 0.0f) {
        gateStart.fill(1.0f);
    }

    std::array<float, kChannels> gateStart{};  // each channel's mute/solo gain at the pass start
    std::array<ChannelStrip, kChannels> strips{};
    std::array<InputSideState, kChannels> inputSide{};
    ChainScratch chain;
    std::array<SidechainRing, kChannels> sidechains{};
    std::array<RackEditFade, kChannels> rackFades{};


    std::vector<float> mix;  // one output's sends of a pass
    std::vector<float> tap;  // one route's share of it

    std::array<AsioOutputCheck, kEngineFirstBusOutput> asioOut{};  // hardware outputs only
    std::array<OutputLatency, kOutputs> latency{};
    std::array<uint8_t, kOutputs> rebound{};
    std::array<uint8_t, kOutputs> kind{};  // 1 WASAPI render, 2 ASIO pair
    std::array<uint64_t, kOutputs> bindCount{};
    // Mirrors of kind and bindCount for the drop watch, which reads them without a lock.
    std::array<std::atomic<uint8_t>, kOutputs> kindMirror{};
    std::array<std::atomic<uint64_t>, kOutputs> bindCountMirror{};
    std::array<uint64_t, kOutputs> replacedStreams{};
};
