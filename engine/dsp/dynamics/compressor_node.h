/*
 * Declares the compressor's parameter table together with the state its gain computation carries
 * from sample to sample. The parameter values are stored in one array, and the make-up smoother is
 * set up on first use.
 */
#pragma once
// Node type 2: a per-sample soft-knee compressor with a band-limited detector
// that monitor mode 1 lets the user hear. Made by the node factory; process()
// runs on the mix thread.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/dynamics/detector_filter.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class CompressorNode final : public DspNode {
public:
    static constexpr NodeType kType = 2;
    // These values index both kParams and params, so the enum and the table rows must stay in the
    // same order.
    enum Param {
        kThreshold = 0,
        kRatio = 1,
        kAttack = 2,
        kRelease = 3,
        kKnee = 4,
        kMakeupGain = 5,
        kSidechainHighPass = 6,
        kSidechainLowPass = 7,
        kParamCount = 8
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Threshold", "dB", -60.0f, 0.0f, -18.0f, 0},
        {1, "Ratio", ":1", 1.0f, 20.0f, 3.0f, 0},
        {2, "Attack", "ms", 0.1f, 100.0f, 10.0f, 0},
        {3, "Release", "ms", 10.0f, 1000.0f, 100.0f, 0},
        {4, "Knee", "dB", 0.0f, 24.0f, 6.0f, 0},
        {5, "Makeup Gain", "dB", 0.0f, 24.0f, 0.0f, 0},
        {6, "Sidechain HP", "Hz", 20.0f, 2000.0f, 20.0f, 0},
        {7, "Sidechain LP", "Hz", 1000.0f, 20000.0f, 20000.0f, 0},
    };
    enum MonitorMode { kMonitorOff = 0, kMonitorDetector = 1 };

    explicit CompressorNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    void setMonitorMode(int mode) override;

private:
    void prepareMakeup(int sampleRate);
    float nextGain(float detection, float slope, float attack, float release);

    float params[kParamCount];
    int monitorMode = kMonitorOff;
    OnePoleSmoother makeup;
    // False until the first processed block, which makes make-up start at its target.
    bool makeupReady = false;
    int makeupRate = 0;
    // Linear gain after attack and release, without make-up; 1 means no reduction.
    float gain = 1.0f;
    // Envelopes before the detector filter, used for metering only; detectionEnvelope is the one
    // that sets the gain.
    float rawEnvelope[2] = {0.0f, 0.0f};
    float filteredEnvelope[2] = {0.0f, 0.0f};
    float detectionEnvelope = 0.0f;
    DetectorFilter detector;
};
