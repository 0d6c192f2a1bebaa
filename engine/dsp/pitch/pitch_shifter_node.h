#pragma once
// Node type 15: transposes by -24..+24 semitones with an independent formant
// shift through the spectral stretcher, and blends the result with a
// latency-aligned copy of its input. Holds a mono and a stereo stretcher for
// each of four quality levels, all sized in prepare, so switching quality or
// channel count is a pointer switch and a reset, never an allocation.
// process() runs on the mix thread.
#include <array>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/spectral/spectral_stretcher.h"

class PitchShifterNode final : public DspNode {
public:
    static constexpr NodeType kType = 15;
    enum Param { kPitch = 0, kFormant = 1, kMix = 2, kQuality = 3, kParamCount = 4 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Pitch", "st", -24.0f, 24.0f, 0.0f, 0},
        {1, "Formant", "st", -12.0f, 12.0f, 0.0f, 0},
        {2, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
        {3, "Quality", "", 0.0f, 3.0f, 1.0f, 0},
    };
    static constexpr int kChunkFrames = 8192;
    static constexpr int kRingSize = 2048;
    static constexpr int kBands = 32;
    static constexpr int kHarmonics = 16;

    explicit PitchShifterNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return kChunkFrames; }

    // A rough fundamental of the input in Hz (0 for none), written by the
    // autotune node and handed to the stretcher; the locking regions come
    // from the peaks all the same (see the notes on locking in the .cpp).
    void setFundamentalHintHz(float hz) { hintHz = hz; }

    // Block length of a quality level at a sample rate (quality 3 sits between 1 and 2).
    static int qualityBlockSamples(int quality, int sampleRate);
    // How far back a quality level's analysis looks (at least its block; the
    // delay is that of the block alone).
    static int qualityAnalysisSamples(int quality, int sampleRate);

private:
    void processChunk(float* buf, int frames, int channels, int processed, int sampleRate);
    void updateTelemetry(int sampleRate);
    void reconfigure(int processed, int sampleRate);

    // Parameters.
    float pitch = 0.0f, formant = 0.0f, mix = 1.0f;
    int quality = 1;
    float hintHz = 0.0f;

    std::array<SpectralStretcher, 8> stretchers;  // 2q mono, 2q + 1 stereo
    SpectralStretcher* active = nullptr;
    int latency = 0, configuredRate = 0, configuredChannels = 0;
    bool configured = false, reconfigurePending = false;

    std::array<std::vector<float>, 2> inputs, outputs, delayLines;
    std::array<int, 2> delayPos{0, 0};

    // Telemetry, channel 0 only.
    std::vector<float> dryRing, outRing;
    int ringPos = 0;
    int telemetryFrames = 0;
    int bandTableRate = -1;
    std::array<float, kBands> bandCoefficients{}, bandFrequencies{};
    std::array<float, kBands> inBandDb{}, outBandDb{};
    std::array<float, kHarmonics> harmonicDb{};
    float detectedF0 = 0.0f, shiftedF0 = 0.0f, voiced = 0.0f, inputPeakDb = -90.0f;
};
