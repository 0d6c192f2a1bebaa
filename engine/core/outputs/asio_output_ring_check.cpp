/*
 * Decides whether an output pair's two rings take the pass, and counts the reason when they do
 * not. New underrun frames drive a per-output state that sets how many queued frames are
 * tolerated, and that depth is weighed against the fuller ring. The state advances by the pass's
 * frames, so each pass must be checked once.
 */
#include "engine/core/outputs/asio_output_ring_check.h"

#include <algorithm>

#include "engine/devices/asio_engine.h"

namespace {

constexpr uint32_t kSecondFrames = 48000;
constexpr uint64_t kUnderrunPairFrames = 480000;  // two underruns this close make a stand
constexpr uint64_t kCalmFrames = 2880000;         // a minute without trouble ends it
constexpr uint32_t kLargestStand = 1440;

// The larger of the two channels' new underrun frames since the last check.
uint64_t underrunDelta(AsioOutputCheck& check, AsioEngine& host, int32_t pair, bool measure) noexcept {
    const bool sameGeneration = check.underrunGeneration == host.counterGeneration;
    uint64_t delta = 0;
    for (int k = 0; k < 2; ++k) {
        const uint64_t now = host.outputUnderrunFramesOf(2 * pair + k);
        const uint64_t last = check.lastUnderrun[k];
        // A new generation or a count that went back means the counter restarted, so its whole
        // value is new: last 900, now 200 gives 200, not a wrapped difference.
        const uint64_t d = (!sameGeneration || now < last) ? now : now - last;
        delta = std::max(delta, d);
        check.lastUnderrun[k] = now;
    }
    check.underrunGeneration = host.counterGeneration;
    // The baselines above move even when not measuring, so underruns from before both rings were
    // rearmed are not charged to a later check.
    return measure ? delta : 0;
}

}  // namespace

uint32_t asioOutputStandDepth(AsioOutputStand& stand, bool underrun, uint32_t frames, uint32_t block,
                              uint32_t foldFrames) noexcept {
    stand.totalFrames += frames;
    uint32_t w = std::max(foldFrames, frames);
    stand.windowMax = std::max(stand.windowMax, w);
    w = stand.windowMax;
    stand.windowFrames += frames;
    if (stand.windowFrames >= kSecondFrames) {
        stand.lastSecondMax = w;
        w = 0;
        stand.windowMax = 0;
        stand.windowFrames = 0;
    }
    if (underrun) {
        if (stand.seenUnderrun && stand.totalFrames - stand.lastUnderrunAt <= kUnderrunPairFrames)
            stand.active = true;
        stand.seenUnderrun = true;
        stand.lastUnderrunAt = stand.totalFrames;
        stand.calmFrames = 0;
    } else {
        if (!stand.active) return 0;
        // A pass longer than the block pauses the calm count without clearing it; an underrun
        // clears it.
        if (w <= block && stand.lastSecondMax <= block) {
            stand.calmFrames += frames;
            if (stand.calmFrames >= kCalmFrames) {
                stand.active = false;
                stand.calmFrames = 0;
                return 0;
            }
        }
    }
    if (!stand.active) return 0;
    const uint32_t v = std::max(stand.lastSecondMax, w);
    const uint32_t largest = std::max(block, kLargestStand);
    // The recent peak is held between one block and the largest stand: with block 480, a peak of
    // 960 gives 960 and 3000 gives 1440, while block 2048 gives 2048 for any peak.
    return v >= largest ? largest : std::max(v, block);
}

int asioOutputVerdict(uint64_t free0, uint64_t free1, uint64_t capacity, uint32_t frames, uint32_t depth,
                      bool rightMissing) noexcept {
    if (rightMissing || capacity < 1) return 2;
    const uint64_t m = std::min(free0, free1);
    // Tested before room, so an overfull ring yields 1 even when the frames would not fit either.
    // Capacity 4096 with 3616 and 4096 free means 480 queued: depth 0 refuses, depth 480 goes on
    // to the room test.
    if (capacity - std::min(m, capacity) > depth) return 1;
    if (m < frames) return 2;
    return 0;
}

bool checkAsioOutputRing(AsioOutputCheck& check, OutputCounterBlock& counters, AsioEngine& host, int32_t pair,
                         uint32_t frames, uint32_t block, uint32_t foldFrames) noexcept {
    const int left = 2 * pair, right = 2 * pair + 1;
    const bool rearmed = host.isOutputRearmed(left) && host.isOutputRearmed(right);
    const uint64_t delta = underrunDelta(check, host, pair, rearmed);
    ++check.checks;
    if (rearmed) ++check.rearmedChecks;
    if (delta > 0) {
        counters.add(kOutAsioUnderrunFrames, delta);
        counters.add(kOutAsioZeroFills, 1);
    }

    const bool rightMissing = right >= host.outputChannels;
    const uint64_t capacity = host.outputRingCapacity(left);
    const uint64_t free0 = host.outputRingSpace(left);
    // With no right channel the left ring's space serves for both, so the published fill is the
    // left ring's; the verdict is 2 regardless.
    const uint64_t free1 = rightMissing ? free0 : host.outputRingSpace(right);
    const uint32_t depth = asioOutputStandDepth(check.stand, delta > 0, frames, block, foldFrames);
    const int verdict = asioOutputVerdict(free0, free1, capacity, frames, depth, rightMissing);

    const uint64_t fill = capacity - std::min(std::min(free0, free1), capacity);
    check.publishedFill.store(uint32_t(std::min<uint64_t>(fill, UINT32_MAX)), std::memory_order_relaxed);
    check.publishedDepth.store(depth, std::memory_order_relaxed);
    counters.sample(kOutAsioDepthMax, depth);
    if (verdict == 1) {
        counters.add(kOutAsioDiscards, 1);
        counters.add(kOutAsioDiscardFrames, frames);
    } else if (verdict == 2) {
        counters.add(kOutAsioNoRoom, 1);
    }
    if (verdict != 0) ++check.refusedPasses;
    return verdict != 0;
}
