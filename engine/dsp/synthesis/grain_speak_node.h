#pragma once
// Node type 37: while the voice is active it is ducked and short recorded
// grains play in its place, chosen and pitched at random and steered by the
// voice's loudness, so they follow the rhythm of the speech. Made by the node
// factory; the first one made builds the grain banks. process() runs on the
// mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class GrainSpeakNode final : public DspNode {
public:
    static constexpr NodeType kType = 37;
    enum Param { kThreshold = 0, kBank = 1, kDensity = 2, kVary = 3, kLevel = 4, kMix = 5, kParamCount = 6 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Threshold", "dB", -60.0f, 0.0f, -38.0f, 0},
        {1, "Bank", "", 0.0f, 1.0f, 0.0f, 0},
        {2, "Density", "%", 0.0f, 100.0f, 55.0f, 0},
        {3, "Vary", "%", 0.0f, 100.0f, 50.0f, 0},
        {4, "Level", "%", 0.0f, 100.0f, 80.0f, 0},
        {5, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    explicit GrainSpeakNode(uint32_t nodeId);
    ~GrainSpeakNode() override;

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

    // The grain started last (-1 before the first), its playback rate and how
    // many have started, for tests.
    int lastGrain() const { return grainIndex; }
    float lastRate() const { return playbackRate; }
    uint64_t grainsStarted() const { return startCount; }
    bool isActive() const { return active; }

private:
    float nextUniform();
    void startGrain(int sampleRate);
    float grainSample(int sampleRate);

    OnePoleSmoother level{0.8f, 0.8f, 1.0f};
    OnePoleSmoother mix{1.0f, 1.0f, 1.0f};
    float thresholdDb = -38.0f;
    float density = 0.55f;
    float vary = 0.5f;
    int bank = 0;

    float attack = 1.0f, release = 1.0f, weightFactor = 1.0f;
    float envelope = 0.0f;
    float voiceWeight = 0.0f;
    bool active = false;

    const int16_t* grain = nullptr;
    int32_t grainLength = 0;
    float readPosition = 0.0f;
    float playbackRate = 1.0f;
    int32_t fadeIn = 0;
    int32_t sinceStart = 1 << 30;
    int grainIndex = -1;
    uint64_t startCount = 0;

    uint32_t randomWord;
    int factorRate = 0;
};
