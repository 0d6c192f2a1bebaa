#pragma once
// How a request names one node of a channel's rack ("channel", "nodeId") and
// the two checks of that pair: the plain range read of the node and band
// edits, and the stricter read of the requests that change what runs inside a
// node, which also asks the engine and the plugin host about the node.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/server/request_fields.h"

class RackControl;

inline constexpr int64_t kMaxNodeId = 1073741823;  // 2^30 - 1
inline constexpr uint16_t kPluginNodeType = 41;

// Given a node id: true, with the channel it serves written, when a plugin
// child run holds the node.
using NodeRunChannelHook = std::function<bool(uint32_t nodeId, int32_t& channel)>;

class EngineServer;
// The server's plugin host answering under its own lock; callers hold the rack
// lock first, as the lock order wants.
NodeRunChannelHook pluginRunChannelHook(EngineServer& server);

// "channel" 0 to 6 and "nodeId" 1 to 1073741823, both required; refusals are
// the "[wire] REFUSED" lines. Writes both outputs only when both are accepted.
bool readChannelAndNode(const std::string& type, const RequestFields& message, int32_t& channel, int32_t& nodeId);

// Prints "[rack] REFUSED <type>: <reason>; nothing changed" and copies the
// reason into errorOut (when given and not the reason itself). Always false.
bool refuseRack(const std::string& type, std::string* errorOut, const std::string& reason);

// The range read, then: the channel's rack holds the node; it is a plugin node
// when requirePlugin; no plugin run serving another channel holds it. Every
// refusal is one "[rack] REFUSED" line and leaves both outputs alone.
bool readRackNodeCommand(RackControl& engine, const RequestFields& message, const std::string& type,
                         bool requirePlugin, const NodeRunChannelHook& nodeRunChannelHook, int32_t& channel,
                         int32_t& nodeId, std::string* errorOut = nullptr);
