#pragma once
// Node type 29: boosts or cuts the attack and the sustain of sounds by up to
// 12 dB each, told apart by a fast and a slow envelope. Made by the node
// factory; process() runs on the mix thread.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class TransientShaperNode final : public DspNode {
public:
    static constexpr NodeType kType = 29;
    enum Param { kAttack = 0, kSustain = 1, kMix = 2, kSensitivity = 3, kParamCount = 4 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Attack", "%", -100.0f, 100.0f, 0.0f, 0},
        {1, "Sustain", "%", -100.0f, 100.0f, 0.0f, 0},
        {2, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
        {3, "Sensitivity", "dB", 3.0f, 12.0f, 6.0f, 0},
    };

    explicit TransientShaperNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    void reset() override;
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    struct Channel {
        float fast = 0.0f, slow = 0.0f;
        float onsetWeight = 0.0f, gainDb = 0.0f;
    };
    static constexpr int kStretch = 64;
    // The four glides' values over one stretch of frames, each frame's value
    // twice: once for each channel's lane.
    struct Glides {
        float attackDb[2 * kStretch], sustainDb[2 * kStretch], mix[2 * kStretch], sensitivity[2 * kStretch];
    };
    // A stretch's inputs (bad ones dropped) and envelopes, laid out as the
    // frames are: left and right in turn.
    struct Envelopes {
        float input[2 * kStretch], fast[2 * kStretch], slow[2 * kStretch];
    };
    void prepareRate(int sampleRate);
    void followEnvelopes(const float* frames, int count, int channels, Envelopes& e);
    void shapeStretch(float* frames, int count, int channels, const Envelopes& e, const Glides& glides);

    OnePoleSmoother attackDb{0.0f, 0.0f, 1.0f};
    OnePoleSmoother sustainDb{0.0f, 0.0f, 1.0f};
    OnePoleSmoother mix{1.0f, 1.0f, 1.0f};
    OnePoleSmoother sensitivity{1.0f / 6.0f, 1.0f / 6.0f, 1.0f};
    Channel state[2];
    float fastAttack = 0.0f, fastRelease = 0.0f, slowAttack = 0.0f, slowRelease = 0.0f;
    int preparedRate = 0;
    int activeChannels = 1;
};
