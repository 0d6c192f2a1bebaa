/*
 * Reads the channel and node a request names and refuses pairs that do not fit. readChannelAndNode
 * checks ranges alone, while readRackNodeCommand goes on to ask the engine whether the rack holds
 * the node, then the hook which channel its plugin child serves. Refusals of the stricter read go
 * through refuseRack, whose false result is returned straight to the caller.
 */
#include "engine/server/rack_node_fields.h"

#include "engine/base/console_line.h"
#include "engine/server/engine_server.h"
#include "engine/server/rack_control.h"
#include "engine/server/wire_fields.h"

bool readChannelAndNode(const std::string& type, const RequestFields& message, int32_t& channel, int32_t& nodeId) {
    int32_t ch = 0, id = 0;
    if (!readIntField(type, message, "channel", 0, 6, true, 0, ch)) return false;
    if (!readIntField(type, message, "nodeId", 1, kMaxNodeId, true, 0, id)) return false;
    channel = ch;
    nodeId = id;
    return true;
}

bool refuseRack(const std::string& type, std::string* errorOut, const std::string& reason) {
    printOutLine("[rack] REFUSED " + echoed(type) + ": " + reason + "; nothing changed");
    if (errorOut && errorOut != &reason) *errorOut = reason;
    return false;
}

bool readRackNodeCommand(RackControl& engine, const RequestFields& message, const std::string& type,
                         bool requirePlugin, const NodeRunChannelHook& nodeRunChannelHook, int32_t& channel,
                         int32_t& nodeId, std::string* errorOut) {
    // Tested as missing, then not an integer, then out of range, so the reason given names the
    // first thing wrong.
    const JsonIntegerRead ch = message.integer("channel", 0, 6);
    if (!ch.present) return refuseRack(type, errorOut, "channel is missing");
    if (!ch.isInteger) return refuseRack(type, errorOut, ch.reason);
    if (!ch.inRange)
        return refuseRack(type, errorOut,
                          "channel " + ch.valueText + " is not one of this engine's channels (0 to 6)");

    const JsonIntegerRead id = message.integer("nodeId", 1, kMaxNodeId);
    if (!id.present) return refuseRack(type, errorOut, "nodeId is missing");
    if (!id.isInteger) return refuseRack(type, errorOut, id.reason);
    if (!id.inRange)
        return refuseRack(type, errorOut,
                          "nodeId " + id.valueText + " is outside 1 to " + std::to_string(kMaxNodeId));

    uint16_t nodeType = 0;
    if (!engine.findNodeType(uint32_t(ch.value), uint32_t(id.value), &nodeType))
        return refuseRack(type, errorOut, "channel " + ch.valueText + " has no node " + id.valueText);
    if (requirePlugin && nodeType != kPluginNodeType)
        return refuseRack(type, errorOut,
                          "node " + id.valueText + " on channel " + ch.valueText + " is not a VST plugin node");

    int32_t served = -1;
    // An empty hook, or one answering false because no child holds the node, lets the request
    // pass. If the child serves channel 2 and the request says 3, it is refused even though
    // channel 3's rack holds the node.
    if (nodeRunChannelHook && nodeRunChannelHook(uint32_t(id.value), served) && served != int32_t(ch.value))
        return refuseRack(type, errorOut,
                          "node " + id.valueText + " has a plugin child serving channel " + std::to_string(served) +
                              ", not channel " + ch.valueText);

    channel = int32_t(ch.value);
    nodeId = int32_t(id.value);
    return true;
}

NodeRunChannelHook pluginRunChannelHook(EngineServer& server) {
    // The hook keeps a reference, so it must not outlive the server. It locks the host mutex on
    // each call and frees it on return, so a caller already holding that mutex would deadlock.
    return [&server](uint32_t node, int32_t& servedChannel) {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        return server.pluginHost.nodeRunChannel(node, servedChannel);
    };
}
