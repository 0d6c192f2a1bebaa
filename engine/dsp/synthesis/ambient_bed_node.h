#pragma once
// Node type 21: one of eight synthesised background beds (noise colours, a
// mains-style hum, a drone, crackle) added under the input, which passes
// through unchanged. Shaped by a tone filter and a slow wander, widened from
// two generated channels, softly limited and scaled by Level. Made by the
// node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

// Bounds a bed sample below +-1: linear to 0.7, then a tanh knee.
float ambientSoftClip(float x);

class AmbientNode final : public DspNode {
public:
    static constexpr NodeType kType = 21;
    static constexpr int kOscillators = 7;
    enum Param { kTypeParam = 0, kLevel, kTone, kMotion, kRate, kWidth, kCharacter, kHighCut, kLowCut, kParamCount };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Type", "", 0.0f, 7.0f, 0.0f, 0},
        {1, "Level", "%", 0.0f, 100.0f, 50.0f, 0},
        {2, "Tone", "%", 0.0f, 100.0f, 50.0f, 0},
        {3, "Motion", "%", 0.0f, 100.0f, 40.0f, 0},
        {4, "Rate", "Hz", 0.02f, 2.0f, 0.15f, 0},
        {5, "Width", "%", 0.0f, 100.0f, 80.0f, 0},
        {6, "Character", "%", 0.0f, 100.0f, 50.0f, 0},
        {7, "High Cut", "Hz", 1000.0f, 20000.0f, 20000.0f, 0},
        {8, "Low Cut", "Hz", 20.0f, 600.0f, 20.0f, 0},
    };

    explicit AmbientNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

private:
    struct Generator {
        uint32_t noise;
        float pink[3] = {};
        float brown = 0.0f;
        float crackle = 0.0f;
        float phase[kOscillators] = {};
        BiquadState tone, resonance;
        BiquadState highCut, lowCut;
    };

    void resetState(int sampleRate);
    void resetGenerators();
    void updateToneFilter(int bedType, float tone, float character, float modulation, int sampleRate);
    float generate(int channel, int bedType, float character, float modulation, float invRate);
    void designCuts(int sampleRate);

    int requestedType = 0;
    float levelParam = 0.5f, toneParam = 0.5f, motionParam = 0.4f, rateHz = 0.15f, widthParam = 0.8f;
    float characterParam = 0.5f, highCutHz = 20000.0f, lowCutHz = 20.0f;

    int activeType = 0;
    float fade = 1.0f, fadeStep = 0.003f;
    OnePoleSmoother level, tone, motion, width, character;
    float lfo1 = 0.0f, lfo2 = 0.5f;
    float wander = 0.0f, wanderCoeff = 0.001f;
    uint32_t wanderState = 0x9e3779b9u;
    Generator generators[2];
    BiquadCoeffs toneFilter{0, 0, 0, 0, 0}, resonance{0, 0, 0, 0, 0};
    BiquadCoeffs highCut{0, 0, 0, 0, 0}, lowCut{0, 0, 0, 0, 0};
    float highCutDesigned = -1.0f, lowCutDesigned = -1.0f;
    bool highCutOn = false, lowCutOn = false;
    int resetRate = 0;
};
