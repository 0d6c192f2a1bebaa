#include "engine/dsp/modulation/mod_delay_line.h"

#include <algorithm>

void ModDelayLine::resize(int length) {
    buffer.assign(size_t(std::max(length, 1)), 0.0f);
    writeIndex = 0;
}

void ModDelayLine::clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

float readDelayLine(const ModDelayLine& line, float delay) {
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
