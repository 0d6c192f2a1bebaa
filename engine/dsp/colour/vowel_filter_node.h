#pragma once
// Node type 35: imposes a vowel on any sound with three parallel formant
// band-passes interpolated between five vowel shapes. The position is set,
// follows the input level or sweeps with an oscillator; drive, formant size,
// loudness matching and a smoothed mix finish it. Made by the node factory;
// process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class VowelFilterNode final : public DspNode {
public:
    static constexpr NodeType kType = 35;
    enum Param {
        kVowel = 0,
        kMode = 1,
        kRate = 2,
        kDepth = 3,
        kResonance = 4,
        kDrive = 5,
        kSize = 6,
        kMix = 7,
        kParamCount = 8
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Vowel", "%", 0.0f, 100.0f, 0.0f, 0},      {1, "Mode", "", 0.0f, 2.0f, 1.0f, 0},
        {2, "Rate", "Hz", 0.05f, 8.0f, 0.5f, 0},       {3, "Depth", "%", 0.0f, 100.0f, 80.0f, 0},
        {4, "Resonance", "%", 0.0f, 100.0f, 50.0f, 0}, {5, "Drive", "%", 0.0f, 100.0f, 20.0f, 0},
        {6, "Size", "st", -12.0f, 12.0f, 0.0f, 0},     {7, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };
    static constexpr int kFormants = 3;

    explicit VowelFilterNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    void design(int sampleRate);
    void updateControls(float sampleRate);

    float vowel = 0.0f;
    int mode = 1;
    float rate = 0.5f;
    float depth = 0.8f;

    OnePoleSmoother mixSmoother{1.0f, 1.0f, 1.0f};
    OnePoleSmoother position{0.0f, 0.0f, 1.0f};
    OnePoleSmoother size{0.0f, 0.0f, 1.0f};
    OnePoleSmoother resonance{0.5f, 0.5f, 1.0f};
    OnePoleSmoother drive{0.2f, 0.2f, 1.0f};

    BiquadCoeffs formants[kFormants];
    float formantGain[kFormants] = {};
    float normaliser = 2.5f;
    float driveGain = 1.0f;
    float driveMakeUp = 0.0f;
    BiquadState states[2][kFormants];

    float envelope = 0.0f;
    float attack = 0.0f, release = 0.0f;
    double phase = 0.0;
    float inputPower = 0.0f, outputPower = 0.0f, powerCoeff = 0.0f;
    float autoGain = 1.0f;
    int controlInterval = 64;
    int countdown = 0;
    int designedRate = 0;
};
