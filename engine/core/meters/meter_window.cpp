/*
 * Keeps sums of squares and frame counts in a ring of 30 blocks, with a running peak beside it,
 * and turns them into decibels. Audio and silence step the ring in the same way and both add to
 * framesThisPass, which settleMeterWindow balances against the length of the pass. Reading takes
 * the peak away, so a window serves one reader. Nothing here locks, so calls on the same window
 * must not overlap.
 */
#include "engine/core/meters/meter_window.h"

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
        // Mono is copied to the right so both sums agree, but an over is counted once.
        const float r = stereo ? gain * frame[1] : l;
        m.peak = std::max({m.peak, std::fabs(l), std::fabs(r)});
        if (std::fabs(l) > 1.0f) ++over;
        if (stereo && std::fabs(r) > 1.0f) ++over;
        m.sumSquaresLeft[m.block] += l * l;
        m.sumSquaresRight[m.block] += r * r;
        m.blockFrames[m.block] += 1;
        if (++m.framesInBlock >= MeterWindow::kBlockFrames) {
            m.block = (m.block + 1) % int32_t(MeterWindow::kBlocks);
            m.framesInBlock = 0;
            m.sumSquaresLeft[m.block] = 0.0f;
            m.sumSquaresRight[m.block] = 0.0f;
            m.blockFrames[m.block] = 0;
        }
    }
    m.framesThisPass += frames;
    // A NaN or infinity would stay in the sums until its block is reused, so the whole window
    // restarts, framesThisPass included.
    if (!windowFinite(m)) m = MeterWindow{};
    return over;
}

namespace {
// Zeroing the block being entered drops the oldest 480 frames from the window.
void enterNextBlock(MeterWindow& m) noexcept {
    m.block = (m.block + 1) % int32_t(MeterWindow::kBlocks);
    m.framesInBlock = 0;
    m.sumSquaresLeft[m.block] = 0.0f;
    m.sumSquaresRight[m.block] = 0.0f;
    m.blockFrames[m.block] = 0;
}

float decibels(float magnitude) noexcept { return magnitude > 1e-7f ? 20.0f * std::log10(magnitude) : -150.0f; }
}  // namespace

void advanceMeterSilence(MeterWindow& m, uint32_t frames) noexcept {
    // Fills block by block: 600 frames starting at position 400 go in as 80, 480 and 40.
    for (uint32_t left = frames; left > 0;) {
        const uint32_t room = MeterWindow::kBlockFrames - m.framesInBlock;
        const uint32_t n = std::min(left, room);
        m.blockFrames[m.block] += n;
        m.framesInBlock += n;
        left -= n;
        if (m.framesInBlock >= MeterWindow::kBlockFrames) enterNextBlock(m);
    }
    m.framesThisPass += frames;
}

// With a pass of 480, 300 fed frames gain 180 of silence and leave 0; 700 fed frames gain none and
// carry 220.
void settleMeterWindow(MeterWindow& m, uint32_t passFrames) noexcept {
    if (passFrames > m.framesThisPass) advanceMeterSilence(m, passFrames - m.framesThisPass);
    m.framesThisPass = m.framesThisPass > passFrames ? m.framesThisPass - passFrames : 0;
}

MeterReading readMeterWindow(MeterWindow& m) noexcept {
    double n = 0.0, left = 0.0, right = 0.0;
    for (uint32_t b = 0; b < MeterWindow::kBlocks; ++b) {
        n += m.blockFrames[b];
        left += m.sumSquaresLeft[b];
        right += m.sumSquaresRight[b];
    }
    // Divides by the frames actually counted, since the current block is usually part full; an
    // empty window gives zero power.
    const double p = n < 1.0 ? 0.0 : std::max(left, right) / n;
    MeterReading r;
    r.peakDb = decibels(m.peak);
    r.rmsDb = decibels(float(std::sqrt(p)));
    m.peak = 0.0f;
    return r;
}
