#pragma once
// Type 41: one plugin run in the plugin host's child process. Blocks go to
// the child and come back through the host's link; until a link is attached
// the node is transparent.
#include "engine/dsp/hosted/hosted_node.h"

class VstNode final : public HostedNode {
public:
    static constexpr int kMaxLatency = 16384;

    explicit VstNode(uint32_t nodeId) : HostedNode(nodeId) {}
    NodeType type() const override { return 41; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    bool isReady() const override { return link != nullptr; }
    void setEditorVisible(bool visible) override;
    int maxLatencySamples() const override { return kMaxLatency; }
};
