#pragma once
// The background recordings the sample bed node plays under the voice: three
// loops and two one-shot event layers, signed 16-bit mono at 24000 Hz. They
// are synthesised once, on first use (the node's constructor, never the mix
// thread), and read in place after that by every node.
#include <cstdint>
#include <vector>

struct SampleBedSound {
    static constexpr int kSampleRate = 24000;
    static constexpr int16_t kPeak = 29195;  // about -1 dBFS of 32768

    std::vector<int16_t> samples;

    const int16_t* data() const { return samples.data(); }
    int64_t length() const { return int64_t(samples.size()); }
};

// The recordings by number: beds 0, 1 and 2 (loops), then event layers A and B.
enum class BedRecording { Bed0 = 0, Bed1 = 1, Bed2 = 2, EventA = 3, EventB = 4 };
constexpr int kBedRecordingCount = 5;

const SampleBedSound& sampleBedSound(BedRecording which);
