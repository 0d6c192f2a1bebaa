#pragma once
// Node type 31: a radio or telephone link. A band-pass of a high-pass and a
// low-pass, a sample-and-hold with quantisation that grows with Crush, a soft
// drive, white noise seeded from the node id, and a smoothed dry/wet mix.
// Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class LoFiCommsNode final : public DspNode {
public:
    static constexpr NodeType kType = 31;
    enum Param { kLo = 0, kHi = 1, kCrush = 2, kDrive = 3, kNoise = 4, kMix = 5, kParamCount = 6 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Lo", "Hz", 50.0f, 2000.0f, 300.0f, 0},     {1, "Hi", "Hz", 800.0f, 8000.0f, 3400.0f, 0},
        {2, "Crush", "%", 0.0f, 100.0f, 35.0f, 0},      {3, "Drive", "%", 0.0f, 100.0f, 25.0f, 0},
        {4, "Noise", "%", 0.0f, 100.0f, 0.0f, 0},       {5, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    explicit LoFiCommsNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

    // The band edges of the last design, for checking where they landed.
    float lowPassHz() const { return designedLowPassHz; }

private:
    void design(int sampleRate);

    float lo = 300.0f, hi = 3400.0f;
    float crush = 0.35f, drive = 0.25f, noise = 0.0f;

    BiquadCoeffs highPass, lowPass;
    float designedLo = -1.0f, designedHi = -1.0f;
    int designedRate = 0;
    float designedLowPassHz = 0.0f;
    OnePoleSmoother mixSmoother{1.0f, 1.0f, 1.0f};

    struct Channel {
        BiquadState highPass, lowPass;
        float held = 0.0f;
        int32_t holdCounter = 1;
        uint32_t noise = 0;
    };
    Channel lanes[2];
};
