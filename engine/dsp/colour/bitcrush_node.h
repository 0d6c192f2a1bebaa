#pragma once
// Node type 23: lowers the sample resolution to 1..16 bits and holds samples
// to lower the effective rate, with a dry/wet mix. Made by the node factory;
// process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"

class BitcrushNode final : public DspNode {
public:
    static constexpr NodeType kType = 23;
    enum Param { kBits = 0, kRate = 1, kMix = 2, kParamCount = 3 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Bits", "bit", 1.0f, 16.0f, 8.0f, 0},
        {1, "Rate", "Hz", 480.0f, 48000.0f, 48000.0f, 0},
        {2, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    explicit BitcrushNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

private:
    int32_t bits = 8;
    float holdRate = 48000.0f;
    float mix = 1.0f;
    // Runs on across blocks, so the staircase does not restart at each block.
    int32_t holdCounter = 0;
    float held[2] = {};
};
