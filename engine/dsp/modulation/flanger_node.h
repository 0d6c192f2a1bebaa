#pragma once
// Node type 18: the input mixed with a short swept delay whose feedback is
// soft-saturated, the right channel's sweep a quarter cycle ahead. Made by the
// node factory; process() runs on the mix thread.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/modulation/mod_delay_line.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class FlangerNode final : public DspNode {
public:
    static constexpr NodeType kType = 18;
    enum Param { kRate = 0, kDepth, kFeedback, kManual, kMix, kParamCount };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Rate", "Hz", 0.05f, 10.0f, 0.3f, 0},      {1, "Depth", "%", 0.0f, 100.0f, 60.0f, 0},
        {2, "Feedback", "%", -95.0f, 95.0f, 50.0f, 0}, {3, "Manual", "ms", 0.1f, 10.0f, 1.5f, 0},
        {4, "Mix", "%", 0.0f, 100.0f, 50.0f, 0},
    };

    explicit FlangerNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    // Resets at the rate of the last reset; a node that has run no block has nothing to forget.
    void reset() override {
        if (resetRate > 0) resetState(resetRate);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    void resetState(int sampleRate);
    void setTargets(int sampleRate);
    // Frames per pass of the LFO table, so the sweep is computed in bulk.
    static constexpr int kChunk = 64;
    // Held settings whose every delay outlasts `stretch` frames.
    void runHeldStretches(float* buf, int frames, int channels, const float* lfoSin, const float* lfoCos, float limit,
                          int stretch);
    template <bool Gliding>
    void runChunk(float* buf, int frames, int channels, bool stereo, const float* lfoSin, const float* lfoCos,
                  float limit);

    float rateHz = 0.3f, depth = 0.6f, feedback = 0.5f, manualMs = 1.5f, mix = 0.5f;

    ModDelayLine lines[2];
    int lineReach = 0;  // m: the longest delay prepare() sized for
    float lfoPhase = 0.0f;
    OnePoleSmoother manual, depthSamples, feedbackSmoother, mixSmoother;
    float delayMs = 1.5f, delayMinMs = 1.5f, delayMaxMs = 5.0f, notchDepthDb = -60.0f, feedbackNow = 0.5f;
    float smoothedPeak = 0.0f;
    int resetRate = 0;
};
