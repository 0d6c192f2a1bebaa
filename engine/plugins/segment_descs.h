#pragma once
// The descriptions of a hosted run's nodes: written by the engine into the
// segment mapping before the child starts, read back by the child.
#include <optional>
#include <string>
#include <vector>

#include "engine/plugins/worker_link_layout.h"

namespace vocari {

struct SegmentNodeDesc {
    uint32_t nodeId = 0;
    uint16_t nodeType = 0;
    bool bypassed = false;
    std::string pluginRef;  // empty for built-in nodes
    bool locked = false;
};

}  // namespace vocari

// The ids of a run's nodes, in its order.
inline std::vector<uint32_t> nodeIdsOf(const std::vector<vocari::SegmentNodeDesc>& nodes) {
    std::vector<uint32_t> ids;
    for (const auto& node : nodes) ids.push_back(node.nodeId);
    return ids;
}

// Writes the descriptions under an odd generation, then makes it even. False
// (nothing usable written) for more than 32 nodes or a reference of 512 bytes or more.
bool writeSegmentDescs(SegmentArea& area, const std::vector<vocari::SegmentNodeDesc>& descs);
// Empty when the generation is odd or moved during the read, the count is
// above 32, or a record is not valid.
std::optional<std::vector<vocari::SegmentNodeDesc>> readSegmentDescs(const SegmentArea& area);
// Appends one window report to the header's ring.
void appendWindowReport(LinkHeader& header, const WindowReport& report);
