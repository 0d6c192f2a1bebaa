#pragma once
// The engine operations that the rack, node and band messages call. Like the
// mixer's, they go through an interface so the session can be driven by a fake.
#include <cstddef>
#include <cstdint>
#include <string>

class PluginProcessLink;

class RackControl {
public:
    virtual ~RackControl() = default;

    virtual void addDspNode(int32_t channel, uint16_t nodeType, uint32_t nodeId, int32_t listPos, bool locked) = 0;
    virtual void removeDspNode(int32_t channel, uint32_t nodeId) = 0;
    virtual void reorderDspNode(uint32_t channel, int32_t fromIdx, int32_t toIdx) = 0;
    virtual void setNodeParam(uint32_t channel, uint32_t nodeId, uint32_t paramIdx, float value) = 0;
    virtual void addEqBand(int32_t channel, uint32_t nodeId, uint32_t bandId, int32_t bandType, float frequency,
                           float gainDb, float Q) = 0;
    virtual void removeEqBand(uint32_t channel, uint32_t nodeId, uint32_t bandId) = 0;
    virtual void setEqBandParam(uint32_t channel, uint32_t nodeId, uint32_t bandId, uint32_t paramIdx,
                                float value) = 0;
    virtual void setEqBandEnabled(uint32_t channel, uint32_t nodeId, uint32_t bandId, bool enabled) = 0;
    virtual void setNodeBypass(uint32_t channel, uint32_t nodeId, bool bypassed) = 0;
    virtual void setNodeLocked(uint32_t channel, uint32_t nodeId, bool locked) = 0;
    virtual void setMonitorMode(uint32_t channel, uint32_t nodeId, int32_t mode) = 0;
    // True, with the type written, when the channel's rack holds the node.
    virtual bool findNodeType(uint32_t channel, uint32_t nodeId, uint16_t* type) = 0;
    // How many nodes the channel's rack holds (0 for a channel outside 0 to 6).
    virtual size_t nodeCount(int32_t channel) = 0;
    // Mix passes begun since the engine was made.
    virtual uint64_t mixPassCount() = 0;

    // Plugin nodes: a node's child link (or none) and plugin path, its editor,
    // and what children are sized from. The mix thread's passes that took
    // the command queue are the engine tick that retired links wait on.
    virtual void attachPluginHost(int32_t, int32_t, PluginProcessLink*, const std::string&) {}
    virtual void setPluginEditorVisible(uint32_t, uint32_t, bool) {}
    virtual uint64_t engineTick() { return 0; }
    virtual uint32_t channelBlockFrames(uint32_t) { return 0; }
    virtual uint32_t channelPluginChannels(uint32_t) { return 0; }
};
