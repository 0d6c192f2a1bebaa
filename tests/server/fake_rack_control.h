#pragma once
// A RackControl that records every call as one line of text and answers node
// look-ups from a table the test fills, so the rack requests can be checked
// for exactly what reaches the engine.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/server/rack_control.h"

class FakeRackControl final : public RackControl {
public:
    std::map<std::pair<uint32_t, uint32_t>, uint16_t> nodes;  // (channel, node id) -> type
    std::string throwText;  // when set, every recorded call throws it

    std::vector<std::string> takeCalls();

    void addDspNode(int32_t channel, uint16_t nodeType, uint32_t nodeId, int32_t listPos, bool locked) override;
    void removeDspNode(int32_t channel, uint32_t nodeId) override;
    void reorderDspNode(uint32_t channel, int32_t fromIdx, int32_t toIdx) override;
    void setNodeParam(uint32_t channel, uint32_t nodeId, uint32_t paramIdx, float value) override;
    void addEqBand(int32_t channel, uint32_t nodeId, uint32_t bandId, int32_t bandType, float frequency, float gainDb,
                   float Q) override;
    void removeEqBand(uint32_t channel, uint32_t nodeId, uint32_t bandId) override;
    void setEqBandParam(uint32_t channel, uint32_t nodeId, uint32_t bandId, uint32_t paramIdx, float value) override;
    void setEqBandEnabled(uint32_t channel, uint32_t nodeId, uint32_t bandId, bool enabled) override;
    void setNodeBypass(uint32_t channel, uint32_t nodeId, bool bypassed) override;
    void setNodeLocked(uint32_t channel, uint32_t nodeId, bool locked) override;
    void setMonitorMode(uint32_t channel, uint32_t nodeId, int32_t mode) override;
    bool findNodeType(uint32_t channel, uint32_t nodeId, uint16_t* type) override;
    // The nodes of `nodes` on the channel.
    size_t nodeCount(int32_t channel) override;
    uint64_t mixPassCount() override { return 0; }
    void attachPluginHost(int32_t channel, int32_t nodeId, PluginProcessLink* link, const std::string& path) override;
    void setPluginEditorVisible(uint32_t channel, uint32_t nodeId, bool visible) override;

private:
    void record(std::string call);
    std::mutex mutex;
    std::vector<std::string> calls;
};
