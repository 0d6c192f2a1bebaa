#pragma once
// Node type 5: removes background noise from a voice with RNNoise, mixed with
// a time-aligned dry signal. Works at 48000 Hz only (RNNoise's 10 ms frames);
// at other rates it passes audio untouched. process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"

struct DenoiseState;

class NoiseSuppressionNode final : public DspNode {
public:
    static constexpr NodeType kType = 5;
    enum Param { kMix = 0, kParamCount = 1 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };
    static constexpr int kRate = 48000;
    static constexpr int kFrame = 480;
    // RNNoise's output lags its input by 960 samples (measured), and the node
    // plays each denoised frame during the frame after it completes: 1440 in
    // all, which the dry ring matches and the node reports.
    static constexpr int kDryFrames = 3;
    static constexpr int kLatency = kDryFrames * kFrame;

    explicit NoiseSuppressionNode(uint32_t nodeId);
    ~NoiseSuppressionNode() override;

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int latencySamples(int sampleRate) const override { return ready && sampleRate == kRate ? kLatency : 0; }
    int maxLatencySamples() const override { return kLatency; }

private:
    void processRun(float* interleaved, int count, int channels);
    void completeFrame();

    const float envelopeFall;  // the meters' 10 ms release per sample
    DenoiseState* denoiser = nullptr;
    bool ready = false;
    float mixTarget = 1.0f;
    float mix = 1.0f;
    bool mixStarted = false;

    float inputFrame[kFrame] = {};
    float outputFrame[kFrame] = {};
    int position = 0;
    float dryRingFrames[kDryFrames][2][kFrame] = {};
    int ringFrame = 0;

    float vad = 0.0f;
    float inputEnvelope[2] = {0.0f, 0.0f};
    float outputEnvelope = 0.0f;
    float delayedDryEnvelope = 0.0f;
};
