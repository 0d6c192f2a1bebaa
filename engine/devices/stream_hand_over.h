#pragma once
// What the device thread and the mix thread pass each other about streams:
// newly opened streams waiting to be adopted, streams the mix thread has let
// go of (retired) waiting to be destroyed, and the request masks by which one
// thread asks the other to act at its next pass. Everything here is atomic.
#include <array>
#include <atomic>
#include <cstdint>

#include "engine/base/engine_shape.h"
#include "engine/devices/bus_source_lane.h"
#include "engine/devices/released_input_counters.h"

struct StreamState;
struct RenderStreamState;

// A channel's or output's bit in the hand-over's masks.
constexpr uint32_t slotBit(uint32_t index) noexcept { return 1u << index; }

template <typename Stream>
struct StreamHandOverSlot {
    std::atomic<Stream*> offered{nullptr};  // opened, not adopted yet
    std::atomic<uint32_t> offeredPullCapacity{0};  // most frames one pass of it may append
    std::atomic<Stream*> retired{nullptr};  // detached by the mix thread, not destroyed yet
    std::atomic<uint64_t> retiredPass{0};   // the mix pass that detached it
    std::atomic<bool> releaseInUse{false};  // the device thread is destroying the retired stream
    std::atomic<uint32_t> resetGeneration{0};
    std::atomic<bool> active{false};        // the mix thread uses a stream of this slot
};

struct StreamHandOver {
    static constexpr uint32_t kChannels = kEngineChannels;
    static constexpr uint32_t kOutputs = kEngineOutputs;

    std::array<StreamHandOverSlot<StreamState>, kChannels> inputs;
    std::array<StreamHandOverSlot<RenderStreamState>, kOutputs> outputs;

    // Device thread -> mix thread (OR by the device thread, AND by the mix thread).
    std::atomic<uint32_t> newInputs{0};
    std::atomic<uint32_t> newOutputs{0};
    std::atomic<uint32_t> inputResets{0};
    std::atomic<uint32_t> outputResets{0};
    std::atomic<uint32_t> inputReleases{0};
    std::atomic<uint32_t> outputReleases{0};

    // Ownership of a shared endpoint passing from handoverFrom's channel to its
    // borrower handoverTo (device thread asks, mix thread swaps the streams
    // between passes and answers in handoverDone, then bumps the generation).
    // The input side each channel plays (0 both, 1 left, 2 right): a new side
    // reaches an open stream without a reopen (device thread writes, mix thread reads).
    std::array<std::atomic<uint8_t>, kChannels> channelSide{};
    std::atomic<uint32_t> sideChanges{0};  // channels whose side moved on an open stream

    std::atomic<int32_t> handoverFrom{-1};
    std::atomic<int32_t> handoverTo{-1};
    std::atomic<bool> handoverDone{false};
    std::atomic<uint32_t> handoverGeneration{0};

    // A released capture stream's counts (device thread), folded into the
    // channel's totals (mix thread) when the release is acknowledged.
    std::array<ReleasedInputCounters, kChannels> releasedInputCounters{};
    std::array<CaptureCounterTotals, kChannels> inputTotals{};

    // Published by the mix thread for reports and tests.
    std::array<std::atomic<uint8_t>, kChannels> inputKind{};
    std::array<std::atomic<uint64_t>, kChannels> inputGeneration{};  // streams adopted, per channel
    std::array<std::atomic<uint32_t>, kChannels> inputPeriodFrames{};  // the adopted stream's device period
    std::array<std::atomic<uint8_t>, kChannels> inputChannels{};       // ... and its channels (1 or 2)
    std::array<std::atomic<uint64_t>, kChannels> replacedInputs{};     // streams adopted over one still bound
    std::atomic<uint32_t> lostInputs{0};
    std::atomic<uint32_t> lostOutputs{0};
    std::atomic<uint64_t> inputSwaps{0};
    std::atomic<uint64_t> backlogDroppedFrames{0};
    std::array<std::atomic<uint64_t>, kChannels> pendingOverflowFrames{};
    std::array<std::atomic<float>, kChannels> driftPpm{};
    std::array<std::atomic<float>, kChannels> driftTarget{};
    std::array<std::atomic<float>, kChannels> driftCushionError{};  // smoothed backlog minus target
    std::atomic<uint64_t> resyncs{0};
    // Moves on every change of a channel's pull capacity, so whatever plans
    // route pulls from it knows to plan again.
    std::atomic<uint32_t> pullPlanChanges{0};
    std::array<BusSourceCounters, kChannels> busSources{};
};
