#pragma once
// Node type 13: a stereo feedback echo of up to two seconds, timed in ms or
// locked to a tempo, whose time changes glide or crossfade; low and high cut,
// soft saturation and optional ping-pong in the feedback path. Made by the
// node factory; process() runs on the mix thread.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/modulation/mod_delay_line.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class DelayNode final : public DspNode {
public:
    static constexpr NodeType kType = 13;
    static constexpr int kDivisionCount = 14;
    enum Param {
        kTime = 0,
        kFeedback,
        kMix,
        kLowCut,
        kHighCut,
        kPingPong,
        kSync,
        kBpm,
        kDivision,
        kWidth,
        kTimeMode,
        kParamCount
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Time", "ms", 1.0f, 2000.0f, 350.0f, 0},
        {1, "Feedback", "%", 0.0f, 100.0f, 35.0f, 0},
        {2, "Mix", "%", 0.0f, 100.0f, 30.0f, 0},
        {3, "Low Cut", "Hz", 20.0f, 1000.0f, 120.0f, 0},
        {4, "High Cut", "Hz", 1000.0f, 20000.0f, 8000.0f, 0},
        {5, "Ping-Pong", "", 0.0f, 1.0f, 0.0f, 0},
        {6, "Sync", "", 0.0f, 1.0f, 0.0f, 0},
        {7, "BPM", "", 30.0f, 300.0f, 120.0f, 0},
        {8, "Division", "", 0.0f, 13.0f, 8.0f, 0},
        {9, "Width", "%", 0.0f, 100.0f, 100.0f, 0},
        {10, "Time Mode", "", 0.0f, 1.0f, 0.0f, 0},
    };

    explicit DelayNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    // Resets at the rate of the last reset; a node that has run no block has nothing to forget.
    void reset() override {
        if (resetRate > 0) resetState(resetRate);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override;

    // The echo time asked for now, in samples, held to [1, the line's reach].
    float delayTimeSamples(int sampleRate) const;

private:
    struct Echo {
        float left, right;
    };

    // The feedback path's one-pole cuts for a block: coefficients and switches.
    struct Cuts {
        float low, high;
        bool lowOn, highOn;
    };

    static constexpr int kStage = 64;  // frames per stage of a steady block

    void resetState(int sampleRate);
    void runSteady(float* buf, int frames, int channels, float delaySamples, const Cuts& cuts);
    void followTimeMode(bool crossfade);
    Echo readEchoes(bool stereo);

    float timeMs = 350.0f, feedback = 0.35f, mix = 0.3f, lowCutHz = 120.0f, highCutHz = 8000.0f;
    float pingPong = 0.0f, sync = 0.0f, bpm = 120.0f, division = 8.0f, width = 1.0f, timeMode = 0.0f;

    ModDelayLine lines[2];
    int maxDelay = 0;
    OnePoleSmoother delay, feedbackSmoother, mixSmoother, pingPongSmoother, widthSmoother;
    float settledDelay = 0.0f;
    bool crossfading = false;
    float crossfadePos = 0.0f, crossfadeFrom = 0.0f, crossfadeTo = 0.0f, crossfadeStep = 0.0f;
    bool crossfadeMode = false;
    float lowCut = 120.0f, highCut = 8000.0f;
    float lowCutState[2] = {}, highCutState[2] = {};
    float dryLevel = 0.0f, wetLevel = 0.0f, feedbackLevel = 0.0f;
    float attack = 1.0f, release = 1.0f;
    float mixAngleOf = 0.0f, dryGain = 1.0f, wetGain = 0.0f;  // cos and sin of mix x pi / 2
    int resetRate = 0;
};
