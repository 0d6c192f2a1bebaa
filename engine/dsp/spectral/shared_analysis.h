#pragma once
// Spectra of one input stream that several stretchers transform alike: the
// harmonizer's voices all hear the same input through the same window, so
// the first voice to reach a frame transforms it and the others copy it.
// Keys are positions in the stream, so every stretcher sharing one must be
// configured alike, reset together and fed the same samples.
// configure() sizes it; fetch, store and clear allocate nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

class SharedAnalysis {
public:
    // Holds up to `slots` spectra of `spectrumFloats` values each.
    void configure(int spectrumFloats, int slots);
    void clear();

    // Copies the spectrum of `channel` whose frame ends at stream position
    // `frameEnd` into dest; false when it is not held.
    bool fetch(uint64_t frameEnd, int channel, float* dest) const;
    // Keeps a copy, in place of the oldest one held.
    void store(uint64_t frameEnd, int channel, const float* src);

    int spectrumFloats() const { return floats; }

private:
    struct Key {
        uint64_t frameEnd = 0;
        int channel = -1;  // -1: the slot is empty
    };
    int floats = 0;
    std::vector<Key> keys;
    std::vector<float> spectra;
    size_t next = 0;
};
