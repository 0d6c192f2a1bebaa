/*
 * Turns the host's running overflow counts and the frame counts of each pull into a channel's
 * health counters. bindAsioPairStats takes the host's present counts as the baseline, and each
 * noteAsioPairPull adds what grew since and moves the baseline along. The drop counts follow the
 * host's counter generation and the left-right offset its ring generation, so each starts afresh
 * on its own. Binding has to come before the first note, or earlier drops would count as the
 * channel's.
 */
#include "engine/core/channels/asio_pair_stats.h"

#include <algorithm>

#include "engine/core/meters/health_counters.h"
#include "engine/devices/asio_engine.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint64_t kLargestOffset = 4294967294u;

uint64_t growth(uint64_t count, uint64_t last, bool sameGeneration) noexcept {
    return sameGeneration && count >= last ? count - last : count;
}

// Negating as unsigned keeps the lowest int64_t defined, where -v would overflow.
uint64_t magnitude(int64_t v) noexcept { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

}  // namespace

uint64_t asioRingDropDelta(AsioRingDropState& state, uint32_t generation, uint64_t overflowLeft,
                           uint64_t overflowRight, bool stereo) noexcept {
    const bool same = state.generation == int32_t(generation);
    const uint64_t left = growth(overflowLeft, state.lastLeft, same);
    const uint64_t right = growth(overflowRight, state.lastRight, same);
    state.lastLeft = overflowLeft;
    state.lastRight = overflowRight;
    state.generation = int32_t(generation);
    // Drops of 40 left and 60 right count as 60 frames, not 100.
    return stereo ? std::max(left, right) : left;
}

void recordAsioPairRead(CaptureHealth& health, AsioPairStats& stats, uint32_t ringGeneration, uint64_t framesLeft,
                        uint64_t framesRight) noexcept {
    health.asioPairReads.add(1);
    if (ringGeneration != stats.offsetGeneration) {
        stats.offsetGeneration = ringGeneration;
        stats.pairOffset = 0;
    }
    if (framesLeft != framesRight) {
        const int64_t skew = int64_t(framesLeft) - int64_t(framesRight);
        // Magnitudes add up here while the offset keeps its sign: skews of 20 and -20 add 40 but
        // leave the offset where it was.
        health.asioPairSkewFrames.add(magnitude(skew));
        stats.pairOffset += skew;
    }
    // Clamped before narrowing, so a huge offset cannot wrap to a small one.
    health.asioPairOffsetMax.updateMax(uint32_t(std::min(magnitude(stats.pairOffset), kLargestOffset)));
}

bool readsBothSides(const AsioEngine& host, const StreamState& stream) noexcept {
    // Pair 1 uses channels 2 and 3, so it needs at least 4 inputs.
    return stream.mix.pending.channels() == 2 && 2 * stream.mix.pacing.asioPair + 1 < host.inputChannels;
}

void bindAsioPairStats(AsioPairStats& stats, const AsioEngine& host, const StreamState& stream) noexcept {
    const int left = 2 * stream.mix.pacing.asioPair;
    stats.drops.lastLeft = host.inputOverflowFramesOf(left);
    stats.drops.lastRight = readsBothSides(host, stream) ? host.inputOverflowFramesOf(left + 1) : 0;
    stats.drops.generation = int32_t(host.counterGeneration);
    stats.pairOffset = 0;
    stats.offsetGeneration = host.ringGeneration;
}

void noteAsioPairPull(CaptureHealth& health, AsioPairStats& stats, const AsioEngine& host, const StreamState& stream,
                      const AsioPairRead& read) noexcept {
    health.appendedSamples.add(read.samples);
    health.clippedSamples.add(read.clipped);
    const int left = 2 * stream.mix.pacing.asioPair;
    const bool both = readsBothSides(host, stream);
    health.asioRingDropFrames.add(asioRingDropDelta(stats.drops, host.counterGeneration,
                                                    host.inputOverflowFramesOf(left),
                                                    both ? host.inputOverflowFramesOf(left + 1) : 0, both));
    // A mono pull reports no right frames, which would all count as skew.
    if (both) recordAsioPairRead(health, stats, host.ringGeneration, read.framesLeft, read.framesRight);
}
