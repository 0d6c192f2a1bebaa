#pragma once
// A stretch of a channel's rack hosted in one plugin child: the live rack
// holds one segment node in its place. The link belongs to the plugin host.
#include <cstdint>
#include <string>
#include <vector>

class PluginProcessLink;

struct RunRecord {
    uint32_t runNodeId = 0;
    std::vector<uint32_t> memberIds;  // shadow node ids, in rack order
    PluginProcessLink* link = nullptr;  // not owned
};

struct RunMember {
    uint32_t nodeId = 0;
    uint16_t nodeType = 0;
    uint8_t bypassed = 0;
    std::string pluginText;
    uint8_t locked = 0;
};
