/*
 * Drains one ASIO pair's two rings into the stream's pending input in chunks of at most 512
 * frames, using stack arrays alone. Each chunk is read, measured, padded to one length,
 * interleaved and appended, until the pending buffer is full or the rings give less than asked.
 * The tallies left in the read record are what noteAsioPairPull later adds to the channel's health
 * counters.
 */
#include "engine/core/channels/asio_pair_pull.h"

#include <algorithm>
#include <cmath>

#include "engine/core/channels/asio_pair_stats.h"
#include "engine/devices/asio_engine.h"
#include "engine/devices/capture_packet_sink.h"
#include "engine/devices/stream_state.h"

namespace {
constexpr int kChunkFrames = 512;

uint64_t clippedIn(const float* samples, int count) noexcept {
    uint64_t clipped = 0;
    for (int i = 0; i < count; ++i) clipped += std::fabs(samples[i]) >= kClipThreshold;
    return clipped;
}

float peakOf(const float* samples, int count, float peak) noexcept {
    for (int i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}
}  // namespace

uint32_t pullAsioPair(AsioEngine* host, bool hostReadable, StreamState& stream, AsioPairRead& read) noexcept {
    read = AsioPairRead{};
    if (!host || !hostReadable) return 0;
    PendingBuffer& pending = stream.mix.pending;
    const int left = 2 * stream.mix.pacing.asioPair;
    // With 5 input channels, pair 2 has left 4 and right -1.
    const int right = left + 1 < host->inputChannels ? left + 1 : -1;
    const uint32_t channels = pending.channels();
    float l[kChunkFrames], r[kChunkFrames], frames[2 * kChunkFrames];
    uint32_t appended = 0;
    for (;;) {
        const uint32_t room = pending.capacity() - pending.frames();
        const int n = int(std::min<uint32_t>(room, kChunkFrames));
        if (n == 0) break;
        int readLeft = 0, readRight = 0;
        host->readInputPair(left, right, l, r, n, readLeft, readRight);
        // A mono endpoint plays the left ring alone; its right ring is not heard.
        if (channels == 1) readRight = 0;
        // The longer side sets the length: 480 left and 300 right give 480 frames, the last 180
        // silent on the right.
        const int count = std::max(readLeft, readRight);
        if (count == 0) break;
        read.framesLeft += uint64_t(readLeft);
        read.framesRight += uint64_t(readRight);
        read.samples += uint64_t(readLeft) + uint64_t(readRight);
        read.clipped += clippedIn(l, readLeft) + clippedIn(r, readRight);
        read.rightPeak = peakOf(r, readRight, read.rightPeak);
        // The side that delivered less is padded with silence.
        std::fill(l + readLeft, l + count, 0.0f);
        if (right >= 0) std::fill(r + readRight, r + count, 0.0f);
        // A stereo endpoint without a right channel gets the left samples on both sides.
        const float* rightSide = right >= 0 ? r : l;
        for (int i = 0; i < count; ++i) {
            if (channels == 1) {
                frames[i] = l[i];
            } else {
                frames[2 * i] = l[i];
                frames[2 * i + 1] = rightSide[i];
            }
        }
        appended += pending.append(frames, uint32_t(count));
        // Even the longer side came up short, so both rings have run dry.
        if (count < n) break;
    }
    return appended;
}
