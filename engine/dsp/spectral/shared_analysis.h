#pragma once
// Spectra of one input stream that several stretchers transform alike, and
// the peaks and formant envelopes found in them: the harmonizer's voices all hear the same input
// through the same window, so the first voice to reach a frame transforms it
// (and finds its partials and envelope) and the others copy the result.
// Keys are positions in the stream, so every stretcher sharing one must be
// configured alike, reset together and fed the same samples.
// configure() sizes it; fetch, store and clear allocate nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

class SharedAnalysis {
public:
    // Holds up to `slots` spectra of `spectrumFloats` values each, and as
    // many peak lists of up to `maxPeaks` input positions.
    void configure(int spectrumFloats, int slots, int maxPeaks);
    void clear();

    // Copies the spectrum of `channel` whose frame ends at stream position
    // `frameEnd` into dest; false when it is not held.
    bool fetch(uint64_t frameEnd, int channel, float* dest) const;
    // Keeps a copy, in place of the oldest one held.
    void store(uint64_t frameEnd, int channel, const float* src);

    // The input positions (in bands) of the peaks found in the frame ending
    // at `frameEnd`, measured against the frame ending at `previousEnd`;
    // answers how many were copied into dest, or -1 when none are held.
    int fetchPeaks(uint64_t frameEnd, uint64_t previousEnd, float* dest) const;
    void storePeaks(uint64_t frameEnd, uint64_t previousEnd, const float* bins, int count);

    // The smoothed formant envelope (envelopeFloats values) of the frame
    // ending at `frameEnd`, smoothed about base band `baseBin`; false when it
    // is not held.
    bool fetchEnvelope(uint64_t frameEnd, float baseBin, float* dest) const;
    void storeEnvelope(uint64_t frameEnd, float baseBin, const float* envelope);

    int spectrumFloats() const { return floats; }
    // One more than half the spectrum's floats: a band's envelope and two spare.
    int envelopeFloats() const { return floats / 2 + 2; }

private:
    struct Key {
        uint64_t frameEnd = 0;
        int channel = -1;  // -1: the slot is empty
    };
    int floats = 0;
    std::vector<Key> keys;
    std::vector<float> spectra;
    size_t next = 0;

    struct PeakKey {
        uint64_t frameEnd = 0, previousEnd = 0;
        int count = -1;  // -1: the slot is empty
    };
    int peakCapacity = 0;
    std::vector<PeakKey> peakKeys;
    std::vector<float> peakBins;
    size_t nextPeaks = 0;

    struct EnvelopeKey {
        uint64_t frameEnd = 0;
        float baseBin = 0.0f;
        bool held = false;
    };
    std::vector<EnvelopeKey> envelopeKeys;
    std::vector<float> envelopes;
    size_t nextEnvelope = 0;
};
