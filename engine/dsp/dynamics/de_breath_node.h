#pragma once
// Node type 34: turns down breaths between phrases. Every 10 ms it judges the
// mono signal by level against a slow speech reference, periodicity, zero
// crossings and recent voicing, and glides the gain to a floor while a breath
// lasts; an optional lookahead delays the audio so the gain is down in time.
// Made and prepared by the node factory; process() runs on the mix thread.
#include <cstdint>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"

class DeBreathNode final : public DspNode {
public:
    static constexpr NodeType kType = 34;
    enum Param { kReduction = 0, kSensitivity = 1, kLookahead = 2, kParamCount = 3 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Reduction", "%", 0.0f, 100.0f, 60.0f, 0},
        {1, "Sensitivity", "%", 0.0f, 100.0f, 50.0f, 0},
        {2, "Lookahead", "ms", 0.0f, 120.0f, 0.0f, 0},
    };
    static constexpr int kMaxLatency = 5760;  // 120 ms at 48000 Hz
    static constexpr int kRingSize = 512;
    // Every channel of a frame is delayed alike; a capture format carries at
    // most eight (7.1).
    static constexpr int kDelayChannels = 8;

    explicit DeBreathNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return kMaxLatency; }
    void prepare(int sampleRate) override;

private:
    // What the Sensitivity and the other controls make of one block.
    struct BlockSettings {
        float levelGate, strictNac, decay, floorGain;
        int voicedHold;
    };
    void setUpRate(int rate);
    BlockSettings settingsFor(int rate) const;
    float detectorSample(const float* frame, int channels);
    void track(float mono, int rate);
    void analyse(const BlockSettings& block);
    void decide();
    void moveGain(const BlockSettings& block);
    void glideDelay();
    void writeFrame(float* frame, int channels);

    float reduction, sensitivity, lookaheadMs;

    int maxLook = 0;
    std::vector<float> delayRows;  // a row of maxLook values per channel
    int writeIndex = 0;
    double currentDelay = 0.0;

    float level = 0.0f, reference = 0.003f;
    float gain = 1.0f;
    bool fastRelease = false;
    float lowPass1 = 0.0f, lowPass2 = 0.0f, previousHigh = 0.0f, zcrHz = 0.0f;

    float levelAttack = 0, levelRelease = 0, refAttack = 0, refRelease = 0, lowPassCoef = 0, zcrCoef = 0;
    float gainFall = 0, gainRise = 0, fastGainRise = 0;

    float ring[kRingSize] = {};
    float window[kRingSize] = {};
    int ringIndex = 0;
    float decimationSum = 0.0f;
    int decimationCount = 0;
    int decimation = 4;
    int minLag = 25, maxLag = 150;

    int hopCounter = 0, hopLength = 480;
    float nacHistory[5] = {};
    int nacIndex = 0;
    float medianNac = 0.0f;

    float qualify = 0.0f;
    int voicedHoldCounter = 0, voicedAnalyses = 0, voicedFrames = 0;
    float previousLevel = 1e-6f;
    bool breathOn = false;

    float nacThreshold = 0.35f, zcrCeiling = 7500.0f;
    int minBreath = 1;
    int coefficientRate = 0;
};
