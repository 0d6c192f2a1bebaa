#pragma once
// What the two plugin-hosted node classes share: forwarding blocks through a
// link they do not own, counting blocks offered while no link is attached,
// and seeding their counter snapshot from a link on its first block.
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/hosted/host_counter_snapshot.h"

class HostedNode : public DspNode {
public:
    explicit HostedNode(uint32_t nodeId) : DspNode(nodeId) {}

    // Real-time: forwards the block to the child; without a link the block
    // passes unchanged and is counted.
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void collectHostCounters(HostCounters& stats) override;
    void attachHost(PluginProcessLink* newLink) override;
    int latencySamples(int sampleRate) const override;

    PluginProcessLink* hostLink() const { return link; }

protected:
    // Fills the flags and counts that both classes report.
    void fillCommonTelemetry(NodeTelemetry& out) const;

    PluginProcessLink* link = nullptr;
    uint64_t blocksWithoutHost = 0;
    HostCounterSnapshot counterSnapshot;
};
