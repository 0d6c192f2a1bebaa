#pragma once
// Node type 43: ducks its channel while another channel (the key, fed by the
// engine before the chain runs) is loud. Made by the node factory; runs on
// the mix thread, optionally after the channel's voice stage.
#include "engine/dsp/dsp_node.h"

class SidechainCompressorNode final : public DspNode {
public:
    static constexpr NodeType kType = 43;
    enum Param { kSource = 0, kAttack = 1, kRelease = 2, kThreshold = 3, kDepth = 4, kAfterVoice = 5 };
    // Key source channels the node accepts; the engine feeds 0..6 only.
    static constexpr int kSourceLimit = 16;
    // Key samples measured per feed: the length of the engine's key rings.
    static constexpr int kKeyWindow = 1024;

    explicit SidechainCompressorNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int sidechainSource() const override { return source; }
    bool runsAfterPersona() const override { return afterVoice; }
    void feedSidechain(const float* ring, int ringLength, int writeIndex) override;

private:
    void resetDuck();
    float duckTarget() const;

    int source = -1;
    bool afterVoice = false;
    bool keyFed = false;
    float attackMs = 15.0f, releaseMs = 200.0f, thresholdDb = -40.0f, depthDb = 4.0f;
    float envelope = 0.0f;
    float appliedGain = 1.0f;
    float duckDb = 0.0f;
    float keyDb = -90.0f;
    float inputDb[2] = {-90.0f, -90.0f};
    float outputDb[2] = {-90.0f, -90.0f};
};
