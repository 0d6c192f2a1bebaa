#pragma once
// Node type 9: gain in dB, phase inversion and a constant-power pan, all
// gliding over 8 ms so that no change clicks. Made by the node factory;
// process() runs on the mix thread.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"

class GainUtilityNode final : public DspNode {
public:
    static constexpr NodeType kType = 9;
    enum Param { kGain = 0, kPan = 1, kPhaseInvert = 2, kParamCount = 3 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Gain", "dB", -60.0f, 24.0f, 0.0f, 0},
        {1, "Pan", "", -100.0f, 100.0f, 0.0f, 0},
        {2, "Phase Invert", "", 0.0f, 1.0f, 0.0f, 0},
    };

    explicit GainUtilityNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    void reset() override;
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    void meterOutput(const float* interleaved, int frames, int channels, float fall);
    void applySteady(float* interleaved, int frames, int channels) const;
    void applyGliding(float* interleaved, int frames, int channels, double k, double gainTarget, double leftTarget,
                      double rightTarget);

    float gainDb = 0.0f;
    float pan = 0.0f;  // -1 left .. +1 right
    bool invert = false;
    // The glides run in double: a float glide stalls short of its target by
    // about 1e-5 of the value, which a -60 dB gain would show.
    double gain = 1.0, left = 1.0, right = 1.0;
    float outputEnvelope[2] = {0.0f, 0.0f};
    bool snapGlides = false;  // set by reset(): the next block starts at its targets
};
