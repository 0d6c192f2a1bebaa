#pragma once
// Reading and writing the WAV files of the DSP harness: PCM 16-bit and
// 32-bit float, interleaved, any channel count.
#include <cstdint>
#include <string>
#include <vector>

struct WavAudio {
    int sampleRate = 48000;
    int channels = 1;
    bool floatSamples = true;  // false: 16-bit PCM
    std::vector<float> samples;  // interleaved
    // The frames a read file's data chunk claims: more than frames() when the
    // file ends early.
    uint64_t framesClaimed = 0;

    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

// False with a reason in `error` for a path that is missing or a folder, a
// file that is not RIFF/WAVE, one in a sample format other than the two above,
// or one whose rate, channel count or length lies outside audio_limits.h.
bool readWav(const std::string& path, WavAudio& out, std::string& error);
// Writes the whole file or, on a failure such as a full disk, none of it.
bool writeWav(const std::string& path, const WavAudio& audio, std::string& error);
