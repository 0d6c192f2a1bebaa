#pragma once
// Node type 12: a stereo comb-and-all-pass reverb with pre-delay, five spaces
// (the last with an octave-up shimmer), freeze, wet cuts, width and mix. It
// meters itself, including a decay-time estimate each time the input stops.
// Made by the node factory; process() runs on the mix thread.
#include <cstdint>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/modulation/mod_delay_line.h"
#include "engine/dsp/modulation/reverb_tail_estimator.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class ReverbNode final : public DspNode {
public:
    static constexpr NodeType kType = 12;
    static constexpr int kCombs = 8;
    static constexpr int kAllPasses = 4;
    static constexpr int kBands = 6;
    enum Param { kMix = 0, kSize, kDamping, kPreDelay, kLowCut, kHighCut, kWidth, kSpace, kFreeze, kParamCount };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Mix", "%", 0.0f, 100.0f, 15.0f, 0},
        {1, "Size", "%", 0.0f, 100.0f, 35.0f, 0},
        {2, "Damping", "%", 0.0f, 100.0f, 30.0f, 0},
        {3, "Pre-delay", "ms", 0.0f, 120.0f, 18.0f, 0},
        {4, "Low Cut", "Hz", 20.0f, 600.0f, 180.0f, 0},
        {5, "High Cut", "Hz", 2000.0f, 20000.0f, 9000.0f, 0},
        {6, "Width", "%", 0.0f, 100.0f, 100.0f, 0},
        {7, "Space", "", 0.0f, 4.0f, 2.0f, 0},
        {8, "Freeze", "", 0.0f, 1.0f, 0.0f, 0},
    };

    explicit ReverbNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    // Resets at the rate of the last reset; a node that has run no block has nothing to forget.
    void reset() override {
        if (resetRate > 0) resetState(resetRate);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override;

    // Lengths prepare() gave, for checking the tuning at a rate.
    int combLength(int channel, int k) const { return int(tanks[channel].combs[k].buffer.size()); }
    int allPassLength(int channel, int k) const { return int(tanks[channel].allPasses[k].buffer.size()); }
    int preDelayLength() const { return int(tanks[0].preDelay.buffer.size()); }
    int shimmerLength() const { return int(tanks[0].shimmer.buffer.size()); }

private:
    struct Comb {
        std::vector<float> buffer;
        int32_t index = 0;
        float store = 0.0f;
    };
    struct AllPass {
        std::vector<float> buffer;
        int32_t index = 0;
    };
    // One channel's reverberator and the filters on its wet output.
    struct Tank {
        ModDelayLine preDelay, shimmer;
        Comb combs[kCombs];
        AllPass allPasses[kAllPasses];
        float lowCut = 0.0f, highCut = 0.0f, shimmerHighPass = 0.0f;
    };
    // Per-block values of one frame loop.
    struct BlockControls {
        float inputGain, shimmerHighPass, aL, aH;
        bool lowCutOn, highCutOn, shimmerOn;
        float tapA, weightA, tapB, weightB;  // set per frame when shimmerOn
    };

    void resetState(int sampleRate);
    void moveBlockControls(int frames, int sampleRate);
    float runTank(Tank& tank, float x, float preDelay, const BlockControls& b) const;
    void advanceShimmer(BlockControls& b);
    void meter(float xL, float wetL, float wetGain);

    float mix = 0.15f, size = 0.35f, damping = 0.3f, preDelayMs = 18.0f, lowCutHz = 180.0f, highCutHz = 9000.0f;
    float width = 1.0f;
    int space = 2;
    float freeze = 0.0f;

    Tank tanks[2];
    float feedbackNow = 0.798f, dampingNow = 0.12f, widthNow = 1.0f, lowCutNow = 180.0f, highCutNow = 9000.0f;
    float freezeNow = 0.0f, shimmerNow = 0.0f;
    OnePoleSmoother mixSmoother, preDelaySmoother;
    float shimmerPeriod = 2880.0f, shimmerPhase = 0.0f;
    float meterAttack = 1.0f, meterRelease = 1.0f, detectorFastRelease = 1.0f, detectorSlowRelease = 1.0f;
    float dryLevel = 0.0f, wetLevel = 0.0f;
    float bandLevel[kBands] = {};
    float bandCoeff[kBands - 1] = {};
    float bandState[kBands - 1][2] = {};
    float inFast = 0.0f, inSlow = 0.0f, wetFast = 0.0f;
    ReverbTailEstimator tail;
    int resetRate = 0;
};
