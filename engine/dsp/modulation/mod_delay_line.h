#pragma once
// The circular line behind the chorus, flanger, vibrato, delay and reverb:
// sized once by the owning node's prepare(), written one sample at a time and
// read back at a fractional, linearly interpolated delay. Real-time safe.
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
float readDelayLine(const ModDelayLine& line, float delay);
