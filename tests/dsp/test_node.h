#pragma once
// A node for exercising the node-running logic: it really delays its input by
// its latency and adds 1, so processed output is told apart from the dry
// signal; a configurable largest block and a record of the chunk sizes.
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/param_spec.h"

class TestNode : public DspNode {
public:
    static constexpr ParamSpec kParams[] = {
        {0, "Threshold", "dB", -60.0f, 0.0f, -20.0f, 0},
        {1, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
    };

    TestNode(uint32_t id, int latency, int maxLatency) : DspNode(id), latency(latency), maxLatency(maxLatency) {
        chunks.reserve(64);
        for (auto& line : history) line.assign(size_t(latency > 0 ? latency : 1), 0.0f);
    }

    void process(float* buffer, int frames, int channels, int) override {
        if (chunks.size() < chunks.capacity()) chunks.push_back(frames);
        ++calls;
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < channels && c < 4; ++c) {
                float& sample = buffer[i * channels + c];
                if (latency > 0) {
                    const float delayed = history[c][historyPos];
                    history[c][historyPos] = sample;
                    sample = delayed;
                }
                sample += 1.0f;
            }
            if (latency > 0) historyPos = (historyPos + 1) % latency;
        }
        if (askDry) dryRequested = 1;
    }
    NodeType type() const override { return 1; }
    void setParameter(int index, float value) override {
        clampParam(kParams, 2, index, value, index == 0 ? threshold : mix);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override {
        out.nodeId = nodeId;
        out.type = 1;
        out.gateState = snapshots++;
        return true;
    }
    int latencySamples(int) const override { return latency; }
    int maxLatencySamples() const override { return maxLatency; }
    int maxBlockFrames() const override { return maxBlock; }

    int latency;
    int maxLatency;
    int maxBlock = 8192;
    bool askDry = false;
    int calls = 0;
    int snapshots = 0;
    float threshold = -20.0f;
    float mix = 100.0f;
    std::vector<int> chunks;
    std::vector<float> history[4];
    int historyPos = 0;
};

// A test node with its buffers sized as the factory sizes them.
inline TestNode& sized(TestNode& node) {
    allocateLatencyBuffers(node);
    return node;
}
