/*
 * Forwards audio to a link the node does not own and counts the blocks that arrive while none is
 * attached. The first block through a link sets the counter baseline, later collections report
 * growth from there, and attaching another link makes the next block set it again.
 */
#include "engine/dsp/hosted/hosted_node.h"

#include "engine/dsp/hosted/plugin_process_link.h"

void HostedNode::process(float* interleaved, int frames, int channels, int) {
    if (!interleaved || frames < 1 || channels < 1) return;
    if (!link) {
        ++blocksWithoutHost;
        return;
    }
    // A link may have served other nodes or earlier racks before this one:
    // only what happens from here on belongs to this node.
    if (!counterSnapshot.seeded) seedHostCounterSnapshot(*link, counterSnapshot);
    link->process(interleaved, frames, channels);
}

void HostedNode::collectHostCounters(HostCounters& stats) {
    collectLinkCounters(link, blocksWithoutHost, counterSnapshot, stats);
}

void HostedNode::attachHost(PluginProcessLink* newLink) {
    // Attaching the same link again keeps the baseline, so growth not yet collected is still
    // reported. Another pointer, null included, marks it stale.
    if (newLink != link) counterSnapshot.seeded = 0;
    link = newLink;
}

int HostedNode::latencySamples(int) const { return link ? link->latencySamples() : 0; }

void HostedNode::fillCommonTelemetry(NodeTelemetry& out) const {
    out.nodeId = nodeId;
    out.type = type();
    if (!link) {
        out.vstRunning = out.vstMissedBlocks = out.vstRefusedBlocks = 0.0f;
        out.vstRingDropped = out.vstLoadFailed = 0.0f;
        return;
    }
    out.vstRunning = link->isLoaded() ? 1.0f : 0.0f;
    out.vstMissedBlocks = float(link->missedBlocks);
    out.vstRefusedBlocks = float(link->refusedBlocks);
    out.vstRingDropped = float(link->ringDropped);
    out.vstLoadFailed = link->loadTimedOut() ? 1.0f : 0.0f;
}
