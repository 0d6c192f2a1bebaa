/*
 * Keeps a wrapping queue readable as one flat run: the paths that write or change frames finish
 * through copyPastEndToStart, and consume relies on those copies when it moves head back by one
 * capacity. Positions passed in count from the oldest unread frame.
 */
#include "engine/devices/pending_buffer.h"

#include <algorithm>
#include <cstring>

void PendingBuffer::open(uint32_t channels, uint32_t capacity) {
    channelCount = channels;
    capacityFrames = capacity;
    storage = std::make_unique_for_overwrite<float[]>(2 * size_t(capacity) * channels);
    clear();
}

void PendingBuffer::copyPastEndToStart(uint32_t begin, uint32_t end) noexcept {
    if (end <= capacityFrames) return;
    const uint32_t from = std::max(begin, capacityFrames);
    // With capacity 100, head 90 and 5 frames unread, appending 20 writes slots 95 to 114, and
    // slots 100 to 114 are copied to 0 to 14.
    std::memcpy(slot(from - capacityFrames), slot(from), sizeof(float) * size_t(end - from) * channelCount);
}

void PendingBuffer::store(uint32_t first, const float* samples, uint32_t frames) noexcept {
    const uint32_t begin = head + first;
    const size_t count = size_t(frames) * channelCount;
    if (samples)
        std::memcpy(slot(begin), samples, sizeof(float) * count);
    else
        std::fill_n(slot(begin), count, 0.0f);
    copyPastEndToStart(begin, begin + frames);
}

uint32_t PendingBuffer::append(const float* samples, uint32_t frames) noexcept {
    const uint32_t taken = std::min(frames, capacityFrames - count);
    if (taken == 0) return 0;
    store(count, samples, taken);
    count += taken;
    return taken;
}

void PendingBuffer::overwrite(uint32_t first, const float* samples, uint32_t frames) noexcept {
    if (first >= count) return;
    store(first, samples, std::min(frames, count - first));
}

void PendingBuffer::rewrote(uint32_t first, uint32_t frames) noexcept {
    // Also keeps the unsigned count - first below from wrapping.
    if (first >= count) return;
    copyPastEndToStart(head + first, head + first + std::min(frames, count - first));
}

void PendingBuffer::consume(uint32_t frames) noexcept {
    const uint32_t dropped = std::min(frames, count);
    if (dropped == 0) return;
    head += dropped;
    // One subtraction is enough, since head was below the capacity and at most one capacity is
    // dropped.
    if (head >= capacityFrames) head -= capacityFrames;
    count -= dropped;
}

void PendingBuffer::truncate(uint32_t frames) noexcept { count = std::min(count, frames); }
