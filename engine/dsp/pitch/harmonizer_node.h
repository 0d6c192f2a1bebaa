#pragma once
// Node type 38: adds up to three transposed copies of the voice (fixed
// intervals, formants kept) on top of the latency-aligned dry signal, pans the
// first two apart and lets each drift a little in pitch. The fundamental of
// channel 0 is tracked only to hint each stretcher at the pitch it produces.
// Everything is sized in prepare; process() runs on the mix thread.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/pitch/pitch_detector.h"
#include "engine/dsp/spectral/spectral_stretcher.h"

class HarmonizerNode final : public DspNode {
public:
    static constexpr NodeType kType = 38;
    enum Param {
        kInterval1 = 0,
        kInterval2 = 1,
        kInterval3 = 2,
        kLevel1 = 3,
        kLevel2 = 4,
        kLevel3 = 5,
        kSpread = 6,
        kHumanize = 7,
        kMix = 8,
        kParamCount = 9
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Interval 1", "st", -12.0f, 12.0f, 4.0f, 0},
        {1, "Interval 2", "st", -12.0f, 12.0f, 7.0f, 0},
        {2, "Interval 3", "st", -12.0f, 12.0f, -12.0f, 0},
        {3, "Level 1", "%", 0.0f, 100.0f, 65.0f, 0},
        {4, "Level 2", "%", 0.0f, 100.0f, 55.0f, 0},
        {5, "Level 3", "%", 0.0f, 100.0f, 0.0f, 0},
        {6, "Spread", "%", 0.0f, 100.0f, 60.0f, 0},
        {7, "Humanize", "%", 0.0f, 100.0f, 35.0f, 0},
        {8, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };
    static constexpr int kVoices = 3;
    static constexpr int kChunkFrames = 8192;
    static constexpr int kPitchRingSize = 2048;
    // Analysed frames a set keeps for its other voices: every frame of a
    // 2000-sample call, stereo.
    static constexpr int kSharedFrames = 16;

    explicit HarmonizerNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return 8192; }

    // Gains of voice v (0..2) on channels 0 and 1 of a stereo block.
    static void panGains(int voice, float spread, float& left, float& right);
    float trackedFundamentalHz() const { return tracked; }
    // Replaces the stretchers' random seeds, so a run can be repeated sample for sample.
    void seedStretchers(uint32_t seed) {
        for (SpectralStretcher& s : stretchers) s.seedGenerator(seed++);
    }

private:
    void resetVoices(int processed, int sampleRate);
    void trackPitch(int sampleRate);
    void driftVoices(int sampleRate);
    void processChunk(float* buf, int frames, int channels, int processed);

    std::array<float, kVoices> interval{4.0f, 7.0f, -12.0f};
    std::array<float, kVoices> level{0.65f, 0.55f, 0.0f};
    float spread = 0.6f, humanize = 0.35f, mix = 1.0f;

    std::array<SpectralStretcher, 2 * kVoices> stretchers;  // mono voices, then stereo voices
    // The voices of a set hear the same input: each frame is transformed once.
    std::array<SharedAnalysis, 2> analyses;
    SpectralStretcher* activeSet = nullptr;
    int latency = 0, configuredRate = 0, configuredChannels = 0;
    bool configured = false;

    std::array<std::vector<float>, 2> inputs, dryLines;
    std::array<std::array<std::vector<float>, kVoices>, 2> outputs;
    std::array<int, 2> dryPos{0, 0};

    std::array<float, kVoices> drift{}, smoothedDrift{};
    uint32_t randomState;

    std::vector<float> pitchRing;
    int pitchPos = 0, hopCounter = 0;
    float tracked = 0.0f;
    PitchHistory history;
    std::vector<float> frame, scratch;
};
