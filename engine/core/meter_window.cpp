/*
 * Folds interleaved samples into meter state that the caller carries from call to call: a peak,
 * and left and right sums of squares kept in a ring of blocks. When a block fills up, the ring
 * steps on and empties the block it enters, so the sums cover recent audio only.
 */
#include "engine/core/meter_window.h"

#include <algorithm>
#include <cmath>

namespace {

bool windowFinite(const MeterWindow& m) noexcept {
    if (!std::isfinite(m.peak)) return false;
    for (uint32_t b = 0; b < MeterWindow::kBlocks; ++b)
        if (!std::isfinite(m.sumSquaresLeft[b]) || !std::isfinite(m.sumSquaresRight[b])) return false;
    return true;
}

}  // namespace

uint32_t accumulateMeter(MeterWindow& m, const float* samples, uint32_t sampleCount, uint32_t channels,
                         float gain) noexcept {
    if (!samples || channels < 1 || sampleCount == 0) return 0;
    if (!std::isfinite(gain)) gain = 0.0f;
    const bool stereo = channels >= 2;
    const uint32_t frames = sampleCount / channels;
    uint32_t over = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        const float* frame = samples + size_t(f) * channels;
        const float l = gain * frame[0];
        const float r = stereo ? gain * frame[1] : l;
        m.peak = std::max({m.peak, std::fabs(l), std::fabs(r)});
        if (std::fabs(l) > 1.0f) ++over;
        // Mono input copies l into r, so r is counted for stereo only; otherwise each mono
        // overload would count twice.
        if (stereo && std::fabs(r) > 1.0f) ++over;
        m.sumSquaresLeft[m.block] += l * l;
        m.sumSquaresRight[m.block] += r * r;
        m.blockFrames[m.block] += 1;
        if (++m.framesInBlock >= MeterWindow::kBlockFrames) {
            m.block = (m.block + 1) % int32_t(MeterWindow::kBlocks);
            m.framesInBlock = 0;
            // The block just entered holds the oldest sums, which must go before new frames are
            // added.
            m.sumSquaresLeft[m.block] = 0.0f;
            m.sumSquaresRight[m.block] = 0.0f;
            m.blockFrames[m.block] = 0;
        }
    }
    m.framesThisPass += frames;
    // A NaN sample stays in its block's sum and an infinite one also in the peak, so the whole
    // window starts over.
    if (!windowFinite(m)) m = MeterWindow{};
    return over;
}
