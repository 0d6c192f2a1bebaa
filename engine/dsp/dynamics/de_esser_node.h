#pragma once
// Node type 4: turns sibilance down, either the whole signal or only above
// the sibilant band's lower edge, with listen modes and a 2..15 kHz spectrum.
// Made by the node factory; process() runs on the mix thread.
#include <array>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"

class DeEsserNode final : public DspNode {
public:
    static constexpr NodeType kType = 4;
    enum Param {
        kThreshold = 0,
        kRange = 1,
        kFrequency = 2,
        kBandwidth = 3,
        kMode = 4,
        kRatio = 5,
        kAttack = 6,
        kRelease = 7,
        kParamCount = 8
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Threshold", "dB", -60.0f, 0.0f, -28.0f, 0},
        {1, "Range", "dB", 0.0f, 20.0f, 8.0f, 0},
        {2, "Frequency", "Hz", 2000.0f, 12000.0f, 6500.0f, 0},
        {3, "Bandwidth", "\xC3\x97", 0.5f, 5.0f, 1.5f, 0},
        {4, "Mode", "", 0.0f, 1.0f, 1.0f, 0},
        {5, "Ratio", ":1", 2.0f, 20.0f, 6.0f, 0},
        {6, "Attack", "ms", 0.1f, 20.0f, 1.0f, 0},
        {7, "Release", "ms", 10.0f, 500.0f, 60.0f, 0},
    };
    enum MonitorMode { kMonitorOff = 0, kMonitorBand = 1, kMonitorRemoved = 2 };
    static constexpr int kSpectrumBands = 16;
    static constexpr int kAnalysisLength = 1024;

    explicit DeEsserNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    void setMonitorMode(int mode) override;

    // The detector band's edges in force, in Hz.
    float lowerEdgeHz() const { return lowerEdge; }
    float upperEdgeHz() const { return upperEdge; }

private:
    void glideEdges(int frames, int sampleRate);
    void designFilters(int sampleRate);
    float nextGain(float detection, float slope, float floorGain, float attack, float release);
    float processSample(int c, float x, float band, float gain, bool split);
    float trusted(float x);
    void designSpectrum(int sampleRate);
    void updateSpectrum(int sampleRate);

    float params[kParamCount];
    int monitorMode = kMonitorOff;
    float gain = 1.0f;
    float rawEnvelope[2] = {0.0f, 0.0f};
    float detectionEnvelope = 0.0f;
    // The block's limits of the dB arithmetic: a detection that cannot reach
    // the threshold, and a reduction that is surely past the range.
    float surelyBelowThreshold = 0.0f;
    float surelyPastRangeDb = 0.0f;
    BiquadCoeffs bandPass, splitLowPass;
    BiquadState bandState[2], splitState[2];
    bool designsValid = false;
    float lowerEdge = 0.0f, upperEdge = 0.0f;
    bool edgesReady = false;
    int designedRate = -1;
    std::array<float, kAnalysisLength> analysis{};
    int analysisPos = 0;
    int framesSinceSpectrum = 0;
    std::array<float, kSpectrumBands> spectrumDb;
    // Goertzel coefficients of the spectrum's bands, made when the rate changes.
    std::array<float, kSpectrumBands> spectrumCoefficients{};
    int spectrumRate = -1;
};
