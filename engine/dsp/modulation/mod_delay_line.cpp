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
