#pragma once
// Node type 26: a tuned feedback comb with a damped, fractionally read delay
// line, so its resonances follow Frequency smoothly. Made by the node factory;
// process() runs on the mix thread.
#include <cstdint>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class CombNode final : public DspNode {
public:
    static constexpr NodeType kType = 26;
    enum Param { kFrequency = 0, kResonance = 1, kDamping = 2, kMix = 3, kParamCount = 4 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Frequency", "Hz", 50.0f, 2000.0f, 440.0f, 0},
        {1, "Resonance", "%", -90.0f, 90.0f, 60.0f, 0},
        {2, "Damping", "%", 0.0f, 100.0f, 40.0f, 0},
        {3, "Mix", "%", 0.0f, 100.0f, 50.0f, 0},
    };
    static constexpr int kLineLength = 4096;
    // Leaves room for the second tap of the interpolated read.
    static constexpr float kMaxDelay = 4094.0f;

    explicit CombNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

private:
    float feedback = 0.6f;
    float damping = 0.4f;
    float mix = 0.5f;
    OnePoleSmoother frequency{440.0f, 440.0f, 1.0f};
    int designedRate = 0;
    struct Channel {
        std::vector<float> line;
        int writePos = 0;
        float lowPass = 0.0f;
    };
    Channel lanes[2];
};
