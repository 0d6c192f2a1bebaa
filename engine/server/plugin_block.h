#pragma once
// How plugin children are sized from a channel's block, and the id and
// node types under which a hosted run stands in the live rack.
#include <cstdint>
#include <vector>

#include "engine/dsp/node_type.h"
#include "engine/plugins/segment_descs.h"

// Half the channel's block, rounded up; 4096 for no block or a half above 4096.
inline int32_t pluginBlockFrames(int32_t n) {
    if (n < 1) return 4096;
    const int32_t half = int32_t((int64_t(n) + 1) / 2);
    return half > 4096 ? 4096 : (half < 1 ? 1 : half);
}

// The smallest member id with bit 30 set, so it never meets a node id; 0 for
// an empty run or an id outside 1 to 0x3FFFFFFF.
inline uint32_t runKeyOf(const std::vector<vocari::SegmentNodeDesc>& nodes) {
    if (nodes.empty()) return 0;
    uint32_t smallest = UINT32_MAX;
    for (const auto& node : nodes) {
        if (node.nodeId == 0 || node.nodeId > 0x3FFFFFFFu) return 0;
        smallest = node.nodeId < smallest ? node.nodeId : smallest;
    }
    return smallest | 0x40000000u;
}

// The types of a run's nodes in its order, which its segment node is made of.
inline std::vector<NodeType> typesOf(const std::vector<vocari::SegmentNodeDesc>& nodes) {
    std::vector<NodeType> types;
    for (const auto& node : nodes) types.push_back(node.nodeType);
    return types;
}
