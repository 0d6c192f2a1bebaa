/*
 * Keeps the settings, shared filter coefficients and per-channel state of a noise layer keyed by
 * the input's level. Settings written by setParameter are either glided through smoothers or
 * compared in process with the designed values, and a difference triggers a new design.
 * Coefficients serve both channels, while everything that evolves with the signal sits in Channel.
 */
#pragma once
// Node type 28: adds a noise layer that follows the voice (Mode 0) or fills
// its gaps and transitions (Mode 100), through a tone band-pass, optionally
// given the voice's own six-band shape and transient pulse (Character).
// Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class EnvKeyedNoiseNode final : public DspNode {
public:
    static constexpr NodeType kType = 28;
    // Each value equals the number that opens its row in kParams, so the two must be reordered
    // together.
    enum Param {
        kLevel = 0,
        kMode = 1,
        kTone = 2,
        kThreshold = 3,
        kAttack = 4,
        kRelease = 5,
        kCharacter = 6,
        kWidth = 7,
        kParamCount = 8
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Level", "%", 0.0f, 100.0f, 0.0f, 0},        {1, "Mode", "%", 0.0f, 100.0f, 0.0f, 0},
        {2, "Tone", "Hz", 300.0f, 6000.0f, 1200.0f, 0},  {3, "Threshold", "dB", -60.0f, 0.0f, -38.0f, 0},
        {4, "Attack", "ms", 0.5f, 50.0f, 8.0f, 0},       {5, "Release", "ms", 5.0f, 500.0f, 90.0f, 0},
        {6, "Character", "%", 0.0f, 100.0f, 0.0f, 0},    {7, "Width", "%", 0.0f, 200.0f, 100.0f, 0},
    };
    static constexpr int kBands = 6;

    explicit EnvKeyedNoiseNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    void design(int sampleRate);
    // Returns one noise sample and moves the channel's state on by one, so it must be called once
    // per channel and frame. T is the linear threshold; md, ch and lv are the glided Mode,
    // Character and Level as fractions.
    float noiseOf(int channel, float x, float T, float md, float ch, float lv);

    float tone = 1200.0f, thresholdDb = -38.0f, attackMs = 8.0f, releaseMs = 90.0f;

    struct Channel {
        float fast = 0.0f, slow = 0.0f;
        BiquadState tone;
        float hold = 0.0f, presence = 0.0f;
        float transientFast = 0.0f, transientSlow = 0.0f;
        float random = 0.0f;
        BiquadState analysis[kBands], noise[kBands];
        float bandEnvelope[kBands] = {};
        // The zeros are placeholders that the constructor replaces with seeds.
        uint32_t generator1 = 0, generator2 = 0;
    };
    Channel lanes[2];
    // Zero until the first block, which makes telemetry fall back to the first lane.
    int lastChannels = 0;
    BiquadCoeffs toneBandPass, analysisBands[kBands], noiseBands[kBands];
    float bandWeight[kBands] = {};
    OnePoleSmoother level{0.0f, 0.0f, 1.0f}, mode{0.0f, 0.0f, 1.0f}, character{0.0f, 0.0f, 1.0f},
        width{1.0f, 1.0f, 1.0f};
    float fastRise = 1.0f, fastFall = 1.0f, slowRise = 1.0f, slowFall = 1.0f, holdDecay = 1.0f;
    float transientFastCoeff = 1.0f, transientSlowCoeff = 1.0f, randomCoeff = 1.0f;
    float bandRise = 1.0f, bandFall = 1.0f;
    float normaliser = 1.3f;
    // Outside the range of their parameters, so the first block computes every coefficient.
    float designedTone = -1.0f, designedAttack = -1.0f, designedRelease = -1.0f;
    int designedRate = 0;
};
