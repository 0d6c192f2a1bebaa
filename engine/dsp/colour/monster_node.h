#pragma once
// Node type 33: folds a square one octave below the voice into it, drives the
// sum through a sine waveshaper, smooths it and modulates its level with a
// growl oscillator whose cycles wander between 70 % and 130 % of Rate.
// Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class MonsterNode final : public DspNode {
public:
    static constexpr NodeType kType = 33;
    enum Param { kSub = 0, kGrit = 1, kGrowl = 2, kRate = 3, kMix = 4, kParamCount = 5 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Sub", "%", 0.0f, 100.0f, 60.0f, 0},   {1, "Grit", "%", 0.0f, 100.0f, 50.0f, 0},
        {2, "Growl", "%", 0.0f, 100.0f, 45.0f, 0}, {3, "Rate", "Hz", 15.0f, 120.0f, 45.0f, 0},
        {4, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    explicit MonsterNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

private:
    void design(int sampleRate);

    float sub = 0.6f, grit = 0.5f, growl = 0.45f, rate = 45.0f;
    struct Channel {
        BiquadState detector, square;
        float previous = 0.0f;
        float envelope = 0.0f;
        float smoothed = 0.0f;
        uint8_t flipFlop = 0;
    };
    Channel lanes[2];
    BiquadCoeffs lowPassA, lowPassB;
    OnePoleSmoother mixSmoother{1.0f, 1.0f, 1.0f};
    float attack = 0.0f, release = 0.0f;
    double phase = 0.0;
    double increment = 0.001;
    float smoothing = 0.5f;
    uint32_t random;
    int designedRate = 0;
};
