#pragma once
// Node types 10 and 16: a soft-knee expander, downward (quieter below the
// threshold) or upward (louder above it). Made by the node factory;
// process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"

class ExpanderNode final : public DspNode {
public:
    static constexpr NodeType kDownwardType = 10;
    static constexpr NodeType kUpwardType = 16;
    enum class Mode : uint16_t { Downward = 0, Upward = 1 };
    enum Param { kThreshold = 0, kRatio = 1, kAttack = 2, kRelease = 3, kRange = 4, kKnee = 5, kParamCount = 6 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Threshold", "dB", -80.0f, 0.0f, -45.0f, 0},
        {1, "Ratio", ":1", 1.0f, 10.0f, 2.0f, 0},
        {2, "Attack", "ms", 0.1f, 100.0f, 1.0f, 0},
        {3, "Release", "ms", 5.0f, 2000.0f, 150.0f, 0},
        {4, "Range", "dB", 0.0f, 48.0f, 24.0f, 0},
        {5, "Knee", "dB", 0.0f, 24.0f, 6.0f, 0},
    };
    // An upward expander starts where lifting a voice's peaks is useful.
    static constexpr float kUpwardThresholdDb = -10.0f;
    static constexpr float kUpwardRangeDb = 12.0f;

    ExpanderNode(uint32_t nodeId, Mode mode);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return mode == Mode::Upward ? kUpwardType : kDownwardType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    float targetDb(float level) const;

    Mode mode;
    float params[kParamCount];
    float rawEnvelope[2] = {0.0f, 0.0f};
    float detectionEnvelope = 0.0f;
    float gain = 1.0f;
};
