#pragma once
// Loudness after K-weighting in 100 ms blocks (momentary 400 ms, short-term
// 3 s, gated rolling and integrated loudness, noise floor, correlation) for
// routes and outputs, and the voice/other balance of the buses. The mix
// thread feeds them; the level thread reads them without a lock.
#include <array>
#include <cstdint>

#include "engine/core/meters/k_weighting.h"
#include "engine/base/relaxed_value.h"
#include "engine/dsp/primitives/sanitize_block.h"

constexpr uint32_t kLoudnessBlockFrames = 4800;
constexpr float kNoLoudness = -200.0f;
constexpr float kNoNoiseFloor = -150.0f;

// 10 log10(p) - 0.691 for a mean power above 1e-14, else -200.
float loudnessOf(double power) noexcept;

// One route's short-term loudness, fed by its send after the route gain.
struct RouteLoudness {
    static constexpr uint32_t kBlocks = 30;
    std::array<KWeighting, 2> filter{};
    double blockSum = 0.0;
    uint32_t blockFrames = 0;
    std::array<float, kBlocks> blocks{};
    uint32_t index = 0;
    uint32_t count = 0;
    uint32_t framesFed = 0;
    RelaxedValue<float> shortTermLufs;

    RouteLoudness() { shortTermLufs = kNoLoudness; }
};

struct OutputLoudness {
    static constexpr uint32_t kRing = 6000;     // 10 minutes of blocks
    static constexpr uint32_t kRawRing = 600;   // 60 s
    static constexpr uint32_t kBins = 800;        // 0.1 LU from -70 LUFS
    std::array<KWeighting, 2> filter{};
    double kSum = 0.0;
    double rawSum = 0.0;
    uint32_t blockFrames = 0;
    std::array<RelaxedValue<float>, kRing> kBlocks{};
    std::array<RelaxedValue<float>, kRawRing> rawBlocks{};
    RelaxedValue<uint32_t> kIndex;
    RelaxedValue<uint32_t> shortCount;    // not touched by a loudness reset
    RelaxedValue<uint32_t> rollingCount;  // since the last reset
    RelaxedValue<uint32_t> rawIndex;
    RelaxedValue<uint32_t> rawCount;
    std::array<RelaxedValue<uint32_t>, kBins> histogram{};
    RelaxedValue<uint64_t> histogramTotal;
    double sumLR = 0.0, sumLL = 0.0, sumRR = 0.0;
    uint32_t corrFrames = 0;
    RelaxedValue<float> correlation;
};

struct PairedLoudness {
    static constexpr uint32_t kBlocks = 6000;
    std::array<KWeighting, 4> filter{};  // voice L, R; other L, R
    double voiceSum = 0.0, otherSum = 0.0;
    uint32_t blockFrames = 0;
    std::array<RelaxedValue<float>, kBlocks> voiceBlocks{};
    std::array<RelaxedValue<float>, kBlocks> otherBlocks{};
    RelaxedValue<uint32_t> index;
    RelaxedValue<uint32_t> count;
};

struct OutputLoudnessReading {
    float shortTermLufs = kNoLoudness;
    float rollingLufs = kNoLoudness;
    float integratedLufs = kNoLoudness;
    float noiseFloorDb = kNoNoiseFloor;
    float correlation = 0.0f;
    bool shortFull = false;
    bool rollingReady = false;
    int32_t rollingSeconds = 0;
};

struct PairedLoudnessReading {
    float voiceLufs = kNoLoudness;
    float otherLufs = kNoLoudness;
    float balanceLu = 0.0f;
    bool valid = false;
    bool otherSilent = false;
};

// L of the mean of the n blocks before `index` in a ring of `size`; -200 when n < 1.
template <class Block>
float meanLoudness(const Block* blocks, uint32_t size, uint32_t index, uint32_t n) noexcept;
// Gated loudness over the newest `count` blocks in windows of w blocks sliding
// by one (absolute gate -70 LUFS, relative gate 10 LU below).
template <class Block>
float gatedLoudness(const Block* blocks, uint32_t count, uint32_t size, uint32_t index, uint32_t w) noexcept;

// Mix thread, real-time. stereoSamples is interleaved stereo.
void feedRouteLoudness(RouteLoudness& route, const float* stereoSamples, uint32_t frames) noexcept;
// Runs the frames of the pass the send did not feed through as silence.
void settleRouteLoudness(RouteLoudness& route, uint32_t passFrames) noexcept;

// Mix thread, real-time: sampleCount interleaved samples of 1 or 2 (or more,
// of which the first two count) channels, times gain.
void feedOutputLoudness(OutputLoudness& state, const float* samples, uint32_t sampleCount, uint32_t channels,
                        float gain) noexcept;
// Mix thread, real-time: frames of silence (quick once the filters are at rest).
void feedOutputSilence(OutputLoudness& state, uint32_t frames) noexcept;
// Level thread: the readings; not guarded here (see AudioEngine::readOutputMeters).
OutputLoudnessReading readOutputLoudness(const OutputLoudness& state) noexcept;
// Level thread: 400 ms loudness (fewer blocks while fewer exist).
float readMomentaryLoudness(const OutputLoudness& state) noexcept;

void feedPairedLoudness(PairedLoudness& state, const float* voiceSamples, const float* otherSamples,
                        uint32_t sampleCount, uint32_t channels) noexcept;
void feedPairedSilence(PairedLoudness& state, uint32_t frames) noexcept;
PairedLoudnessReading readPairedLoudness(const PairedLoudness& state) noexcept;


// Zero frames for the silence fills: 512 stereo frames.
extern const float kSilenceBlock[1024];
constexpr uint32_t kSilenceFrames = 512;
