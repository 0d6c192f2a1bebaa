#pragma once
// Node type 36: while the voice is loud and tonal it is swapped for a sine of
// a set pitch, crossfaded over a short gain ramp, with an optional spill of
// the voice underneath. Made by the node factory; process() runs on the mix
// thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class KeyedReplaceNode final : public DspNode {
public:
    static constexpr NodeType kType = 36;
    enum Param { kThreshold = 0, kPitch = 1, kTightness = 2, kSpill = 3, kLevel = 4, kMix = 5, kParamCount = 6 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Threshold", "dB", -60.0f, 0.0f, -35.0f, 0},
        {1, "Pitch", "Hz", 200.0f, 3000.0f, 1000.0f, 0},
        {2, "Tightness", "%", 0.0f, 100.0f, 60.0f, 0},
        {3, "Spill", "%", 0.0f, 100.0f, 0.0f, 0},
        {4, "Level", "%", 0.0f, 100.0f, 70.0f, 0},
        {5, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    explicit KeyedReplaceNode(uint32_t nodeId);
    ~KeyedReplaceNode() override;

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

    // Whether the voice is being replaced, for tests.
    bool isOpen() const { return open; }

private:
    struct Follower {
        float attack = 1.0f, release = 1.0f, value = 0.0f;
        void follow(float x) { value += (x - value) * (x > value ? attack : release) + 1e-20f; }
    };

    void makeDetector(float sampleRate);
    bool decide(float theta);

    OnePoleSmoother spill{0.0f, 0.0f, 1.0f};
    OnePoleSmoother level{0.7f, 0.7f, 1.0f};
    OnePoleSmoother mix{1.0f, 1.0f, 1.0f};
    OnePoleSmoother pitch{1000.0f, 1000.0f, 1.0f};
    float thresholdDb = -35.0f;
    float pitchHz = 1000.0f;
    float tightness = 0.6f;
    float detectorTightness = -1.0f;

    Follower followerA, followerB;
    float rampFactor = 1.0f;
    float crossingSmoothing = 1.0f;
    int32_t holdLength = 0;

    float crossingRate = 0.0f;
    float previousSample = 0.0f;
    float gain = 0.0f;
    float phase = 0.0f;
    int32_t qualifying = 0;
    bool open = false;
    int smootherRate = 0;
};
