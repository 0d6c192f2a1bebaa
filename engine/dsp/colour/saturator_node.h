#pragma once
// Node type 11: a waveshaping saturator with four curves, drive, bias, an
// equal-power dry/wet mix, output gain and an optional 4x oversampled path.
// It meters its input and output spectra and the harmonic profile of its
// curve for the telemetry. Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"
#include "engine/dsp/primitives/oversampler_state.h"

struct SaturatorCurveParams;

class SaturatorNode final : public DspNode {
public:
    static constexpr NodeType kType = 11;
    enum Param { kDrive = 0, kCurveType = 1, kMix = 2, kOutput = 3, kBias = 4, kOversampling = 5, kParamCount = 6 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Drive", "dB", 0.0f, 36.0f, 6.0f, 0},
        {1, "Type", "", 0.0f, 3.0f, 0.0f, 0},
        {2, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
        {3, "Output", "dB", -24.0f, 12.0f, 0.0f, 0},
        {4, "Bias", "", -0.5f, 0.5f, 0.0f, 0},
        {5, "Oversampling", "", 0.0f, 1.0f, 0.0f, 0},
    };
    static constexpr int kDryDelay = 12;
    static constexpr int kAnalysisLength = 1024;
    static constexpr int kSpectrumBands = 32;
    static constexpr int kHarmonics = 8;

    explicit SaturatorNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    void reset() override;
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return kDryDelay; }

private:
    void makeSpectrumCoefficients(int sampleRate);
    void makeHarmonicCoefficients(int sampleRate);
    void computeProfile();
    void analyseSpectra();
    void catchUpAnalysis();
    void startSmoothers(int sampleRate, const float targets[5]);
    bool smoothersSettled() const;
    SaturatorCurveParams settledCurve();
    static constexpr int kSteadyStretch = 64;
    // A settled stretch as planar channels: inputs, dry samples (delayed when
    // oversampling) and curve outputs.
    struct SteadyStretch {
        float in[2][kSteadyStretch], dry[2][kSteadyStretch], wet[2][kSteadyStretch];
    };
    void storeStretch(float* interleaved, int count, int channels, const SteadyStretch& s, float release, bool meter);
    void cycleDryRings(SteadyStretch& s, int count, bool delayed);
    void processSteady(float* interleaved, int frames, int channels, float release);
    void keepLastInputs(const float* interleaved, int frames);
    void processSteadyStereo(float* interleaved, int frames, float release);
    void processSteadyOversampled(float* interleaved, int frames, int channels, float release);
    void storeFrame(float* frame, bool stereo, const float dry[2], const float wet[2], float dryGain, float wetGain,
                    float outputGain, float release);

    float driveDb = 6.0f;
    int curveType = 0;
    float mix = 1.0f;
    float outputDb = 0.0f;
    float bias = 0.0f;
    bool oversampling = false;

    // Drive gain, output gain, dry gain, wet gain, bias.
    OnePoleSmoother smoothers[5];
    bool smoothersReady = false;
    int smootherRate = 0;

    float offset = 0.0f;  // the curve at offsetBias, taken off so silence stays silent
    float offsetBias = 0.0f;
    int offsetCurve = -1;

    float inputEnvelope[2] = {};
    float outputEnvelope[2] = {};

    OversamplerState oversamplers[2];
    bool oversamplingSeen = false;
    float dryRings[2][kDryDelay] = {};
    int dryPos = 0;

    float inputRing[kAnalysisLength] = {};
    float outputRing[kAnalysisLength] = {};
    int analysisPos = 0;

    // The rings as they stood at the last analysis block; the Goertzel banks
    // run over them only when the telemetry is read.
    float inputRingAtAnalysis[kAnalysisLength] = {};
    float outputRingAtAnalysis[kAnalysisLength] = {};
    int analysisPosAtAnalysis = 0;
    bool spectraPending = false;

    float spectrumCoefficients[kSpectrumBands] = {};
    float spectrumRate = -1.0f;
    float inputSpectrumDb[kSpectrumBands] = {};
    float outputSpectrumDb[kSpectrumBands] = {};
    int spectrumBlocks = 0;

    float harmonicCoefficients[kHarmonics] = {};
    float harmonicRate = -1.0f;
    float harmonics[kHarmonics] = {};
    bool profileStale = true;
    int profileBlocks = 0;
    // The settings the profile is due to be drawn from, until telemetry reads it.
    bool profilePending = false;
    float profileDriveDb = 6.0f, profileBias = 0.0f;
    int profileCurve = 0;
    float profileScratch[kAnalysisLength] = {};
};
