#pragma once
// The circular line behind the chorus, flanger, vibrato, delay and reverb:
// sized once by the owning node's prepare(), written one sample at a time and
// read back at a fractional, linearly interpolated delay. Real-time safe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ModDelayLine {
    std::vector<float> buffer;
    int32_t writeIndex = 0;

    // Allocates `length` zeroed slots; only prepare() calls it.
    void resize(int length);
    // Zeroes the slots and rewinds, without touching the allocation.
    void clear();

    void write(float x) {
        buffer[size_t(writeIndex)] = x;
        if (++writeIndex >= int32_t(buffer.size())) writeIndex = 0;
    }
};

// The sample `delay` slots behind the newest one, interpolated between its
// neighbours. The delay is held to [1, length - 2] (a NaN reads at 1), so a
// read never lands on the slot about to be overwritten. A node that writes
// first hears `delay` samples of delay; one that reads first hears delay + 1.
// Inline: every tap of every voice reads through it, once per sample.
inline float readDelayLine(const ModDelayLine& line, float delay) {
    const int32_t n = int32_t(line.buffer.size());
    if (n < 2) return n == 1 ? line.buffer[0] : 0.0f;
    // Written so that a NaN delay fails the comparison and reads at 1.
    const float d = delay >= 1.0f ? std::min(delay, float(n - 2)) : 1.0f;
    float pos = float(line.writeIndex - 1) - d;
    while (pos < 0.0f) pos += float(n);
    if (pos >= float(n)) pos -= float(n);
    int32_t i = std::max(int32_t(pos), 0);
    if (i >= n) i = n - 1;
    const float frac = std::clamp(pos - float(i), 0.0f, 1.0f);
    int32_t j = i + 1;
    if (j >= n) j = 0;
    const float a = line.buffer[size_t(i)];
    return a + (line.buffer[size_t(j)] - a) * frac;
}

// The line's state in locals for one block: a node's loop reads and writes
// through it so the compiler can keep the index and bounds in registers
// (stores into the audio buffers would otherwise force them back to memory
// every sample). Reads give what readDelayLine gives; commit() hands the
// write position back.
class DelayLineCursor {
public:
    explicit DelayLineCursor(ModDelayLine& line)
        : owner(line),
          data(line.buffer.data()),
          size(int32_t(line.buffer.size())),
          writeIndex(line.writeIndex),
          longest(float(size - 2)) {}

    void write(float x) {
        data[writeIndex] = x;
        if (++writeIndex >= size) writeIndex = 0;
    }

    // write() of each of `count` samples in turn (count <= size), copied in
    // at most two runs either side of the wrap.
    void writeRun(const float* x, int count) {
        const int first = std::min(count, size - writeIndex);
        std::copy(x, x + first, data + writeIndex);
        std::copy(x + first, x + count, data);
        writeIndex = first < count ? count - first : (writeIndex + count == size ? 0 : writeIndex + count);
    }

    // Moves on as write() would, leaving the slot alone: a probe copy walks
    // ahead this way to read a stretch of echoes before they are written over.
    void advance() {
        if (++writeIndex >= size) writeIndex = 0;
    }

    // Always inlined: a call per tap would cost more than the read.
    [[gnu::always_inline]] float read(float delay) const {
        if (size < 3) {  // too short for the one-wrap reasoning below
            owner.writeIndex = writeIndex;
            return readDelayLine(owner, delay);
        }
        const float d = delay >= 1.0f ? std::min(delay, longest) : 1.0f;
        // With d in [1, size - 2] one wrap is always enough.
        float pos = float(writeIndex - 1) - d;
        if (pos < 0.0f) pos += float(size);
        int32_t i = int32_t(pos);
        float frac = pos - float(i);
        if (i >= size) {  // pos rounded up to exactly size
            i = size - 1;
            frac = 1.0f;
        }
        const int32_t j = i + 1 == size ? 0 : i + 1;
        const float a = data[i];
        return a + (data[j] - a) * frac;
    }

    void commit() const { owner.writeIndex = writeIndex; }

private:
    ModDelayLine& owner;
    float* data;
    int32_t size;
    int32_t writeIndex;
    float longest;
};

// What two lines written in step give over a run of frames: out0[i] and
// out1[i] are the reads at delays[i] of a cursor standing at writeIndex + i
// (wrapped), value for value DelayLineCursor::read. The positions are worked
// out once for both lines, four frames at a time. Both lines hold `size`
// slots (at least 3), and count <= size.
void readLinePair(const float* line0, const float* line1, int32_t size, int32_t writeIndex, const float* delays,
                  float* out0, float* out1, int count);

// readLinePair at one whole delay for every frame (1 <= delay <= size - 2):
// the read positions then step one slot a frame with no fraction, so they
// are counted rather than worked out, value for value the same reads.
void readLinePairWhole(const float* line0, const float* line1, int32_t size, int32_t writeIndex, int32_t delay,
                       float* out0, float* out1, int count);

// out[i] = the read at delays[i] of a cursor standing at writeIndex + i
// (wrapped), value for value DelayLineCursor::read, for a line of `size`
// slots (at least 3) and count <= size: a stretch of one swept tap whose
// slots the stretch does not write.
void readLineRun(const float* line, int32_t size, int32_t writeIndex, const float* delays, float* out, int count);

// sums[i] += gain x the read at delays[i] of a cursor standing at
// writeIndex + i (wrapped), value for value DelayLineCursor::read, for a
// line of `size` slots (at least 3) and count <= size: one tap of a block
// whose samples are all written already.
void addLineReads(const float* line, int32_t size, int32_t writeIndex, const float* delays, float gain, float* sums,
                  int count);
