#pragma once
// Node type 17: multiplies the voice by a sine, triangle or square carrier
// (0.5 Hz to 4 kHz) with carrier bleed, a detuned right carrier for width,
// low and high cuts and an optional 4x oversampled product. Every 1/30 s it
// finds the voice's fundamental and first eight harmonics so the telemetry can
// show where the sidebands land. Made by the node factory; process() runs on
// the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"
#include "engine/dsp/primitives/oversampler_state.h"

// The carrier at phase x (cycles): a sine, or the odd harmonics of a
// triangle (w 1) or square (w 2) below half the rate, at most eight, scaled
// so the peak stays within [-1, 1].
float ringCarrier(float phase, int waveform, float frequency, float sampleRate);

class RingModulatorNode final : public DspNode {
public:
    static constexpr NodeType kType = 17;
    enum Param {
        kFrequency = 0,
        kMix = 1,
        kWaveform = 2,
        kCarrierBleed = 3,
        kSpread = 4,
        kLowCut = 5,
        kHighCut = 6,
        kOversample = 7,
        kParamCount = 8
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Frequency", "Hz", 0.5f, 4000.0f, 250.0f, 0}, {1, "Mix", "%", 0.0f, 100.0f, 50.0f, 0},
        {2, "Waveform", "", 0.0f, 2.0f, 0.0f, 0},         {3, "Carrier Bleed", "%", 0.0f, 100.0f, 20.0f, 0},
        {4, "Spread", "%", 0.0f, 100.0f, 0.0f, 0},        {5, "Low Cut", "Hz", 20.0f, 400.0f, 20.0f, 0},
        {6, "High Cut", "Hz", 2000.0f, 20000.0f, 9000.0f, 0}, {7, "Oversample", "", 0.0f, 1.0f, 0.0f, 0},
    };
    static constexpr int kDryDelay = 12;
    static constexpr int kAnalysisLength = 2048;
    static constexpr int kHarmonics = 8;

    explicit RingModulatorNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    // Resets at the rate of the last reset; a node that has run no block has nothing to forget.
    void reset() override {
        if (resetRate > 0) resetState(resetRate);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return kDryDelay; }

private:
    void resetState(int sampleRate);
    void designCuts(int frames, int sampleRate);
    void analyzeInput(int sampleRate);
    void countTowardAnalysis(int frames, int sampleRate);
    void measurePendingLevels();
    template <bool Stereo>
    void processResting(float* interleaved, int frames, int channels, int sampleRate);
    void keepInputs(const float* left, const float* right, int count);

    float params[kParamCount];
    int waveform = 0;

    float ring[kAnalysisLength] = {};
    int analysisPos = 0;
    int sinceAnalysis = 0;
    float voiceF0 = 0.0f;
    bool voiced = false;
    float windowPeak = 0.0f;
    float harmonicDb[kHarmonics];
    // The last analysis's harmonic levels, measured when telemetry reads them.
    int pendingLevels = 0;
    float pendingCoefficients[kHarmonics] = {};
    int pendingHarmonics[kHarmonics] = {};
    float pendingWindow[kAnalysisLength] = {};

    OnePoleSmoother mix, bleed, spread, frequency;
    double phase = 0.0;
    double offset = 0.0;

    float lowCut = 20.0f, highCut = 9000.0f;
    float lowCutCoeff = 0.0f;
    float hb0 = 0, hb1 = 0, hb2 = 0, ha1 = 0, ha2 = 0;
    struct CutState {
        float lowCut = 0.0f;
        float z1 = 0.0f, z2 = 0.0f;
    };
    CutState cuts[2];

    OversamplerState oversamplers[2];
    bool oversamplingSeen = false;
    float dryRings[2][kDryDelay] = {};
    int dryPos = 0;
    int resetRate = 0;
};
