#pragma once
// The two banks of short voiced grains the grain speak node plays in place of
// the voice. They are synthesised once, on first use (the node's constructor,
// never the mix thread), and read in place after that by every node.
#include <cstdint>
#include <vector>

struct GrainBank {
    static constexpr int kGrains = 20;
    static constexpr int kWords = 22;
    static constexpr int kSampleRate = 48000;
    static constexpr int16_t kPeak = 22936;  // about -3.1 dBFS of 32768

    // Word g is the first sample of grain g, word 20 the end of the last grain,
    // word 21 is 0; the samples follow as signed 16-bit mono.
    uint64_t words[kWords] = {};
    std::vector<int16_t> samples;

    const int16_t* grain(int g) const { return samples.data() + words[g]; }
    int32_t length(int g) const { return int32_t(words[g + 1] - words[g]); }
};

// Bank 0 (a low, rounded voice) or 1 (a higher, brighter one); any other
// index gives bank 0.
const GrainBank& grainBank(int bank);
