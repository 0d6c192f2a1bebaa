#pragma once
// Node type 32: periodic pitch bend read from a delay line swept by a blend
// of a sine and a smoothed random curve, with a short trace of the bend in
// cents (800 values a second, weighted by loudness) for clients to draw.
// Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/modulation/mod_delay_line.h"
#include "engine/dsp/param_spec.h"

class VibratoNode final : public DspNode {
public:
    static constexpr NodeType kType = 32;
    static constexpr int kTraceLength = 32;
    static constexpr float kTraceHz = 800.0f;
    enum Param { kRate = 0, kDepth, kShape, kMix, kParamCount };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Rate", "Hz", 0.1f, 12.0f, 5.5f, 0},
        {1, "Depth", "%", 0.0f, 100.0f, 30.0f, 0},
        {2, "Shape", "%", 0.0f, 100.0f, 0.0f, 0},
        {3, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    explicit VibratoNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    void reset() override;
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    void resetState(int sampleRate);
    static constexpr int kStretch = 64;
    void recordTrace(float mixNow);
    bool tapBoth(float* chunk, int count, int channels, const float* delays, const float* mixes);

    float rateHz = 5.5f, depth = 0.3f, shape = 0.0f;

    ModDelayLine lines[2];
    float mix = 1.0f, mixTarget = 1.0f, mixCoeff = 1.0f;
    float lfoPhase = 0.0f;
    float randomValue = 0.0f, randomTarget = 0.0f;
    uint32_t randomState;
    float baseDelay = 576.0f;
    float trace[kTraceLength] = {};
    int traceWrite = 0;
    int tracePeriod = 60, traceCountdown = 60;
    uint32_t traceSeq = 0;
    float previousDelay = 576.0f, delayChange = 0.0f, changeCoeff = 0.05f;
    float envelope = 0.0f, attack = 0.05f, release = 0.001f;
    int resetRate = 0;
};
