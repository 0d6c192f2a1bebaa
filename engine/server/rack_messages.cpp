// The rack, node and band requests. Each reads every field before it calls
// the engine and sends nothing back, accepted or refused: clients see the
// effect in later snapshots and node telemetry. The three shape edits hold
// rackMutex from their first read to the end of the run rebuild, so two
// clients' edits never interleave; the rebuild alone lets it go while the
// edit waits for a rack that holds it and while new children load.
#include <mutex>
#include <stdexcept>

#include "engine/server/message_handlers.h"
#include "engine/server/rack_node_fields.h"
#include "engine/server/wire_fields.h"

namespace {
constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kInt32Max = 2147483647LL;
// Every node of a rack runs on the mix thread in each pass and holds its own
// buffers: a bound keeps one channel from taking the pass's time and the
// process's memory. Real chains hold a handful of nodes.
constexpr size_t kMaxRackNodes = 64;

RackControl& rackOf(WireRequest& r) {
    if (!r.server.rack) throw std::runtime_error("this engine has no rack operations");
    return *r.server.rack;
}

bool readNumber(WireRequest& r, const char* key, double defaultValue, float& out) {
    double value = 0.0;
    if (!readFloatField(r.type, r.fields, key, -kFloatFieldMax, kFloatFieldMax, kFloatRangeText, false, defaultValue,
                        value))
        return false;
    out = float(value);
    return true;
}

bool readBandId(WireRequest& r, int32_t& out) {
    return readIntField(r.type, r.fields, "bandId", 1, kInt32Max, true, 0, out);
}

bool readIndex(WireRequest& r, const char* key, int32_t& out) {
    return readIntField(r.type, r.fields, key, 0, kInt32Max, true, 0, out);
}
}  // namespace

void handleDspAddNode(WireRequest& r) {
    std::unique_lock<std::mutex> rackLock(r.server.rackMutex);
    int32_t channel = 0, nodeId = 0, nodeType = 0, listPos = 0;
    bool locked = false;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId)) return;
    if (!readIntField(r.type, r.fields, "nodeType", 0, kInt32Max, false, 0, nodeType)) return;
    if (!readIntField(r.type, r.fields, "listPos", kInt32Min, kInt32Max, false, 0, listPos)) return;
    if (!readBoolField(r.type, r.fields, "locked", false, locked)) return;
    if (rackOf(r).nodeCount(channel) >= kMaxRackNodes) {
        refuseRack(r.type, nullptr, "channel " + std::to_string(channel) + " already holds " +
                                        std::to_string(kMaxRackNodes) + " nodes, the most a rack takes");
        return;
    }
    // Only the low 16 bits name a type; the factory decides whether it exists.
    rackOf(r).addDspNode(channel, uint16_t(uint32_t(nodeType) & 0xFFFFu), uint32_t(nodeId), listPos, locked);
    r.server.rebuildChannelRuns(channel, rackLock, r.arrived);
}

void handleDspRemoveNode(WireRequest& r) {
    EngineServer& server = r.server;
    std::unique_lock<std::mutex> rackLock(server.rackMutex);
    RackControl& rack = rackOf(r);
    const NodeRunChannelHook hook = pluginRunChannelHook(server);
    int32_t channel = 0, nodeId = 0;
    if (!readRackNodeCommand(rack, r.fields, r.type, false, hook, channel, nodeId)) return;
    {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        server.pluginHost.stopRunSoft(uint32_t(nodeId));
    }
    rack.removeDspNode(channel, uint32_t(nodeId));
    if (server.rebuilds.holds(channel)) server.rebuilds.of(channel).setsOfNode.erase(uint32_t(nodeId));
    // The links retired by the stop are stamped by the rebuild, once the rack
    // it posts no longer reaches them.
    server.rebuildChannelRuns(channel, rackLock, r.arrived);
}

void handleDspReorderNode(WireRequest& r) {
    std::unique_lock<std::mutex> rackLock(r.server.rackMutex);
    int32_t channel = 0, fromIdx = 0, toIdx = 0;
    if (!readIntField(r.type, r.fields, "channel", 0, 6, true, 0, channel)) return;
    if (!readIndex(r, "fromIdx", fromIdx) || !readIndex(r, "toIdx", toIdx)) return;
    rackOf(r).reorderDspNode(uint32_t(channel), fromIdx, toIdx);
    r.server.rebuildChannelRuns(channel, rackLock, r.arrived);
}

void handleDspSetParam(WireRequest& r) {
    int32_t channel = 0, nodeId = 0, paramIdx = 0;
    float value = 0.0f;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId)) return;
    if (!readIndex(r, "paramIdx", paramIdx) || !readNumber(r, "value", 0.0, value)) return;
    rackOf(r).setNodeParam(uint32_t(channel), uint32_t(nodeId), uint32_t(paramIdx), value);
}

void handleDspAddBand(WireRequest& r) {
    int32_t channel = 0, nodeId = 0, bandId = 0, bandType = 0;
    float frequency = 0.0f, gainDb = 0.0f, Q = 0.0f;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId) || !readBandId(r, bandId)) return;
    if (!readIntField(r.type, r.fields, "bandType", kInt32Min, kInt32Max, false, 0, bandType)) return;
    if (!readNumber(r, "frequency", 1000.0, frequency) || !readNumber(r, "gainDb", 0.0, gainDb) ||
        !readNumber(r, "Q", 1.0, Q))
        return;
    rackOf(r).addEqBand(channel, uint32_t(nodeId), uint32_t(bandId), bandType, frequency, gainDb, Q);
}

void handleDspRemoveBand(WireRequest& r) {
    int32_t channel = 0, nodeId = 0, bandId = 0;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId) || !readBandId(r, bandId)) return;
    rackOf(r).removeEqBand(uint32_t(channel), uint32_t(nodeId), uint32_t(bandId));
}

void handleDspSetBandParam(WireRequest& r) {
    int32_t channel = 0, nodeId = 0, bandId = 0, paramIdx = 0;
    float value = 0.0f;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId) || !readBandId(r, bandId)) return;
    if (!readIndex(r, "paramIdx", paramIdx) || !readNumber(r, "value", 0.0, value)) return;
    rackOf(r).setEqBandParam(uint32_t(channel), uint32_t(nodeId), uint32_t(bandId), uint32_t(paramIdx), value);
}

void handleDspSetBandEnabled(WireRequest& r) {
    int32_t channel = 0, nodeId = 0, bandId = 0;
    bool enabled = true;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId) || !readBandId(r, bandId)) return;
    if (!readBoolField(r.type, r.fields, "enabled", true, enabled)) return;
    rackOf(r).setEqBandEnabled(uint32_t(channel), uint32_t(nodeId), uint32_t(bandId), enabled);
}

void handleDspBypassNode(WireRequest& r) {
    int32_t channel = 0, nodeId = 0;
    bool bypassed = false;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId)) return;
    if (!readBoolField(r.type, r.fields, "bypassed", false, bypassed)) return;
    RackControl& rack = rackOf(r);
    rack.setNodeBypass(uint32_t(channel), uint32_t(nodeId), bypassed);
    // The lock is touched only when the request names one; a refused "locked"
    // ends the request with the bypass already applied.
    if (!r.fields.kindOf("locked")) return;
    bool locked = false;
    if (!readBoolField(r.type, r.fields, "locked", false, locked)) return;
    rack.setNodeLocked(uint32_t(channel), uint32_t(nodeId), locked);
}

void handleDspSetMonitorMode(WireRequest& r) {
    int32_t channel = 0, nodeId = 0, mode = 0;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId)) return;
    if (!readIntField(r.type, r.fields, "mode", kInt32Min, kInt32Max, false, 0, mode)) return;
    rackOf(r).setMonitorMode(uint32_t(channel), uint32_t(nodeId), mode);
}
