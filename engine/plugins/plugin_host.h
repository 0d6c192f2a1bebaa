#pragma once
// The plugin host as the rack requests see it: which channel a hosted run
// serves, and the soft stop and link retirement that follow a removed node.
// No run is ever started in this engine, so no node is held by a run and
// there is no link to stop or retire: each member answers as for no run.
#include <cstdint>

class PluginHost {
public:
    // True, with the served channel written, when a run holds the node.
    bool nodeRunChannel(uint32_t /*nodeId*/, int32_t& /*channel*/) const { return false; }
    // Stops the node's run unless its link is already set up; the link is retired.
    void stopRunSoft(uint32_t /*nodeId*/) {}
    // Stamps every link retired without a tick.
    void setRetireTick(uint64_t /*tick*/) {}
    // Frees retired links whose retirement is at least 2 ticks old.
    void retireLinks(uint64_t /*tick*/) {}
};
