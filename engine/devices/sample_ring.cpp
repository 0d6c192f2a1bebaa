/*
 * Passes samples from one writer to one reader through indices that only grow between resets and
 * are masked on access. The writer publishes by storing writeIndex after its copy; the reader
 * frees room by storing readIndex after its own. In overwrite mode a full ring gives up its oldest
 * samples: write raises writerBusy before checking readerActive, and read does the reverse, so
 * when the two overlap at least one sees the other.
 */
#include "engine/devices/sample_ring.h"

#include <algorithm>

// Rounds the size up to a power of two, which the mask needs: 3000 samples give 4096. The storage
// and mask are plain members, so neither side may be using the ring meanwhile.
void SampleRing::reset(size_t capacitySamples, bool overwriteMode, uint64_t burstSamples) {
    size_t size = 1;
    while (size < capacitySamples) size <<= 1;
    data.assign(capacitySamples == 0 ? 0 : size, 0.0f);
    mask = data.empty() ? 0 : data.size() - 1;
    overwrite = overwriteMode;
    burst = burstSamples;
    writeIndex.store(0);
    readIndex.store(0);
    discardMark.store(0);
    readerActive.store(0);
    writerBusy.store(0);
    overwritten.store(0);
    collisions.store(0);
    readerSkipped.store(0);
}

uint64_t SampleRing::oldestValid() const {
    const uint64_t r = readIndex.load(std::memory_order_acquire);
    if (!overwrite) return r;
    // The writer discards by raising discardMark and leaves readIndex to the reader, so the
    // further of the two is the oldest sample left.
    return std::max(r, discardMark.load(std::memory_order_acquire));
}

uint64_t SampleRing::available() const {
    return writeIndex.load(std::memory_order_acquire) - oldestValid();
}

RingWriteResult SampleRing::write(const float* samples, uint64_t count, uint32_t channels) {
    RingWriteResult result;
    const uint64_t packetFrames = channels ? count / channels : count;
    const uint64_t cap = data.size();
    // A packet is stored whole or not at all, so one larger than the ring is refused even in
    // overwrite mode.
    if (cap == 0 || count > cap) {
        result.droppedFrames = packetFrames;
        return result;
    }
    const uint64_t w = writeIndex.load(std::memory_order_relaxed);
    uint64_t freeSamples = cap - (w - oldestValid());
    if (count > freeSamples && !overwrite) {
        result.droppedFrames = packetFrames;
        return result;
    }
    uint64_t excess = 0;
    const bool overwriting = count > freeSamples;
    if (overwriting) {
        writerBusy.exchange(1);
        // A reader already at work wins: the packet is dropped rather than written over samples
        // being copied out.
        if (readerActive.load() != 0) {
            writerBusy.store(0);
            collisions.fetch_add(1, std::memory_order_relaxed);
            result.droppedFrames = packetFrames;
            return result;
        }
        // The reader may have made room since the first look.
        const uint64_t r = oldestValid();
        freeSamples = cap - (w - r);
        excess = count > freeSamples ? count - freeSamples : 0;
        // With capacity 4096 and 4000 samples unread from index 1000, a packet of 480 finds 96
        // free, so the mark moves 384 on to 1384.
        if (excess > 0) discardMark.store(r + excess, std::memory_order_release);
    }
    for (uint64_t i = 0; i < count; ++i) data[(w + i) & mask] = samples[i];
    writeIndex.store(w + count, std::memory_order_release);
    if (overwriting) writerBusy.store(0);
    if (excess > 0) {
        overwritten.fetch_add(excess, std::memory_order_relaxed);
        result.droppedFrames = channels ? excess / channels : excess;
    }
    result.stored = true;
    return result;
}

uint64_t SampleRing::read(float* out, uint64_t maxSamples) {
    bool writerWasBusy = false;
    if (overwrite) {
        readerActive.exchange(1);
        writerWasBusy = writerBusy.load() != 0;
    }
    uint64_t r = oldestValid();
    const uint64_t w = writeIndex.load(std::memory_order_acquire);
    if (writerWasBusy) {
        // The busy writer may not have raised the mark yet when oldestValid ran, so the reader
        // steps a further burst ahead, at most to the write index.
        const uint64_t skip = std::min(burst, w - r);
        r += skip;
        readerSkipped.fetch_add(skip, std::memory_order_relaxed);
    }
    const uint64_t k = std::min(maxSamples, w - r);
    for (uint64_t i = 0; i < k; ++i) out[i] = data[(r + i) & mask];
    readIndex.store(r + k, std::memory_order_release);
    if (overwrite) readerActive.store(0);
    return k;
}

uint64_t SampleRing::trimToFill(uint64_t keepSamples, uint64_t windowSamples, float threshold, bool* audible,
                                bool* complete) {
    if (audible) *audible = false;
    if (complete) *complete = false;
    if (overwrite) readerActive.exchange(1);
    const uint64_t r = oldestValid();
    const uint64_t w = writeIndex.load(std::memory_order_acquire);
    uint64_t dropped = 0;
    if (w - r > keepSamples) {
        const uint64_t newRead = w - keepSamples;
        dropped = newRead - r;
        const uint64_t from = newRead - std::min(windowSamples, dropped);
        bool found = false;
        for (uint64_t i = from; i < newRead && !found; ++i) found = data[i & mask] > threshold || data[i & mask] < -threshold;
        if (audible) *audible = found;
        // Silence counts as established only if a full window was dropped: with a window of 480,
        // dropping 200 quiet samples leaves complete false, dropping 2040 sets it.
        if (complete) *complete = found || dropped >= windowSamples;
        readIndex.store(newRead, std::memory_order_release);
    }
    if (overwrite) readerActive.store(0);
    return dropped;
}
