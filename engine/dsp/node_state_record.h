#pragma once
// One node's settings as a fixed 1192-byte record: filled from the engine's
// shadow of a node, posted to a segment child through shared memory, and
// applied to freshly made nodes in either process by applyNodeState.
#include <cstddef>
#include <cstdint>

#include "engine/dsp/dsp_node.h"

struct NodeStateBand {
    uint32_t bandId;
    uint32_t present;  // non-zero: the band exists
    uint32_t enabled;
    float bandType;  // the EqBandType number
    float frequencyHz;
    float gainDb;
    float q;
};

struct NodeStateRecord {
    static constexpr uint32_t kMaxParams = 64;
    static constexpr uint32_t kMaxBands = 32;

    uint32_t nodeId;
    uint32_t bypassed;
    uint32_t locked;
    uint32_t monitorMode;
    uint32_t paramCount;  // at most 64 are used
    uint32_t bandCount;   // at most 32 are used
    uint32_t editorVisible;
    uint32_t reserved;
    uint64_t paramMask;  // bit i: params[i] holds a value
    float params[kMaxParams];
    NodeStateBand bands[kMaxBands];
};

static_assert(sizeof(NodeStateBand) == 28, "a band record is 28 bytes");
static_assert(offsetof(NodeStateRecord, paramMask) == 32, "NodeStateRecord layout");
static_assert(offsetof(NodeStateRecord, params) == 40, "NodeStateRecord layout");
static_assert(offsetof(NodeStateRecord, bands) == 296, "NodeStateRecord layout");
static_assert(sizeof(NodeStateRecord) == 1192, "NodeStateRecord is 1192 bytes");

// Applies bypass, lock, monitor mode, the masked parameters and the bands.
// Takes no lock; runs on the thread that owns the node.
void applyNodeState(DspNode& node, const NodeStateRecord& record);
