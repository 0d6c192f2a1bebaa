#pragma once
// A channel's audio that its routes have not all read yet, oldest first. The
// device thread sizes it at open; the mix thread appends each pass's input,
// lets the routes read it and drops the front, never allocating. The unread
// frames always lie in one contiguous run from data(): the storage holds the
// ring twice over, and a frame written past the first copy's end is copied to
// its start as well, where the run finds it once the front has wrapped.
#include <cstdint>
#include <memory>
#include <utility>

// The most frames a channel keeps unread (2 s at 48 kHz): beyond it the oldest
// are dropped, since no route can be that far behind and still be useful.
constexpr uint32_t kMaxBacklogFrames = 96000;

// The trim runs after a pass's input is appended, so a backlog peaks at the
// cap plus the largest pull of one pass.
constexpr uint32_t pendingCapacityFor(uint32_t largestPullFrames) noexcept {
    return kMaxBacklogFrames + largestPullFrames;
}

class PendingBuffer {
public:
    // Allocates room for capacityFrames interleaved frames and empties the
    // ring. Not on the mix thread.
    void open(uint32_t channels, uint32_t capacityFrames);

    uint32_t channels() const noexcept { return channelCount; }
    uint32_t capacity() const noexcept { return capacityFrames; }
    uint32_t frames() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }

    // The oldest unread frame; frames() frames follow it contiguously.
    const float* data() const noexcept { return slot(head); }
    float* data() noexcept { return slot(head); }

    // Appends as many frames as there is room for and returns that many;
    // samples null appends silence.
    uint32_t append(const float* samples, uint32_t frames) noexcept;
    // Replaces frames [first, first + frames) of the unread run.
    void overwrite(uint32_t first, const float* samples, uint32_t frames) noexcept;
    // Frames [first, first + frames) were changed in place through data():
    // brings the copies the run will read after a wrap up to date.
    void rewrote(uint32_t first, uint32_t frames) noexcept;
    // Drops up to `frames` frames from the front.
    void consume(uint32_t frames) noexcept;
    // Keeps only the oldest `frames` frames.
    void truncate(uint32_t frames) noexcept;
    void clear() noexcept { head = count = 0; }
    // Exchanges contents and storage with another buffer without copying.
    void swap(PendingBuffer& other) noexcept {
        storage.swap(other.storage);
        std::swap(channelCount, other.channelCount);
        std::swap(capacityFrames, other.capacityFrames);
        std::swap(head, other.head);
        std::swap(count, other.count);
    }

private:
    float* slot(uint32_t index) const noexcept { return storage.get() + size_t(index) * channelCount; }
    // Writes unread frames [first, first + frames) (silence when samples is null).
    void store(uint32_t first, const float* samples, uint32_t frames) noexcept;
    // Slots [begin, end) were written: the part past the first copy goes to its start too.
    void copyPastEndToStart(uint32_t begin, uint32_t end) noexcept;

    std::unique_ptr<float[]> storage;  // 2 x capacity frames
    uint32_t channelCount = 0;
    uint32_t capacityFrames = 0;
    uint32_t head = 0;  // slot of the oldest unread frame, below the capacity
    uint32_t count = 0;
};
