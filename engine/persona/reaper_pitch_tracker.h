#pragma once
// The epoch tracker as a voice's pitch step uses it: 16-bit conversion, the
// tracker's fixed call sequence, then a cleaned track (range, octave jumps,
// median of three, voiced values held across the window's end).
#include <cstdint>
#include <vector>

// Turns the tracker's raw values (fewer or more than `frames`) into the
// cleaned track of `frames` values, holding voiced values from `tail` (the
// previous call's last values, updated here) where the new window ends unvoiced.
void cleanPitchTrack(const std::vector<float>& f0, const std::vector<float>& correlations, int frames,
                     std::vector<float>& tail, std::vector<float>& out);

class ReaperPitchTracker {
public:
    // Reads VOCARI_REAPER_UVC once: a value strictly between 0.1 and 5 replaces 0.95.
    ReaperPitchTracker();
    // count / 160 values in `out`, one per 10 ms, in Hz (0 unvoiced); never raises.
    int track(const float* samples, int count, std::vector<float>& out);
    float unvoicedCostInUse() const { return unvoicedCost; }

private:
    bool runTracker(int count);

    float unvoicedCost = 0.95f;
    std::vector<int16_t> samples16;
    std::vector<float> f0;
    std::vector<float> correlations;
    std::vector<float> tail;
};
