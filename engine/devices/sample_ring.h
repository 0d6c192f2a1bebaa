#pragma once
// Single-writer, single-reader float ring that carries captured audio from a
// drain thread to the mix thread. In overwrite mode a writer short of room
// throws away the oldest samples so the reader always gets the newest audio.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct RingWriteResult {
    bool stored = false;         // the samples went in (wholly, or by overwriting)
    uint64_t droppedFrames = 0;  // frames lost to this write: the packet's, or the overwritten ones
};

class SampleRing {
public:
    // Sizes the storage (rounded up to a power of two) and empties the ring;
    // only before a writer or reader runs. burst: what a reader skips when it
    // meets an overwrite in progress.
    void reset(size_t capacitySamples, bool overwriteMode, uint64_t burstSamples);

    RingWriteResult write(const float* samples, uint64_t count, uint32_t channels);
    uint64_t read(float* out, uint64_t maxSamples);
    // Reader side: when more than keepSamples are waiting, skips the oldest so
    // that keepSamples remain; reports whether any of the last windowSamples
    // skipped exceeded threshold in magnitude. Returns the samples skipped.
    // complete: the whole window was looked at, or an audible sample ended the look.
    uint64_t trimToFill(uint64_t keepSamples, uint64_t windowSamples, float threshold, bool* audible,
                        bool* complete = nullptr);

    uint64_t capacity() const { return data.size(); }
    uint64_t available() const;  // what a reader would get now (ignoring a running overwrite)
    // Samples ever written, and the reader's position in that count.
    uint64_t writtenSamples() const { return writeIndex.load(std::memory_order_acquire); }
    uint64_t readSamples() const { return readIndex.load(std::memory_order_acquire); }

    uint64_t overwrittenSamples() const { return overwritten.load(std::memory_order_relaxed); }
    uint64_t collisionCount() const { return collisions.load(std::memory_order_relaxed); }
    uint64_t readerSkippedSamples() const { return readerSkipped.load(std::memory_order_relaxed); }

private:
    uint64_t oldestValid() const;

    std::vector<float> data;
    uint64_t mask = 0;
    bool overwrite = false;
    uint64_t burst = 0;
    alignas(64) std::atomic<uint64_t> writeIndex{0};
    alignas(64) std::atomic<uint64_t> readIndex{0};
    alignas(64) std::atomic<uint64_t> discardMark{0};
    alignas(64) std::atomic<uint32_t> readerActive{0};
    std::atomic<uint32_t> writerBusy{0};
    std::atomic<uint64_t> overwritten{0};
    std::atomic<uint64_t> collisions{0};
    std::atomic<uint64_t> readerSkipped{0};
};
