#pragma once
// A 300 ms level window (30 blocks of 480 frames) and the running peak that a
// strip's meter reads; filled on the mix thread as audio passes through.
#include <array>
#include <cstdint>

struct MeterWindow {
    static constexpr uint32_t kBlocks = 30;
    static constexpr uint32_t kBlockFrames = 480;

    std::array<float, kBlocks> sumSquaresLeft{};
    std::array<float, kBlocks> sumSquaresRight{};
    std::array<uint32_t, kBlocks> blockFrames{};
    int32_t block = 0;
    uint32_t framesInBlock = 0;
    float peak = 0.0f;            // largest magnitude since the reader last took it
    uint32_t framesThisPass = 0;  // metered and not yet matched by a pass
};

// Meters sampleCount interleaved samples (1 or 2 channels; only the first two
// of more) times gain, and returns how many exceeded 1.0 after the gain. A
// window that would hold a non-finite value is zeroed instead. Real-time.
uint32_t accumulateMeter(MeterWindow& meter, const float* samples, uint32_t sampleCount, uint32_t channels,
                         float gain) noexcept;

// Counts frames of silence into the window: blocks advance, no energy is added.
void advanceMeterSilence(MeterWindow& meter, uint32_t frames) noexcept;
// Fills the part of a pass the window was not fed with silence; frames fed
// beyond the pass carry into the next one.
void settleMeterWindow(MeterWindow& meter, uint32_t passFrames) noexcept;

struct MeterReading {
    float peakDb = -150.0f;
    float rmsDb = -150.0f;
};
// Peak and RMS (the louder side) of the window in dB, -150 below 1e-7; clears the peak.
MeterReading readMeterWindow(MeterWindow& meter) noexcept;
