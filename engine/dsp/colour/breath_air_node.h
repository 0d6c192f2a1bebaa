#pragma once
// Node type 30: adds breath and air to a voice. Two noise sources are shaped
// by a 12-band envelope analysis of the voice, high-passed, spread in stereo
// and faded in by a soft key as the voice rises above a threshold.
// Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class BreathAirNode final : public DspNode {
public:
    static constexpr NodeType kType = 30;
    enum Param { kAmount = 0, kAir = 1, kBody = 2, kThreshold = 3, kAttack = 4, kRelease = 5, kWidth = 6, kParamCount = 7 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Amount", "%", 0.0f, 100.0f, 30.0f, 0},      {1, "Air", "%", 0.0f, 100.0f, 60.0f, 0},
        {2, "Body", "%", 0.0f, 100.0f, 35.0f, 0},        {3, "Threshold", "dB", -60.0f, 0.0f, -45.0f, 0},
        {4, "Attack", "ms", 0.5f, 50.0f, 6.0f, 0},       {5, "Release", "ms", 5.0f, 500.0f, 120.0f, 0},
        {6, "Width", "%", 0.0f, 200.0f, 60.0f, 0},
    };
    static constexpr int kBands = 12;

    explicit BreathAirNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    void design(int sampleRate);

    float air = 0.6f, body = 0.35f, thresholdDb = -45.0f, attackMs = 6.0f, releaseMs = 120.0f;

    struct Band {
        BiquadCoeffs coeffs;
        float weight = 1.0f;
        BiquadState analysis, noiseA, noiseB;
        float envelope = 0.0f;
    };
    Band bands[kBands];
    BiquadCoeffs airHighPass;
    BiquadState airA, airB;
    float outputState[2] = {};
    float outputCoeff = 1.0f;
    float detector = 0.0f;
    float keyGain = 0.0f;
    uint32_t generatorA, generatorB;
    OnePoleSmoother amount{0.3f, 0.3f, 1.0f};
    OnePoleSmoother width{0.6f, 0.6f, 1.0f};
    float detectorRise = 1.0f, detectorFall = 1.0f, bandRise = 1.0f, bandFall = 1.0f;
    float designedAir = -1.0f, designedAttack = -1.0f, designedRelease = -1.0f;
    int designedRate = 0;
};
