#pragma once
// Type 42: a run of consecutive nodes that the plugin host runs together in
// one child process. Forwards blocks like VstNode and carries the child's
// telemetry, counters and run latency back to the engine. Made only by
// makeSegmentNode.
#include "engine/dsp/hosted/hosted_node.h"

class SegmentNode final : public HostedNode {
public:
    SegmentNode(uint32_t nodeId, int32_t maxLatency, int32_t nodeCount)
        : HostedNode(nodeId), maxLatency(maxLatency), nodeCount(nodeCount) {}

    NodeType type() const override { return 42; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int readHostedTelemetry(NodeTelemetry* out, int capacity) override;
    uint64_t hostedBypassDelayShortCount() const override;
    void collectHostCounters(HostCounters& stats) override;
    bool isReady() const override;
    int reportedLatencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return maxLatency; }

    int32_t runLength() const { return nodeCount; }

private:
    int32_t maxLatency;
    int32_t nodeCount;
};
