#pragma once
// WAV files of the simulated machine: sources played into capture endpoints
// (16/24/32-bit PCM or 32-bit float) and the float32 taps that record what a
// render endpoint plays, sample for sample.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct WavData {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// False with a reason when the file is missing or not a PCM/float WAV.
bool readWav(const std::string& path, WavData& out, std::string& error);

// The header WavWriter writes, with the sizes of `frames` frames: what a
// float32 file written whole starts with.
std::string floatWavHeader(uint32_t rate, uint16_t channels, uint64_t frames);

// Writes float32 frames; the header's sizes are brought up to date by
// updateHeader (so another process can read a tap while it grows) and close.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // False when the file cannot be created or another writer holds it.
    bool open(const std::string& path, uint32_t rate, uint16_t channels);
    void write(const float* samples, size_t frames);
    void updateHeader();
    void close();
    bool isOpen() const { return file != nullptr; }
    const std::string& path() const { return filePath; }

private:
    std::FILE* file = nullptr;
    std::string filePath;
    uint16_t channels = 0;
    uint64_t dataBytes = 0;
};
