#pragma once
// Node type 25: adds an enveloped, filtered square one octave (and optionally
// two) below the voice's fundamental, found from the zero crossings of a
// low-passed copy, to the untouched dry signal. Made by the node factory;
// process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"

class SubHarmonicNode final : public DspNode {
public:
    static constexpr NodeType kType = 25;
    enum Param { kLevel = 0, kOctave2 = 1, kTone = 2, kGrowl = 3, kParamCount = 4 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Level", "%", 0.0f, 100.0f, 50.0f, 0},
        {1, "Octave2", "%", 0.0f, 100.0f, 0.0f, 0},
        {2, "Tone", "Hz", 40.0f, 400.0f, 110.0f, 0},
        {3, "Growl", "%", 0.0f, 100.0f, 0.0f, 0},
    };

    explicit SubHarmonicNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

private:
    void design(int sampleRate);

    float level = 0.5f, octave2 = 0.0f, tone = 110.0f, growl = 0.0f;
    BiquadCoeffs detector, toneFilter;
    float designedTone = -1.0f;
    int designedRate = 0;
    float attack = 0.0f, release = 0.0f;
    struct Channel {
        BiquadState detector, tone;
        float envelope = 0.0f;
        float first = 1.0f, second = 1.0f;
        uint8_t armed = 0;
        int32_t toggles = 0;
    };
    Channel lanes[2];
};
