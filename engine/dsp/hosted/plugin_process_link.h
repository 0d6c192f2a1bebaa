#pragma once
// The engine-side link to one plugin child or segment child, as the hosted
// nodes see it: running counters the link keeps while it lives, and the few
// operations and shared-header words the nodes read. The plugin host
// implements it; tests use a fake. Every operation runs on the mix thread and
// never blocks.
#include <cstdint>

#include "engine/dsp/node_telemetry.h"

struct NodeStateRecord;

class PluginProcessLink {
public:
    // Header words the hosted nodes read, by byte offset in the shared header.
    static constexpr int kRunLatencyWord = 52;
    static constexpr int kLayoutRefusedWord = 512;
    static constexpr int kMonoWord = 516;  // bit 0 input made mono, bit 1 output made mono
    static constexpr int kLoadRefusedWord = 520;

    virtual ~PluginProcessLink() = default;

    // Sends the block to the child and, when its output is ready, replaces the
    // block in place; otherwise leaves the dry block and counts why.
    virtual void process(float* block, int frames, int channels) = 0;
    virtual bool hasHeader() const = 0;       // the shared header is mapped
    virtual bool hasSegmentArea() const = 0;  // a segment child's area is mapped
    virtual bool isLoaded() const = 0;
    virtual int latencySamples() const = 0;
    virtual int reportedLatency() const = 0;
    virtual bool loadTimedOut() const = 0;
    virtual bool headerFlagA() const = 0;  // editor requested
    virtual bool headerFlagB() const = 0;  // plugin has an editor
    virtual void setHeaderFlag(bool visible) = 0;
    // A u32 of the shared header; 0 without a header.
    virtual uint32_t headerWord(int offset) const = 0;
    virtual int segmentTelemetry(NodeTelemetry* out, int capacity) = 0;
    virtual uint64_t segmentShortDelayCount() const = 0;
    virtual uint32_t segmentCount() const = 0;
    // Control threads, never the mix thread: a segment child's node states,
    // whether it has taken the newest ones, and which of its editors are open.
    virtual bool postSegmentParams(const NodeStateRecord*, int, const uint32_t*, int) { return false; }
    virtual bool segmentParamsApplied() const { return false; }
    virtual uint32_t segmentEditorOpenMask() const { return 0; }

    // Running counters; they only grow while the link lives.
    uint64_t offeredBlocks = 0;
    uint64_t servedBlocks = 0;
    uint64_t missedBlocks = 0;
    uint64_t refusedBlocks = 0;
    uint64_t dryBlocks = 0;
    uint64_t ringDropped = 0;
    uint64_t unexpectedExits = 0;  // children that ended without being told to
    uint64_t discardedSamples = 0;
    // Copied from the child's header with each output block it publishes.
    uint64_t childShortDelay = 0;
    uint64_t childScrubbed = 0;
    uint64_t childDryBlocks = 0;
    uint64_t layoutRefusedBlocks = 0;
};
