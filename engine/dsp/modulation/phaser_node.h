#pragma once
// Node type 19: the input mixed with a chain of 2 to 12 first-order all-passes
// whose break frequency sweeps 200 Hz to 2 kHz, with feedback around the chain.
// Made by the node factory; works at any rate; process() runs on the mix thread.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/modulation/phaser_sweep.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class PhaserNode final : public DspNode {
public:
    static constexpr NodeType kType = 19;
    static constexpr int kMaxStages = 12;
    enum Param { kRate = 0, kDepth, kFeedback, kStages, kMix, kParamCount };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Rate", "Hz", 0.05f, 10.0f, 0.3f, 0},   {1, "Depth", "%", 0.0f, 100.0f, 70.0f, 0},
        {2, "Feedback", "%", 0.0f, 95.0f, 40.0f, 0}, {3, "Stages", "", 0.0f, 4.0f, 1.0f, 0},
        {4, "Mix", "%", 0.0f, 100.0f, 50.0f, 0},
    };

    explicit PhaserNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    // Resets at the rate of the last reset; a node that has run no block has nothing to forget.
    void reset() override {
        if (resetRate > 0) resetState(resetRate);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override;

    // All-pass stages for a Stages value; outside the table, the nearest end.
    static int stageCount(int stagesIndex);

private:
    struct Chain {
        float state[kMaxStages] = {};
        float fed = 0.0f;  // the chain's last output, fed back before the denormal guard
    };

    // A run's glides and coefficients, worked out before its chains run, so
    // the chains' long run of dependent steps is not held up by them.
    static constexpr int kRun = phaser_sweep::kMaxFrames;
    struct Sweep {
        float feedback[kRun], wet[kRun];
        FloatLanes pairs[kRun + phaser_sweep::kKnotSpacing];  // {left, right, 0, 0}
    };

    void resetState(int sampleRate);
    void prepareSweep(int count, float increment, float halfPeriod, bool held, bool stereo);
    void stepGlides(int count, bool held, phaser_sweep::Knots& knots);
    void stepLfo(int count, float increment, phaser_sweep::Knots& knots);
    template <int N, bool Stereo>
    void runChains(float* frames, int count, int channels);
    float breakFrequency(float lfoPhaseNow, float depthNow) const;

    float rateHz = 0.3f, depth = 0.7f, feedback = 0.4f, mix = 0.5f;
    int stagesIndex = 1;

    Chain chains[2];
    Sweep sweep;
    float lfoPhase = 0.0f;
    float ln10 = 2.302585f;
    OnePoleSmoother depthSmoother, feedbackSmoother, mixSmoother;
    float fcHz = 600.0f, depthNow = 0.7f, mixNow = 0.5f, feedbackNow = 0.4f;
    int stagesNow = 4;
    float smoothedPeak = 0.0f;
    int resetRate = 0;
};
