#include "engine/dsp/spectral/shared_analysis.h"

#include <algorithm>

void SharedAnalysis::configure(int spectrumFloats, int slots) {
    floats = spectrumFloats;
    keys.assign(size_t(std::max(slots, 1)), Key{});
    spectra.assign(keys.size() * size_t(floats), 0.0f);
    next = 0;
}

void SharedAnalysis::clear() {
    std::fill(keys.begin(), keys.end(), Key{});
    next = 0;
}

bool SharedAnalysis::fetch(uint64_t frameEnd, int channel, float* dest) const {
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].channel != channel || keys[i].frameEnd != frameEnd) continue;
        const float* src = spectra.data() + i * size_t(floats);
        std::copy(src, src + floats, dest);
        return true;
    }
    return false;
}

void SharedAnalysis::store(uint64_t frameEnd, int channel, const float* src) {
    if (keys.empty()) return;
    keys[next] = Key{frameEnd, channel};
    std::copy(src, src + floats, spectra.data() + next * size_t(floats));
    next = (next + 1) % keys.size();
}
