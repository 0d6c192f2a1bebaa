/*
 * Asks the link about a whole run of nodes and answers with zero or false while none is attached.
 * The child's segment count is compared with the run length both to decide readiness and to count
 * blocks served by an incomplete run.
 */
#include "engine/dsp/hosted/segment_node.h"

#include "engine/dsp/hosted/plugin_process_link.h"

bool SegmentNode::snapshotTelemetry(NodeTelemetry& out) {
    fillCommonTelemetry(out);
    return true;
}

int SegmentNode::readHostedTelemetry(NodeTelemetry* out, int capacity) {
    return link ? link->segmentTelemetry(out, capacity) : 0;
}

uint64_t SegmentNode::hostedBypassDelayShortCount() const { return link ? link->segmentShortDelayCount() : 0; }

void SegmentNode::collectHostCounters(HostCounters& stats) {
    const uint64_t served = collectLinkCounters(link, blocksWithoutHost, counterSnapshot, stats);
    // Blocks served by a child that has not set up the whole run are not the
    // run's output.
    if (served != 0 && link && link->segmentCount() != uint32_t(nodeCount)) stats[12] += served;
}

bool SegmentNode::isReady() const {
    return link && link->isLoaded() && link->segmentCount() == uint32_t(nodeCount);
}

int SegmentNode::reportedLatencySamples(int) const {
    if (!link || !link->hasHeader()) return 0;
    // The sum is made in 64 bits and clamped on return. A run word of 512 with a link latency of
    // 256 and a reported latency of 100 gives 512 + 156 = 668.
    const int64_t run = link->headerWord(PluginProcessLink::kRunLatencyWord);
    const int64_t split = int64_t(link->latencySamples()) - link->reportedLatency();
    const int64_t total = run + split;
    return total > INT32_MAX ? INT32_MAX : (total < INT32_MIN ? INT32_MIN : int(total));
}
